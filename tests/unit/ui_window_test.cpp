// The window's behaviour without a window: the record's creation, the actions table with its checks
// and clears, the workers and their results, the status polling, the screen choice and the notice,
// and the frame cycle's order, all through the functions the frame calls, against a fake account
// service on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/launcher_state.hpp"
#include "support/fake_account_service.hpp"
#include "support/program_run.hpp"
#include "support/state_fixture.hpp"
#include "support/temp_dir.hpp"
#include "ui/action_worker.hpp"
#include "ui/capture.hpp"
#include "ui/frame.hpp"
#include "ui/image.hpp"
#include "ui/launcher_window.hpp"
#include "ui/screens.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccountService;
using testing::ScriptedAnswer;

// The escaped bytes are the UTF-8 form of U+2026, the single ellipsis character, so three plain
// dots would not compare equal.
constexpr const char* k_working = "Working\xE2\x80\xA6";

// Stands in for one frame in which the close button was clicked; the other events keep their
// defaults.
FrameEvents close_click() {
    FrameEvents events;
    events.close_clicked = true;
    return events;
}

// Hands a picture to the frame after the one that set take_screenshot, which is how the capture
// test plays the shell's part.
FrameEvents delivered(RgbaImage shot) {
    FrameEvents events;
    events.screenshot = std::move(shot);
    return events;
}

// Member order matters here: the state needs the service's address, and the window needs the state
// and the counter. Destruction runs the other way, so the window goes first, while the service its
// worker may still be talking to is alive.
class WindowLogic : public ::testing::Test {
protected:
    FakeAccountService service;
    SharedState state = testing::make_shared_test_state(service.base_url());
    // Shared and atomic because the repaint callback holds its own copy of the pointer, so the
    // counter outlives whichever of the fixture and the signal goes first, and a request from
    // another thread can be counted.
    std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
    // The 7 is the artwork handle that the creation test reads back, and the nullptr after it is
    // the capture variable being unset, so these windows do not run in capture mode.
    LauncherWindow window = LauncherWindow::create(
        state, std::make_shared<RepaintSignal>([counter = repaints] { ++*counter; }), 7, nullptr,
        WindowClock::now());

    // The default sign-in names the pilot Kite while the tests type vesna, so a check on the pilot
    // shows which of the two was used. Tests that need another answer script the same path again.
    void SetUp() override { service.answer_sign_in("/v1/auth/login", "tok-1", "Kite"); }

    void TearDown() override {
        wait_for_result();
        auto locked = state->lock();
        if (locked->game) {
            (void)locked->game->child.kill();
            (void)locked->game->child.wait();
        }
    }

    // Runs receive_result, the way frames do, until the pending action's result has arrived.
    void wait_for_result() {
        // At most 1000 rounds of 5 ms, so about five seconds before the wait counts as failed. The
        // answers delayed by 300 ms fit well within that.
        for (int i = 0; i < 1000 && window.pending; ++i) {
            receive_result(window, WindowClock::now());
            // Checked again after receiving, so that no sleep follows the round in which the
            // result came in.
            if (window.pending) std::this_thread::sleep_for(5ms);
        }
        // A fatal assertion returns from this helper, not from the calling test, so the test body
        // goes on after the failure is recorded.
        ASSERT_FALSE(window.pending) << "no result arrived";
    }

    // Built afresh from the window at each call, so call it again after every step; a kept copy
    // would show the old status. The last field is fixed at false.
    FrameView view() const {
        return {window.status.signed_in, window.status.running, window.pending != nullptr, false};
    }

    // Runs a whole sign-in through the same submit function the screens use, and leaves the window
    // idle with the status already updated.
    void sign_in() {
        window.username = "vesna";
        window.password = "pw";
        submit_sign_in(window);
        wait_for_result();
        ASSERT_EQ(window.notice, "Ready to play.");
    }

    // Puts a real process into the state as the running game. The window does not notice by
    // itself: its status copy changes when a StatusAction's result arrives, so tests run one
    // afterwards. The 30 seconds outlast a test, and TearDown ends the process early.
    void start_game() {
        SpawnOptions options;
        options.program = "/bin/sleep";
        options.args = {"30"};
        options.stdin_mode = options.stdout_mode = options.stderr_mode = ChildStream::null;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error().message;
        // The lock is a temporary and is released at the end of this statement, so a worker
        // started next can take it.
        state->lock()->game = GameProcess{std::move(*child)};
    }

    // Filters by exact path, so a test can count one kind of request whatever else the actions
    // have sent.
    std::vector<testing::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<testing::RecordedRequest> found;
        for (auto& r : service.requests())
            if (r.path == path) found.push_back(r);
        return found;
    }
};

TEST_F(WindowLogic, CreationTakesTheFirstStatusAndShowsItsOwnNotice) {
    EXPECT_EQ(window.notice, "Sign in to deploy.");
    // The window's opening notice differs from the one inside the status it has just taken, which
    // shows that creation does not copy the status notice.
    EXPECT_EQ(window.status.notice, "Sign in or create an account to play.");
    EXPECT_EQ(window.status.signed_in, false);
    // Compares the shared object, not its contents: the window must read the same progress the
    // state holds, or updates would never reach the notice.
    EXPECT_EQ(window.progress, state->lock()->progress);
    EXPECT_EQ(window.artwork, 7u);
    EXPECT_FALSE(window.capture_path);
    EXPECT_EQ(choose_screen(window, view()), Screen::sign_in);

    // An empty capture variable still means capture mode.
    auto capturing = LauncherWindow::create(state, nullptr, 0, "", WindowClock::now());
    ASSERT_TRUE(capturing.capture_path);
    EXPECT_EQ(capturing.capture_path->string(), "");
}

TEST_F(WindowLogic, SignInSendsTrimmedUsernameAndExactPasswordThenClearsPasswords) {
    // Tab and space are joined by U+00A0, the no-break space, and U+3000, the ideographic space,
    // so trimming must know Unicode blanks and not just the ASCII ones.
    window.username = " \t\u00A0vesna \u3000";
    window.password = "  p w ";
    window.confirm_password = "left over";
    submit_sign_in(window);
    EXPECT_TRUE(window.pending);
    EXPECT_EQ(window.notice, k_working);
    // Cleared as soon as the action starts, before any answer. The action must therefore have
    // taken its own copy first, and the body checked below proves that it did.
    EXPECT_EQ(window.password, "");
    EXPECT_EQ(window.confirm_password, "");
    EXPECT_EQ(window.username, " \t\u00A0vesna \u3000");  // the window never clears it
    wait_for_result();

    auto sent = requests_to("/v1/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    // The whole body is compared as text, so the key order counts too: password comes before
    // username. The password keeps both leading spaces and the trailing one.
    EXPECT_EQ(sent[0].body, R"({"password":"  p w ","username":"vesna"})");
    EXPECT_EQ(window.notice, "Ready to play.");
    EXPECT_FALSE(window.notice_is_error);
    EXPECT_EQ(choose_screen(window, view()), Screen::ready);
    EXPECT_EQ(window.status.pilot, "Kite");
    // A lower bound only: the result must have asked for a repaint, but how many requests are made
    // is left open.
    EXPECT_GE(repaints->load(), 1);
}

TEST_F(WindowLogic, MismatchedConfirmationSendsNothingAndKeepsTheFields) {
    service.answer_sign_in("/v1/auth/register", "tok-2", "Nova");
    toggle_creating_account(window);
    window.username = "nova";
    window.password = "one";
    window.confirm_password = "two";
    submit_sign_in(window);
    EXPECT_FALSE(window.pending);
    EXPECT_EQ(window.notice, "Passwords do not match.");
    EXPECT_TRUE(window.notice_is_error);
    EXPECT_EQ(window.password, "one");
    EXPECT_EQ(window.confirm_password, "two");
    // The comparison happens in the window before any worker starts, so the service has seen no
    // request at all, not merely none to the register path.
    EXPECT_TRUE(service.requests().empty());

    // Only the confirmation is corrected. The password kept from the refused attempt is the one
    // sent, which is why a mismatch must not clear the fields.
    window.confirm_password = "one";
    submit_sign_in(window);
    EXPECT_FALSE(window.notice_is_error);
    EXPECT_EQ(window.password, "");
    EXPECT_EQ(window.confirm_password, "");
    wait_for_result();
    ASSERT_EQ(requests_to("/v1/auth/register").size(), 1u);
    EXPECT_EQ(requests_to("/v1/auth/register")[0].body, R"({"password":"one","username":"nova"})");
    EXPECT_EQ(choose_screen(window, view()), Screen::ready);
}

TEST_F(WindowLogic, ToggleAndBackToPlayClearOnlyTheirFields) {
    window.username = "vesna";
    window.password = "a";
    window.confirm_password = "b";
    toggle_creating_account(window);
    EXPECT_TRUE(window.creating_account);
    EXPECT_EQ(choose_screen(window, view()), Screen::create_account);
    EXPECT_EQ(window.username, "vesna");
    EXPECT_EQ(window.password, "");
    EXPECT_EQ(window.confirm_password, "");
    toggle_creating_account(window);
    EXPECT_EQ(choose_screen(window, view()), Screen::sign_in);

    window.changing_password = true;
    window.current_password = "c";
    window.password = "d";
    window.confirm_password = "e";
    back_to_play(window);
    EXPECT_FALSE(window.changing_password);
    // The joined text is empty only if all three fields are, so one check covers them.
    EXPECT_EQ(window.current_password + window.password + window.confirm_password, "");
}

TEST_F(WindowLogic, PasswordChangeChecksSendsAndStaysOnItsScreen) {
    service.answer("/v1/auth/password",
                   {200, R"({"session_token":"tok-3"})", "application/json", {}, 0ms});
    sign_in();
    open_change_password(window);
    EXPECT_EQ(choose_screen(window, view()), Screen::change_password);
    // The blanks around the current password must reach the service unchanged, as with the sign-in
    // password.
    window.current_password = " old ";
    window.password = "new";
    window.confirm_password = "other";
    submit_password_change(window);
    EXPECT_EQ(window.notice, "Passwords do not match.");
    EXPECT_TRUE(requests_to("/v1/auth/password").empty());

    window.confirm_password = "new";
    submit_password_change(window);
    EXPECT_EQ(window.current_password + window.password + window.confirm_password, "");
    wait_for_result();
    ASSERT_EQ(requests_to("/v1/auth/password").size(), 1u);
    EXPECT_EQ(requests_to("/v1/auth/password")[0].body, R"({"current":" old ","password":"new"})");
    EXPECT_EQ(window.notice, "Password changed.");
    // Unlike a sign-in, a successful change does not move the player on; leaving this screen takes
    // back_to_play.
    EXPECT_EQ(choose_screen(window, view()), Screen::change_password);
}

TEST_F(WindowLogic, SignOutEndsTheSessionAndReturnsToSignIn) {
    service.answer("/v1/auth/logout", ScriptedAnswer{});
    sign_in();
    press_sign_out(window);
    EXPECT_TRUE(window.pending);
    EXPECT_EQ(window.notice, k_working);
    wait_for_result();
    EXPECT_EQ(requests_to("/v1/auth/logout").size(), 1u);
    EXPECT_EQ(window.notice, "Signed out.");
    EXPECT_FALSE(window.notice_is_error);
    EXPECT_EQ(choose_screen(window, view()), Screen::sign_in);
}

// Signing out returns to account creation after creating an account, also after a visit to the
// change-password screen.
TEST_F(WindowLogic, SigningOutReturnsToAccountCreationAfterCreatingOne) {
    service.answer_sign_in("/v1/auth/register", "tok-2", "Nova");
    service.answer("/v1/auth/logout", ScriptedAnswer{});
    toggle_creating_account(window);
    window.username = "nova";
    window.password = window.confirm_password = "pw";
    submit_sign_in(window);
    wait_for_result();
    EXPECT_EQ(choose_screen(window, view()), Screen::ready);
    open_change_password(window);
    EXPECT_EQ(choose_screen(window, view()), Screen::change_password);
    back_to_play(window);
    EXPECT_EQ(choose_screen(window, view()), Screen::ready);
    press_sign_out(window);
    wait_for_result();
    // The choice made by the toggle at the start outlasts the sign-in and the password screen. It
    // has no effect on the screen while the player is signed in, and decides it again once the
    // session ends.
    EXPECT_EQ(choose_screen(window, view()), Screen::create_account);
}

TEST_F(WindowLogic, FailedActionShowsItsMessageAsErrorWithTheFreshStatus) {
    service.answer(
        "/v1/auth/login",
        {401, R"({"error":"Wrong username or password."})", "application/json", {}, 0ms});
    window.username = "vesna";
    window.password = "bad";
    submit_sign_in(window);
    wait_for_result();
    EXPECT_TRUE(window.notice_is_error);
    EXPECT_NE(window.notice, k_working);
    EXPECT_EQ(window.notice, state->lock()->notice);  // the worker stored it in the state
    // The refused sign-in still carries a status, taken after the action, so its notice is the
    // same message the window shows.
    EXPECT_EQ(window.status.notice, window.notice);
    EXPECT_EQ(choose_screen(window, view()), Screen::sign_in);

    // Any started action, even a silent status refresh, takes the error colour away.
    start_action(window, StatusAction{});
    EXPECT_FALSE(window.notice_is_error);
    EXPECT_EQ(notice_colour(window).r, k_muted.r);
    wait_for_result();
}

TEST_F(WindowLogic, OneActionAtATime) {
    service.answer("/v1/auth/login",
                   {200,
                    R"({"session_token":"t","social":{"me":{"registered":true}}})",
                    "application/json",
                    {},
                    300ms});
    window.username = "vesna";
    window.password = "pw";
    submit_sign_in(window);
    // Keeps the first action's channel, so the next comparison can tell whether the second start
    // replaced it.
    auto first = window.pending;
    start_action(window, LogoutAction{});
    EXPECT_EQ(window.pending, first);
    wait_for_result();
    EXPECT_EQ(requests_to("/v1/auth/login").size(), 1u);
    // Checked after the first action has finished: the second was dropped, not queued to run
    // later.
    EXPECT_TRUE(requests_to("/v1/auth/logout").empty());
    EXPECT_EQ(window.status.pilot, "vesna");  // no name in the answer: the typed username
}

// A window that goes while its action runs (a shutdown signal closes it at once) waits for the
// worker: once the record is gone, the action has ended and nothing of it holds the state.
TEST_F(WindowLogic, ARecordThatGoesWaitsForItsPendingAction) {
    service.answer("/v1/auth/login",
                   {200,
                    R"({"session_token":"t","social":{"me":{"registered":true}}})",
                    "application/json",
                    {},
                    300ms});
    // Counted before the second window exists, so the fixture's own holders are included and any
    // extra one afterwards must come from that window or its worker.
    const long holders = state.use_count();
    {
        auto closing = LauncherWindow::create(state, nullptr, 0, nullptr, WindowClock::now());
        closing.username = "vesna";
        closing.password = "pw";
        submit_sign_in(closing);
        // The answer is held back for 300 ms, so the action is still running when the scope ends
        // and the destructor has something to wait for.
        ASSERT_TRUE(closing.pending);
    }
    EXPECT_EQ(state.use_count(), holders) << "the worker still holds the state";
    EXPECT_EQ(requests_to("/v1/auth/login").size(), 1u);
    // The action ran to its end and stored the session; it was not abandoned when its window went.
    EXPECT_TRUE(state->lock()->signed_in());
}

// Neither the action nor the status after it answered (the game's status could not be read):
// the window asks for a retry and shows a signed-out launcher.
TEST_F(WindowLogic, AResultWithoutAStatusAsksForARetry) {
    sign_in();
    ASSERT_TRUE(window.status.signed_in);
    // A hand-fed channel takes a worker's place. The result is sent before receive_result runs, so
    // a single call finds it and no waiting is needed.
    auto channel = std::make_shared<ResultChannel>();
    window.pending = channel;
    channel->send({std::nullopt, true});
    receive_result(window, WindowClock::now());
    EXPECT_FALSE(window.pending);
    EXPECT_EQ(window.notice, "Please retry.");
    EXPECT_TRUE(window.notice_is_error);
    // The earlier sign-in makes this a real change: without a status the window falls back to
    // signed out instead of keeping the old one.
    EXPECT_FALSE(window.status.signed_in);
    EXPECT_FALSE(window.status.running);
    EXPECT_EQ(choose_screen(window, view()), Screen::sign_in);
}

TEST_F(WindowLogic, CloseWhileTheGameRunsIsRefusedAndPollingFollowsTheGame) {
    sign_in();
    start_game();
    start_action(window, StatusAction{});
    wait_for_result();
    ASSERT_EQ(window.status.running, true);

    // Using the time of the last refresh means no time has passed for the poll, so the action
    // found pending after this frame comes from the close click.
    const auto t0 = window.last_refresh;
    FramePlan plan = on_frame(window, close_click(), t0);
    EXPECT_TRUE(window.pending);
    EXPECT_EQ(window.notice, k_working);
    wait_for_result();
    EXPECT_EQ(window.notice, "Close the game before closing the launcher.");
    EXPECT_TRUE(window.notice_is_error);
    EXPECT_FALSE(window.close_now);
    ASSERT_TRUE(plan.draw);

    // The status is polled strictly more than 2 s after the last result, without "Working…".
    const auto last = window.last_refresh;
    // Exactly 2 s is not yet enough; one millisecond more is. Passing the time in lets both sides
    // of the limit be tested without waiting.
    poll_status(window, last + 2s);
    EXPECT_FALSE(window.pending);
    poll_status(window, last + 2s + 1ms);
    ASSERT_TRUE(window.pending);
    EXPECT_FALSE(window.notice_is_error);
    EXPECT_EQ(window.notice, "Close the game before closing the launcher.");
    auto polling = window.pending;
    poll_status(window, last + 10s);
    EXPECT_EQ(window.pending, polling);  // never a second one while one runs
    wait_for_result();

    // The game ends: the next refresh brings the closing notice, and polling stops.
    {
        auto locked = state->lock();
        (void)locked->game->child.kill();
    }
    // The kill takes effect a moment later, so the first refreshes may still find the game
    // running. Each round pretends that 3 s have passed, which makes a poll due at once.
    for (int i = 0; i < 200 && window.status.running; ++i) {
        poll_status(window, window.last_refresh + 3s);
        wait_for_result();
    }
    EXPECT_EQ(window.status.running, false);
    EXPECT_EQ(
        window.notice,
        "Game exited with an error. Check game.log in your user data folder for a crash report.");
    // Even an hour later no refresh starts, because polling depends on the game running and not
    // just on elapsed time.
    poll_status(window, window.last_refresh + 1h);
    EXPECT_FALSE(window.pending);

    // Now the close goes through and the window closes in the frame the result arrives.
    plan = on_frame(window, close_click(), WindowClock::now());
    // The close request runs as an action of its own, so frames must go on until one of them
    // receives its result and says close.
    for (int i = 0; i < 1000 && !plan.close; ++i) {
        std::this_thread::sleep_for(5ms);
        plan = on_frame(window, FrameEvents{}, WindowClock::now());
    }
    EXPECT_TRUE(plan.close);
    EXPECT_FALSE(plan.draw);
    EXPECT_TRUE(window.close_now);
    EXPECT_TRUE(on_frame(window, FrameEvents{}, WindowClock::now()).close);  // and stays closing
}

TEST_F(WindowLogic, CloseWhileAnActionIsPendingChangesNothing) {
    // The delay keeps Play pending while the close click arrives.
    service.answer("/v1/hangar", {200, "{}", "application/json", {}, 300ms});
    sign_in();
    press_play(window);
    auto playing = window.pending;
    const std::string notice = window.notice;
    const FramePlan plan =
        on_frame(window, close_click(), WindowClock::now());
    EXPECT_EQ(window.pending, playing);
    EXPECT_EQ(window.notice, notice);
    ASSERT_TRUE(plan.draw);
    EXPECT_TRUE(plan.draw->busy);
    wait_for_result();
    // Checked once Play is over: the click was dropped, not remembered for when the window is idle
    // again.
    EXPECT_FALSE(state->lock()->close_requested);
}

// A shutdown signal closes the window where a window-manager close would not: while the game runs
// and while an action is pending, with nothing sent and nothing drawn.
TEST_F(WindowLogic, ShutdownSignalClosesEvenWhileTheGameRunsOrAnActionIsPending) {
    sign_in();
    start_game();
    start_action(window, StatusAction{});
    wait_for_result();
    ASSERT_EQ(window.status.running, true);
    // Left unfinished on purpose, so that the signal meets both obstacles at once: a running game
    // and a pending action.
    start_action(window, StatusAction{});
    ASSERT_TRUE(window.pending);
    // Compared again after the pending refresh has ended, so neither that refresh nor the shutdown
    // may add a request.
    const auto sent = service.requests().size();

    FrameEvents signal;
    signal.shutdown_signal = true;
    const FramePlan plan = on_frame(window, signal, WindowClock::now());
    EXPECT_TRUE(plan.close);
    EXPECT_FALSE(plan.draw);
    EXPECT_TRUE(window.close_now);
    EXPECT_TRUE(on_frame(window, FrameEvents{}, WindowClock::now()).close);
    wait_for_result();
    EXPECT_EQ(service.requests().size(), sent);
    EXPECT_FALSE(state->lock()->close_requested);  // no "/close" ran
}

TEST_F(WindowLogic, PlayClearsTheProgressAndTheNoticeShowsItWhileBusy) {
    sign_in();
    // A leftover from an earlier update. Play must clear it, or the notice would open with the old
    // 40% instead of the working text.
    window.progress->set({UpdatePhase::downloading, 40, 100});
    service.answer("/v1/hangar", {200, "{}", "application/json", {}, 300ms});
    press_play(window);
    EXPECT_EQ(window.progress->value().phase, UpdatePhase::none);
    EXPECT_EQ(notice_text(window), k_working);
    // The test plays the updater here while the delayed hangar answer keeps Play pending: 12 of
    // 100 shows as 12%.
    window.progress->set({UpdatePhase::downloading, 12, 100});
    EXPECT_EQ(notice_text(window), "Downloading update\u2026 12%");
    wait_for_result();
    // The stand-in path does not exist, so the start fails and says why.
    EXPECT_TRUE(window.notice_is_error);
    EXPECT_EQ(notice_colour(window).r, k_error_text.r);
    EXPECT_EQ(notice_text(window), window.notice);
}

// The updater's last line stays in the progress text after a Play; only a running Play shows it.
TEST_F(WindowLogic, OtherActionsNeverShowTheProgressText) {
    sign_in();
    window.progress->set({.phase = UpdatePhase::ready});

    service.answer("/v1/auth/logout", {200, "{}", "application/json", {}, 300ms});
    press_sign_out(window);
    EXPECT_EQ(notice_text(window), k_working);
    wait_for_result();
    EXPECT_EQ(notice_text(window), window.notice);

    sign_in();
    start_game();
    start_action(window, StatusAction{});
    ASSERT_TRUE(window.pending);
    // A status refresh is silent, so the earlier notice stays: neither the working text nor the
    // leftover progress line replaces it.
    EXPECT_EQ(notice_text(window), "Ready to play.");
    wait_for_result();
}

TEST_F(WindowLogic, FrameCycleAsksForTheThirdFrameAndWritesTheCapture) {
    testing::TempDir dir;
    // One capture attempt: the target's name below the temporary folder, whether a file must exist
    // afterwards, and how the message on stderr begins.
    struct Case {
        const char* name;
        std::string file;
        bool written;
        std::string error_start;
        bool no_pixels = false;  // the shell found a 0 x 0 framebuffer on the capture frame
    };
    const Case cases[] = {
        {.name = "png", .file = "shot.png", .written = true, .error_start = ""},
        {.name = "webp", .file = "shot.webp", .written = true, .error_start = ""},
        {.name = "unknown extension",
         .file = "shot.bmp",
         .written = false,
         .error_start = "unsupported image file extension"},
        {.name = "missing folder", .file = "missing/shot.png", .written = false, .error_start = ""},
        {.name = "window without pixels",
         .file = "blank.png",
         .written = false,
         .error_start = "the window has no pixels to capture",
         .no_pixels = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.file;
        // A new window for each case, because the frames are counted from its creation and a
        // finished capture closes it.
        auto capturing =
            LauncherWindow::create(state, nullptr, 0, path.c_str(), WindowClock::now());
        EXPECT_FALSE(on_frame(capturing, {}, WindowClock::now()).take_screenshot);
        EXPECT_FALSE(on_frame(capturing, {}, WindowClock::now()).take_screenshot);
        const FramePlan third = on_frame(capturing, {}, WindowClock::now());
        EXPECT_TRUE(third.take_screenshot);
        EXPECT_TRUE(third.draw);
        // Two pixels in one row at four bytes each make the eight bytes given; the default image
        // has no pixels.
        const RgbaImage shot =
            c.no_pixels ? RgbaImage{} : RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}};
        ::testing::internal::CaptureStderr();
        const FramePlan fourth =
            on_frame(capturing, delivered(shot), WindowClock::now());
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The window closes after the delivery whether or not the file could be written, so a
        // failed capture does not leave it open.
        EXPECT_TRUE(fourth.close);
        EXPECT_EQ(std::filesystem::exists(path), c.written);
        if (c.written) {
            EXPECT_EQ(err, "");
        } else {
            // An empty error_start checks the prefix alone, which leaves the wording open for the
            // missing folder.
            EXPECT_TRUE(err.starts_with("Launcher capture: " + c.error_start)) << err;
            EXPECT_TRUE(err.ends_with("\n"));
        }
    }
}

// The capture is written under a fresh name beside the target and renamed into place: a link
// planted at the old fixed temporary name, or a file a crashed run left there, changes nothing.
TEST(Capture, NeverWritesThroughAPlantedLinkOrStopsAtALeftOverFile) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    const fs::path victim = dir.path() / "victim.txt";
    std::ofstream(victim) << "precious";
    const RgbaImage shot{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}};
    struct Case {
        const char* name;
        // Puts the obstacle at the given temporary name before the capture is written.
        std::function<void(const fs::path& part)> plant;
    };
    const Case cases[] = {
        {"a link to another file", [&](const fs::path& part) { fs::create_symlink(victim, part); }},
        {"a dangling link",
         [&](const fs::path& part) { fs::create_symlink(dir.path() / "made-by-the-link", part); }},
        {"a file left by a crashed run",
         [](const fs::path& part) { std::ofstream(part) << "half a picture"; }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / ("shot" + std::to_string(++round) + ".png");
        // For the first round this is shot1.png.part, the fixed name that the obstacle occupies.
        const fs::path part = path.string() + ".part";
        c.plant(part);
        ASSERT_TRUE(write_capture(path, shot));
        std::ifstream picture(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(picture), {}};
        // Decoding shows that a complete picture arrived under the target name, not just that a
        // file exists there.
        EXPECT_TRUE(decode_png(bytes));
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
        // Opening the dangling link for writing would have created this file, so its absence shows
        // that the link was not followed.
        EXPECT_FALSE(fs::exists(dir.path() / "made-by-the-link"));
        // The link test comes first because is_regular_file follows links and would be false for
        // the dangling one.
        EXPECT_TRUE(fs::is_symlink(part) || fs::is_regular_file(part));  // left as it was
    }
    // Nothing else is left beside the pictures.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // Three pictures, three planted entries and the victim make seven names; a temporary file left
    // behind would be an eighth.
    EXPECT_EQ(names, (std::vector<std::string>{"shot1.png", "shot1.png.part", "shot2.png",
                                               "shot2.png.part", "shot3.png", "shot3.png.part",
                                               "victim.txt"}));
}

TEST(RepaintSignal, AsksNobodyOnceDisconnected) {
    int calls = 0;
    RepaintSignal signal([&] { ++calls; });
    signal.request();
    signal.disconnect();
    signal.request();
    // The request before the disconnect counts and the one after it does nothing, so the callback
    // ran exactly once.
    EXPECT_EQ(calls, 1);
}

TEST(ArtworkSize, FitsTheColumnAndKeepsItsProportions) {
    struct Case {
        float available;
        float width;
        float height;
    };
    // The width grows with the space up to 440: 600 gives 324, which is 54%, while 1024 would give
    // about 553 and is capped. The height is 0.625 of the width, so 324 gives 202.5 and 440 gives
    // 275.
    const Case cases[] = {{.available = 1024.0f, .width = 440.0f, .height = 275.0f},
                          {.available = 600.0f, .width = 324.0f, .height = 202.5f},
                          {.available = 2000.0f, .width = 440.0f, .height = 275.0f}};
    for (const auto& c : cases) {
        const Size2 size = artwork_size(c.available);
        EXPECT_FLOAT_EQ(size.width, c.width);
        EXPECT_FLOAT_EQ(size.height, c.height);
    }
}

}  // namespace
}  // namespace quarrydon
