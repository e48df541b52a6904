// The README's online round on one machine, up to the launcher: a signing key made, the stand-in
// game published and signed as a release into a folder, and the stand-in's service started by hand with that folder on a free
// loopback port. Stopped (SIGTERM, then reaped) when it goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace quarrydon::testing {

class OnlineRoundService {
public:
    // Works below dir. Fails the current test when a step fails; ready() then says false.
    explicit OnlineRoundService(const std::filesystem::path& dir);
    ~OnlineRoundService();
    OnlineRoundService(const OnlineRoundService&) = delete;
    OnlineRoundService& operator=(const OnlineRoundService&) = delete;

    bool ready() const { return ready_; }
    const std::string& base_url() const { return base_url_; }  // http://127.0.0.1:PORT
    std::string manifest_url() const { return base_url_ + "/releases/release-manifest.json"; }
    // The public key the release is signed with, as launcher.json's "release_key" holds it.
    const std::string& release_key() const { return release_key_; }

private:
    std::string base_url_;
    std::string release_key_;
    std::optional<ChildProcess> service_;
    bool ready_ = false;
};

}  // namespace quarrydon::testing
