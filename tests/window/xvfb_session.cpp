/*
 * Starts a private X server as a child process, learns its display number from the server's own
 * output, and drives windows on it. The constructor does not report failure; it leaves the display
 * name empty, so ready() has to be true before the other calls mean anything. Searching, grabbing,
 * clicking and typing all go through tool(), which runs one short-lived program against that
 * display. Setting resources and asking a window to close open their own Xlib connection instead.
 * Window ids travel between the methods as the decimal text that xdotool prints.
 */
#include "window/xvfb_session.hpp"

#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib defines macros (None, True, Bool) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/Xatom.h>

namespace quarrydon::testing {
namespace {

// Looks in a fixed list of directories, not in the caller's PATH, and the first executable match
// wins.
std::optional<std::filesystem::path> on_path(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> base_env(const std::string& display) {
    // A UTF-8 locale, or xdotool cannot type anything past ASCII.
    std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    // HOME may be unset, and building a std::string from a null pointer is undefined, so the entry
    // is added only when there is a value.
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    return env;
}

}  // namespace

// Names only the first tool that is absent; a second missing one shows up once the first is
// installed.
std::optional<std::string> missing_window_tools() {
    for (const char* tool : {"Xvfb", "xdotool", "import", "xprop"})
        if (!on_path(tool)) return std::string(tool) + " is not installed";
    return std::nullopt;
}

XvfbSession::XvfbSession(std::vector<std::string> extra, const std::string& screen) {
    auto xvfb = on_path("Xvfb");
    if (!xvfb) return;
    SpawnOptions options;
    options.program = *xvfb;
    // -displayfd: Xvfb picks a free display number and writes it once it accepts clients.
    options.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.stdin_mode = ChildStream::null;
    // Descriptor 1 given to -displayfd is the child's stdout, so this has to be a pipe for the
    // number to be read below.
    options.stdout_mode = ChildStream::pipe;
    options.stderr_mode = ChildStream::null;
    auto child = ChildProcess::spawn(options);
    if (!child) return;
    // Stored before the display number is known, so the destructor also stops a server that never
    // reported one.
    server_ = std::move(*child);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number can arrive in pieces, so bytes are collected until the newline that marks it
    // complete: "99\n" becomes ":99". Each poll waits at most 200 ms so that the 20 second
    // deadline is checked again.
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
        pollfd fd{server_->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        // End of file here means the server closed its output, typically by exiting, so waiting
        // longer is pointless.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    if (number.find('\n') == std::string::npos) return;
    display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbSession::~XvfbSession() {
    if (server_) {
        (void)server_->kill();
        (void)server_->wait();
    }
}

// The first element of args is the program name, and an empty list makes at() throw. A successful
// run that prints nothing gives an empty string, which differs from nullopt.
std::optional<std::string> XvfbSession::tool(const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) const {
    auto program = on_path(args.at(0));
    if (!program) return std::nullopt;
    const ProgramRun run = run_program(*program, {args.begin() + 1, args.end()}, base_env(display_),
                                       std::filesystem::current_path(), limit);
    if (run.exit_code != 0) return std::nullopt;
    return run.out;
}

std::optional<std::string> XvfbSession::launcher_window(std::chrono::milliseconds limit) const {
    return shown_window("^Quarrydon$", limit);
}

std::optional<std::string> XvfbSession::shown_window(const std::string& title,
                                                     std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // xdotool exits with an error while nothing matches, which tool() turns into nullopt and
        // the loop into another try. One search may take up to 5 seconds, so the call can outlast
        // limit.
        if (auto out = tool({"xdotool", "search", "--onlyvisible", "--name", title},
                            std::chrono::seconds(5))) {
            // Several windows can match, one id per line; the first is taken.
            const std::string id = out->substr(0, out->find('\n'));
            if (!id.empty()) return id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

std::optional<RgbaImage> XvfbSession::grab(const std::string& window) const {
    TempDir dir;
    const auto file = dir.path() / "grab.png";
    if (!tool({"import", "-window", window, "png:" + file.string()})) return std::nullopt;
    return read_png(file);
}

bool XvfbSession::click(const std::string& window, int x, int y) const {
    return tool({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                 "click", "1"})
        .has_value();
}

bool XvfbSession::type(const std::string& text) const {
    return tool({"xdotool", "type", "--delay", "40", text}).has_value();
}

bool XvfbSession::key(const std::string& name) const {
    return tool({"xdotool", "key", name}).has_value();
}

// The property sits on the root window and outlives this connection because the server runs with
// -noreset; otherwise it would reset when its last client left.
bool XvfbSession::set_resources(const std::string& resources) const {
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return false;
    const Atom property = XInternAtom(x, "RESOURCE_MANAGER", False);
    XChangeProperty(x, DefaultRootWindow(x), property, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    XSync(x, False);
    XCloseDisplay(x);
    return true;
}

bool XvfbSession::request_close(const std::string& window) const {
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    // Base 10 matches xdotool's output; an id written as 0x... would parse as 0.
    event.xclient.window = std::strtoul(window.c_str(), nullptr, 10);
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. A nonzero result means the request was sent, not that the window has closed.
    const Status sent = XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
    XSync(x, False);
    XCloseDisplay(x);
    return sent != 0;
}

std::optional<RgbaImage> read_png(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // Set before PNG_IMAGE_SIZE, which computes the buffer size from the format: at four bytes per
    // pixel a 2x3 image needs 24 bytes.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 tells libpng that rows are packed without padding, matching the size
    // allocated above.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

}  // namespace quarrydon::testing
