// What the built launcher offers a TLS server: nothing older than TLS 1.2, even where the
// system's OpenSSL settings would allow it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "support/client_hello_probe.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

// Signing in makes the launcher open a TLS connection to a local probe, which records the versions
// offered in the ClientHello. The probe completes no sign-in, so the launcher reports the service
// as unreachable, and the test then reads what was recorded.
TEST(Tls, TheAccountServiceIsOfferedNothingOlderThanTls12) {
    testing::TempDir dir;
    const auto settings = dir.path() / "openssl.cnf";
    // The temporary stream closes with this statement, so the file is complete before the launcher
    // starts.
    std::ofstream(settings) << testing::k_openssl_allowing_every_version;
    testing::ClientHelloProbe probe;
    testing::RunningLauncher launcher(
        {"--backend", "https://127.0.0.1:" + std::to_string(probe.port())}, R"({"manifest":""})",
        {{"OPENSSL_CONF", settings.string()}});
    ASSERT_TRUE(launcher.started());
    EXPECT_EQ(testing::act(launcher, "/login", R"({"password":"pw","username":"vesna"})")
                  .value("error", ""),
              "Cannot reach the account service. Please retry.");
    const auto offered = probe.offered();
    ASSERT_FALSE(offered.empty()) << "no ClientHello came";
    EXPECT_NE(std::find(offered.begin(), offered.end(), 0x0303), offered.end()) << "no TLS 1.2";
    // 0x0303 is TLS 1.2; 0x0304 (TLS 1.3) passes, 0x0302 (TLS 1.1) fails.
    for (const int version : offered) EXPECT_GE(version, 0x0303) << std::hex << version;
}

}  // namespace
}  // namespace quarrydon
