/*
 * Prepares GLFW windows: brings the desktop's scale into range, sets the creation hints, hands
 * over the icons and holds the OpenGL driver in the process. Hints act on windows created after
 * them, so hint_launcher_window has to run after glfwInit and before glfwCreateWindow, while the
 * icons need the finished window.
 */
#include "ui/glfw_window_setup.hpp"

#include <GLFW/glfw3.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quarrydon {

float sane_scale(float scale) {
    // Zero and negative scales give 1 here as well, while 8 is cut to 4 below.
    if (!(scale >= 0.5f)) return 1.0f;  // also NaN
    return std::min(scale, 4.0f);
}

void hint_launcher_window(bool resizable) {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SAMPLES, 0);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    glfwWindowHint(GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "quarrydon-launcher");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quarrydon-launcher");
}

void set_window_icons(GLFWwindow* window, const std::vector<RgbaImage>& icons) {
    std::vector<GLFWimage> images;
    // GLFWimage only points at the pixels. GLFW copies them during the call, so icons need not
    // outlive it.
    for (const RgbaImage& icon : icons)
        images.push_back(GLFWimage{icon.width, icon.height,
                                   const_cast<unsigned char*>(icon.pixels.data())});
    glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

#if defined(__SANITIZE_ADDRESS__)
void keep_gl_driver_loaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) noexcept {
            const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            // RTLD_NOLOAD loads nothing new; it adds a reference to the loaded driver, which is
            // never given back.
            if (name.ends_with("_dri.so")) (void)dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD);
            return 0;
        },
        nullptr);
}
#else
void keep_gl_driver_loaded() {}
#endif

}  // namespace quarrydon
