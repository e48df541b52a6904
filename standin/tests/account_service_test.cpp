// The account service's interface, through real HTTP requests to a service in this process.
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <iterator>

#include "secrets.hpp"
#include "service_fixture.hpp"
#include "shapes.hpp"

namespace tarnovexilium::testing {
namespace {

using json = nlohmann::json;

// Counts pieces, not bytes, which is how the tests build multi-byte text of a known character
// length: twenty pieces of a two-byte letter give 20 characters in 40 bytes. Zero or negative
// times gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The same token with its first digit changed.
std::string altered(std::string token) {
    // A leading '0' becomes '1' and anything else becomes '0', so a non-empty token always comes
    // back different but equally long. An empty token stays empty.
    if (!token.empty()) token[0] = token[0] == '0' ? '1' : '0';
    return token;
}

// Never fails by itself: a body without a string "error" member yields a bracketed text holding
// the raw answer, so the failed comparison prints what came back.
// MalformedRequestsAreRefusedWithAReadableError tests for the start of that text, so the two must
// change together.
std::string error_of(const Answer& answer) {
    // The order matters: body is const here, and nlohmann's const operator[] must not be given a
    // missing key, so contains() has to run before the lookup.
    if (!answer.body.is_object() || !answer.body.contains("error") ||
        !answer.body["error"].is_string())
        return "(no error member in " + answer.raw + ")";
    return answer.body["error"].get<std::string>();
}

// Every row of a table, read with one statement.
std::vector<std::vector<std::string>> query_rows(const std::filesystem::path& db, const char* sql) {
    // Reads through its own read-only connection, so it works both beside the running service and
    // after stop(). A failed open or prepare gives no rows, the same result as an empty table, so
    // callers check the size or compare whole contents.
    sqlite3* handle = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (::sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (::sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            while (::sqlite3_step(stmt) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int c = 0; c < ::sqlite3_column_count(stmt); ++c) {
                    // Reading each column as a blob with its byte count keeps zero bytes inside
                    // salts and hashes. SQLite turns an integer column into its decimal digits
                    // here, which is why the tests compare numbers through std::to_string. The
                    // pointer is null for NULL and for an empty blob, and both become an empty
                    // string.
                    const auto* data = static_cast<const char*>(::sqlite3_column_blob(stmt, c));
                    const auto size = static_cast<std::size_t>(::sqlite3_column_bytes(stmt, c));
                    row.emplace_back(data == nullptr ? std::string() : std::string(data, size));
                }
                rows.push_back(std::move(row));
            }
        }
        ::sqlite3_finalize(stmt);
    }
    ::sqlite3_close(handle);
    return rows;
}

using AccountApi = ServiceFixture;

// Registration is open only to a caller holding the registration token. Each refused case must
// give the same status and text, and the test then proves that no account was left behind by a
// refusal.
TEST_F(AccountApi, RegistrationNeedsTheLauncherToken) {
    std::string near_miss = registration_token;
    // Keeps the length and all other digits, so a comparison that stopped early would be caught.
    // The case holds only while the fixture's token does not itself end in 'c'.
    near_miss.back() = 'c';
    struct Case {
        const char* what;
        std::optional<std::string> header;
        int status;
    };
    const Case cases[] = {
        {"no header", std::nullopt, 403},
        {"empty", "", 403},
        {"last digit differs", near_miss, 403},
        {"one digit more", registration_token + "a", 403},
        {"the shutdown token", shutdown_token, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Headers headers;
        // An unset optional sends no header at all, while an empty string sends the header with an
        // empty value; the two are separate cases.
        if (c.header) headers.emplace("X-Local-Registration", *c.header);
        const Answer refused =
            post("/v1/auth/register", {{"password", "long enough pass"}, {"username", "Ridgeback"}},
                 headers);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(error_of(refused), "New accounts can only be created from the launcher.");
    }
    // The name and password are the very ones the refused requests carried, so a 401 here means
    // none of them stored an account.
    EXPECT_EQ(login("Ridgeback", "long enough pass").status, 401) << "no account was made";

    const Answer made = register_account("Ridgeback", "long enough pass");
    ASSERT_EQ(made.status, 200) << made.raw;
    EXPECT_TRUE(is_token(session_of(made)));
    // Compares the whole object, so an extra or missing member fails as well as a wrong value.
    EXPECT_EQ(made.body["social"], json({{"me", {{"name", "Ridgeback"}, {"registered", true}}}}));
}

// Limits apply to characters: 3 to 20 for names, 10 to 128 for passwords. The multi-byte cases sit
// where a byte count would decide the other way.
TEST_F(AccountApi, RegistrationCountsCharactersNotBytes) {
    const std::string password = "ten chars!";
    const std::string name_length = "Usernames are 3 to 20 characters.";
    const std::string password_length = "Passwords are 10 to 128 characters.";
    struct Case {
        const char* what;
        std::string name;
        std::string password;
        int status;
        std::string error;
    };
    // Traced by bytes, two accented letters (4 bytes) would pass the minimum of 3, and 20 Cyrillic
    // letters (40 bytes) would break the maximum of 20. Likewise 9 euro signs are 27 bytes but too
    // short, and 128 two-byte letters are 256 bytes but allowed. All cases share one service, so
    // each accepted name must be new, or it would be refused as taken.
    const Case cases[] = {
        {.what = "2-letter name",
         .name = "ab",
         .password = password,
         .status = 400,
         .error = name_length},
        {.what = "3-letter name", .name = "abc", .password = password, .status = 200, .error = ""},
        {.what = "2 two-byte letters (4 bytes)",
         .name = "\xC3\xA9\xC3\xA9",
         .password = password,
         .status = 400,
         .error = name_length},
        {.what = "3 two-byte letters",
         .name = "\xC3\xA9\xC3\xA9\xC3\xA9",
         .password = password,
         .status = 200,
         .error = ""},
        {.what = "3 four-byte emoji (12 bytes)",
         .name = repeat("\xF0\x9F\xA4\x96", 3),
         .password = password,
         .status = 200,
         .error = ""},
        {.what = "20 Cyrillic letters (40 bytes)",
         .name = repeat("\xD0\xB6", 20),
         .password = password,
         .status = 200,
         .error = ""},
        {.what = "21 letters",
         .name = repeat("x", 21),
         .password = password,
         .status = 400,
         .error = name_length},
        {.what = "newline in the name",
         .name = "pilot\nadmin",
         .password = password,
         .status = 400,
         .error = "Usernames cannot contain control characters."},
        {.what = "tab in the name",
         .name = "pi\tlot",
         .password = password,
         .status = 400,
         .error = "Usernames cannot contain control characters."},
        {.what = "9-character password",
         .name = "nine1",
         .password = "123456789",
         .status = 400,
         .error = password_length},
        {.what = "9 euro signs (27 bytes)",
         .name = "nine2",
         .password = repeat("\xE2\x82\xAC", 9),
         .status = 400,
         .error = password_length},
        {.what = "10 euro signs",
         .name = "ten1",
         .password = repeat("\xE2\x82\xAC", 10),
         .status = 200,
         .error = ""},
        {.what = "128 two-byte letters (256 bytes)",
         .name = "long1",
         .password = repeat("\xC3\xA9", 128),
         .status = 200,
         .error = ""},
        {.what = "129 letters",
         .name = "long2",
         .password = repeat("p", 129),
         .status = 400,
         .error = password_length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = register_account(c.name, c.password);
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        if (c.status == 200) {
            EXPECT_EQ(answer.body["social"]["me"]["name"], c.name);
            // Signing in with the same bytes shows that long and multi-byte passwords survive
            // hashing and checking, not just the length test.
            EXPECT_EQ(login(c.name, c.password).status, 200);
        } else {
            EXPECT_EQ(error_of(answer), c.error);
        }
    }
}

// Bodies that cannot be parsed, lack a member or hold the wrong type must be refused with a JSON
// error, and must leave the session in use untouched.
TEST_F(AccountApi, MalformedRequestsAreRefusedWithAReadableError) {
    const std::string session = session_of(register_account("Quarry", "long enough pass"));
    httplib::Headers with_session = bearer(session);
    // Cases on protected paths carry valid credentials, so the refusal comes from the body and not
    // from a missing token, which would answer 403 or 401 instead.
    httplib::Headers with_registration = registration();
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        httplib::Headers headers;
        int status;
    };
    // The surrogate case is a raw string, so the escape reaches the service's JSON parser as six
    // plain characters, while the invalid UTF-8 case puts a real 0xFF byte in the body. The
    // oversized body has 20000 bytes against a limit of 16 * 1024 = 16384, and expects 413 where
    // the others expect 400.
    const Case cases[] = {
        {.what = "not JSON",
         .path = "/v1/auth/login",
         .body = "username=a&password=b",
         .headers = {},
         .status = 400},
        {.what = "empty body", .path = "/v1/auth/login", .body = "", .headers = {}, .status = 400},
        {.what = "array",
         .path = "/v1/auth/login",
         .body = R"(["Quarry", "long enough pass"])",
         .headers = {},
         .status = 400},
        {.what = "no password",
         .path = "/v1/auth/login",
         .body = R"({"username": "Quarry"})",
         .headers = {},
         .status = 400},
        {.what = "number as name",
         .path = "/v1/auth/login",
         .body = R"({"password": "long enough pass", "username": 7})",
         .headers = {},
         .status = 400},
        {.what = "invalid UTF-8",
         .path = "/v1/auth/register",
         .body = "{\"password\": \"long enough pass\", \"username\": \"ab\xFF\"}",
         .headers = with_registration,
         .status = 400},
        {.what = "lone surrogate escape",
         .path = "/v1/auth/register",
         .body = R"({"password": "long enough pass", "username": "ab\udc00"})",
         .headers = with_registration,
         .status = 400},
        {.what = "register without username",
         .path = "/v1/auth/register",
         .body = R"({"password": "long enough pass"})",
         .headers = with_registration,
         .status = 400},
        {.what = "password change without current",
         .path = "/v1/auth/password",
         .body = R"({"password": "long enough pass"})",
         .headers = with_session,
         .status = 400},
        {.what = "password change, current is null",
         .path = "/v1/auth/password",
         .body = R"({"current": null, "password": "long enough pass"})",
         .headers = with_session,
         .status = 400},
        {.what = "logout with a non-JSON body",
         .path = "/v1/auth/logout",
         .body = "bye",
         .headers = with_session,
         .status = 400},
        {.what = "body over 16 KiB",
         .path = "/v1/auth/login",
         .body = std::string(20000, ' '),
         .headers = {},
         .status = 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Uses send() with a ready-made string because post() takes a JSON value, which could not
        // express bodies such as "bye" or an empty one.
        const Answer answer = send("POST", c.path, c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        // The prefix is the one error_of() puts on its fallback text, so this demands a real
        // "error" string without fixing its wording.
        EXPECT_FALSE(error_of(answer).starts_with("(no error")) << answer.raw;
    }
    EXPECT_EQ(hangar(session).status, 200)
        << "a refused logout or password change left the session";
}

// Covers both sides of the name rule: ASCII case is ignored when registering and signing in, while
// the spelling first registered is what the service reports.
TEST_F(AccountApi, NamesAreUniqueWithoutRegardToAsciiCase) {
    ASSERT_EQ(register_account("Ridgeback", "long enough pass").status, 200);
    for (const char* other : {"ridgeback", "RIDGEBACK", "rIdGeBaCk"}) {
        SCOPED_TRACE(other);
        // The different password shows that the name alone causes the 409.
        const Answer taken = register_account(other, "another password");
        EXPECT_EQ(taken.status, 409);
        EXPECT_EQ(error_of(taken), "That username is taken.");
    }
    // Signing in with another case finds the account and reports the name as registered.
    const Answer signed_in = login("RIDGEBACK", "long enough pass");
    ASSERT_EQ(signed_in.status, 200);
    EXPECT_EQ(signed_in.body["social"]["me"]["name"], "Ridgeback");
    // Letters outside ASCII compare exactly.
    EXPECT_EQ(register_account("\xC3\x89lan", "long enough pass").status, 200);
    // The two names differ only in the case of their first letter, bytes C3 89 against C3 A9.
    // NOCASE folds just A to Z, so the second is a new name and gets 200 rather than 409.
    EXPECT_EQ(register_account("\xC3\xA9lan", "long enough pass").status, 200);
}

// A sign-in must not reveal whether a name is registered, so both failures have to look alike to
// the client.
TEST_F(AccountApi, WrongPasswordAndUnknownNameGetTheSameAnswer) {
    ASSERT_EQ(register_account("Ridgeback", "long enough pass").status, 200);
    const Answer wrong_password = login("Ridgeback", "long enough pasS");
    const Answer unknown_name = login("Ridgebak", "long enough pass");
    EXPECT_EQ(wrong_password.status, 401);
    EXPECT_EQ(error_of(wrong_password), "Wrong username or password.");
    EXPECT_EQ(unknown_name.status, wrong_password.status);
    // Compares the raw bodies, so even a difference in spacing or member order would fail.
    EXPECT_EQ(unknown_name.raw, wrong_password.raw);

    const Answer right = login("Ridgeback", "long enough pass");
    ASSERT_EQ(right.status, 200);
    EXPECT_EQ(right.body["social"]["me"], json({{"name", "Ridgeback"}, {"registered", true}}));
    EXPECT_EQ(hangar(session_of(right)).body["pilot"], "Ridgeback");
}

// A successful change replaces all sessions of the account with one new session, while a refused
// change alters nothing. The refusals run first because the success ends the session they use.
TEST_F(AccountApi, PasswordChangeEndsEveryOldSession) {
    const std::string first = session_of(register_account("Ridgeback", "old password 1"));
    const std::string second = session_of(login("Ridgeback", "old password 1"));
    const auto change = [&](const std::string& session, const std::string& current,
                            const std::string& password) {
        return post("/v1/auth/password", {{"current", current}, {"password", password}},
                    bearer(session));
    };

    // Each of the three refusals breaks one thing only: the current password (403), the length of
    // the new one (400), then the session token (401).
    const Answer wrong = change(first, "old password 2", "new password 1");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(error_of(wrong), "Current password is wrong.");
    const Answer short_one = change(first, "old password 1", "short");
    EXPECT_EQ(short_one.status, 400);
    EXPECT_EQ(error_of(short_one), "Passwords are 10 to 128 characters.");
    EXPECT_EQ(change(altered(first), "old password 1", "new password 1").status, 401);
    EXPECT_EQ(hangar(first).status, 200) << "a refused change ended a session";
    // The counterpart of the session check above: no refused change may have stored the new
    // password either.
    EXPECT_EQ(login("Ridgeback", "new password 1").status, 401);

    const Answer changed = change(first, "old password 1", "new password 1");
    ASSERT_EQ(changed.status, 200) << changed.raw;
    // The answer carries the new session, which the client must use from now on because the one
    // that made the request ends too.
    const std::string replacement = session_of(changed);
    EXPECT_NE(replacement, first);
    EXPECT_EQ(hangar(first).status, 401);
    // This session took no part in the request; it stands for another signed-in client of the same
    // account.
    EXPECT_EQ(hangar(second).status, 401);
    EXPECT_EQ(hangar(replacement).status, 200);
    EXPECT_EQ(login("Ridgeback", "old password 1").status, 401);
    EXPECT_EQ(login("Ridgeback", "new password 1").status, 200);
}

// Ending a session is tied to its token, not to the account, so a second sign-in keeps working.
TEST_F(AccountApi, LogoutEndsThatSessionOnly) {
    const std::string first = session_of(register_account("Ridgeback", "long enough pass"));
    const std::string second = session_of(login("Ridgeback", "long enough pass"));
    const Answer out = post("/v1/auth/logout", json::object(), bearer(first));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, json::object());
    EXPECT_EQ(hangar(first).status, 401);
    EXPECT_EQ(hangar(second).status, 200);
    // The session is already gone, so a repeated logout is refused like one without any token
    // rather than answered with success.
    EXPECT_EQ(post("/v1/auth/logout", json::object(), bearer(first)).status, 401);
    EXPECT_EQ(post("/v1/auth/logout", json::object()).status, 401);
}

// Checks the limit from both sides by moving the fixture's clock instead of waiting.
TEST_F(AccountApi, SessionsExpireAfterThirtyDays) {
    const std::string session = session_of(register_account("Ridgeback", "long enough pass"));
    advance_clock(std::chrono::days(30) - std::chrono::minutes(1));
    EXPECT_EQ(hangar(session).status, 200);
    // Brings the total to 30 days. A session is live while now < expires_at, so it is already over
    // at the moment the two are equal; one minute earlier it still worked.
    advance_clock(std::chrono::minutes(1));
    const Answer expired = hangar(session);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, json({{"error", "Session expired."}}));
    // The current password is correct, so the 401 can come only from the expired session.
    EXPECT_EQ(
        post("/v1/auth/password", {{"current", "long enough pass"}, {"password", "new password 1"}},
             bearer(session))
            .status,
        401);
    EXPECT_EQ(post("/v1/auth/logout", json::object(), bearer(session)).status, 401);
    // The account itself is still there.
    EXPECT_EQ(login("Ridgeback", "long enough pass").status, 200);
}

// Names full of SQL and pattern characters must behave as plain text at registration, sign-in and
// in the table. Each fits the limit of 20 characters, so length does not get in the way.
TEST_F(AccountApi, NamesWithQuotesAndWildcardsAreStoredAsGiven) {
    const std::vector<std::string> names = {"O'Brien", "a' OR '1'='1", "Robert\"); --",
                                            "'; DROP TABLE x;--", "100% _pilot_"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const Answer made = register_account(name, "long enough pass");
        ASSERT_EQ(made.status, 200) << made.raw;
        EXPECT_EQ(made.body["social"]["me"]["name"], name);
        EXPECT_EQ(hangar(session_of(login(name, "long enough pass"))).body["pilot"], name);
    }
    // Patterns match nothing but themselves.
    EXPECT_EQ(login("100% _pilot%", "long enough pass").status, 401);
    // Pasted between quotes this would read 'x' OR 'x'='x', which is true for every row. Bound as
    // a value, it is just a name nobody registered.
    EXPECT_EQ(login("x' OR 'x'='x", "long enough pass").status, 401);

    std::vector<std::vector<std::string>> stored;
    for (const auto& name : names) stored.push_back({name});
    // Comparing the full list in order of id also shows that no row was added, lost or altered.
    EXPECT_EQ(query_rows(db_path(), "SELECT name FROM accounts ORDER BY id"), stored);
}

// Looks at the database file itself, first as raw bytes and then through its columns, to check
// what is kept of passwords and tokens.
TEST_F(AccountApi, KeepsNeitherPasswordsNorSessionTokensInClear) {
    // Long and unusual, so a match in the file could not be chance. Both accounts use it, which
    // lets the test check that equal passwords are stored differently.
    const std::string password = "Zebra-Quartz-Falcon-7741";
    const std::string first = session_of(register_account("Ridgeback", password));
    const std::string second = session_of(register_account("Skiff", password));
    stop();  // everything on disk

    std::ifstream file(db_path(), std::ios::binary);
    // The empty braces are the end-of-stream iterator, so this reads the whole file.
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // Without this, an unreadable file would give an empty string and the three searches below
    // would pass without proving anything.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(password), std::string::npos);
    EXPECT_EQ(bytes.find(first), std::string::npos);
    EXPECT_EQ(bytes.find(second), std::string::npos);

    const auto accounts =
        query_rows(db_path(),
                   "SELECT hash_scheme, scrypt_n, scrypt_r, scrypt_p, salt, password_hash "
                   "FROM accounts ORDER BY id");
    // Must stop the test on failure, because the checks below index both rows directly.
    ASSERT_EQ(accounts.size(), 2u);
    for (const auto& row : accounts) {
        EXPECT_EQ(row[0], "scrypt");
        EXPECT_EQ(row[1], std::to_string(k_cheap_scrypt.n));
        EXPECT_EQ(row[2], std::to_string(k_cheap_scrypt.r));
        EXPECT_EQ(row[3], std::to_string(k_cheap_scrypt.p));
        EXPECT_EQ(row[4].size(), 16u);
        EXPECT_EQ(row[5].size(), 32u);
    }
    EXPECT_NE(accounts[0][4], accounts[1][4]) << "same salt twice";
    EXPECT_NE(accounts[0][5], accounts[1][5]) << "same password, same hash";

    // What is kept of a session is its SHA-256.
    const auto sessions = query_rows(db_path(), "SELECT token_hash FROM sessions ORDER BY rowid");
    ASSERT_EQ(sessions.size(), 2u);
    const Sha256Digest digest = sha256(first);
    // The token's text is hashed, and the column holds the 32 raw digest bytes rather than hex.
    // Row 0 belongs to the first registration because the query sorts by rowid.
    EXPECT_EQ(sessions[0][0], std::string(digest.begin(), digest.end()));
}

// The cost parameters are stored with each hash, so an account made under the old cost can still
// sign in. That sign-in is the moment its hash is renewed, since only then is the correct password
// at hand.
TEST_F(AccountApi, SignInRehashesWithNewCostParameters) {
    ASSERT_EQ(register_account("Ridgeback", "long enough pass").status, 200);
    stop();
    // Doubling keeps N a power of two, as scrypt requires, and leaving r and p alone makes N the
    // only change.
    const ScryptParams raised{k_cheap_scrypt.n * 2, k_cheap_scrypt.r, k_cheap_scrypt.p};
    start(raised);
    const auto salt_and_cost = [&] {
        // at(0) throws when there is no row, so a failed query ends the test instead of reading
        // past the end.
        return query_rows(db_path(), "SELECT salt, scrypt_n FROM accounts").at(0);
    };
    const auto before = salt_and_cost();
    EXPECT_EQ(login("Ridgeback", "wrong password!").status, 401);
    EXPECT_EQ(salt_and_cost(), before) << "a failed sign-in rewrote the hash";
    EXPECT_EQ(login("Ridgeback", "long enough pass").status, 200);
    const auto after = salt_and_cost();
    EXPECT_EQ(after[1], std::to_string(raised.n));
    // A new salt proves that the hash was computed afresh and not merely relabelled with the new
    // cost.
    EXPECT_NE(after[0], before[0]);
    // The rewritten hash must still accept the right password and, on the next line, refuse a
    // wrong one.
    EXPECT_EQ(login("Ridgeback", "long enough pass").status, 200);
    EXPECT_EQ(login("Ridgeback", "wrong password!").status, 401);
}

// A known path with the wrong method gets the same 404 as an unknown path, and paths match
// exactly: a trailing slash or an extra segment is not found.
TEST_F(AccountApi, OtherPathsAndMethodsAreNotFound) {
    const std::string session = session_of(register_account("Ridgeback", "long enough pass"));
    struct Case {
        std::string method;
        std::string path;
    };
    const Case cases[] = {
        {"GET", "/"},
        {"GET", "/v1/auth/login"},
        {"POST", "/v1/hangar"},
        {"GET", "/v1/local/shutdown"},
        {"POST", "/v1/auth/register/extra"},
        {"GET", "/v1/hangar/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Sends a live session and a valid JSON body, so neither a missing sign-in nor a bad body
        // can explain the refusal.
        const Answer answer = send(c.method, c.path, "{}", bearer(session));
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, json({{"error", "Not found"}}));
    }
}

// Only the shutdown token, sent as a bearer token, may stop the service. The refusals come first
// because the accepted request ends it.
TEST_F(AccountApi, StopRequestNeedsTheShutdownToken) {
    const std::string session = session_of(register_account("Ridgeback", "long enough pass"));
    // In turn: no header, an empty token, the right token with one character more, the
    // registration token, a user's session, and the right token without the "Bearer " prefix.
    const httplib::Headers refused[] = {
        {},
        {{"Authorization", "Bearer "}},
        {{"Authorization", "Bearer " + shutdown_token + "b"}},
        {{"Authorization", "Bearer " + registration_token}},
        {{"Authorization", "Bearer " + session}},
        {{"Authorization", shutdown_token}},
    };
    for (const auto& headers : refused) {
        const Answer answer = post("/v1/local/shutdown", json::object(), headers);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(error_of(answer), "Not allowed.");
    }
    EXPECT_EQ(hangar(session).status, 200) << "a refused stop request stopped the service";

    const Answer stopped = post("/v1/local/shutdown", json::object(), bearer(shutdown_token));
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, json::object());
    // wait() blocks until the service has ended, so it runs on its own thread, and wait_for()
    // reports ready only if it returned within 10 seconds.
    auto ended = std::async(std::launch::async, [&] { service().wait(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Status 0 stands for no HTTP answer at all, unlike a 401, which would mean that something
    // still listens.
    EXPECT_EQ(hangar(session).status, 0) << "still answering after the stop request";
}

}  // namespace
}  // namespace tarnovexilium::testing
