// A bounded set of threads for the page server's requests: jobs run in the order they came, on at
// most max_threads threads at once, started as jobs arrive; a thread left idle for 2 s ends. When
// every thread is busy, further jobs wait their turn. The pool owns its threads: it joins each one
// that has ended, and close returns only once every thread is gone, so none outlives its owner
// (or the process's exit handlers).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quarrydon {

struct WorkerPoolShared;  // what the pool and its threads share

class WorkerPool {
public:
    using Job = std::move_only_function<void()>;

    WorkerPool(std::size_t max_threads, std::size_t stack_size);
    ~WorkerPool();  // closes
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(Job job);
    // Joins the threads that have ended since, and starts a thread for waiting jobs that found
    // none free and could not start one before (the system was out of threads or memory); the
    // owner calls it now and then.
    void retry_start();
    // Drops the jobs that have not started, then waits until every thread has ended: idle ones
    // end at once, busy ones after their job, so a job must end by itself within a bounded time.
    // Never call it from one of the pool's own jobs: a thread cannot wait for itself to end.
    void close();

    std::size_t threads() const;  // running now, idle ones included
    // Jobs wait that no thread will take, and another thread could be started: retry_start is
    // worth calling soon.
    bool starved() const;

private:
    std::shared_ptr<WorkerPoolShared> shared_;
};

}  // namespace quarrydon
