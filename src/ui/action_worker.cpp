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
void action_worker(SharedState state, std::string action, Json body,
                   std::shared_ptr<ResultChannel> channel, std::shared_ptr<RepaintSignal> repaint) {
    auto locked = state->lock();
    ActionResult result;
    auto reply = dispatch(*locked, action, std::move(body));
    if (reply) {
        result.reply = reply->to_json();
    } else {
        locked->notice = reply.error().message;
        auto status = dispatch(*locked, "/status", Json::object());
        result.reply = status ? status->to_json() : Json(nullptr);
        result.failed = true;
    }
    channel->send(std::move(result));
    if (repaint) repaint->request();
    // The lock goes last: the window may be waiting for it in receive_result already.
}

}  // namespace

void start_action(LauncherWindow& window, const std::string& action, Json body) {
    if (window.pending) return;  // one action at a time; no queue
    auto channel = std::make_shared<ResultChannel>();
    window.pending = channel;
    window.pending_action = action;
    window.notice_is_error = false;
    if (action != "/status") window.notice = "Working\u2026";
    try {
        window.worker = std::jthread(action_worker, window.state, action, std::move(body),
                                     std::move(channel), window.repaint);
    } catch (const std::system_error& error) {
        // No thread, no action: say so and stay usable.
        window.pending.reset();
        window.pending_action.clear();
        window.notice = std::string("Start action: ") + error.what();
        window.notice_is_error = true;
    }
}

void receive_result(LauncherWindow& window, WindowClock::time_point now) {
    if (!window.pending) return;
    auto result = window.pending->try_receive();
    if (!result) return;
    const Json* notice = find_member(result->reply, {"notice"});
    window.notice = notice && notice->is_string() ? notice->get<std::string>() : "Please retry.";
    window.status = std::move(result->reply);
    window.notice_is_error = result->failed;
    window.pending.reset();
    window.pending_action.clear();
    window.last_refresh = now;
    // The worker sent its result under the state lock and ends once it lets go of it.
    if (window.worker.joinable()) window.worker.join();
    if (window.state->lock()->close_requested) window.close_now = true;
}

void poll_status(LauncherWindow& window, WindowClock::time_point now) {
    const Json* running = find_member(window.status, {"running"});
    if (!running || !running->is_boolean() || !running->get<bool>()) return;
    if (window.pending) return;
    if (now - window.last_refresh <= std::chrono::seconds(2)) return;
    start_action(window, "/status", Json::object());
}

}  // namespace quarrydon
