// Debian's nginx as a release server that a test starts on 127.0.0.1: the redirects real servers
// send (`return 301`, `rewrite ... redirect`), each with the small HTML page nginx puts in it.
// Everything of its own lies in a temporary folder: prefix, configuration, pid file, error log,
// temporary paths and the files it serves. It runs in the foreground as one process (`daemon off`,
// no master), a child of the test, killed and reaped when the owner goes away; no system
// configuration, log or service is touched. When nginx is not installed the current test fails
// with a line saying how to install it: the tests that need it are never skipped quietly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/running_program.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon::testing {

class NginxServer {
public:
    // rules: nginx directives for the one server block (location blocks, return and rewrite
    // rules), after its listen and root lines; "@PORT@" in them stands for the port it listens
    // on. Fails the current test when nginx is missing or does not start.
    explicit NginxServer(const std::string& rules);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool started() const { return port_ != 0; }
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // The folder served at "/"; files may be put there at any time.
    std::filesystem::path root() const { return dir_.path() / "html"; }

private:
    bool start(const std::filesystem::path& program, const std::string& rules);

    TempDir dir_;
    std::optional<RunningProgram> process_;  // after dir_: ends before its folder goes
    int port_ = 0;
};

}  // namespace quarrydon::testing
