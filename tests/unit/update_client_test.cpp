// The update client against servers that behave as real ones do, seen the way the player sees it,
// through Updater::run: redirects carrying a page of any kind and size are followed, and a server
// that only trickles is given up with the failure message of the request it held.
#include "update/update_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/canned_http_server.hpp"
#include "support/digest.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "update/updater.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
using testing::CannedHttpServer;
using testing::ReleaseAnswer;
using testing::ReleaseServer;

std::string manifest_for(const std::string& url, const std::string& sha256, std::size_t size) {
    return R"({"schema":1,"platforms":{"linux-x86_64":{"url":")" + url + R"(","sha256":")" +
           sha256 + R"(","size":)" + std::to_string(size) + R"(,"executable":"bin/game"}}})";
}

std::string hex(std::size_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%zx", number);
    return digits;
}

class UpdateClientTest : public ::testing::Test {
protected:
    testing::TempDir state_;  // the user data folder
    UserDataFolder data_ = given_user_data_folder(state_.path());
    ReleaseServer server_;
    std::shared_ptr<UpdateProgress> progress_ = std::make_shared<UpdateProgress>();
};

// Both the manifest and the archive sit behind a redirect whose page is of the kind at hand; the
// page is never read, so neither its size nor its framing matters, and only the targets are asked.
TEST_F(UpdateClientTest, RedirectsAreFollowedWhateverPageTheyCarry) {
    // Longer than a whole manifest may be.
    const std::string large_page = "<html>" + std::string(1'048'577 + 4096, ' ') + "</html>";
    const std::string chunked_page = hex(large_page.size()) + "\r\n" + large_page + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        int status;
        std::string page;
        bool chunked;
        bool close_delimited;
    };
    const Case cases[] = {
        {"no page", 301, "", false, false},
        {"a short HTML page", 302, "<html><body><a href=\"/x\">Found</a></body></html>\r\n", false,
         false},
        {"a chunked page larger than a manifest", 303, chunked_page, true, true},
        {"a page larger than a manifest", 307, large_page, false, false},
        {"a page ended by closing the connection", 308, large_page, false, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case its own release, so that none is found installed already.
        const std::string archive = testing::build_zip(
            {testing::zip_file("bin/game", "#!/bin/sh\n# " + std::string(c.name) + "\n", 0100755)});
        const std::string dir = "/" + std::to_string(i);
        const auto moved = [&](const std::string& target) {
            ReleaseAnswer answer{.status = c.status,
                                 .body = c.page,
                                 .headers = {{"Location", target}, {"Content-Type", "text/html"}},
                                 .close_delimited = c.close_delimited};
            if (c.chunked) answer.headers.emplace_back("Transfer-Encoding", "chunked");
            return answer;
        };
        // One target relative, one absolute.
        server_.answer(dir + "/latest", moved(dir + "/manifest.json"));
        server_.answer(dir + "/manifest.json",
                       {.body = manifest_for(server_.url(dir + "/download"),
                                             testing::sha256_hex(archive), archive.size())});
        server_.answer(dir + "/download", moved(server_.url(dir + "/release.zip")));
        server_.answer(dir + "/release.zip", {.body = archive});
        const std::size_t before = server_.requests().size();

        auto installed = Updater::run(server_.url(dir + "/latest"), data_, progress_);
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(progress_->value().phase, UpdatePhase::ready);
        const auto requests = server_.requests();
        EXPECT_EQ(
            std::vector<std::string>(requests.begin() + static_cast<long>(before), requests.end()),
            (std::vector<std::string>{dir + "/latest", dir + "/manifest.json", dir + "/download",
                                      dir + "/release.zip"}));
    }
}

// A server that sends two bytes a second, in the head or in the body, is given up once it has
// stayed below the floor for the window, and the player sees the message of the request it held:
// no answer to the manifest or the archive, or an archive cut off mid-way. A manifest cut off
// mid-way reads as the transfer's own text.
TEST_F(UpdateClientTest, ATrickleFailsWithTheMessageOfTheRequestItHeld) {
    const HttpClientOptions floor{.total_limit = std::nullopt,
                                  .connect_limit = 5s,
                                  .ca_bundle_pem = std::nullopt,
                                  .stall_limit = 1800s,
                                  .speed_floor = SpeedFloor{1024, 2s}};
    struct Case {
        const char* name;
        bool manifest_trickles;  // else the archive does
        bool head_trickles;      // else the body does
        std::string message;     // or its start
    };
    const Case cases[] = {
        {"manifest head", true, true, "Cannot check for updates. Please retry."},
        {"manifest body", true, false, "Operation too slow."},
        {"archive head", false, true, "Update download failed. Please retry."},
        {"archive body", false, false, "Update download interrupted. Please retry."},
    };
    const std::string body(60, 'x');  // half a minute at two bytes a second
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedHttpServer head_trickler(
            "HTTP/1.1 200 OK\r\nContent-Length: 60\r\nConnection: close\r\n\r\n" + body, 2, 1s);
        ReleaseServer body_trickler;
        body_trickler.answer("/slow", {.body = body, .piece = 2, .between_pieces = [](std::size_t) {
                                           std::this_thread::sleep_for(1s);
                                       }});
        const std::string slow =
            c.head_trickles ? "http://127.0.0.1:" + std::to_string(head_trickler.port()) + "/slow"
                            : body_trickler.url("/slow");
        server_.answer("/manifest.json", {.body = manifest_for(slow, std::string(64, 'a'), 60)});

        auto result = Updater::run(c.manifest_trickles ? slow : server_.url("/manifest.json"),
                                   data_, progress_, floor);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    }
}

}  // namespace
}  // namespace quarrydon
