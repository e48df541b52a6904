/*
 * Tracks the keyboard focus of widgets that are declared anew on each frame. begin_frame has to
 * run before the widgets: it turns the last frame's items into previous_ and moves the focus
 * through them. Each item call then records a widget in drawn_ for the next frame and reports
 * whether it is focused or pressed.
 */
#include "ui/keyboard_focus.hpp"

#include <utility>

namespace quarrydon {

void KeyboardFocus::begin_frame(const FocusKeys& keys) {
    previous_ = std::exchange(drawn_, {});
    moved_ = false;
    // The focused item is gone (another screen): nothing has the focus until Tab or a pointer.
    if (focused_ && find(previous_, *focused_) == nullptr) focused_.reset();
    for (const int direction : keys.tab_steps) step(direction);
    // Set after the steps, so Tab and a press in one frame press the item just reached.
    press_ = keys.press;
}

void KeyboardFocus::step(int direction) {
    const auto count = static_cast<long>(previous_.size());
    if (count == 0) return;
    long at = -1;
    if (focused_) {
        for (long i = 0; i < count; ++i)
            if (previous_[static_cast<std::size_t>(i)].id == *focused_) at = i;
    }
    // Without a focus, Tab starts at the first item and Shift+Tab at the last.
    if (at < 0) at = direction > 0 ? -1 : count;
    // One round at most, so the focus stays put when every item is disabled.
    for (long tried = 0; tried < count; ++tried) {
        // Adding count keeps the index from going negative: with 3 items, going back from 0 gives
        // (-1 + 3) % 3 = 2.
        at = ((at + (direction > 0 ? 1 : -1)) % count + count) % count;
        const Item& candidate = previous_[static_cast<std::size_t>(at)];
        if (!candidate.enabled) continue;
        focused_ = candidate.id;
        moved_ = true;
        return;
    }
}

bool KeyboardFocus::take_text_focus(ItemId id) const { return moved_ && focused_ == id; }

bool KeyboardFocus::leave_text_fields() const { return moved_ && button_has_focus(); }

KeyboardFocus::Reported KeyboardFocus::item(ItemId id, FocusKind kind, bool enabled,
                                            bool activated) {
    drawn_.push_back({id, kind, enabled});
    // A pointer moves the focus without setting moved_, which stands for Tab alone.
    if (activated && enabled) focused_ = id;
    Reported reported;
    reported.focused = focused_ == id;
    reported.pressed = reported.focused && kind == FocusKind::button && enabled && press_;
    return reported;
}

bool KeyboardFocus::button_has_focus() const {
    if (!focused_) return false;
    const Item* item = find(previous_, *focused_);
    // An item activated in its first frame is only in drawn_.
    if (item == nullptr) item = find(drawn_, *focused_);
    return item != nullptr && item->kind == FocusKind::button;
}

const KeyboardFocus::Item* KeyboardFocus::find(const std::vector<Item>& items, ItemId id) const {
    for (const Item& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

}  // namespace quarrydon
