// The benchmark's peer: a bare GLFW + OpenGL 3 window of the launcher's size and options that
// clears and swaps 10 times a second and does nothing else. Closes on the window manager's close.
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>

int main() {
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SAMPLES, 0);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    GLFWwindow* window = glfwCreateWindow(1080, 680, "Bare window", nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (!glfwWindowShouldClose(window)) {
        const auto wait = next - clock::now();
        if (wait > clock::duration::zero())
            glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
        else
            glfwPollEvents();
        if (clock::now() < next) continue;
        next = clock::now() + std::chrono::milliseconds(100);
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(11 / 255.0f, 18 / 255.0f, 23 / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glfwSwapBuffers(window);
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
