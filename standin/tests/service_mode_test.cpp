// The built program in service mode, started the way the launcher starts it for local play.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "other_user_guesser.hpp"
#include "program_harness.hpp"
#include "shapes.hpp"

namespace tarnovexilium::testing {
namespace {

using json = nlohmann::json;

struct Readiness {
    json record;
    std::string url;
    int port = 0;
};

class ServiceMode : public ::testing::Test {
protected:
    std::vector<std::string> service_args(const std::string& port = "0") const {
        return {"--backend-service",
                "serve",
                "--local",
                "--embedded-server",
                "--port",
                port,
                "--db",
                db().string(),
                "--server-binary",
                built_program().string(),
                "--game-port",
                "23456"};
    }
    std::filesystem::path db() const { return folder.path() / "hangar.sqlite3"; }

    std::unique_ptr<Program> start(const std::string& port = "0") {
        return std::make_unique<Program>(service_args(port), std::vector<std::string>{},
                                         folder.path());
    }

    // Reads and checks the first line; fails the test when it is not a readiness record.
    static Readiness ready(Program& service) {
        Readiness readiness;
        const auto line = service.first_line();
        if (!line) {
            ADD_FAILURE() << "no readiness line";
            return readiness;
        }
        readiness.record = json::parse(*line, nullptr, false);
        const std::string prefix = "http://127.0.0.1:";
        const std::string text =
            readiness.record.is_object() ? readiness.record.value("url", "") : "";
        const std::string port = text.starts_with(prefix) ? text.substr(prefix.size()) : "";
        if (port.empty() || port.size() > 5 || !has_shape(port, std::string(port.size(), '#'))) {
            ADD_FAILURE() << "not a readiness record: " << *line;
            return readiness;
        }
        readiness.url = text;
        readiness.port = std::stoi(port);
        return readiness;
    }

    static httplib::Result call(const Readiness& at, const std::string& path, const json& body,
                                const httplib::Headers& headers) {
        httplib::Client client("127.0.0.1", at.port);
        client.set_read_timeout(std::chrono::seconds(10));
        return client.Post(path, headers, body.dump(), "application/json");
    }

    TempDir folder;
};

TEST_F(ServiceMode, PrintsItsReadinessRecordFirstAndAnswersThere) {
    auto service = start();
    const Readiness at = ready(*service);
    ASSERT_NE(at.port, 0);
    ASSERT_TRUE(at.record.is_object());
    EXPECT_EQ(at.record.size(), 3u) << at.record.dump();
    const std::string registration = at.record.value("registration_token", "");
    const std::string shutdown = at.record.value("shutdown_token", "");
    EXPECT_TRUE(is_token(registration));
    EXPECT_TRUE(is_token(shutdown));
    EXPECT_NE(registration, shutdown);

    struct stat info {};
    ASSERT_EQ(::stat(db().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // With the real password cost, an account made here is good for a session.
    const auto made =
        call(at, "/v1/auth/register", {{"password", "long enough pass"}, {"username", "Ridgeback"}},
             {{"X-Local-Registration", registration}});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    const std::string session = json::parse(made->body).value("session_token", "");
    httplib::Client client("127.0.0.1", at.port);
    const auto hangar = client.Get("/v1/hangar", {{"Authorization", "Bearer " + session}});
    ASSERT_TRUE(hangar);
    EXPECT_EQ(hangar->status, 200);
    EXPECT_EQ(json::parse(hangar->body).value("pilot", ""), "Ridgeback");

    const auto refused = call(at, "/v1/local/shutdown", json::object(),
                              {{"Authorization", "Bearer " + registration}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    const auto stopped =
        call(at, "/v1/local/shutdown", json::object(), {{"Authorization", "Bearer " + shutdown}});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 200);
    EXPECT_EQ(stopped->body, "{}");

    const ProgramRun finished = service->finish(std::chrono::seconds(5));
    EXPECT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(finished.out, "") << "more than one line on standard output";
    for (const auto& secret : {registration, shutdown, session})
        EXPECT_EQ(finished.err.find(secret), std::string::npos) << "a token on standard error";
}

TEST_F(ServiceMode, AccountsOutliveTheService) {
    {
        auto service = start();
        const Readiness at = ready(*service);
        const auto made = call(
            at, "/v1/auth/register", {{"password", "long enough pass"}, {"username", "Ridgeback"}},
            {{"X-Local-Registration", at.record.value("registration_token", "")}});
        ASSERT_TRUE(made);
        ASSERT_EQ(made->status, 200);
        ::kill(service->pid(), SIGTERM);
        EXPECT_EQ(service->finish().exit_code, 0);
    }
    auto service = start();
    const Readiness at = ready(*service);
    const auto login = call(at, "/v1/auth/login",
                            {{"password", "long enough pass"}, {"username", "Ridgeback"}}, {});
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200) << login->body;
}

// Someone else on the machine guesses at the player's name from several connections at once,
// against the real password cost. Every one of the player's sign-ins with the right password
// succeeds: it waits behind at most the guesses already in the name's line.
TEST_F(ServiceMode, AGuesserAtThePlayersNameNeverKeepsThePlayerOut) {
    auto service = start();
    const Readiness at = ready(*service);
    ASSERT_NE(at.port, 0);
    const json right = {{"password", "long enough pass"}, {"username", "Ridgeback"}};
    const auto made = call(at, "/v1/auth/register", right,
                           {{"X-Local-Registration", at.record.value("registration_token", "")}});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200);

    constexpr int k_guessers = 6;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::atomic<int> otherwise{0};
    std::vector<std::thread> guessers;
    for (int g = 0; g < k_guessers; ++g)
        guessers.emplace_back([&, g] {
            for (int n = 0; !done; ++n) {
                const json guess = {
                    {"password", "guess " + std::to_string(g) + "/" + std::to_string(n)},
                    {"username", g % 2 == 0 ? "Ridgeback" : "rIDGEBACK"}};
                const auto answer = call(at, "/v1/auth/login", guess, {});
                if (!answer) continue;  // gave up waiting, or the service has stopped
                if (answer->status == 401)
                    ++refused;
                else
                    ++otherwise;
            }
        });
    // The player comes once the name has failed a few times in a row.
    const auto warmed_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (refused < 4 && std::chrono::steady_clock::now() < warmed_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(refused, 4);

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The launcher gives up after 10 s; on a loaded machine the guesses ahead may take
        // longer, which this test does not count against the service.
        httplib::Client client("127.0.0.1", at.port);
        client.set_read_timeout(std::chrono::seconds(60));
        const auto login = client.Post("/v1/auth/login", right.dump(), "application/json");
        ASSERT_TRUE(login);
        EXPECT_EQ(login->status, 200) << login->body;
    }
    done = true;
    // The stop request also ends the guessers' waits for their answers.
    const auto stopped =
        call(at, "/v1/local/shutdown", json::object(),
             {{"Authorization", "Bearer " + at.record.value("shutdown_token", "")}});
    EXPECT_TRUE(stopped && stopped->status == 200);
    for (auto& guesser : guessers) guesser.join();
    EXPECT_EQ(otherwise, 0) << "a guess got an answer other than the wrong-password one";
    EXPECT_EQ(service->finish(std::chrono::seconds(10)).exit_code, 0);
}

// Another user on the machine guesses at the player's name from half again as many connections
// as the service has threads, against the real password cost. The player's sign-ins with the
// right password each get in well within the launcher's 10 s limit for an account request: they
// never wait behind the other user's connections, only behind at most one check and one hash
// under way.
TEST_F(ServiceMode, AnotherUsersGuessingFromManyConnectionsNeverDelaysThePlayer) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run the guesser as another user; the same user guessing "
                        "is covered by AGuesserAtThePlayersNameNeverKeepsThePlayerOut";
    // Made first, while this process has no other threads.
    OtherUserGuesser guesser;
    auto service = start();
    const Readiness at = ready(*service);
    ASSERT_NE(at.port, 0);
    const json right = {{"password", "long enough pass"}, {"username", "Ridgeback"}};
    const auto made = call(at, "/v1/auth/register", right,
                           {{"X-Local-Registration", at.record.value("registration_token", "")}});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200);

    guesser.start(at.port, "Ridgeback", 96);
    // The player comes once the guesses have filled the other users' threads and the name has
    // failed a few times in a row.
    EXPECT_TRUE(guesser.answered(4, std::chrono::seconds(60)));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        httplib::Client client("127.0.0.1", at.port);
        client.set_read_timeout(std::chrono::seconds(60));
        const auto asked = std::chrono::steady_clock::now();
        const auto login = client.Post("/v1/auth/login", right.dump(), "application/json");
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(login);
        EXPECT_EQ(login->status, 200) << login->body;
        // Half a second or so; a loaded machine running sanitizers may take several times that.
        // Waiting behind the guesser's connections would grow past it with each failure.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    const OtherUserGuesser::Counts counts = guesser.stop();
    EXPECT_GT(counts.wrong_password, 0);
    EXPECT_EQ(counts.otherwise, 0) << "a guess got an answer other than the wrong-password one";
    const auto stopped =
        call(at, "/v1/local/shutdown", json::object(),
             {{"Authorization", "Bearer " + at.record.value("shutdown_token", "")}});
    EXPECT_TRUE(stopped && stopped->status == 200);
    // The guesses already in the name's line are still checked, one at a time, before the
    // service ends.
    EXPECT_EQ(service->finish(std::chrono::seconds(60)).exit_code, 0);
}

TEST_F(ServiceMode, EndsCleanlyOnSigtermAndSigint) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        auto service = start();
        ASSERT_NE(ready(*service).port, 0);
        ::kill(service->pid(), signal);
        const ProgramRun finished = service->finish(std::chrono::seconds(5));
        EXPECT_FALSE(finished.timed_out);
        EXPECT_EQ(finished.exit_code, 0) << finished.err;
    }
}

TEST_F(ServiceMode, FailuresToStartPrintNoReadinessRecord) {
    // A port another socket holds.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string taken = std::to_string(ntohs(address.sin_port));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string error;
    };
    auto missing_folder = service_args();
    missing_folder[7] = (folder.path() / "no such folder" / "hangar.sqlite3").string();
    const auto garbage = folder.path() / "garbage.sqlite3";
    std::ofstream(garbage) << std::string(4096, 'x');
    auto not_a_database = service_args();
    not_a_database[7] = garbage.string();
    const Case cases[] = {
        {"port taken", service_args(taken), "Cannot listen on 127.0.0.1 port " + taken},
        {"database folder missing", missing_folder, "Cannot open the account database"},
        {"not a database", not_a_database, "Cannot open the account database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Program service(c.args, {}, folder.path());
        const ProgramRun finished = service.finish();
        EXPECT_EQ(finished.exit_code, 1);
        EXPECT_EQ(finished.out, "");
        EXPECT_NE(finished.err.find(c.error), std::string::npos) << finished.err;
    }
    ::close(holder);
}

// The database holds every account's password hash: a file the service did not make for this
// user is never taken over, and a planted link is never followed.
TEST_F(ServiceMode, RefusesADatabaseThatOthersOwnOrMayWrite) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& db)> lay_out;
        std::string reason;
        bool needs_root = false;
    };
    const auto database_of = [](mode_t mode) {
        return [mode](const std::filesystem::path& db) {
            std::ofstream(db) << "";
            ASSERT_EQ(::chmod(db.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"a link to another file",
         [](const std::filesystem::path& db) {
             std::ofstream(db.parent_path() / "elsewhere") << "someone else's";
             std::filesystem::create_symlink(db.parent_path() / "elsewhere", db);
         },
         "it is a symbolic link"},
        {"a dangling link",
         [](const std::filesystem::path& db) {
             std::filesystem::create_symlink(db.parent_path() / "made-through-the-link", db);
         },
         "it is a symbolic link"},
        {"writable by everyone", database_of(0666),
         "other users may write to it (remove their write permission)"},
        {"writable by its group", database_of(0660),
         "other users may write to it (remove their write permission)"},
        {"another user's file",
         [](const std::filesystem::path& db) {
             std::ofstream(db) << "";
             ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0);  // nobody
         },
         "it belongs to another user", true},
        {"a folder everyone may write to",
         [](const std::filesystem::path& db) {
             std::filesystem::create_directory(db.parent_path());
             ASSERT_EQ(::chmod(db.parent_path().c_str(), 0777), 0);
         },
         "its folder may be changed by other users"},
        {"a folder another user owns",
         [](const std::filesystem::path& db) {
             std::filesystem::create_directory(db.parent_path());
             ASSERT_EQ(::chown(db.parent_path().c_str(), 65534, 65534), 0);
         },
         "its folder may be changed by other users", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
        const auto place = folder.path() / ("round" + std::to_string(++round));
        const bool own_folder = std::string(c.what).find("folder") != std::string::npos;
        if (!own_folder) std::filesystem::create_directory(place);
        const auto db = place / "hangar.sqlite3";
        c.lay_out(db);
        auto args = service_args();
        args[7] = db.string();
        Program service(args, {}, folder.path());
        const ProgramRun finished = service.finish();
        EXPECT_EQ(finished.exit_code, 1);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, "tarnovexilium: Cannot open the account database " + db.string() +
                                    ": " + c.reason + "\n");
        EXPECT_FALSE(std::filesystem::exists(place / "made-through-the-link"));
        if (std::filesystem::exists(place / "elsewhere")) {
            std::ifstream in(place / "elsewhere");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
        }
        EXPECT_FALSE(std::filesystem::exists(place / "hangar.sqlite3-journal"));
    }
    // The folder's links are the player's own business.
    const auto real = folder.path() / "real";
    std::filesystem::create_directory(real);
    std::filesystem::create_directory_symlink(real, folder.path() / "linked");
    auto args = service_args();
    args[7] = (folder.path() / "linked" / "hangar.sqlite3").string();
    Program service(args, {}, folder.path());
    ready(service);
    struct stat info {};
    ASSERT_EQ(::stat((real / "hangar.sqlite3").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.finish().exit_code, 0);
}

TEST_F(ServiceMode, OtherCommandLinesGetTheUsageAndStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--help"},
        {"--backend-service", "serve", "--local"},
        {"--backend", "http://127.0.0.1:9", "--launcher-session", "--verbose"},
    };
    for (const auto& args : cases) {
        Program program(args, {}, folder.path());
        const ProgramRun finished = program.finish();
        EXPECT_EQ(finished.exit_code, 2);
        EXPECT_EQ(finished.out, "");
        EXPECT_TRUE(finished.err.starts_with("tarnovexilium: ")) << finished.err;
        EXPECT_NE(finished.err.find("usage: tarnovexilium --backend-service serve"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace tarnovexilium::testing
