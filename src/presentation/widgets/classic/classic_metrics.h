// The sizes of the classic form kit, all following one number: the
// interface font size. Pure functions except where said; main loop.
#pragma once

#include <optional>

namespace qiv {

struct AppSettings;

// The interface font size the kit grows with: the theme's medium body size
// under the settings' interface font and scale, through the desktop's text
// scaling. `textScale` is that scaling (1.0 for none).
double classicUiFontSize(const AppSettings& settings, double textScale);
// The desktop's text scaling: GTK's font resolution against 96 dpi; 1.0
// when unknown. Main loop only.
double desktopTextScale();

// uiFontSize / 14, clamped to 1.0 .. 1.6.
double classicUiScale(double uiFontSize);
// uiFontSize / 14 x 128, not clamped.
double classicLabelWidth(double uiFontSize);
// uiFontSize / 14 x 30, clamped to 30 .. 64.
double classicControlHeight(double uiFontSize);

struct ClassicButtonStyle {
  double minWidth = 0;
  double minHeight = 0;
  double horizontalPadding = 0;  // left and right of the caption
};
ClassicButtonStyle classicButtonStyle(double uiFontSize, bool compact);

// The metrics a form is built with.
struct ClassicMetrics {
  double uiFontSize = 14;
  bool compact = false;
  double uiScale() const { return classicUiScale(uiFontSize); }
  double labelWidth() const { return classicLabelWidth(uiFontSize); }
  double controlHeight() const { return classicControlHeight(uiFontSize); }
};

// Whether a form row puts its label above its control: always in the
// compact layout, and when the available width is known and the label
// column takes more than 45 % of it.
bool classicFieldStacked(bool compact, std::optional<double> availableWidth, double labelWidth);

}  // namespace qiv
