// The key combinations of the application's shortcuts and their labels.
// Main loop only (uses GDK's key tables).
#pragma once

#include <gdk/gdk.h>

#include <string>

namespace qiv {

// A key with the exact set of modifiers (Ctrl, Shift, Alt, Super) that
// must be held with it.
struct KeyCombination {
  guint keyval = 0;
  GdkModifierType modifiers = GdkModifierType(0);

  // True when `event` is this key with exactly these modifiers held; Caps
  // Lock and Num Lock are ignored, and letters match in either case.
  bool matches(const GdkEventKey& event) const;
};

// Ctrl + `keyval`, with Shift as well when `shift`.
KeyCombination primaryActivator(guint keyval, bool shift = false);
// Alt+Shift + `keyval` (the outline's moves on the arrow keys).
KeyCombination treeMoveActivator(guint keyval);
// "Alt+Shift+" and an arrow for the four arrow keys, else the key's own
// label ("Alt+Shift+Home").
std::string treeMoveShortcutLabel(guint keyval);

}  // namespace qiv
