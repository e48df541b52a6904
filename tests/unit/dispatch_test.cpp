// dispatch against a real account service on 127.0.0.1: every action, guard, message and notice,
// and what went over the wire. Actions are named and given bodies as the page sends them. Then the
// actions' state changes alone, against scripted account calls: each action with each kind of
// answer.
#include "core/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "account/account_service.hpp"
#include "core/launcher_state.hpp"
#include "core/local_backend.hpp"
#include "platform/json_full.hpp"
#include "support/fake_account_service.hpp"
#include "support/state_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/action_names.hpp"

namespace quarrydon {
namespace {

using testing::FakeAccountService;
using testing::ScriptedAnswer;

// Two cases in EndedGameIsNoticedByAnyAction share this text, a nonzero exit and a death by
// signal. It is compared whole, so a change to the notice's wording has to be made here too.
constexpr const char* k_game_error_notice =
    "Game exited with an error. Check game.log in your user data folder for a crash report.";

// GoogleTest builds a new fixture object for each test, so sessions, notices, scripted answers and
// recorded requests do not carry over between tests. Within one test they do, which is why the
// looping tests reset them by hand.
class DispatchTest : public ::testing::Test {
protected:
    // Must stay declared before the state. Members are initialised in declaration order and the
    // state's initialiser asks the service for its address; destruction runs the other way, so the
    // service outlives the state that points at it.
    FakeAccountService service;
    std::unique_ptr<LauncherState> state = testing::make_test_state(service.base_url());

    // Takes the same two steps for every test: name and body become an action, then the action is
    // dispatched. A name that maps to no action yields an empty result and goes to
    // dispatch_unknown, which still works on the state and so can change the notice.
    Result<StatusReply> run(std::string_view name, Json body = Json::object()) {
        auto action = action_from_request(name, body);
        return action ? dispatch(*state, std::move(*action)) : dispatch_unknown(*state);
    }

    std::string error_of(std::string_view action, Json body = Json::object()) {
        auto reply = run(action, std::move(body));
        // The marker stands in when the action succeeded, since there is no error to read then. An
        // unexpected success so shows up as a plain text mismatch instead of an invalid access to
        // the error.
        return reply ? "<success>" : reply.error().message;
    }

    // Writes the session straight into the state without a request, so tests can still assert that
    // nothing went over the wire. The token lives in the account and the pilot in the launcher
    // state; set both, or the state is half signed in.
    void sign_in_as(const std::string& token, const std::string& pilot) {
        state->account->session.session_token = token;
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
        // A fatal assertion in a helper leaves only the helper, not the test that called it. After
        // a failed spawn the test goes on with no new game stored.
        ASSERT_TRUE(child) << child.error().message;
        if (wait_for_end) {
            siginfo_t info{};
            // WEXITED blocks until the child has ended, and WNOWAIT leaves its exit status in
            // place to be collected later. With a plain wait the status would be used up here, and
            // the next action would meet the unreadable game that EveryFailureBecomesTheNotice
            // sets up on purpose.
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT),
                      0);
        }
        // The child moves into the state, which owns it from here on; TearDown finds it there.
        state->game = GameProcess{std::move(*child)};
    }

    // Ends a game the test left behind. The kill must come before the wait, or a test with a
    // sleeping game would hang until the sleep is over. Both results are dropped because the child
    // may already have ended.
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
    // Compares the serialised text rather than the parsed fields, so member names, their order and
    // the absence of further members are all pinned.
    EXPECT_EQ(to_json_text(reply->to_json()),
              R"({"backend":")" + service.base_url() +
                  R"(","mode":"Online play","notice":"Sign in or create an account to play.",)"
                  R"("pilot":"","running":false,"signed_in":false})");
    // The local backend only has to exist for the mode to change, so a program that exits at once
    // will do.
    SpawnOptions quick;
    quick.program = "/bin/true";
    auto child = ChildProcess::spawn(quick);
    ASSERT_TRUE(child) << child.error().message;
    state->local_backend = LocalBackend{std::move(*child), {}};  // only its presence matters here
    // The quotes in the name check the escaping: they must appear as \" in the reply text below.
    sign_in_as("t", "Vesna \"Kite\" Orlova");
    // Only the mode, the pilot and signed_in differ from the first reply. The notice still asks
    // the player to sign in, because building a reply reads the stored notice and does not work
    // out a new one from the session.
    EXPECT_EQ(to_json_text(status_reply(*state).to_json()),
              R"({"backend":")" + service.base_url() +
                  R"(","mode":"Local play","notice":"Sign in or create an account to play.",)"
                  R"("pilot":"Vesna \"Kite\" Orlova","running":false,"signed_in":true})");
    stop_local_backend(*state);  // reaps the child
    EXPECT_FALSE(state->local_backend);
    // Checked after the backend was stopped, so it covers the stop as well as the two replies:
    // none of them contacted the account service.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DispatchTest, OnlyExactActionNamesAreKnown) {
    // Near misses of real names: other case, a trailing or doubled slash, a query, a missing
    // slash, an empty name, a trailing space. Matching is exact, with no trimming or normalising.
    for (const char* name : {"/Status", "/status/", "/status?x=1", "status", "", "/progress",
                             "/LOGIN", "/login/", "//login", "/play "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(name), "Unknown launcher action");
    }
    EXPECT_TRUE(service.requests().empty());
    // A refused name is not silent: it replaces the notice the page shows, though nothing was
    // sent.
    EXPECT_EQ(state->notice, "Unknown launcher action");
}

TEST_F(DispatchTest, LoginSendsSortedBodyThenSignsIn) {
    // Scripts the path, the session token and the pilot name of the answer. The name differs from
    // the typed username on purpose, so the check on the pilot shows which of the two was used.
    service.answer_sign_in("/v1/auth/login", "tok-1", "Kite");
    state->account->session.registration_token = "reg-secret";  // never sent on sign-in
    auto reply = run("/login", Json{{"username", "vesna"}, {"password", "correct horse"}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->signed_in);
    EXPECT_EQ(reply->pilot, "Kite");
    EXPECT_EQ(reply->notice, "Ready to play.");
    EXPECT_EQ(state->account->session.session_token, "tok-1");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/auth/login");
    // The username was given first above, yet the password comes first on the wire: keys are sent
    // in sorted order, whatever order the page used.
    EXPECT_EQ(requests[0].body, R"({"password":"correct horse","username":"vesna"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The registration token is set in the session at this point, so its absence here shows that
    // sign-in leaves it out, not that there was none to send.
    EXPECT_FALSE(requests[0].has_header("X-Local-Registration"));
    EXPECT_FALSE(requests[0].has_header("User-Agent"));
}

TEST_F(DispatchTest, SignInFieldGuards) {
    struct Case {
        const char* action;
        Json body;
        const char* message;
    };
    // A body that is not an object has no fields, and a field of the wrong type counts as missing,
    // so the number 7 as username gives the same message as none. The username is checked first: a
    // null body lacks both fields and reports only the username.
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
    // The guards run before any call, so none of these bodies reached the service.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(state->signed_in());
}

// An empty string is a field that is present, unlike a missing or null one in SignInFieldGuards.
// The launcher passes it on and leaves the verdict to the service.
TEST_F(DispatchTest, EmptyCredentialsAreSentUnchanged) {
    service.answer_sign_in("/v1/auth/login", "tok", "");
    ASSERT_TRUE(run("/login", Json{{"username", ""}, {"password", ""}}));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].body, R"({"password":"","username":""})");
}

// A good answer needs "registered" to be the boolean true, so "true" and 1 are refused, and a
// session_token that is a non-empty string. Registration is checked first: the answer [1,2] has
// neither and reports the account, not the session. The name is optional, and the typed username
// replaces one that is absent or not a string.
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
        // The cases share one state. A token left by an earlier successful case would make
        // signed_in() true and fail the check in the refusal branch.
        state->account->session.session_token.clear();
        state->pilot.clear();
        // A known starting text, so the check below shows that this case wrote the notice and not
        // the one before it.
        state->notice = "before";
        // Replaces the answer scripted for this path, so each pass sees its own case. The status
        // is 200 throughout: the refusals come from the content alone.
        service.answer("/v1/auth/register", {200, c.answer, "application/json", {}, {}});
        auto reply = run("/register", Json{{"username", "vesna"}, {"password", "pw"}});
        if (c.ok) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(state->pilot, c.expected);
            EXPECT_EQ(state->account->session.session_token, "t");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.expected);
            EXPECT_FALSE(state->signed_in());
            EXPECT_EQ(state->notice, c.expected);
        }
    }
}

// Three calls with one body, told apart by their position in the request list: creation without a
// token, creation with one, then sign-in with the token still set. Only the second may carry the
// header.
TEST_F(DispatchTest, RegistrationTokenGoesOnlyWithAccountCreation) {
    service.answer_sign_in("/v1/auth/register", "t", "Kite");
    service.answer_sign_in("/v1/auth/login", "t", "Kite");
    const Json body{{"username", "vesna"}, {"password", "pw"}};

    ASSERT_TRUE(run("/register", body));  // online play: no token
    state->account->session.registration_token = "reg-7";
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

// The new session is stored only after the service has accepted the sign-in. A refused attempt to
// switch accounts therefore leaves the player signed in as before, with both token and pilot
// intact.
TEST_F(DispatchTest, FailedSignInKeepsTheCurrentSession) {
    sign_in_as("old", "Kite");
    service.answer("/v1/auth/login",
                   {401, R"({"error":"Wrong username or password."})", "application/json", {}, {}});
    EXPECT_EQ(error_of("/login", Json{{"username", "vesna"}, {"password", "nope"}}),
              "Wrong username or password.");
    EXPECT_EQ(state->account->session.session_token, "old");
    EXPECT_EQ(state->pilot, "Kite");
}

TEST_F(DispatchTest, PasswordChange) {
    // The body is complete, so the refusal can only come from the missing session.
    EXPECT_EQ(error_of("/password", Json{{"current", "a"}, {"password", "b"}}), "Sign in first.");
    sign_in_as("old", "Kite");
    // Once signed in, the fields are checked, the current password before the new one; the array
    // body, which has neither, reports the current one. All of this happens before anything is
    // sent.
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
    // The answer's token takes the place of the old one, while the request below still carries
    // "Bearer old", because the call is made with the session held at that time.
    EXPECT_EQ(state->account->session.session_token, "new");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"current":"old secret","password":"new secret"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer old");

    // Answers with status 200 but no usable session_token: one under another key, one empty. The
    // password change then counts as failed and the session held so far stays, rather than being
    // overwritten with nothing.
    for (const char* answer : {R"({"token":"x"})", R"({"session_token":""})"}) {
        SCOPED_TRACE(answer);
        service.answer("/v1/auth/password", {200, answer, "application/json", {}, {}});
        EXPECT_EQ(error_of("/password", Json{{"current", "a"}, {"password", "b"}}),
                  "Missing replacement session");
        EXPECT_EQ(state->account->session.session_token, "new");
    }
    // An expired session is reported but not signed out here.
    service.answer("/v1/auth/password", {401, "{}", "application/json", {}, {}});
    // The 401 carries no error text, so the message is the launcher's own. Contrast
    // PlayConfirmsTheSessionFirst, where the same status ends the session.
    EXPECT_EQ(error_of("/password", Json{{"current", "a"}, {"password", "b"}}),
              "Session expired. Please sign in.");
    EXPECT_EQ(state->account->session.session_token, "new");
    EXPECT_EQ(state->notice, "Session expired. Please sign in.");
}

// Signing out twice is no error. With no session there is nothing to end at the service, so the
// action succeeds without a call.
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
    // A 401 means the session is already gone, which is what signing out wants, so it succeeds
    // even with an HTML body. A 500 keeps the session and passes on the service's text. A 204 is
    // refused although it is a success status, because its empty body is not a valid answer.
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
        // The service keeps its record across the cases, and the check for exactly one request
        // counts from here.
        service.clear_requests();
        // Needed in each pass: the first two cases end signed out, and a sign-out without a
        // session would send no request at all.
        sign_in_as("tok", "Kite");
        state->notice = "before";
        service.answer("/v1/auth/logout", c.answer);
        auto reply = run("/logout");
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, "{}");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
        // Made into a string first so that the text is compared; comparing the bare pointers would
        // not tell whether the message is empty.
        if (std::string(c.message).empty()) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->notice, "Signed out.");
            EXPECT_FALSE(reply->signed_in);
            EXPECT_EQ(reply->pilot, "");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.message);
            // The session survives a failed sign-out, so the player can try again with the same
            // token.
            EXPECT_EQ(state->account->session.session_token, "tok");
            EXPECT_EQ(state->notice, c.message);
        }
    }
}

// Neither scripted answer confirms the session, so no game is started and the test needs no game
// program. The started game is covered in EachActionWithEachAnswer.
TEST_F(DispatchTest, PlayConfirmsTheSessionFirst) {
    EXPECT_EQ(error_of("/play"), "Sign in to play.");
    EXPECT_TRUE(service.requests().empty());

    sign_in_as("tok", "Kite");
    service.answer("/v1/hangar",
                   {503, R"({"error":"Hangar offline"})", "application/json", {}, {}});
    // A failure other than 401 passes on the service's own text and leaves the session alone; a
    // service that is down must not sign the player out.
    EXPECT_EQ(error_of("/play"), "Hangar offline");
    EXPECT_EQ(state->account->session.session_token, "tok");
    // This is a snapshot taken after the first call. The second call to Play below does not change
    // its size.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/hangar");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].has_header("Content-Type"));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");

    service.answer("/v1/hangar", {401, R"({"error":"whatever"})", "application/json", {}, {}});
    // For a 401 the service's "whatever" is ignored in favour of a fixed text, and the session and
    // pilot are dropped, as the status reply then shows.
    EXPECT_EQ(error_of("/play"), "Session expired. Please sign in.");
    auto reply = run("/status");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->signed_in);
    EXPECT_EQ(reply->pilot, "");
}

TEST_F(DispatchTest, RunningGameRefusesEveryChangeButStatus) {
    sign_in_as("tok", "Kite");
    // exec makes the shell become the sleep, so the process held in the state is the sleep itself.
    // Without it TearDown's kill could hit only the shell and leave the sleep running.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Set back for every case, so that each refusal is seen to write its own text.
        state->notice = "Game running.";
        // The running guard comes before every field check.
        EXPECT_EQ(error_of(c.action, Json(nullptr)), c.message);
        EXPECT_EQ(state->notice, c.message);
    }
    // The refused close must leave no trace; a flag set here would be acted on later, while the
    // reply had said no.
    EXPECT_FALSE(state->close_requested);
    EXPECT_EQ(state->account->session.session_token, "tok");
    state->notice = "Game running.";
    auto reply = run("/status");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->running);
    // Status is the one action a running game allows, and it leaves the notice as it was.
    EXPECT_EQ(reply->notice, "Game running.");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DispatchTest, EndedGameIsNoticedByAnyAction) {
    struct Case {
        const char* command;
        const char* action;
        const char* notice;
    };
    // An exit code of 0 is a normal end, and any other end shown here is an error. In the third
    // command $$ is the shell's own process number, so the shell dies by a signal and has no exit
    // code at all.
    const Case cases[] = {
        {"exit 0", "/status", "Game closed. Ready to play."},
        {"exit 3", "/status", k_game_error_notice},
        {"kill -9 $$", "/status", k_game_error_notice},
        // The game is noticed first; the refusal is the notice then.
        {"exit 0", "/no-such-action", "Unknown launcher action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.action);
        state->notice = "Game running.";
        // Waiting for the end removes the race: without it the action might run while the shell is
        // still alive and find a running game.
        start_game(c.command, true);
        (void)run(c.action);
        // Holds for the unknown name too, so dispatch_unknown also looks at the game before it
        // refuses.
        EXPECT_FALSE(state->running());
        EXPECT_EQ(state->notice, c.notice);
    }
}

// A game whose status cannot be read (someone else reaped it) fails every action, the status
// and unknown names included, with the system's text; like every refusal, that is the notice then.
// So are the guards that need no game.
TEST_F(DispatchTest, EveryFailureBecomesTheNotice) {
    SpawnOptions quick;
    quick.program = "/bin/true";
    quick.stdin_mode = quick.stdout_mode = quick.stderr_mode = ChildStream::null;
    auto child = ChildProcess::spawn(quick);
    ASSERT_TRUE(child) << child.error().message;
    // Collects the exit status behind the ChildProcess's back. The system no longer knows the
    // child as ours, so the launcher's next look at the game fails instead of reporting an end.
    ASSERT_EQ(::waitpid(child->pid(), nullptr, 0), child->pid());
    state->game = GameProcess{std::move(*child)};
    for (const char* name :
         {"/status", "/login", "/register", "/password", "/play", "/logout", "/close", "/nope"}) {
        SCOPED_TRACE(name);
        state->notice = "before";
        // The body would satisfy sign-in and account creation, so a refusal of those two comes
        // from the game check and not from a missing field.
        auto reply = run(name, Json{{"username", "vesna"}, {"password", "pw"}});
        ASSERT_FALSE(reply);
        // The system's text can differ between machines, so it is not spelled out; it only has to
        // be something other than the old notice, and to be the notice afterwards.
        EXPECT_NE(reply.error().message, "before");
        EXPECT_EQ(state->notice, reply.error().message);
    }
    state->game.reset();  // never signalled: its number may be another process's by now

    struct Case {
        const char* action;
        Json body;
        const char* message;
    };
    // With the game slot empty again, these reach the ordinary guards. No session was ever set, so
    // Play and the password change stop at the session, and the others at a field or at the name.
    const Case cases[] = {
        {"/play", Json::object(), "Sign in to play."},
        {"/password", Json{{"current", "a"}, {"password", "b"}}, "Sign in first."},
        {"/login", Json{{"password", "pw"}}, "Username required"},
        {"/register", Json{{"username", "vesna"}}, "Password required"},
        {"/status?", Json::object(), "Unknown launcher action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        state->notice = "before";
        EXPECT_EQ(error_of(c.action, c.body), c.message);
        EXPECT_EQ(state->notice, c.message);
    }
    EXPECT_TRUE(service.requests().empty());
}

// The page's names, each to its action and back; the body's fields go to the action's input,
// and a field that is not a string is no field.
TEST(ActionNames, EveryNameMapsToItsActionAndBack) {
    const std::pair<const char*, LauncherAction> names[] = {
        {"/status", LauncherAction::status},
        {"/login", LauncherAction::login},
        {"/register", LauncherAction::register_account},
        {"/password", LauncherAction::password},
        {"/play", LauncherAction::play},
        {"/logout", LauncherAction::logout},
        {"/close", LauncherAction::close},
    };
    // Checks both directions with the same table, so a name that parses to one action and prints
    // as another is caught.
    for (const auto& [name, kind] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse_action(name), kind);
        EXPECT_EQ(action_name(kind), name);
        // A null body still gives an action. Missing fields do not make the mapping fail; they
        // stay empty and dispatch refuses them later with a message of its own.
        const auto action = action_from_request(name, Json(nullptr));
        ASSERT_TRUE(action);
        EXPECT_EQ(action_kind(*action), kind);
    }

    // The number 7 leaves the password empty rather than turning into text, and "current", which
    // sign-in does not use, does no harm.
    const Json body{{"username", "vesna"}, {"password", 7}, {"current", "old"}};
    const auto login = action_from_request("/login", body);
    // Both the optional and the alternative must be checked fatally before std::get, which throws
    // when the variant holds another type.
    ASSERT_TRUE(login && std::holds_alternative<LoginAction>(*login));
    EXPECT_EQ(std::get<LoginAction>(*login).credentials.username, "vesna");
    EXPECT_FALSE(std::get<LoginAction>(*login).credentials.password);
    const auto change =
        action_from_request("/password", Json{{"current", "old"}, {"password", "new"}});
    ASSERT_TRUE(change && std::holds_alternative<PasswordAction>(*change));
    EXPECT_EQ(std::get<PasswordAction>(*change).current, "old");
    EXPECT_EQ(std::get<PasswordAction>(*change).password, "new");
    // The array's strings are not matched to fields by position, so the username stays empty.
    const auto from_array = action_from_request("/register", Json::array({"vesna", "pw"}));
    ASSERT_TRUE(from_array && std::holds_alternative<RegisterAction>(*from_array));
    EXPECT_FALSE(std::get<RegisterAction>(*from_array).credentials.username);
}

// Closing only raises a flag in the state. The notice stays as it was, later actions are still
// answered, and none of those tried here takes the flag back.
TEST_F(DispatchTest, CloseIsRememberedAndActionsGoOn) {
    auto reply = run("/close");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(state->close_requested);
    EXPECT_EQ(reply->notice, "Sign in or create an account to play.");
    EXPECT_TRUE(run("/status"));
    EXPECT_TRUE(run("/logout"));
    EXPECT_TRUE(state->close_requested);
}

// What a scripted account call answers: success (for sign-in and account creation with this
// session and name, for a password change with this session), or this failure.
struct ScriptedCall {
    // When set, this wins over the session and the name, which are then ignored.
    std::optional<LauncherError> failure = std::nullopt;
    std::string session = "s1";
    // Left empty, the service gives no name, and dispatch has to fall back on the typed username.
    std::optional<std::string> pilot = std::nullopt;
};

// An account service that answers every call with its script and writes down each call with the
// session it carried.
class ScriptedAccount final : public AccountService {
public:
    // Set before dispatch and read on every call. The fake never writes the inherited session, so
    // a token that changes during a test was stored by dispatch.
    ScriptedCall script;
    std::vector<std::string> calls;

    Result<SignedIn> sign_in(const std::string& username, const std::string& password) override {
        // Written down before the answer is chosen, so failed calls are on record too. Signed out,
        // a sign-in by vesna with pw reads: sign_in vesna/pw as ''.
        note("sign_in " + username + "/" + password);
        return entered();
    }
    Result<SignedIn> create_account(const std::string& username,
                                    const std::string& password) override {
        note("create_account " + username + "/" + password);
        return entered();
    }
    Result<std::string> change_password(const std::string& current,
                                        const std::string& password) override {
        note("change_password " + current + "/" + password);
        if (script.failure) return std::unexpected(*script.failure);
        // Hands back the replacement session without storing it; whether it replaces the old one
        // is left to dispatch.
        return script.session;
    }
    Result<void> sign_out() override {
        note("sign_out");
        if (script.failure) return std::unexpected(*script.failure);
        return {};
    }
    Result<void> confirm_session() override {
        note("confirm_session");
        if (script.failure) return std::unexpected(*script.failure);
        return {};
    }
    void stop_local_service(const std::string& shutdown_token) override {
        note("stop_local_service " + shutdown_token);
    }

private:
    // Reads the token at the moment of the call. A password change from "s0" to "s2" is so
    // recorded as 's0', which shows that dispatch swaps the session only after the answer.
    void note(const std::string& call) { calls.push_back(call + " as '" + session.session_token + "'"); }
    // Shared by sign-in and account creation, which differ only in the call they record.
    Result<SignedIn> entered() const {
        if (script.failure) return std::unexpected(*script.failure);
        return SignedIn{script.session, script.pilot};
    }
};

TEST(DispatchTransitions, EachActionWithEachAnswer) {
    const LauncherError refused{"Wrong username or password.", FailureKind::other};
    // The kind, not the text, separates this from the other failures. It ends the session for Play
    // and counts as success for sign-out, while a password change reports it and stays signed in.
    const LauncherError expired{"Session expired. Please sign in.", FailureKind::session_expired};
    const LauncherError unreachable{"Cannot reach the account service. Please retry.",
                                    FailureKind::no_answer};
    const Credentials vesna{"vesna", "pw"};
    // The defaults describe a success from a signed-out start with no calls and nothing left
    // behind, so a row names only what differs. Designated initialisers must follow declaration
    // order, so moving a member here means moving it in the rows.
    struct Case {
        const char* name;
        Action action;
        bool signed_in = false;  // before: session "s0", pilot "Kite"
        ScriptedCall answer = {};
        std::vector<std::string> calls = {};
        // Compared with "ok" or the error's message. A successful row must name its notice,
        // because an empty one would be taken as "ok".
        std::string result = "ok";  // or the failure's message
        std::string session = "";   // after
        std::string pilot = "";     // after
        std::string notice = "";    // after; the result's message when empty
        bool running = false;
    };
    // One row traced: the password change starts with "s0" and "Kite", the call is recorded as
    // 's0', the script answers "s2", and afterwards the token is "s2" with the pilot still "Kite".
    // With a session_expired failure instead, the same start keeps "s0" and the result doubles as
    // the notice.
    const Case cases[] = {
        {.name = "sign-in",
         .action = LoginAction{vesna},
         .answer = {.pilot = "Ace"},
         .calls = {"sign_in vesna/pw as ''"},
         .session = "s1",
         .pilot = "Ace",
         .notice = "Ready to play."},
        {.name = "sign-in without a name: the typed username is the pilot",
         .action = LoginAction{vesna},
         .calls = {"sign_in vesna/pw as ''"},
         .session = "s1",
         .pilot = "vesna",
         .notice = "Ready to play."},
        {.name = "sign-in while signed in replaces the session without signing out",
         .action = LoginAction{vesna},
         .signed_in = true,
         .answer = {.pilot = "Ace"},
         .calls = {"sign_in vesna/pw as 's0'"},
         .session = "s1",
         .pilot = "Ace",
         .notice = "Ready to play."},
        {.name = "sign-in refused",
         .action = LoginAction{vesna},
         .answer = {.failure = refused},
         .calls = {"sign_in vesna/pw as ''"},
         .result = refused.message},
        {.name = "sign-in refused keeps the session there was",
         .action = LoginAction{vesna},
         .signed_in = true,
         .answer = {.failure = refused},
         .calls = {"sign_in vesna/pw as 's0'"},
         .result = refused.message,
         .session = "s0",
         .pilot = "Kite"},
        {.name = "account creation",
         .action = RegisterAction{vesna},
         .answer = {.pilot = "Ace"},
         .calls = {"create_account vesna/pw as ''"},
         .session = "s1",
         .pilot = "Ace",
         .notice = "Ready to play."},
        {.name = "account creation refused",
         .action = RegisterAction{vesna},
         .answer = {.failure = LauncherError{"Name taken", FailureKind::other}},
         .calls = {"create_account vesna/pw as ''"},
         .result = "Name taken"},
        {.name = "password change keeps the pilot",
         .action = PasswordAction{"pw", "pw2"},
         .signed_in = true,
         .answer = {.session = "s2"},
         .calls = {"change_password pw/pw2 as 's0'"},
         .session = "s2",
         .pilot = "Kite",
         .notice = "Password changed."},
        {.name = "password change on an ended session stays signed in",
         .action = PasswordAction{"pw", "pw2"},
         .signed_in = true,
         .answer = {.failure = expired},
         .calls = {"change_password pw/pw2 as 's0'"},
         .result = expired.message,
         .session = "s0",
         .pilot = "Kite"},
        {.name = "password change signed out",
         .action = PasswordAction{"pw", "pw2"},
         .result = "Sign in first."},
        {.name = "sign-out",
         .action = LogoutAction{},
         .signed_in = true,
         .calls = {"sign_out as 's0'"},
         .notice = "Signed out."},
        {.name = "sign-out of a session the service has ended",
         .action = LogoutAction{},
         .signed_in = true,
         .answer = {.failure = expired},
         .calls = {"sign_out as 's0'"},
         .notice = "Signed out."},
        {.name = "sign-out without an answer stays signed in",
         .action = LogoutAction{},
         .signed_in = true,
         .answer = {.failure = unreachable},
         .calls = {"sign_out as 's0'"},
         .result = unreachable.message,
         .session = "s0",
         .pilot = "Kite"},
        {.name = "sign-out while signed out asks nothing",
         .action = LogoutAction{},
         .notice = "Signed out."},
        {.name = "Play starts the game once the session is confirmed",
         .action = PlayAction{},
         .signed_in = true,
         .calls = {"confirm_session as 's0'"},
         .session = "s0",
         .pilot = "Kite",
         .notice = "Game running.",
         .running = true},
        {.name = "Play on an ended session signs out",
         .action = PlayAction{},
         .signed_in = true,
         .answer = {.failure = expired},
         .calls = {"confirm_session as 's0'"},
         .result = expired.message},
        {.name = "Play refused otherwise keeps the session",
         .action = PlayAction{},
         .signed_in = true,
         .answer = {.failure = unreachable},
         .calls = {"confirm_session as 's0'"},
         .result = unreachable.message,
         .session = "s0",
         .pilot = "Kite"},
        {.name = "Play signed out", .action = PlayAction{}, .result = "Sign in to play."},
        {.name = "status while signed in",
         .action = StatusAction{},
         .signed_in = true,
         .session = "s0",
         .pilot = "Kite",
         .notice = "before"},
    };
    // A game that takes its session line and ends when its input does.
    testing::TempDir dir;
    const std::filesystem::path game = dir.path() / "game";
    // The unnamed stream is closed at the end of this statement, so the script is fully written,
    // and no longer open for writing, before any case runs it. cat reads until its input ends,
    // which keeps the game alive while the checks look at it.
    std::ofstream(game) << "#!/bin/sh\nexec cat >/dev/null\n";
    // A newly written file has no execute permission, and without it the game could not be
    // started.
    std::filesystem::permissions(game, std::filesystem::perms::owner_all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_unique<ScriptedAccount>();
        // Taken before the pointer is moved into the state. The object itself does not move, so
        // the reference stays good for as long as this pass's state lives.
        ScriptedAccount& account = *fake;
        account.script = c.answer;
        auto state = testing::make_test_state(std::move(fake));
        state->game_path = game;
        state->game_dir = dir.path();
        state->notice = "before";
        // The same split as in the fixture's sign_in_as: the token goes to the account, the pilot
        // to the launcher state.
        if (c.signed_in) {
            account.session.session_token = "s0";
            state->pilot = "Kite";
        }

        auto reply = dispatch(*state, c.action);
        EXPECT_EQ(reply ? "ok" : reply.error().message, c.result);
        // Compares the whole list, so an extra call, such as a sign-out before a replacing
        // sign-in, fails as surely as a missing one.
        EXPECT_EQ(account.calls, c.calls);
        EXPECT_EQ(account.session.session_token, c.session);
        EXPECT_EQ(state->pilot, c.pilot);
        EXPECT_EQ(state->notice, c.notice.empty() ? c.result : c.notice);
        EXPECT_EQ(state->running(), c.running);
        if (reply) {
            // The reply carries no token; its signed_in has to agree with whether the account
            // still holds a session.
            EXPECT_EQ(reply->signed_in, !c.session.empty());
            EXPECT_EQ(reply->pilot, c.pilot);
            EXPECT_EQ(reply->notice, state->notice);
            EXPECT_EQ(reply->running, c.running);
        }
        // Only the confirmed Play row gets here with a game. There is no kill: the script ends by
        // itself once its input is closed, and the wait collects it before the next case.
        if (state->game) (void)state->game->child.wait();
    }
}

}  // namespace
}  // namespace quarrydon
