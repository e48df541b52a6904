// The keyboard focus rules on a made-up screen of two fields and two buttons, frame by frame, the
// way the window reports its items.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ui/keyboard_focus.hpp"

namespace quarrydon {
namespace {

using Id = KeyboardFocus::ItemId;

// An item as the window would report it. Its place in the vector is its place in the Tab order,
// and enabled may be left out of a list because it defaults to true.
struct ScreenItem {
    Id id;
    FocusKind kind;
    bool enabled = true;
};

// Sign-in shaped: two fields, the submit button, the toggle button.
const std::vector<ScreenItem> k_screen = {{1, FocusKind::field},
                                          {2, FocusKind::field},
                                          {3, FocusKind::button},
                                          {4, FocusKind::button}};

// What one frame answered, with an empty optional where no item did. If two items claimed the same
// thing, the later one would overwrite the earlier.
struct FrameOutcome {
    std::optional<Id> focused;
    std::optional<Id> pressed;
    std::optional<Id> took_text_focus;
    bool left_text_fields = false;
};

// One frame: the keys, then every item reported in order (activated: the pointer pressed it).
FrameOutcome run_frame(KeyboardFocus& focus, const FocusKeys& keys,
                       const std::vector<ScreenItem>& items = k_screen,
                       std::optional<Id> activated = std::nullopt) {
    FrameOutcome outcome;
    // The keys go in before any item is reported, so a Tab in this frame can only walk the items
    // reported in the frame before. That is why the tests draw a screen once before they press a
    // key on it.
    focus.begin_frame(keys);
    outcome.left_text_fields = focus.leave_text_fields();
    for (const ScreenItem& item : items) {
        // Asked of fields only, and before the item itself is reported.
        if (item.kind == FocusKind::field && focus.take_text_focus(item.id))
            outcome.took_text_focus = item.id;
        // An empty activated never equals an id, so by default the pointer presses nothing.
        const auto reported = focus.item(item.id, item.kind, item.enabled, activated == item.id);
        if (reported.focused) outcome.focused = item.id;
        if (reported.pressed) outcome.pressed = item.id;
    }
    return outcome;
}

// A step of 1 is Tab and -1 is Shift+Tab. Several steps are taken in order within one frame, and
// press is Space or Return in that same frame.
FocusKeys tabs(std::vector<int> steps, bool press = false) { return {std::move(steps), press}; }

TEST(KeyboardFocus, TabAndShiftTabWalkTheDrawnOrderAndWrap) {
    struct Case {
        const char* name;
        std::vector<int> steps;
        std::optional<Id> focused;
    };
    // With four items, five Tabs visit 1, 2, 3, 4 and wrap to 1. The steps {1, -1} go to 1 and
    // then back over the start to 4.
    const Case cases[] = {
        {"nothing pressed", {}, std::nullopt},
        {"Tab starts at the first item", {1}, 1},
        {"three Tabs reach the submit button", {1, 1, 1}, 3},
        {"Tab wraps to the first", {1, 1, 1, 1, 1}, 1},
        {"Shift+Tab starts at the last", {-1}, 4},
        {"Shift+Tab wraps to the last", {1, -1}, 4},
        {"back and forth", {1, 1, -1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardFocus focus;
        run_frame(focus, {});  // the screen is drawn once before any key
        EXPECT_EQ(run_frame(focus, tabs(c.steps)).focused, c.focused);
        EXPECT_EQ(run_frame(focus, {}).focused, c.focused);  // and it stays
    }
}

TEST(KeyboardFocus, DisabledItemsAreSkippedButKeepAFocusTheyHave) {
    KeyboardFocus focus;
    std::vector<ScreenItem> items = k_screen;
    items[2].enabled = false;
    run_frame(focus, {}, items);
    // The steps land on 1, 2 and 4, passing over the disabled 3; the Shift+Tab below goes from 4
    // straight back to 2 for the same reason.
    EXPECT_EQ(run_frame(focus, tabs({1, 1, 1}), items).focused, 4);
    EXPECT_EQ(run_frame(focus, tabs({-1}), items).focused, 2);

    // A focused button that becomes disabled (an action started) keeps the focus, unpressed.
    run_frame(focus, {});
    // The focus was on 2, and the frame before reported button 3 as enabled again, so this Tab can
    // stop there.
    run_frame(focus, tabs({1}));
    ASSERT_EQ(run_frame(focus, {}).focused, 3);
    const FrameOutcome busy = run_frame(focus, tabs({}, true), items);
    EXPECT_EQ(busy.focused, 3);
    EXPECT_EQ(busy.pressed, std::nullopt);

    std::vector<ScreenItem> all_disabled = k_screen;
    for (auto& item : all_disabled) item.enabled = false;
    KeyboardFocus none;
    run_frame(none, {}, all_disabled);
    // With no enabled item to stop at, the Tab must end with the focus still empty.
    EXPECT_EQ(run_frame(none, tabs({1}), all_disabled).focused, std::nullopt);
}

TEST(KeyboardFocus, SpaceOrReturnPressesOnlyAFocusedButton) {
    KeyboardFocus focus;
    run_frame(focus, {});
    EXPECT_EQ(run_frame(focus, tabs({}, true)).pressed, std::nullopt);  // nothing focused
    run_frame(focus, tabs({1}));
    EXPECT_EQ(run_frame(focus, tabs({}, true)).pressed, std::nullopt);  // a field
    EXPECT_FALSE(focus.button_has_focus());
    // Goes from field 1 over field 2 to button 3, the first item here that a press can act on.
    run_frame(focus, tabs({1, 1}));
    EXPECT_TRUE(focus.button_has_focus());
    const FrameOutcome pressed = run_frame(focus, tabs({}, true));
    EXPECT_EQ(pressed.pressed, 3);
    EXPECT_EQ(run_frame(focus, {}).pressed, std::nullopt);  // once per press
    // The step is taken before the press, so with the focus on 3 it is button 4 that gets pressed.
    EXPECT_EQ(run_frame(focus, tabs({1}, true)).pressed, 4);  // Tab, then the press
}

TEST(KeyboardFocus, FieldsTakeTheTypingFocusOnceAndButtonsMakeFieldsLetGo) {
    KeyboardFocus focus;
    run_frame(focus, {});
    const FrameOutcome to_field = run_frame(focus, tabs({1}));
    EXPECT_EQ(to_field.took_text_focus, 1);
    EXPECT_FALSE(to_field.left_text_fields);
    // The typing focus is handed over in the frame in which the focus arrives, and not again while
    // it rests on the field.
    EXPECT_EQ(run_frame(focus, {}).took_text_focus, std::nullopt);

    // Passes over field 2 on the way to button 3. Only the place where the steps end counts, so
    // field 2 is not offered the typing focus, and the fields are told once to let go.
    const FrameOutcome to_button = run_frame(focus, tabs({1, 1}));
    EXPECT_EQ(to_button.took_text_focus, std::nullopt);
    EXPECT_TRUE(to_button.left_text_fields);
    EXPECT_FALSE(run_frame(focus, {}).left_text_fields);
}

TEST(KeyboardFocus, ThePointerMovesTheFocusAndAnotherScreenDropsIt) {
    KeyboardFocus focus;
    run_frame(focus, {});
    // The pointer presses item 2, and the next Tab carries on from there to 3 instead of starting
    // at the first item.
    EXPECT_EQ(run_frame(focus, {}, k_screen, 2).focused, 2);
    EXPECT_EQ(run_frame(focus, tabs({1})).focused, 3);

    // These ids do not occur in k_screen, so the focus on 3 has no item to belong to. The press
    // must then do nothing, and the next Tab starts at the first item, 10.
    const std::vector<ScreenItem> ready = {{10, FocusKind::button}, {11, FocusKind::button}};
    EXPECT_EQ(run_frame(focus, {}, ready).focused, std::nullopt);  // reported on the old screen
    EXPECT_FALSE(run_frame(focus, tabs({}, true), ready).pressed.has_value());
    EXPECT_FALSE(focus.button_has_focus());
    EXPECT_EQ(run_frame(focus, tabs({1}), ready).focused, 10);
}

}  // namespace
}  // namespace quarrydon
