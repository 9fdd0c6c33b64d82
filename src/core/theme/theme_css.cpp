/*
 * Writes a theme's style sheet as one string: the colour definitions, the fixed rules, the rules
 * that depend on the component traits, one class per text style and last the optional interface
 * font. The fixed rules refer to the scheme's colours by name, so another scheme changes the
 * definitions and leaves the rules alone. The text field radius is a length, not a colour, and is
 * put into the rules as text before they are appended. Numbers and font families each pass through
 * one helper, which keeps them valid CSS.
 */
#include "core/theme/theme_css.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace qiv {
namespace {

// Shortest text that reads back as `value`, with a '.' in every locale.
std::string number(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer cannot be too small and the error is not looked at.
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero; the end pointer alone gives the length. 14.0 comes out as
  // "14" and 7.5 as "7.5".
  return std::string(buffer, end);
}

// Writes declarations only; the caller opens and closes the rule around them.
void appendTextStyle(std::string& css, const TextStyle& style) {
  // With no font-family declared, the text inherits that of the widget around it, and so follows
  // the interface font or the desktop's.
  if (style.family) {
    css += "  font-family: " + cssFontFamily(*style.family) + ";\n";
  }
  css += "  font-size: " + number(style.size) + "px;\n";
  css += "  font-weight: " + std::to_string(style.weight) + ";\n";
  css += std::string("  font-style: ") + (style.italic ? "italic" : "normal") + ";\n";
}

// The rules that are the same for every theme. Each @qiv_ colour used here must be a role that
// themeCss() defines. Order counts between selectors of equal weight, where the later rule wins:
// button:checked stands after button:hover, so a checked button under the pointer keeps the
// checked colour. The same holds for button.flat:checked after button.flat:hover.
constexpr std::string_view kRules = R"(
window, window.background, .background {
  background-color: @qiv_surface;
  color: @qiv_on_surface;
}
menubar, menu, .menu, popover, popover.background, tooltip.background {
  background-color: @qiv_surface_container;
  color: @qiv_on_surface;
}
menu menuitem:hover, menubar > menuitem:hover, .menu menuitem:hover {
  background-color: @qiv_secondary_container;
  color: @qiv_on_secondary_container;
}
headerbar, .titlebar {
  background-image: none;
  background-color: @qiv_surface_container;
  color: @qiv_on_surface;
  box-shadow: none;
}
selection, *:selected, row:selected, treeview.view:selected {
  background-color: @qiv_primary_container;
  color: @qiv_on_primary_container;
}
entry, textview, spinbutton {
  border-radius: @qiv_text_field_radius;
}
entry {
  background-color: @qiv_surface;
  color: @qiv_on_surface;
  border: 1px solid @qiv_outline;
  box-shadow: none;
}
entry:focus {
  border-color: @qiv_primary;
  box-shadow: inset 0 0 0 1px @qiv_primary;
}
entry.error, entry:focus.error {
  border-color: @qiv_error;
}
button, spinbutton button, combobox button, notebook tab button {
  color: @qiv_on_surface;
  background-image: none;
  background-color: @qiv_surface_container_high;
  border-color: @qiv_outline_variant;
  text-shadow: none;
  -gtk-icon-shadow: none;
  box-shadow: none;
}
button:hover {
  background-color: @qiv_surface_container_highest;
}
button:checked, button:active {
  background-color: @qiv_secondary_container;
  color: @qiv_on_secondary_container;
}
button.flat, button.flat:backdrop, spinbutton button, spinbutton button:backdrop {
  background-color: transparent;
  border-color: transparent;
}
button.flat:hover, spinbutton button:hover {
  background-color: alpha(@qiv_on_surface, 0.08);
}
button.flat:checked, button.flat:active, spinbutton button:active {
  background-color: @qiv_secondary_container;
  color: @qiv_on_secondary_container;
}
button:disabled, spinbutton button:disabled, button:disabled label, menuitem:disabled,
menuitem:disabled label, label:disabled, entry:disabled {
  color: alpha(@qiv_on_surface, 0.38);
}
button:disabled {
  background-color: transparent;
}
menuitem, menuitem label, menuitem arrow, menuitem check, menuitem radio {
  color: @qiv_on_surface;
}
menuitem accelerator {
  color: @qiv_on_surface_variant;
}
check, radio {
  color: @qiv_on_surface;
  background-image: none;
  background-color: @qiv_surface;
  border-color: @qiv_outline;
  -gtk-icon-shadow: none;
}
check:checked, radio:checked, check:indeterminate {
  color: @qiv_on_primary;
  background-color: @qiv_primary;
  border-color: @qiv_primary;
}
switch {
  background-image: none;
  background-color: @qiv_surface_container_highest;
  border-color: @qiv_outline;
  color: @qiv_on_surface;
}
switch:checked {
  background-color: @qiv_primary;
  border-color: @qiv_primary;
  color: @qiv_on_primary;
}
switch slider {
  background-image: none;
  background-color: @qiv_outline;
  border-color: @qiv_outline;
}
switch:checked slider {
  background-color: @qiv_on_primary;
}
spinbutton {
  background-color: @qiv_surface;
  color: @qiv_on_surface;
  border-color: @qiv_outline;
}
notebook header, notebook tabs {
  background-color: @qiv_surface_container;
  border-color: @qiv_outline_variant;
}
notebook tab {
  background-color: transparent;
}
notebook tab:hover {
  background-color: alpha(@qiv_on_surface, 0.08);
}
notebook tab, notebook tab label {
  color: @qiv_on_surface_variant;
}
notebook tab:checked, notebook tab:checked label {
  color: @qiv_on_surface;
  box-shadow: inset 0 -3px @qiv_primary;
}
notebook > stack:not(:only-child) {
  background-color: @qiv_surface;
}
calendar {
  color: @qiv_on_surface;
  background-color: @qiv_surface;
  border-color: @qiv_outline_variant;
}
calendar:selected {
  color: @qiv_on_primary;
  background-color: @qiv_primary;
}
calendar.header, calendar.button {
  color: @qiv_on_surface;
}
calendar:indeterminate {
  color: alpha(@qiv_on_surface, 0.38);
}
scrollbar {
  background-color: transparent;
  border-color: transparent;
}
scrollbar slider {
  background-color: alpha(@qiv_on_surface, 0.45);
}
frame > border, scrolledwindow.frame {
  border-color: @qiv_outline_variant;
}
entry placeholder, entry.placeholder {
  color: @qiv_on_surface_variant;
}
button.suggested-action {
  background-image: none;
  background-color: @qiv_primary;
  color: @qiv_on_primary;
}
button.destructive-action {
  background-image: none;
  background-color: @qiv_error;
  color: @qiv_on_error;
}
button.suggested-action:disabled, button.destructive-action:disabled,
button.suggested-action:disabled label, button.destructive-action:disabled label {
  background-color: alpha(@qiv_on_surface, 0.12);
  color: alpha(@qiv_on_surface, 0.38);
}
.error, label.error {
  color: @qiv_error;
}
.dim-label {
  color: @qiv_on_surface_variant;
  opacity: 1;
}
textview text, treeview.view, list, row {
  background-color: @qiv_surface;
  color: @qiv_on_surface;
}
)";

}  // namespace

// Going byte by byte is enough for UTF-8: every byte of a multi-byte character is 0x80 or above,
// so none is mistaken for a control character, quote or backslash. The family A"B becomes "A\"B".
std::string cssFontFamily(std::string_view family) {
  std::string quoted = "\"";
  for (char c : family) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for below
    // 0x20, which would drop every non-ASCII letter.
    auto byte = static_cast<unsigned char>(c);
    // An unescaped line break would end the CSS string early.
    if (byte < 0x20 || byte == 0x7F) {
      continue;
    }
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string themeCss(const AppTheme& theme) {
  const ColorScheme& scheme = theme.colorScheme;
  const ComponentTraits& traits = theme.components;
  std::string css;
  // Only a starting capacity that spares reallocations; a longer sheet still grows.
  css.reserve(8192);

  // The GTK names below and kRules look these colours up by name, so renaming a role means
  // changing them too.
  for (const auto& [name, color] : scheme.roles()) {
    css += "@define-color qiv_" + std::string(name) + " " + color.hex() + ";\n";
  }
  // GTK's own names, used by the desktop theme and by custom drawing.
  css += "@define-color theme_bg_color @qiv_surface;\n";
  css += "@define-color theme_fg_color @qiv_on_surface;\n";
  css += "@define-color theme_base_color @qiv_surface;\n";
  css += "@define-color theme_text_color @qiv_on_surface;\n";
  // The same pair as the selection rule in kRules, so that drawing with GTK's names matches
  // selected rows.
  css += "@define-color theme_selected_bg_color @qiv_primary_container;\n";
  css += "@define-color theme_selected_fg_color @qiv_on_primary_container;\n";
  css += "@define-color borders @qiv_outline_variant;\n";
  css += "@define-color error_color @qiv_error;\n";

  // A copy to edit, since kRules is constant. Only the rules are searched, not the definitions
  // already in css.
  std::string rules(kRules);
  std::string radius = number(traits.textFieldCornerRadius) + "px";
  // A radius of 4 turns "border-radius: @qiv_text_field_radius;" into "border-radius: 4px;". The
  // search resumes where the last replacement began, and ends because the inserted text never
  // contains the placeholder.
  for (std::size_t at = rules.find("@qiv_text_field_radius"); at != std::string::npos;
       at = rules.find("@qiv_text_field_radius", at)) {
    rules.replace(at, std::string_view("@qiv_text_field_radius").size(), radius);
  }
  css += rules;

  // A divider of `dividerThickness` centred in `dividerSpace`.
  double margin = std::max(0.0, (traits.dividerSpace - traits.dividerThickness) / 2.0);
  // A space of 16 with a thickness of 1 gives a margin of 7.5px on each side, 16 in all; a divider
  // thicker than its space gets margin 0 rather than a negative one. Width and height both get the
  // thickness because one rule serves horizontal and vertical separators.
  css += "separator {\n  background-color: @qiv_outline_variant;\n  min-width: " +
         number(traits.dividerThickness) + "px;\n  min-height: " +
         number(traits.dividerThickness) + "px;\n  margin: " + number(margin) + "px;\n}\n";
  // Only an elevation of exactly 0 removes the line under the bar; for other values nothing is
  // written and the desktop theme decides.
  if (traits.appBarElevation == 0.0) {
    css += "headerbar, .titlebar { border-bottom: none; }\n";
  }
  if (traits.denseListRows) {
    css += "row { min-height: 32px; }\n";
  }
  // Other densities write no button size, which leaves the desktop theme's.
  if (traits.visualDensity == VisualDensity::compact) {
    css += "button { min-height: 20px; padding: 2px 8px; }\n";
  }
  // Unlike the two traits above, this one writes its rule when the trait is off: the roomier entry
  // is the case that needs one.
  if (!traits.textFieldDense) {
    css += "entry { min-height: 32px; padding: 4px 10px; }\n";
  }

  // The style pointers lead into theme.textTheme, which outlives the loop.
  for (const auto& [name, style] : theme.textTheme.styles()) {
    css += ".qiv-" + std::string(name) + " {\n";
    appendTextStyle(css, *style);
    css += "}\n";
  }

  // The interface font goes on every top-level surface only when the user
  // chose one, so that by default the desktop's font stays in charge.
  if (theme.chromeFontFamily || theme.chromeFontScale != 1.0) {
    css += "window, menu, popover, tooltip {\n";
    if (theme.chromeFontFamily) {
      css += "  font-family: " + cssFontFamily(*theme.chromeFontFamily) + ";\n";
    }
    // Written even when only a family was chosen. The size is taken from the text theme as it
    // stands; chromeFontScale decides only whether this rule appears and is not multiplied in
    // here.
    css += "  font-size: " + number(theme.textTheme.bodyMedium.size) + "px;\n";
    css += "}\n";
  }
  return css;
}

}  // namespace qiv
