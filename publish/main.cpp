// quarrydon-publish: makes a release the launcher installs (the archive and its manifest) from a
// game folder, refusing what players' launchers would refuse; and, with --check, judges a
// published release as a player's launcher would. Exit status 0, or 1 with one line on standard
// error.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "command_line.hpp"
#include "platform/shutdown_signals.hpp"
#include "platform/text.hpp"
#include "publish_release.hpp"
#include "release_check.hpp"
#include "update/release_signature.hpp"

namespace {

using namespace quarrydon;
using namespace quarrydon::publish;

int failed(const std::string& message) {
    // Whatever the work was doing when Ctrl+C or SIGTERM came, it stopped for that, and its
    // partial files are gone.
    const std::string line = "quarrydon-publish: " +
                             to_printable_line(shutdown_requested() ? "interrupted" : message) +
                             "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

int say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : failed("cannot write to standard output");
}

int run(const PublishOptions& options) {
    auto published = publish_release(options);
    if (!published) return failed(published.error().message);
    return say("Published " + published->archive.string() + " (" +
               count_of(published->entries, "entry", "entries") + ", " +
               std::to_string(published->size) + " bytes, sha256 " + published->sha256 +
               ") and " + published->manifest.string() +
               (published->signature ? ", signed in " + published->signature->string() : "") +
               "\n");
}

int run(const CheckOptions& options) {
    auto checked = check_release(options.manifest, options.archive, options.public_key);
    if (!checked) return failed(checked.error().message);
    return say("A player's launcher installs " + checked->archive.string() + " (" +
               std::to_string(checked->size) + " bytes) and starts " + checked->executable +
               (options.public_key ? "; its signature is the key's" : "") + "\n");
}

// The public key alone on standard output, so that a script can take it as it is.
int run(const KeygenOptions& options) {
    auto key = make_release_key(options.key_file);
    if (!key) return failed(key.error().message);
    return say(release_key_text(*key) + "\n");
}

int run(const HelpOptions&) { return say(k_usage); }

}  // namespace

int main(int argc, char** argv) {
    // Failures are values; an exception reaching here is a fault, still reported as one line.
    try {
        reset_inherited_signal_state();
        install_shutdown_handlers();
        const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        auto command = parse_command_line(args);
        if (!command) {
            failed(command.error().message);
            std::fputs(k_usage, stderr);
            return 1;
        }
        return std::visit([](const auto& options) { return run(options); }, *command);
    } catch (const std::exception& error) {
        return failed(std::string("unexpected failure: ") + error.what());
    }
}
