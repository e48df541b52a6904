// Keyboard focus over the window's text fields and buttons, in the order they are drawn: Tab moves
// it forward and Shift+Tab back (wrapping, skipping what is disabled), Space or Return presses the
// focused button, and a pointer press on an item moves the focus there. ImGui 1.86's own keyboard
// navigation tabs only between text fields and presses no button with Return, so the window keeps
// the order itself. This is bookkeeping only: the drawing code reports each item as it draws it
// and applies what it is told, so the rules are tested without a toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quarrydon {

enum class FocusKind { field, button };

// The focus keys pressed since the previous frame, in the order they came.
struct FocusKeys {
    std::vector<int> tab_steps;  // +1 for Tab, -1 for Shift+Tab
    bool press = false;          // Space or Return (also keypad Enter)
};

class KeyboardFocus {
public:
    using ItemId = std::uint32_t;

    // Start of a frame: moves the focus by the Tab steps over the items of the previous frame (the
    // screen drawn now is the one the player saw when pressing them).
    void begin_frame(const FocusKeys& keys);

    // Before drawing a text field: true on the frame the focus has just moved to it, when the field
    // must take the typing focus.
    bool take_text_focus(ItemId id) const;
    // True at the start of a frame in which the focus has just moved to a button: a text field
    // still being edited must let go, or the Space meant for the button would be typed into it.
    bool leave_text_fields() const;

    struct Reported {
        bool focused = false;  // draw the focus ring around it
        bool pressed = false;  // a button pressed by Space or Return: counts as clicked
    };
    // After drawing an item. activated: the toolkit made it active in this frame (a pointer press
    // on it, or a field taking the typing focus), which brings the focus to it.
    Reported item(ItemId id, FocusKind kind, bool enabled, bool activated);

    // Whether Return this frame belongs to a focused button (so it is not also a form's Enter).
    bool button_has_focus() const;
    std::optional<ItemId> focused() const { return focused_; }

private:
    struct Item {
        ItemId id;
        FocusKind kind;
        bool enabled;
    };
    const Item* find(const std::vector<Item>& items, ItemId id) const;
    void step(int direction);

    std::vector<Item> drawn_;     // this frame's items so far, in drawing order
    std::vector<Item> previous_;  // the previous frame's items
    std::optional<ItemId> focused_;
    bool moved_ = false;
    bool press_ = false;
};

}  // namespace quarrydon
