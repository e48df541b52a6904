// The failure window's shell: GLFW and an OpenGL 3.2 context, ImGui with the launcher's theme and
// fonts at the desktop's scale, and a loop that draws the panel until the window is closed. It is
// kept apart from the launcher window's shell, which it shares nothing with at run time: when it
// runs, the launcher has not started.
#include "ui/show_failure_window.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "platform/shutdown_signals.hpp"
#include "ui/failure_window.hpp"
#include "ui/glfw_window_setup.hpp"
#include "ui/glyph_set.hpp"
#include "ui/image.hpp"
#include "ui/system_fonts.hpp"
#include "ui/theme.hpp"

namespace quarrydon {
namespace {

// The line on standard error has said all there is to say; GLFW's own complaints stay unprinted.
void ignore_glfw_error(int, const char*) noexcept {}

// Return, keypad Enter and Space press the focused "Close" button; Escape closes too. Taken from
// GLFW's key events rather than ImGui's key state, which can miss a press and release that arrive
// between two frames.
void on_key(GLFWwindow* window, int key, int, int action, int) noexcept {
    if (action != GLFW_PRESS) return;
    if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER || key == GLFW_KEY_SPACE ||
        key == GLFW_KEY_ESCAPE)
        glfwSetWindowShouldClose(window, GLFW_TRUE);
}

// Everything the window owns, released in the reverse order of creation.
class FailureWindow {
public:
    ~FailureWindow() {
        if (opengl_ready_) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_ready_) ImGui_ImplGlfw_Shutdown();
        if (imgui_) ImGui::DestroyContext(imgui_);
        if (window_) glfwDestroyWindow(window_);
        if (glfw_initialised_) glfwTerminate();
    }

    bool open(const std::string& text);
    void run(const std::string& text);

private:
    void set_icons();

    bool glfw_initialised_ = false;
    GLFWwindow* window_ = nullptr;
    std::unique_ptr<ImFontAtlas> atlas_;  // outlives the ImGui context that uses it
    ImGuiContext* imgui_ = nullptr;
    bool glfw_ready_ = false;
    bool opengl_ready_ = false;
    WindowFonts fonts_;
};

bool FailureWindow::open(const std::string& text) {
    glfwSetErrorCallback(ignore_glfw_error);
    if (!glfwInit()) return false;
    glfw_initialised_ = true;
    float scale = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        float x_scale = 1.0f;
        float y_scale = 1.0f;
        glfwGetMonitorContentScale(monitor, &x_scale, &y_scale);
        scale = sane_scale(x_scale);
    }

    // The fonts first: the window is as high as the wrapped message.
    GlyphSet glyphs;
    glyphs.add_text(text);
    const std::vector<std::uint16_t> ranges = glyphs.ranges();
    SystemFonts system_fonts;
    const std::vector<FallbackFont> fallbacks = fallback_fonts(glyphs, system_fonts);
    atlas_ = std::make_unique<ImFontAtlas>();
    fonts_ = WindowFonts::add_to(*atlas_, ranges.data(), fallbacks, scale);
    atlas_->Build();
    WindowFonts::draw_missing_as_box(*atlas_);
    atlas_->ClearInputData();  // the fallback files are let go below
    imgui_ = ImGui::CreateContext(atlas_.get());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is saved
    io.LogFilename = nullptr;
    apply_theme(ImGui::GetStyle(), scale);
    const FailureWindowSize size = failure_window_size(text, fonts_);

    // Sizes are in points, as in the launcher window.
    hint_launcher_window(false);
    window_ = glfwCreateWindow(size.width, size.height, "Quarrydon launcher", nullptr, nullptr);
    if (!window_) return false;
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(0);
    keep_gl_driver_loaded();
    // Installed before ImGui's back end, which keeps it and calls it from its own callback.
    glfwSetKeyCallback(window_, on_key);
    set_icons();
    glfwShowWindow(window_);

    if (!ImGui_ImplGlfw_InitForOpenGL(window_, true)) return false;
    glfw_ready_ = true;
    if (!ImGui_ImplOpenGL3_Init("#version 150")) return false;
    opengl_ready_ = true;
    return true;
}

// The launcher's icons, as the desktop shows them for its window; an icon that does not decode
// (cannot happen with the shipped files) is left out.
void FailureWindow::set_icons() {
    std::vector<RgbaImage> icons;
    for (const auto file : embedded_window_icons())
        if (auto icon = decode_png(file)) icons.push_back(std::move(*icon));
    set_window_icons(window_, icons);
}

void FailureWindow::run(const std::string& text) {
    // A logout or Ctrl+C closes it as its button does; the loop wakes at least every 100 ms.
    while (!glfwWindowShouldClose(window_) && !shutdown_requested()) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        const bool clicked = draw_failure_panel(text, fonts_);
        ImGui::Render();
        if (clicked) return;
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window_, &width, &height);
        glViewport(0, 0, width, height);
        const ImVec4 background = colour(k_background);
        glClearColor(background.x, background.y, background.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window_);
        // Frames come on input; the timeout lets ImGui's hover and press colours settle.
        glfwWaitEventsTimeout(0.1);
    }
}

}  // namespace

void show_failure_window(std::string_view message) {
    const std::string text = failure_window_text(message);
    FailureWindow window;
    if (window.open(text)) window.run(text);
}

void show_start_up_failure(std::span<const std::string> args, std::string_view message) {
    try {
        if (wants_failure_window(failure_surroundings(args))) show_failure_window(message);
    } catch (const std::exception&) {
        // Out of memory or the like: the line on standard error stands alone.
    }
}

}  // namespace quarrydon
