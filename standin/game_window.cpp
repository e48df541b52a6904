/*
 * Shows the demo window with GLFW, OpenGL and ImGui and reports how it ended. run_game_window
 * returns no_window when there is no display or Window::open fails; otherwise it loops, checking
 * for a signal, the deadline and a close request before drawing each frame. Window holds the
 * library state, and its destructor undoes just the steps that open completed. GLFW's error text
 * reaches the caller through one shared string, filled by a callback.
 */
#include "game_window.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <dlfcn.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnovexilium {
namespace {

using Clock = std::chrono::steady_clock;

// DejaVu Sans when the system has it (Latin, Greek and Cyrillic names), else ImGui's own font.
constexpr const char* k_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// GLFW's error callback carries no user pointer, so the text lives in a static that record_error
// writes and run_game_window reads. A later error replaces an earlier one.
std::string& glfw_error() {
    static std::string text;
    return text;
}

// Called from GLFW's C code, which an exception must not cross; if the copy runs out of memory,
// the error is dropped.
void record_error(int, const char* description) noexcept {
    try {
        glfw_error() = description != nullptr ? description : "GLFW failed";
    } catch (...) {
    }
}

void load_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    if (::access(k_font, R_OK) != 0) return;
    // Inclusive pairs ended by a zero. ImGui keeps the pointer until it builds the font atlas,
    // after this function has returned, hence static.
    static const ImWchar ranges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0};
    io.Fonts->AddFontFromFileTTF(k_font, 18.0f, nullptr, ranges);
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: Mesa unloads its driver (*_dri.so) when the display closes, and the
// driver's own allocations, then referenced from nowhere LeakSanitizer can see, would be reported
// as leaks. Keeping the driver loaded until the process ends leaves them reachable.
void keep_gl_driver_loaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) noexcept {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // RTLD_NOLOAD loads nothing new but adds a reference to a library already present. The
            // handle is deliberately not closed, so the driver's count cannot fall to zero.
            if (name.ends_with("_dri.so")) (void)dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD);
            return 0;
        },
        nullptr);
}
#else
void keep_gl_driver_loaded() {}
#endif

// Everything the window owns, released in reverse order.
class Window {
public:
    // Each guard tells whether its step in open succeeded. If glfwCreateWindow fails, for example,
    // only glfwTerminate runs. The ImGui backends go first because their shutdown needs the ImGui
    // context, and the OpenGL one also needs the window's GL context.
    ~Window() {
        if (opengl_) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend_) ImGui_ImplGlfw_Shutdown();
        if (imgui_ != nullptr) ImGui::DestroyContext(imgui_);
        if (window_ != nullptr) glfwDestroyWindow(window_);
        if (glfw_) glfwTerminate();
    }

    bool open() {
        // Set before glfwInit, which GLFW permits, so that a failed initialisation leaves its
        // reason too.
        glfwSetErrorCallback(record_error);
        if (!(glfw_ = glfwInit() == GLFW_TRUE)) return false;
        // Hints must follow glfwInit, which resets them, and precede the window's creation.
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
        glfwWindowHintString(GLFW_X11_CLASS_NAME, "tarnovexilium");
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "tarnovexilium");
        window_ = glfwCreateWindow(520, 260, "Quarrydon stand-in game", nullptr, nullptr);
        if (window_ == nullptr) return false;
        glfwMakeContextCurrent(window_);
        // Buffer swaps do not wait for the screen; the timed event wait in run_game_window sets
        // the pace.
        glfwSwapInterval(0);
        // Has to come after the context exists, since only then is the driver among the loaded
        // libraries.
        keep_gl_driver_loaded();
        imgui_ = ImGui::CreateContext();
        // Stops ImGui from writing its settings file into the working folder.
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::StyleColorsDark();
        load_fonts();
        // Passing true installs ImGui's input callbacks on the window, without which the button
        // would not see the mouse.
        if (!(glfw_backend_ = ImGui_ImplGlfw_InitForOpenGL(window_, true))) return false;
        // GLSL 150 is the shader version that belongs to the OpenGL 3.2 context requested above.
        opengl_ = ImGui_ImplOpenGL3_Init("#version 150");
        return opengl_;
    }

    // One frame; true when the player pressed "Leave".
    bool frame(const GameWindowInfo& info, long seconds_left) {
        // Both backends go before ImGui::NewFrame, which relies on the display size and input they
        // supply.
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("game", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings);
        ImGui::TextColored(ImVec4(0.36f, 0.78f, 0.95f, 1.0f), "QUARRYDON  (stand-in game)");
        ImGui::Separator();
        // The name is passed as an argument, not as the format, so a percent sign in it prints
        // literally.
        ImGui::Text("Pilot: %s", info.pilot.c_str());
        ImGui::Text("Backend: %s", info.backend.c_str());
        ImGui::Text("Demo ends in %ld s", seconds_left);
        ImGui::Spacing();
        const bool left = ImGui::Button("Leave", ImVec2(140, 40));
        ImGui::End();
        ImGui::Render();
        int width = 0;
        int height = 0;
        // Asked for in pixels, which can differ from the 520 by 260 window size on a scaled
        // display.
        glfwGetFramebufferSize(window_, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.04f, 0.07f, 0.09f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window_);
        return left;
    }

    GLFWwindow* get() const { return window_; }

private:
    bool glfw_ = false;
    GLFWwindow* window_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    bool glfw_backend_ = false;
    bool opengl_ = false;
};


// A close signal already pending, taken; 0 when there is none.
int pending_signal(const sigset_t& close_signals) {
    const timespec now{0, 0};
    // The zero timeout makes this a poll. The signals must be blocked beforehand, or they would be
    // delivered instead of staying pending.
    const int signal = ::sigtimedwait(&close_signals, nullptr, &now);
    return signal > 0 ? signal : 0;
}

}  // namespace

WindowOutcome run_game_window(const GameWindowInfo& info, std::chrono::seconds demo,
                              const sigset_t& close_signals) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return {WindowOutcome::Kind::no_window, 0, "no display"};
    Window window;
    if (!window.open()) {
        std::string reason = glfw_error().empty() ? "the window cannot be opened" : glfw_error();
        return {WindowOutcome::Kind::no_window, 0, reason};
    }
    // Counted from after the window has opened, so a slow start does not shorten the demo.
    const auto end = Clock::now() + demo;
    for (;;) {
        // Checked first, so a signal wins over a demo that ends in the same pass.
        if (const int signal = pending_signal(close_signals); signal != 0)
            return {WindowOutcome::Kind::signal, signal, {}};
        const auto left = end - Clock::now();
        // With a demo of 0 seconds this returns on the first pass, before a frame is drawn.
        if (left <= Clock::duration::zero()) return {WindowOutcome::Kind::demo_over, 0, {}};
        if (glfwWindowShouldClose(window.get())) return {WindowOutcome::Kind::left, 0, {}};
        // Rounded up: 29.4 s left shows as 30, and the countdown never shows 0 while the demo
        // still runs.
        const long seconds = static_cast<long>(
            std::chrono::ceil<std::chrono::seconds>(left).count());
        if (window.frame(info, seconds)) return {WindowOutcome::Kind::left, 0, {}};
        // Ten frames a second: the countdown, and signals, are seen within 100 ms.
        glfwWaitEventsTimeout(0.1);
    }
}

}  // namespace tarnovexilium
