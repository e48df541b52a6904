/*
 * Finds an nginx program, writes it a configuration that keeps its files in a temporary folder,
 * and starts it on a free loopback port. The constructor makes up to three attempts, each with a
 * new port and a rewritten configuration. An attempt succeeds once a connection to the port is
 * accepted, and only then is port_ set, which url() relies on. Problems are reported as failures
 * of the current test, not as exceptions.
 */
#include "support/nginx_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/running_launcher.hpp"

namespace quarrydon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's package puts it in /usr/sbin, which the PATH of a user who is not root may lack.
std::optional<fs::path> find_nginx() {
    if (::access("/usr/sbin/nginx", X_OK) == 0) return fs::path("/usr/sbin/nginx");
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty PATH entry traditionally means the current folder; it is skipped, so nginx is
        // not picked up from wherever the tests happen to run.
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / "nginx";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again. In "listen @PORT@;" with 8080 the match is at 7 and the search goes
    // on from 11. The searched text must not be empty, or the loop would not end.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The quotes keep a space in the path from splitting it into two nginx arguments.
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// Every path nginx would otherwise take from its build (/var/log/nginx, /var/lib/nginx, /run) is
// set to one in the prefix. One process, in the foreground: killing it leaves nothing running.
std::string configuration(const fs::path& prefix, int port, const std::string& rules) {
    std::string text = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    text += "pid " + quoted(prefix / "nginx.pid") + ";\n";
    text += "error_log " + quoted(prefix / "error.log") + " warn;\n";
    text += "events { worker_connections 64; }\n";
    text += "http {\n    access_log off;\n";
    // Each kind names both the directive and its folder: "proxy" gives proxy_temp_path with the
    // folder "proxy" in the prefix.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        text += "    " + std::string(kind) + "_temp_path " + quoted(prefix / kind) + ";\n";
    text += "    types { application/json json; application/zip zip; }\n";
    text += "    default_type application/octet-stream;\n";
    text += "    server {\n        listen 127.0.0.1:" + std::to_string(port) + ";\n";
    text += "        root " + quoted(prefix / "html") + ";\n";
    // The rules land inside the server block, so they may hold locations and other server-level
    // directives; @PORT@ lets them refer to this server's own port, which is not known until an
    // attempt starts.
    text += replace_all(rules, "@PORT@", std::to_string(port));
    text += "\n    }\n}\n";
    return text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, which start() relies on while nginx has not yet
    // created its log.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

NginxServer::NginxServer(const std::string& rules) {
    const auto program = find_nginx();
    // A missing nginx fails the test rather than skipping it, so the gap cannot go unnoticed.
    if (!program) {
        ADD_FAILURE() << "nginx is not installed; these tests need Debian's nginx "
                         "(apt-get install nginx, or run scripts/setup)";
        return;
    }
    std::error_code failed;
    fs::create_directories(root(), failed);
    if (failed) {
        ADD_FAILURE() << "cannot create " << root() << ": " << failed.message();
        return;
    }
    // The port is free when picked but may be taken before nginx binds it: then another is tried.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (start(*program, rules)) return;
    // The log shown is that of the last attempt, since each attempt removes the one before.
    ADD_FAILURE() << "nginx did not start:\n" << read_file(dir_.path() / "error.log");
}

NginxServer::~NginxServer() = default;

std::string NginxServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool NginxServer::start(const fs::path& program, const std::string& rules) {
    const fs::path prefix = dir_.path();
    const int port = unused_loopback_port();
    // unused_loopback_port() has already failed the current test in this case.
    if (port == 0) return false;
    std::ofstream(prefix / "nginx.conf") << configuration(prefix, port, rules);
    // An "[emerg]" left by an earlier attempt would otherwise make the loop below give up on this
    // one at once.
    fs::remove(prefix / "error.log");
    // The log is also named with -e because nginx opens an error log before it has read the
    // configuration, and would use its built-in path for that.
    process_.emplace(program,
                     std::vector<std::string>{"-p", prefix.string() + "/", "-c",
                                              (prefix / "nginx.conf").string(), "-e",
                                              (prefix / "error.log").string()},
                     std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/bin"}, prefix);
    if (process_->pid() <= 0) return false;
    // Ready once it accepts; "[emerg]" in its log means it gave up (a port taken, say).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // With three attempts of at most about 20 s each, a server that neither accepts nor logs
    // "[emerg]" holds the constructor for about a minute.
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before connecting, because when another program has taken the port a connection
        // could succeed and be mistaken for nginx being ready.
        if (read_file(prefix / "error.log").find("[emerg]") != std::string::npos) break;
        if (connect_loopback(port).get() >= 0) {
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Reached on "[emerg]" as well as on the deadline; this attempt's process object is dropped
    // before the next attempt picks its port.
    process_.reset();
    return false;
}

}  // namespace quarrydon::testing
