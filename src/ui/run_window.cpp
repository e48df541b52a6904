// The window shell: GLFW opens the window and its OpenGL 3 context, ImGui draws, and this loop
// runs the frame cycle on demand: on input, when a worker posts an empty event, and at least every
// 100 ms. A frame whose draw data equals what is on screen is neither rendered nor swapped.
#include "ui/run_window.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shutdown_signals.hpp"
#include "ui/draw_signature.hpp"
#include "ui/frame.hpp"
#include "ui/glfw_window_setup.hpp"
#include "ui/glyph_set.hpp"
#include "ui/image.hpp"
#include "ui/launcher_window.hpp"
#include "ui/screens.hpp"
#include "ui/theme.hpp"

namespace quarrydon {
namespace {

constexpr auto k_frame_interval = std::chrono::milliseconds(100);

// GLFW reports failures through a callback; the last description is what the user sees.
std::string& last_glfw_error() {
    static std::string text;
    return text;
}

// The callbacks below are called from C (GLFW, and ImGui's GLFW back end), so none may throw.
void record_glfw_error(int, const char* description) noexcept {
    try {
        last_glfw_error() = description ? description : "unknown GLFW error";
    } catch (const std::bad_alloc&) {
        // Out of memory: the failure is then described by what was being done.
        last_glfw_error().clear();
    }
}

Result<void> window_failure(std::string_view what) {
    std::string reason = last_glfw_error();
    if (reason.empty()) reason = std::string(what);
    return fail("Open launcher window: " + reason);
}

// What the GLFW callbacks collect between two frames.
struct ShellInput {
    bool close_clicked = false;
    std::optional<float> new_scale;  // the window's content scale changed to this
    bool enter_pressed = false;
    bool exposed = false;
    FocusKeys focus_keys;
};

ShellInput& shell_input(GLFWwindow* window) {
    return *static_cast<ShellInput*>(glfwGetWindowUserPointer(window));
}

// ImGui's GLFW back end chains to these, so they see every event it sees.
void on_key(GLFWwindow* window, int key, int, int action, int mods) noexcept {
    // Enter and the focus keys are observed here rather than through ImGui's key state, which can
    // miss a press and release that arrive between two frames.
    ShellInput& input = shell_input(window);
    const bool enter = key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER;
    if (action == GLFW_PRESS && enter) input.enter_pressed = true;
    if (action == GLFW_PRESS && (enter || key == GLFW_KEY_SPACE)) input.focus_keys.press = true;
    if (key == GLFW_KEY_TAB && (action == GLFW_PRESS || action == GLFW_REPEAT)) {
        try {
            input.focus_keys.tab_steps.push_back((mods & GLFW_MOD_SHIFT) != 0 ? -1 : 1);
        } catch (const std::bad_alloc&) {
            // Out of memory: this Tab is lost, nothing else.
        }
    }
}

void on_close(GLFWwindow* window) noexcept {
    // The window manager never closes the window directly: the request becomes a close action.
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    shell_input(window).close_clicked = true;
}

void on_refresh(GLFWwindow* window) noexcept { shell_input(window).exposed = true; }

void on_scale(GLFWwindow* window, float x_scale, float) noexcept {
    shell_input(window).new_scale = sane_scale(x_scale);
}

// The artwork at the largest size the window draws it (440 x 275 points) at scale, so its texture
// holds no more than is shown and is never minified. The shipped picture always decodes.
RgbaImage artwork_at(float scale) {
    auto image = decode_webp(embedded_artwork());
    if (!image) {
        std::fputs("Quarrydon launcher: embedded launcher artwork\n", stderr);
        std::abort();
    }
    const Size2 largest = artwork_size(1e9f, scale);
    return downscale(*image, static_cast<int>(std::lround(largest.width)),
                     static_cast<int>(std::lround(largest.height)));
}

GLuint upload_artwork(const RgbaImage& image) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image.pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// Whether textures can be read through a swizzle (OpenGL 3.3, or ARB_texture_swizzle in 3.2).
bool has_texture_swizzle() {
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    if (major > 3 || (major == 3 && minor >= 3)) return true;
    return glfwExtensionSupported("GL_ARB_texture_swizzle") == GLFW_TRUE;
}

// The font atlas as a one-channel texture that reads as white with the glyph's coverage for alpha,
// which is what ImGui's RGBA copy holds, in a quarter of the memory (under software OpenGL every
// texture byte is resident) and without converting it first.
GLuint upload_font_atlas(ImFontAtlas& atlas) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    const GLint white_with_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture)));
    return texture;
}

RgbaImage read_back_buffer(int width, int height) {
    RgbaImage shot;
    shot.width = width;
    shot.height = height;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    shot.pixels.resize(bottom_up.size());
    for (int y = 0; y < height; ++y)
        std::copy_n(bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * row, row,
                    shot.pixels.data() + static_cast<std::size_t>(y) * row);
    // The window is opaque; blending leaves the framebuffer's alpha meaningless.
    for (std::size_t i = 3; i < shot.pixels.size(); i += 4) shot.pixels[i] = 255;
    return shot;
}

// Waits for input or a worker's empty event, at most until the next frame is due.
void wait_for_events(WindowClock::time_point next_frame) {
    const auto wait = next_frame - WindowClock::now();
    if (wait > WindowClock::duration::zero())
        glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
    else
        glfwPollEvents();
}

// What start-up prepares on a thread of its own while the window and its OpenGL context are being
// created: the font atlas, built, and the artwork at the size it is drawn.
struct Prepared {
    std::unique_ptr<ImFontAtlas> atlas;
    WindowFonts fonts;
    RgbaImage artwork;
    std::vector<RgbaImage> icons;
};

// The shipped icons, each of which always decodes.
std::vector<RgbaImage> window_icons() {
    std::vector<RgbaImage> icons;
    for (const auto file : embedded_window_icons()) {
        auto icon = decode_png(file);
        if (!icon) {
            std::fputs("Quarrydon launcher: embedded window icon\n", stderr);
            std::abort();
        }
        icons.push_back(std::move(*icon));
    }
    return icons;
}

// Builds the atlas from the fonts added to it, then lets go of the fonts' data: ImGui keeps a
// copy of a font's file for every size added (about 0.7 MB each), needed again only by a rebuild,
// which adds them anew.
void build_atlas(ImFontAtlas& atlas) {
    atlas.Build();
    WindowFonts::draw_missing_as_box(atlas);
    atlas.ClearInputData();
}

Prepared prepare(float scale, const std::uint16_t* glyph_ranges) {
    Prepared prepared;
    prepared.atlas = std::make_unique<ImFontAtlas>();
    prepared.fonts = WindowFonts::add_to(*prepared.atlas, glyph_ranges, {}, scale);
    build_atlas(*prepared.atlas);
    prepared.artwork = artwork_at(scale);
    prepared.icons = window_icons();
    return prepared;
}

// Everything the open window owns, released in the reverse order of creation.
class OpenWindow {
public:
    // The record goes last, after the window has closed: a pending action's worker is joined
    // there, and a repaint it asks for meanwhile reaches nobody.
    ~OpenWindow() {
        if (repaint_) repaint_->disconnect();
        if (opengl_ready_) ImGui_ImplOpenGL3_Shutdown();
        if (font_texture_) glDeleteTextures(1, &font_texture_);
        if (glfw_ready_) ImGui_ImplGlfw_Shutdown();
        if (imgui_) ImGui::DestroyContext(imgui_);
        if (artwork_) glDeleteTextures(1, &artwork_);
        if (window_) glfwDestroyWindow(window_);
        if (glfw_initialised_) glfwTerminate();
    }

    Result<void> open(SharedState state);
    void run();

private:
    Result<void> start_glfw();
    Result<void> create_window();
    Result<void> start_imgui(Prepared& prepared);
    void set_icons(const std::vector<RgbaImage>& icons);
    ImDrawData& draw(const FrameView& view);
    void follow_scale();
    void set_size_limits();
    void add_new_glyphs();
    void rebuild_fonts();
    void build_fonts();
    std::optional<RgbaImage> render(ImDrawData& data, bool take_screenshot);

    bool glfw_initialised_ = false;
    GLFWwindow* window_ = nullptr;
    std::unique_ptr<ImFontAtlas> atlas_;  // outlives the ImGui context that uses it
    ImGuiContext* imgui_ = nullptr;
    bool glfw_ready_ = false;
    bool opengl_ready_ = false;
    bool fonts_uploaded_ = false;  // the first frame has been drawn
    GLuint font_texture_ = 0;  // the one-channel atlas; 0 while ImGui's back end holds an RGBA one
    bool fonts_rebuilt_ = false;  // the atlas changed since the last frame on screen
    float scale_ = 1.0f;  // pixels per point
    GlyphSet glyphs_;
    SystemFonts system_fonts_;
    std::vector<std::uint16_t> glyph_ranges_ = glyphs_.ranges();  // the atlas reads them
    GLuint artwork_ = 0;
    std::shared_ptr<RepaintSignal> repaint_;
    ShellInput input_;
    WindowFonts fonts_;
    std::optional<LauncherWindow> record_;
};

Result<void> OpenWindow::open(SharedState state) {
    // Large buffers that live only through start-up (the decoded artwork, the atlas's pixels)
    // are mapped and unmapped on their own. Left to itself, glibc raises this threshold once the
    // first of them is freed, and the next ones stay in the heap after they are freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (auto started = start_glfw(); !started) return started;
    // The fonts and the artwork are made ready while the window and its context are created (on
    // the calling thread, should no thread be available).
    std::future<Prepared> preparing =
        std::async(std::launch::async | std::launch::deferred, prepare, scale_,
                   glyph_ranges_.data());
    auto created = create_window();
    Prepared prepared = preparing.get();
    if (!created) return created;
    set_icons(prepared.icons);
    glfwShowWindow(window_);
    if (auto started = start_imgui(prepared); !started) return started;
    artwork_ = upload_artwork(prepared.artwork);
    repaint_ = std::make_shared<RepaintSignal>([] { glfwPostEmptyEvent(); });
    record_ = LauncherWindow::create(std::move(state), repaint_, artwork_,
                                     std::getenv("QUARRYDON_LAUNCHER_CAPTURE"), WindowClock::now());
    return {};
}

// GLFW, and the desktop's scale (on X11 one for every monitor), known before any window exists.
Result<void> OpenWindow::start_glfw() {
    last_glfw_error().clear();
    glfwSetErrorCallback(record_glfw_error);
    // Debian's GLFW 3.3 is built for X11 only, so a non-empty DISPLAY always means X11 here; there
    // is no other platform to choose from when it is empty or unset.
    if (!glfwInit()) return window_failure("GLFW cannot start");
    glfw_initialised_ = true;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        float x_scale = 1.0f;
        float y_scale = 1.0f;
        glfwGetMonitorContentScale(monitor, &x_scale, &y_scale);
        scale_ = sane_scale(x_scale);
    }
    return {};
}

// The window with its OpenGL 3.2 core context, and the shell's own input callbacks.
Result<void> OpenWindow::create_window() {
    // Sizes are in points: on a screen with two pixels per point the window is 2160 x 1360 pixels.
    hint_launcher_window(true);
    window_ = glfwCreateWindow(1080, 680, "Quarrydon", nullptr, nullptr);
    if (!window_) return window_failure("the window cannot be created");
    float x_scale = 1.0f;
    float y_scale = 1.0f;
    glfwGetWindowContentScale(window_, &x_scale, &y_scale);
    if (sane_scale(x_scale) != scale_) input_.new_scale = sane_scale(x_scale);
    set_size_limits();
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(0);  // swaps never wait for the display
    keep_gl_driver_loaded();

    glfwSetWindowUserPointer(window_, &input_);
    // Installed before ImGui's back end, which keeps them and calls them from its own callbacks.
    glfwSetKeyCallback(window_, on_key);
    glfwSetWindowCloseCallback(window_, on_close);
    glfwSetWindowRefreshCallback(window_, on_refresh);
    glfwSetWindowContentScaleCallback(window_, on_scale);
    return {};
}

void OpenWindow::set_icons(const std::vector<RgbaImage>& icons) {
    set_window_icons(window_, icons);
}

// ImGui with the launcher's theme and fonts, on GLFW and OpenGL 3.
Result<void> OpenWindow::start_imgui(Prepared& prepared) {
    IMGUI_CHECKVERSION();
    atlas_ = std::move(prepared.atlas);
    fonts_ = prepared.fonts;
    imgui_ = ImGui::CreateContext(atlas_.get());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is saved between runs
    io.LogFilename = nullptr;
    apply_theme(ImGui::GetStyle(), scale_);
    if (!ImGui_ImplGlfw_InitForOpenGL(window_, true))
        return window_failure("ImGui cannot use the window");
    glfw_ready_ = true;
    if (!ImGui_ImplOpenGL3_Init("#version 150")) return window_failure("ImGui cannot use OpenGL 3");
    opengl_ready_ = true;
    if (has_texture_swizzle()) {
        // The back end makes an RGBA font texture of its own along with its shaders. Shown a
        // one-glyph atlas meanwhile, it makes a tiny one, which is dropped for the real atlas.
        ImFontAtlas placeholder;
        placeholder.Flags |= ImFontAtlasFlags_NoMouseCursors;
        static const ImWchar space[] = {0x20, 0x20, 0};
        ImFontConfig config;
        config.GlyphRanges = space;
        placeholder.AddFontDefault(&config);
        io.Fonts = &placeholder;
        ImGui_ImplOpenGL3_CreateDeviceObjects();
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        io.Fonts = atlas_.get();
        font_texture_ = upload_font_atlas(*atlas_);
        atlas_->ClearTexData();
    }
    return {};
}

void OpenWindow::run() {
    DrawSignature signature;
    std::optional<RgbaImage> screenshot;
    auto next_frame = WindowClock::now();
    for (;;) {
        wait_for_events(next_frame);
        const auto now = WindowClock::now();
        FrameEvents events;
        events.screenshot = std::exchange(screenshot, std::nullopt);
        events.close_clicked = std::exchange(input_.close_clicked, false);
        events.enter_pressed = std::exchange(input_.enter_pressed, false);
        events.focus_keys = std::exchange(input_.focus_keys, {});
        events.shutdown_signal = shutdown_requested();
        const FramePlan plan = on_frame(*record_, std::move(events), now);
        if (plan.close) return;
        next_frame = now + k_frame_interval;

        ImDrawData& data = draw(*plan.draw);
        if (std::exchange(input_.exposed, false)) signature.forget();
        if (std::exchange(fonts_rebuilt_, false)) signature.forget();
        if (signature.same_as_before(data) && !plan.take_screenshot) continue;
        screenshot = render(data, plan.take_screenshot);
        if (screenshot) next_frame = now;  // deliver it at once
    }
}

// A new content scale (the window moved to a screen of another density) lays the window out
// again: the same size in points, the theme and the fonts at the new scale.
void OpenWindow::follow_scale() {
    const auto changed = std::exchange(input_.new_scale, std::nullopt);
    if (!changed || *changed == scale_) return;
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window_, &width, &height);
    const float ratio = *changed / scale_;
    scale_ = *changed;
    set_size_limits();
    glfwSetWindowSize(window_, static_cast<int>(static_cast<float>(width) * ratio),
                      static_cast<int>(static_cast<float>(height) * ratio));
    apply_theme(ImGui::GetStyle(), scale_);
    rebuild_fonts();
    const GLuint artwork = upload_artwork(artwork_at(scale_));
    glDeleteTextures(1, &artwork_);
    artwork_ = artwork;
    record_->artwork = artwork_;
}

// The smallest window is 800 x 580 points.
void OpenWindow::set_size_limits() {
    glfwSetWindowSizeLimits(window_, static_cast<int>(800.0f * scale_),
                            static_cast<int>(580.0f * scale_), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// Characters that the coming frame draws and the atlas lacks (from the window's texts and what was
// typed since the last frame) rebuild it, between two frames as ImGui requires.
void OpenWindow::add_new_glyphs() {
    ImGuiIO& io = ImGui::GetIO();
    bool grown = add_drawn_texts(*record_, glyphs_);
    for (const ImWchar typed : io.InputQueueCharacters) grown = glyphs_.add(typed) || grown;
    if (grown) rebuild_fonts();
}

void OpenWindow::rebuild_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    glyph_ranges_ = glyphs_.ranges();
    // Read for this build only: a system font file can be large, and the atlas holds the glyphs.
    const std::vector<FallbackFont> fallbacks = fallback_fonts(glyphs_, system_fonts_);
    io.Fonts->Clear();
    fonts_ = WindowFonts::add_to(*io.Fonts, glyph_ranges_.data(), fallbacks, scale_);
    build_fonts();
}

// Builds the atlas; once the first frame has uploaded one, replaces the texture too.
void OpenWindow::build_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    build_atlas(*io.Fonts);
    if (font_texture_) {
        glDeleteTextures(1, &font_texture_);
        font_texture_ = upload_font_atlas(*io.Fonts);
    } else if (fonts_uploaded_) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    } else {
        return;  // ImGui's back end uploads it in the first frame
    }
    io.Fonts->ClearTexData();
    malloc_trim(0);
    fonts_rebuilt_ = true;
}

// Runs ImGui's frame: the draw data of this frame, not yet on screen.
ImDrawData& OpenWindow::draw(const FrameView& view) {
    follow_scale();
    add_new_glyphs();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // Tab belongs to the window's own focus order (ui/keyboard_focus.hpp); ImGui's would move the
    // typing focus between text fields only, behind the window's back.
    ImGui::GetIO().KeysDown[GLFW_KEY_TAB] = false;
    ImGui::NewFrame();
    draw_window(*record_, view, fonts_);
    ImGui::Render();
    if (!fonts_uploaded_) {
        // The font atlas lives on the GPU now; the CPU copy is not needed again. Give the set-up's
        // large freed buffers (atlas, decoded artwork) back to the system: glibc would otherwise
        // keep them in the heap for the whole run.
        ImGui::GetIO().Fonts->ClearTexData();
        malloc_trim(0);
        fonts_uploaded_ = true;
    }
    return *ImGui::GetDrawData();
}

// Renders the draw data and swaps; with take_screenshot, also returns the frame as rendered.
std::optional<RgbaImage> OpenWindow::render(ImDrawData& data, bool take_screenshot) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 background = colour(k_background);
    glClearColor(background.x, background.y, background.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(&data);
    std::optional<RgbaImage> shot;
    // A window without pixels still answers the capture, with an empty picture, so capture mode
    // reports it and ends instead of waiting for a picture that never comes.
    if (take_screenshot)
        shot = width > 0 && height > 0 ? read_back_buffer(width, height) : RgbaImage{};
    glfwSwapBuffers(window_);
    return shot;
}

}  // namespace

Result<void> run_window(SharedState state) {
    OpenWindow window;
    if (auto opened = window.open(std::move(state)); !opened) return opened;
    window.run();
    return {};
}

}  // namespace quarrydon
