/*
 * Turns a frame's ImGui draw data into one run of bytes and compares it with the run kept from the
 * previous frame. same_as_before fills current_, compares it with previous_, then swaps the two,
 * so a call both answers and records. The helpers add to the end, which makes the order of the
 * calls the layout being compared.
 */
#include "ui/draw_signature.hpp"

#include <imgui.h>

#include <cstring>

namespace quarrydon {
namespace {

// Copies the value's bytes as they lie in memory, so T has to be trivially copyable.
template <class T>
void append(std::vector<std::uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

bool DrawSignature::same_as_before(const ImDrawData& data) {
    // The exact bytes, not a hash: a collision would leave a stale picture on screen.
    current_.clear();
    append(current_, data.DisplayPos);
    append(current_, data.DisplaySize);
    append(current_, data.FramebufferScale);
    append(current_, data.CmdListsCount);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        // Each size goes in front of its data, so bytes that move from one buffer to the next
        // still change the result.
        append(current_, list.VtxBuffer.Size);
        append_bytes(current_, list.VtxBuffer.Data,
                     static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        append(current_, list.IdxBuffer.Size);
        append_bytes(current_, list.IdxBuffer.Data,
                     static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        append(current_, list.CmdBuffer.Size);
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            append(current_, cmd.ClipRect);
            append(current_, cmd.TextureId);
            append(current_, cmd.VtxOffset);
            append(current_, cmd.IdxOffset);
            append(current_, cmd.ElemCount);
            // A callback may draw anything; such a frame always counts as changed.
            if (cmd.UserCallback) have_previous_ = false;
        }
    }
    const bool same = have_previous_ && previous_.size() == current_.size() &&
                      std::memcmp(previous_.data(), current_.data(), current_.size()) == 0;
    // Swapping instead of copying also keeps both allocations for later frames.
    previous_.swap(current_);
    have_previous_ = true;
    return same;
}

}  // namespace quarrydon
