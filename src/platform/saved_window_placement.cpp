/*
 * Puts a window back where the preferences say it was, after checking the saved numbers against
 * the displays present now. The size is clamped first, then the position is tested with that
 * clamped size; a position that fails costs only the position, and the window is centred at the
 * clamped size instead. An empty display list means "unknown" throughout and lifts the display
 * limits rather than rejecting everything.
 */
#include "platform/saved_window_placement.h"

#include <glib.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/preferences_store.h"
#include "qiv/engine/plugins/screen_retriever.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv {

namespace {

// The visible area of every display in the reported order (the whole
// display when no visible area is reported); empty on any failure.
std::vector<engine::LogicalRect> visibleDisplayRects(engine::ScreenRetriever* screens) {
  std::vector<engine::LogicalRect> rects;
  if (screens == nullptr) return rects;
  try {
    for (const engine::DisplayInfo& display : screens->allDisplays()) {
      // The plug-in reports the whole display as its visible area when the
      // desktop tells none.
      rects.push_back(display.visibleBounds);
    }
  } catch (const std::exception&) {
    // A partial list is dropped, since a window on a display missing from it would be taken for
    // off-screen; an empty list accepts any position.
    rects.clear();
  }
  return rects;
}

}  // namespace

WindowSize clampWindowSize(WindowSize size, const std::vector<engine::LogicalRect>& displays) {
  double maxWidth = std::numeric_limits<double>::infinity();
  double maxHeight = std::numeric_limits<double>::infinity();
  if (!displays.empty()) {
    maxWidth = 0;
    maxHeight = 0;
    for (const engine::LogicalRect& display : displays) {
      maxWidth = std::max(maxWidth, display.width);
      maxHeight = std::max(maxHeight, display.height);
    }
  }
  // std::clamp needs an upper bound no lower than the lower one, so a display 400 wide still gives
  // a limit of 480. Width and height are taken separately: displays of 1920 x 1080 and 1080 x 1920
  // together allow 1920 x 1920.
  maxWidth = std::max(kMinWindowWidth, maxWidth);
  maxHeight = std::max(kMinWindowHeight, maxHeight);
  return {std::clamp(size.width, kMinWindowWidth, maxWidth), std::clamp(size.height, kMinWindowHeight, maxHeight)};
}

std::optional<engine::LogicalRect> sanitizeWindowBounds(engine::LogicalRect rect,
                                                        const std::vector<engine::LogicalRect>& displays) {
  WindowSize size = clampWindowSize({rect.width, rect.height}, displays);
  engine::LogicalRect clamped{rect.x, rect.y, size.width, size.height};
  if (displays.empty()) return clamped;
  for (const engine::LogicalRect& display : displays) {
    double left = std::max(clamped.x, display.x);
    double top = std::max(clamped.y, display.y);
    double right = std::min(clamped.x + clamped.width, display.x + display.width);
    double bottom = std::min(clamped.y + clamped.height, display.y + display.height);
    // The overlap must be large enough on a single display; parts on several are not added up. On
    // a display from 0 to 1920, a window 800 wide at x 1800 shows 120 and fails, while at x 1700
    // it shows 220 and passes the width test. Without any overlap a difference is zero or negative
    // and fails too.
    if (right - left >= kMinVisibleWindowWidth && bottom - top >= kMinVisibleWindowHeight) return clamped;
  }
  return std::nullopt;
}

void applySavedWindowPlacement(engine::WindowManager& window, engine::ScreenRetriever* screens,
                               const PreferencesStore& preferences) {
  try {
    // A window maximised before it ever had a normal size saved is
    // maximised all the same.
    const bool maximized = preferences.getBool(window_keys::kMaximized).value_or(false);
    std::optional<double> width = preferences.getDouble(window_keys::kWidth);
    std::optional<double> height = preferences.getDouble(window_keys::kHeight);
    if (!width || !height) {
      if (maximized) window.maximize();
      return;
    }
    std::optional<double> x = preferences.getDouble(window_keys::kX);
    std::optional<double> y = preferences.getDouble(window_keys::kY);
    std::vector<engine::LogicalRect> displays = visibleDisplayRects(screens);
    std::optional<engine::LogicalRect> bounds;
    // Needs both coordinates; with either one missing, bounds stays empty and the window is
    // centred.
    if (x && y) bounds = sanitizeWindowBounds({*x, *y, *width, *height}, displays);
    if (bounds) {
      window.setBounds(*bounds);
    } else {
      WindowSize size = clampWindowSize({*width, *height}, displays);
      window.setSize(size.width, size.height);
      window.center();
    }
    // Comes last, so that the normal size is set before the window is maximised.
    if (maximized) window.maximize();
  } catch (const std::exception& failure) {
    g_debug("window state not restored: %s", failure.what());
  }
}

}  // namespace qiv
