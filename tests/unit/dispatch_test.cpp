// dispatch against a real account service on 127.0.0.1: every action, guard, message and notice,
// and what went over the wire.
#include "core/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/launcher_state.hpp"
#include "core/local_backend.hpp"
#include "platform/json_full.hpp"
#include "support/fake_account_service.hpp"
#include "support/state_fixture.hpp"

namespace quarrydon {
namespace {

using testing::FakeAccountService;
using testing::ScriptedAnswer;

constexpr const char* k_game_error_notice =
    "Game exited with an error. Check game.log in your user data folder for a crash report.";

class DispatchTest : public ::testing::Test {
protected:
    FakeAccountService service;
    std::unique_ptr<LauncherState> state = testing::make_test_state(service.base_url());

    Result<StatusReply> run(std::string_view action, Json body = Json::object()) {
        return dispatch(*state, action, std::move(body));
    }

    std::string error_of(std::string_view action, Json body = Json::object()) {
        auto reply = run(action, std::move(body));
        return reply ? "<success>" : reply.error().message;
    }

    void sign_in_as(const std::string& token, const std::string& pilot) {
        state->account.session_token = token;
        state->pilot = pilot;
    }

    // A game child that runs the shell command; waits until it has ended when asked, without
    // reaping it, so that the next action is the one that notices.
    void start_game(const std::string& command, bool wait_for_end) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", command};
        options.stdin_mode = options.stdout_mode = options.stderr_mode = ChildStream::null;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error().message;
        if (wait_for_end) {
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT),
                      0);
        }
        state->game = GameProcess{std::move(*child)};
    }

    void TearDown() override {
        if (state->game) {
            (void)state->game->child.kill();
            (void)state->game->child.wait();
        }
    }
};

TEST_F(DispatchTest, StatusReplyHasSixMembersInKeyOrder) {
    auto reply = run("/status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_json_text(reply->to_json()),
              R"({"backend":")" + service.base_url() +
                  R"(","mode":"Online play","notice":"Sign in or create an account to play.",)"
                  R"("pilot":"","running":false,"signed_in":false})");
    SpawnOptions quick;
    quick.program = "/bin/true";
    auto child = ChildProcess::spawn(quick);
    ASSERT_TRUE(child) << child.error().message;
    state->local_backend = LocalBackend{"", std::move(*child), {}};  // only its presence matters here
    sign_in_as("t", "Vesna \"Kite\" Orlova");
    EXPECT_EQ(to_json_text(status_reply(*state).to_json()),
              R"({"backend":")" + service.base_url() +
                  R"(","mode":"Local play","notice":"Sign in or create an account to play.",)"
                  R"("pilot":"Vesna \"Kite\" Orlova","running":false,"signed_in":true})");
    stop_local_backend(*state);  // reaps the child
    EXPECT_FALSE(state->local_backend);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DispatchTest, OnlyExactActionNamesAreKnown) {
    for (const char* name : {"/Status", "/status/", "/status?x=1", "status", "", "/progress",
                             "/LOGIN", "/login/", "//login", "/play "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(name), "Unknown launcher action");
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(state->notice, "Sign in or create an account to play.");
}

TEST_F(DispatchTest, LoginSendsSortedBodyThenSignsIn) {
    service.answer_sign_in("/v1/auth/login", "tok-1", "Kite");
    state->account.registration_token = "reg-secret";  // never sent on sign-in
    auto reply = run("/login", Json{{"username", "vesna"}, {"password", "correct horse"}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->signed_in);
    EXPECT_EQ(reply->pilot, "Kite");
    EXPECT_EQ(reply->notice, "Ready to play.");
    EXPECT_EQ(state->account.session_token, "tok-1");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/auth/login");
    EXPECT_EQ(requests[0].body, R"({"password":"correct horse","username":"vesna"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].has_header("X-Local-Registration"));
    EXPECT_FALSE(requests[0].has_header("User-Agent"));
}

TEST_F(DispatchTest, SignInFieldGuards) {
    struct Case {
        const char* action;
        Json body;
        const char* message;
    };
    const Case cases[] = {
        {"/login", Json::array({"vesna", "pw"}), "Username required"},
        {"/login", Json("vesna"), "Username required"},
        {"/login", Json(nullptr), "Username required"},
        {"/login", Json{{"password", "pw"}}, "Username required"},
        {"/login", Json{{"username", 7}, {"password", "pw"}}, "Username required"},
        {"/login", Json{{"username", "vesna"}}, "Password required"},
        {"/login", Json{{"username", "vesna"}, {"password", nullptr}}, "Password required"},
        {"/register", Json{{"user", "vesna"}, {"password", "pw"}}, "Username required"},
        {"/register", Json{{"username", "vesna"}, {"password", true}}, "Password required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(error_of(c.action, c.body), c.message);
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(state->signed_in());
}

TEST_F(DispatchTest, EmptyCredentialsAreSentUnchanged) {
    service.answer_sign_in("/v1/auth/login", "tok", "");
    ASSERT_TRUE(run("/login", Json{{"username", ""}, {"password", ""}}));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].body, R"({"password":"","username":""})");
}

TEST_F(DispatchTest, SignInAnswerRules) {
    struct Case {
        const char* answer;
        const char* expected;  // the pilot on success, else the message
        bool ok;
    };
    const Case cases[] = {
        {.answer = R"({"session_token":"t","social":{"me":{"registered":true,"name":"Kite"}}})",
         .expected = "Kite",
         .ok = true},
        {.answer = R"({"session_token":"t","social":{"me":{"registered":true}}})",
         .expected = "vesna",
         .ok = true},
        {.answer = R"({"session_token":"t","social":{"me":{"registered":true,"name":42}}})",
         .expected = "vesna",
         .ok = true},
        {.answer = R"({"session_token":"t","social":{"me":{"registered":"true"}}})",
         .expected = "A registered account is required.",
         .ok = false},
        {.answer = R"({"session_token":"t","social":{"me":{"registered":1}}})",
         .expected = "A registered account is required.",
         .ok = false},
        {.answer = R"({"session_token":"t","social":{"me":{"registered":false}}})",
         .expected = "A registered account is required.",
         .ok = false},
        {.answer = R"({"session_token":"t","social":{"me":[]}})",
         .expected = "A registered account is required.",
         .ok = false},
        {.answer = R"({"session_token":"t"})",
         .expected = "A registered account is required.",
         .ok = false},
        {.answer = R"([1,2])", .expected = "A registered account is required.", .ok = false},
        {.answer = R"({"social":{"me":{"registered":true}}})",
         .expected = "Missing session",
         .ok = false},
        {.answer = R"({"session_token":17,"social":{"me":{"registered":true}}})",
         .expected = "Missing session",
         .ok = false},
        // An empty session would leave the player signed out under "Ready to play.".
        {.answer = R"({"session_token":"","social":{"me":{"registered":true}}})",
         .expected = "Missing session",
         .ok = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        state->account.session_token.clear();
        state->pilot.clear();
        state->notice = "before";
        service.answer("/v1/auth/register", {200, c.answer, "application/json", {}, {}});
        auto reply = run("/register", Json{{"username", "vesna"}, {"password", "pw"}});
        if (c.ok) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(state->pilot, c.expected);
            EXPECT_EQ(state->account.session_token, "t");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.expected);
            EXPECT_FALSE(state->signed_in());
            EXPECT_EQ(state->notice, "before");
        }
    }
}

TEST_F(DispatchTest, RegistrationTokenGoesOnlyWithAccountCreation) {
    service.answer_sign_in("/v1/auth/register", "t", "Kite");
    service.answer_sign_in("/v1/auth/login", "t", "Kite");
    const Json body{{"username", "vesna"}, {"password", "pw"}};

    ASSERT_TRUE(run("/register", body));  // online play: no token
    state->account.registration_token = "reg-7";
    ASSERT_TRUE(run("/register", body));
    ASSERT_TRUE(run("/login", body));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].has_header("X-Local-Registration"));
    EXPECT_EQ(requests[1].header("X-Local-Registration"), "reg-7");
    EXPECT_FALSE(requests[2].has_header("X-Local-Registration"));
    // Signing in again replaces the session and sends the current one along.
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer t");
}

TEST_F(DispatchTest, FailedSignInKeepsTheCurrentSession) {
    sign_in_as("old", "Kite");
    service.answer("/v1/auth/login",
                   {401, R"({"error":"Wrong username or password."})", "application/json", {}, {}});
    EXPECT_EQ(error_of("/login", Json{{"username", "vesna"}, {"password", "nope"}}),
              "Wrong username or password.");
    EXPECT_EQ(state->account.session_token, "old");
    EXPECT_EQ(state->pilot, "Kite");
}

TEST_F(DispatchTest, PasswordChange) {
    EXPECT_EQ(error_of("/password", Json{{"current", "a"}, {"password", "b"}}), "Sign in first.");
    sign_in_as("old", "Kite");
    EXPECT_EQ(error_of("/password", Json{{"password", "b"}}), "Current password required");
    EXPECT_EQ(error_of("/password", Json{{"current", "a"}}), "New password required");
    EXPECT_EQ(error_of("/password", Json::array()), "Current password required");
    EXPECT_TRUE(service.requests().empty());

    service.answer("/v1/auth/password",
                   {200, R"({"session_token":"new"})", "application/json", {}, {}});
    auto reply = run("/password", Json{{"password", "new secret"}, {"current", "old secret"}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->notice, "Password changed.");
    EXPECT_EQ(reply->pilot, "Kite");
    EXPECT_EQ(state->account.session_token, "new");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"current":"old secret","password":"new secret"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer old");

    for (const char* answer : {R"({"token":"x"})", R"({"session_token":""})"}) {
        SCOPED_TRACE(answer);
        service.answer("/v1/auth/password", {200, answer, "application/json", {}, {}});
        EXPECT_EQ(error_of("/password", Json{{"current", "a"}, {"password", "b"}}),
                  "Missing replacement session");
        EXPECT_EQ(state->account.session_token, "new");
    }
    // An expired session is reported but not signed out here.
    service.answer("/v1/auth/password", {401, "{}", "application/json", {}, {}});
    EXPECT_EQ(error_of("/password", Json{{"current", "a"}, {"password", "b"}}),
              "Session expired. Please sign in.");
    EXPECT_EQ(state->account.session_token, "new");
    EXPECT_EQ(state->notice, "Password changed.");
}

TEST_F(DispatchTest, LogoutWhileSignedOutSendsNothing) {
    auto reply = run("/logout");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->notice, "Signed out.");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DispatchTest, LogoutOutcomes) {
    struct Case {
        ScriptedAnswer answer;
        const char* message;  // empty: signed out
    };
    const Case cases[] = {
        {.answer = {.status = 200, .body = "{}", .content_type = "application/json"},
         .message = ""},
        {.answer = {.status = 401, .body = "<html>gone</html>", .content_type = "text/html"},
         .message = ""},
        {.answer = {.status = 500,
                    .body = R"({"error":"Service unavailable"})",
                    .content_type = "application/json"},
         .message = "Service unavailable"},
        {.answer = {.status = 204, .body = "", .content_type = ""},
         .message = "Invalid account service response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.status);
        service.clear_requests();
        sign_in_as("tok", "Kite");
        state->notice = "before";
        service.answer("/v1/auth/logout", c.answer);
        auto reply = run("/logout");
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, "{}");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
        if (std::string(c.message).empty()) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->notice, "Signed out.");
            EXPECT_FALSE(reply->signed_in);
            EXPECT_EQ(reply->pilot, "");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.message);
            EXPECT_EQ(state->account.session_token, "tok");
            EXPECT_EQ(state->notice, "before");
        }
    }
}

TEST_F(DispatchTest, PlayConfirmsTheSessionFirst) {
    EXPECT_EQ(error_of("/play"), "Sign in to play.");
    EXPECT_TRUE(service.requests().empty());

    sign_in_as("tok", "Kite");
    service.answer("/v1/hangar",
                   {503, R"({"error":"Hangar offline"})", "application/json", {}, {}});
    EXPECT_EQ(error_of("/play"), "Hangar offline");
    EXPECT_EQ(state->account.session_token, "tok");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/hangar");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].has_header("Content-Type"));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");

    service.answer("/v1/hangar", {401, R"({"error":"whatever"})", "application/json", {}, {}});
    EXPECT_EQ(error_of("/play"), "Session expired. Please sign in.");
    auto reply = run("/status");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->signed_in);
    EXPECT_EQ(reply->pilot, "");
}

TEST_F(DispatchTest, RunningGameRefusesEveryChangeButStatus) {
    sign_in_as("tok", "Kite");
    start_game("exec sleep 30", false);
    struct Case {
        const char* action;
        const char* message;
    };
    const Case cases[] = {
        {"/play", "The game is already running."},
        {"/login", "Close the game before changing accounts."},
        {"/register", "Close the game before changing accounts."},
        {"/password", "Close the game before changing your password."},
        {"/logout", "Close the game before signing out."},
        {"/close", "Close the game before closing the launcher."},
    };
    state->notice = "Game running.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // The running guard comes before every field check.
        EXPECT_EQ(error_of(c.action, Json(nullptr)), c.message);
    }
    EXPECT_FALSE(state->close_requested);
    EXPECT_EQ(state->account.session_token, "tok");
    auto reply = run("/status");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->running);
    EXPECT_EQ(reply->notice, "Game running.");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DispatchTest, EndedGameIsNoticedByAnyAction) {
    struct Case {
        const char* command;
        const char* action;
        const char* notice;
    };
    const Case cases[] = {
        {"exit 0", "/status", "Game closed. Ready to play."},
        {"exit 3", "/status", k_game_error_notice},
        {"kill -9 $$", "/status", k_game_error_notice},
        {"exit 0", "/no-such-action", "Game closed. Ready to play."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.action);
        state->notice = "Game running.";
        start_game(c.command, true);
        (void)run(c.action);
        EXPECT_FALSE(state->running());
        EXPECT_EQ(state->notice, c.notice);
    }
}

TEST_F(DispatchTest, CloseIsRememberedAndActionsGoOn) {
    auto reply = run("/close");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(state->close_requested);
    EXPECT_EQ(reply->notice, "Sign in or create an account to play.");
    EXPECT_TRUE(run("/status"));
    EXPECT_TRUE(run("/logout"));
    EXPECT_TRUE(state->close_requested);
}

}  // namespace
}  // namespace quarrydon
