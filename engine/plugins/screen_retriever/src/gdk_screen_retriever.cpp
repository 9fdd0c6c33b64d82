/*
 * Answers questions about monitors and the pointer by asking GDK anew at each call, so nothing is
 * cached between calls. allDisplays and primaryDisplay both convert a monitor through describe,
 * which gives the same id for the same index. Without a display the list is empty and the other
 * two answers are nullopt.
 */
#include "gdk_screen_retriever.h"

namespace qiv::plugins {

namespace {

engine::LogicalRect toRect(const GdkRectangle& r) {
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

// The id is the position in GDK's monitor list, so it may change when monitors come and go. Maker
// "Acme" and model "X1" give "Acme X1"; a model alone gives "X1" without a leading space.
engine::DisplayInfo describe(GdkMonitor* monitor, int index) {
  engine::DisplayInfo info;
  info.id = std::to_string(index);
  const char* manufacturer = gdk_monitor_get_manufacturer(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  if (manufacturer != nullptr && *manufacturer != '\0') info.name = manufacturer;
  if (model != nullptr && *model != '\0') info.name += (info.name.empty() ? "" : " ") + std::string(model);
  GdkRectangle geometry, workarea;
  gdk_monitor_get_geometry(monitor, &geometry);
  // GDK answers the full geometry when the desktop publishes no work area.
  gdk_monitor_get_workarea(monitor, &workarea);
  info.bounds = toRect(geometry);
  info.visibleBounds = toRect(workarea);
  info.scaleFactor = gdk_monitor_get_scale_factor(monitor);
  return info;
}

}  // namespace

GdkScreenRetriever::GdkScreenRetriever(GtkWidget* view)
    : display_(view != nullptr ? gtk_widget_get_display(view) : gdk_display_get_default()) {}

std::vector<engine::DisplayInfo> GdkScreenRetriever::allDisplays() {
  std::vector<engine::DisplayInfo> displays;
  if (display_ == nullptr) return displays;
  for (int i = 0, n = gdk_display_get_n_monitors(display_); i < n; ++i) {
    displays.push_back(describe(gdk_display_get_monitor(display_, i), i));
  }
  return displays;
}

std::optional<engine::DisplayInfo> GdkScreenRetriever::primaryDisplay() {
  if (display_ == nullptr) return std::nullopt;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display_);
  const int n = gdk_display_get_n_monitors(display_);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display_, i);
    // The loop finds the index that describe needs. When GDK names no primary monitor, the first
    // one matches at once.
    if (primary == nullptr || monitor == primary) return describe(monitor, i);
  }
  return std::nullopt;
}

std::optional<engine::LogicalPoint> GdkScreenRetriever::cursorScreenPoint() {
  if (display_ == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display_);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  double x = 0, y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  return engine::LogicalPoint{x, y};
}

}  // namespace qiv::plugins
