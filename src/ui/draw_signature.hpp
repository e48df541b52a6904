// Tells whether a frame's ImGui draw data is exactly what is on screen already. An idle window
// still runs its frame cycle every 100 ms; a frame whose drawing is identical need not be rendered
// and swapped, which is most of an idle window's cost under software OpenGL.
#pragma once

#include <cstdint>
#include <vector>

struct ImDrawData;

namespace quarrydon {

class DrawSignature {
public:
    // Records this frame's draw data; true when it equals the previously recorded frame's.
    bool same_as_before(const ImDrawData& data);
    // The next frame counts as changed (the window was exposed, or the screen is unknown).
    void forget() { have_previous_ = false; }

private:
    std::vector<std::uint8_t> previous_;
    std::vector<std::uint8_t> current_;
    bool have_previous_ = false;
};

}  // namespace quarrydon
