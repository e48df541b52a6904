// What one frame of the window drew, item by item in drawing order: the texts, fields, buttons,
// the artwork and the spinner, each with whether it was drawn enabled or dimmed. The draw
// functions fill it as they lay out the widgets; tests read it to see what a screen shows.
#pragma once

#include <string>
#include <vector>

#include "ui/theme.hpp"

namespace quarrydon {

enum class DrawnKind { text, field, button, primary_button, image, spinner };

struct DrawnItem {
    DrawnKind kind;
    std::string text;  // a text, a field's label, a button's caption; empty for the others
    bool enabled = true;
    bool focused = false;  // has the keyboard focus ring
    TextStyle style = TextStyle::body;  // of a text
};

using DrawnItems = std::vector<DrawnItem>;

}  // namespace quarrydon
