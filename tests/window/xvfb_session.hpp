// A private X server (Xvfb, Mesa's software OpenGL) for one test, on a display number it picks
// itself, and the tools that look at and drive the launcher's window on it: screen grabs through
// ImageMagick's import, pointer and keyboard through xdotool, and the window manager's close
// request sent the way a window manager sends it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "ui/image.hpp"

namespace quarrydon::testing {

// Why the window tests cannot run here (no Xvfb, xdotool, import or xprop), or nullopt.
std::optional<std::string> missing_window_tools();

class XvfbSession {
public:
    // extra: more Xvfb arguments ("-extension", "GLX" to take OpenGL away); screen: its size and
    // depth.
    explicit XvfbSession(std::vector<std::string> extra = {},
                         const std::string& screen = "1280x800x24");
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    bool ready() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"

    // Runs an X client tool with this display; its standard output, or nullopt when it failed.
    std::optional<std::string> tool(
        const std::vector<std::string>& args,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // The id of the window titled "Quarrydon", waiting for it to be shown.
    std::optional<std::string> launcher_window(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The id of a shown window whose title matches the pattern (xdotool's), waiting for it.
    std::optional<std::string> shown_window(
        const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // A grab of the window's current content.
    std::optional<RgbaImage> grab(const std::string& window) const;
    bool click(const std::string& window, int x, int y) const;
    bool type(const std::string& text) const;
    bool key(const std::string& name) const;
    // The window manager's close (WM_DELETE_WINDOW), as a close button sends it.
    bool request_close(const std::string& window) const;
    // Replaces the X resources that programs started from now on read (as xrdb does), e.g.
    // "Xft.dpi:\t192\n" for a screen with two pixels per point.
    bool set_resources(const std::string& resources) const;

private:
    std::optional<ChildProcess> server_;
    std::string display_;
};

// Reads a PNG file as 8-bit RGBA.
std::optional<RgbaImage> read_png(const std::filesystem::path& path);

}  // namespace quarrydon::testing
