// Whether a screen should take its compact form. Main loop only.
#pragma once

namespace Gtk {
class Widget;
}

namespace qiv {

// Windows narrower than this many logical pixels get the compact layouts.
inline constexpr double kCompactLayoutWidth = 600;

// True when `width` is below kCompactLayoutWidth; false at and above it and
// when it is not a number.
bool isCompactWidth(double width);

// isCompactWidth of the allocated width of the window holding `context`
// (of `context` itself when it is not in a window yet).
bool isCompactLayout(const Gtk::Widget& context);

}  // namespace qiv
