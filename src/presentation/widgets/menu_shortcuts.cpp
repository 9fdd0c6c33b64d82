/*
 * Builds key combinations, tests key events against them and words the label of the tree moves.
 */
#include "presentation/widgets/menu_shortcuts.h"

#include <gtk/gtk.h>

namespace qiv {

bool KeyCombination::matches(const GdkEventKey& event) const {
  // Equality after masking means an extra modifier fails too: Ctrl+Shift+S does not match Ctrl+S.
  const GdkModifierType held = GdkModifierType(event.state & gtk_accelerator_get_default_mod_mask());
  // Shift turns the key value of a letter into its capital, so both sides are lowered before
  // comparing.
  return held == modifiers && gdk_keyval_to_lower(event.keyval) == gdk_keyval_to_lower(keyval);
}

KeyCombination primaryActivator(guint keyval, bool shift) {
  return {keyval, GdkModifierType(GDK_CONTROL_MASK | (shift ? GDK_SHIFT_MASK : 0))};
}

KeyCombination treeMoveActivator(guint keyval) {
  return {keyval, GdkModifierType(GDK_MOD1_MASK | GDK_SHIFT_MASK)};
}

std::string treeMoveShortcutLabel(guint keyval) {
  std::string label = "Alt+Shift+";
  switch (keyval) {
    case GDK_KEY_Up:
      return label + "\u2191";
    case GDK_KEY_Down:
      return label + "\u2193";
    case GDK_KEY_Left:
      return label + "\u2190";
    case GDK_KEY_Right:
      return label + "\u2192";
    default: {
      // The name is null for a key value GDK does not know; the label then ends at the plus sign.
      const gchar* name = gdk_keyval_name(keyval);
      return label + (name ? name : "");
    }
  }
}

}  // namespace qiv
