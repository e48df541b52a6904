#include "web/worker_pool.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace quarrydon {

struct WorkerPoolShared {
    using Job = WorkerPool::Job;

    std::size_t max_threads = 0;
    std::size_t stack_size = 0;
    mutable std::mutex mutex;
    std::condition_variable work;
    std::condition_variable thread_ended;
    std::deque<Job> jobs;
    std::size_t threads = 0;      // started and not yet ended
    std::size_t idle = 0;         // of those, the ones waiting for a job
    // Threads that have left their loop and wait for a join. Ended and running threads together
    // never exceed max_threads (ended ones are joined before another starts), so with room for
    // that many reserved, a thread's last step never allocates.
    std::vector<pthread_t> ended;
    bool closing = false;
};

namespace {

// A thread with nothing to do for this long ends; the next burst starts threads again.
constexpr auto k_idle_limit = std::chrono::seconds(2);

// Takes jobs until the pool closes or none comes for k_idle_limit.
void work(const std::shared_ptr<WorkerPoolShared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        const bool woken = shared->work.wait_for(
            lock, k_idle_limit, [&] { return shared->closing || !shared->jobs.empty(); });
        --shared->idle;
        if (shared->closing || !woken) break;
        WorkerPool::Job job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // whatever the job held goes before the next wait
        lock.lock();
    }
    // The last step under the lock: once it is released, whoever takes the lock next may join
    // this thread.
    shared->ended.push_back(::pthread_self());
    --shared->threads;
    shared->thread_ended.notify_all();
}

void* run_worker(void* raw) {
    const std::unique_ptr<std::shared_ptr<WorkerPoolShared>> shared(
        static_cast<std::shared_ptr<WorkerPoolShared>*>(raw));
    work(*shared);
    return nullptr;
}

// Joins the threads that have ended. Called with the lock held, which they no longer need: each
// let go of it as it left its loop, so a join waits at most for its last few instructions.
void join_ended(WorkerPoolShared& shared) {
    for (const pthread_t thread : shared.ended) (void)::pthread_join(thread, nullptr);
    shared.ended.clear();
}

// Starts one more thread when jobs wait that no idle thread will take and the bound allows it.
// Called with the lock held.
void start_if_needed(const std::shared_ptr<WorkerPoolShared>& shared) {
    join_ended(*shared);
    if (shared->closing || shared->jobs.size() <= shared->idle ||
        shared->threads >= shared->max_threads)
        return;
    auto handed = std::make_unique<std::shared_ptr<WorkerPoolShared>>(shared);
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    (void)::pthread_attr_setstacksize(&attributes, shared->stack_size);
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, &run_worker, handed.get()) == 0) {
        (void)handed.release();
        ++shared->threads;
    }
    ::pthread_attr_destroy(&attributes);
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t stack_size)
    : shared_(std::make_shared<WorkerPoolShared>()) {
    shared_->max_threads = max_threads;
    shared_->stack_size = stack_size;
    shared_->ended.reserve(max_threads);
}

WorkerPool::~WorkerPool() { close(); }

void WorkerPool::submit(Job job) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing) return;
    shared_->jobs.push_back(std::move(job));
    start_if_needed(shared_);
    shared_->work.notify_one();
}

void WorkerPool::retry_start() {
    std::lock_guard lock(shared_->mutex);
    start_if_needed(shared_);  // joins the threads that ended since
}

void WorkerPool::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
        dropped.swap(shared_->jobs);
    }
    shared_->work.notify_all();
    // Outside the lock, and before waiting: what the dropped jobs hold (connections) closes now.
    dropped.clear();
    std::unique_lock lock(shared_->mutex);
    shared_->thread_ended.wait(lock, [&] { return shared_->threads == 0; });
    join_ended(*shared_);
}

bool WorkerPool::starved() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->closing && shared_->jobs.size() > shared_->idle &&
           shared_->threads < shared_->max_threads;
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

}  // namespace quarrydon
