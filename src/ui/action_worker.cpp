#include "ui/action_worker.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/dispatch.hpp"
#include "ui/channels.hpp"

namespace quarrydon {
namespace {

// The worker thread's body.
void action_worker(SharedState state, Action action, std::shared_ptr<ResultChannel> channel,
                   std::shared_ptr<RepaintSignal> repaint) {
    auto locked = state->lock();
    ActionResult result;
    auto reply = dispatch(*locked, std::move(action));
    if (reply) {
        result.reply = std::move(*reply);
    } else {
        // dispatch has made the message the notice; the fresh status carries it, and what the
        // failure changed (an expired session signs out).
        if (auto status = dispatch(*locked, StatusAction{})) result.reply = std::move(*status);
        result.failed = true;
    }
    channel->send(std::move(result));
    if (repaint) repaint->request();
    // The lock goes last: the window may be waiting for it in receive_result already.
}

}  // namespace

void start_action(LauncherWindow& window, Action action) {
    if (window.pending) return;  // one action at a time; no queue
    const LauncherAction kind = action_kind(action);
    auto channel = std::make_shared<ResultChannel>();
    window.pending = channel;
    window.pending_action = kind;
    window.notice_is_error = false;
    if (kind != LauncherAction::status) window.notice = "Working\u2026";
    try {
        window.worker = std::jthread(action_worker, window.state, std::move(action),
                                     std::move(channel), window.repaint);
    } catch (const std::system_error& error) {
        // No thread, no action: say so and stay usable.
        window.pending.reset();
        window.pending_action.reset();
        window.notice = std::string("Start action: ") + error.what();
        window.notice_is_error = true;
    }
}

void receive_result(LauncherWindow& window, WindowClock::time_point now) {
    if (!window.pending) return;
    auto result = window.pending->try_receive();
    if (!result) return;
    if (result->reply) {
        window.notice = result->reply->notice;
        window.status = std::move(*result->reply);
    } else {
        // Neither the action nor the status after it: the screens show a signed-out launcher.
        window.notice = "Please retry.";
        window.status = StatusReply{};
    }
    window.notice_is_error = result->failed;
    window.pending.reset();
    window.pending_action.reset();
    window.last_refresh = now;
    // The worker sent its result under the state lock and ends once it lets go of it.
    if (window.worker.joinable()) window.worker.join();
    if (window.state->lock()->close_requested) window.close_now = true;
}

void poll_status(LauncherWindow& window, WindowClock::time_point now) {
    if (!window.status.running) return;
    if (window.pending) return;
    if (now - window.last_refresh <= std::chrono::seconds(2)) return;
    start_action(window, StatusAction{});
}

}  // namespace quarrydon
