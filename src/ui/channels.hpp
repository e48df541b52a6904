// How an action worker talks back to the window: the one result it sends through a one-shot
// channel, and the signal that asks the window for a frame once the result is in.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/json_full.hpp"

namespace quarrydon {

// The one message an action worker sends back.
struct ActionResult {
    Json reply;           // a StatusReply object, or null when even the follow-up status failed
    bool failed = false;  // the requested action itself failed
};

// A one-shot channel: the worker puts one result in, the window takes it out without waiting.
class ResultChannel {
public:
    void send(ActionResult result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    std::optional<ActionResult> try_receive() {
        std::lock_guard lock(mutex_);
        return std::exchange(result_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<ActionResult> result_;
};

// How a worker asks the window for a frame. The window disconnects it before the toolkit goes away,
// so a worker that outlives the window asks nobody.
class RepaintSignal {
public:
    explicit RepaintSignal(std::function<void()> post) : post_(std::move(post)) {}
    void request() {
        std::lock_guard lock(mutex_);
        if (post_) post_();
    }
    void disconnect() {
        std::lock_guard lock(mutex_);
        post_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::function<void()> post_;
};

}  // namespace quarrydon
