/*
 * Derives the lengths of the form kit from one font size, each as a reference value at size 14
 * times uiFontSize / 14, with nothing kept between calls.
 */
#include "presentation/widgets/classic/classic_metrics.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "core/theme/text_theme.h"
#include "presentation/providers/app_settings.h"

namespace qiv {

double classicUiFontSize(const AppSettings& settings, double textScale) {
  TextTheme theme = TextTheme::englishLike().apply(settings.chromeFontFamily, settings.chromeFontScale);
  double size = theme.bodyMedium.size > 0 ? theme.bodyMedium.size : 14.0;
  return size * (textScale > 0 ? textScale : 1.0);
}

double desktopTextScale() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return 1.0;
  gint dpi = 0;
  g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  if (dpi <= 0) return 1.0;
  // GTK gives the resolution in 1024ths of a dot per inch: 96 dpi arrives as 98304 and yields 1.0,
  // 120 dpi as 122880 and yields 1.25.
  return dpi / (96.0 * 1024.0);
}

double classicUiScale(double uiFontSize) { return std::clamp(uiFontSize / 14.0, 1.0, 1.6); }
double classicLabelWidth(double uiFontSize) { return uiFontSize / 14.0 * 128.0; }
double classicControlHeight(double uiFontSize) { return std::clamp(uiFontSize / 14.0 * 30.0, 30.0, 64.0); }

ClassicButtonStyle classicButtonStyle(double uiFontSize, bool compact) {
  double scale = classicUiScale(uiFontSize);
  return ClassicButtonStyle{compact ? 0.0 : 96.0 * scale, 36.0 * scale, (compact ? 12.0 : 16.0) * scale};
}

bool classicFieldStacked(bool compact, std::optional<double> availableWidth, double labelWidth) {
  if (compact) return true;
  // With a label column of 128, a width of 280 stacks (128 > 126) and 290 does not (128 < 130.5);
  // an unknown width does not stack.
  return availableWidth && labelWidth > 0.45 * *availableWidth;
}

}  // namespace qiv
