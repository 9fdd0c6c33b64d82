// The main window's saved place ("window_x", "window_y", "window_width",
// "window_height" as real numbers, "window_maximized" as a bool in the
// preferences store) put back on a window that is not shown yet. Both the
// library's start-up (WindowStateStore) and the launcher, which shows the
// window before the library loads, place it with this one function, so the
// window never moves when the library takes it over.
//
// Main loop only.
#pragma once

#include <optional>
#include <vector>

#include "qiv/engine/plugins/geometry.h"

namespace qiv {

class PreferencesStore;
namespace engine {
class ScreenRetriever;
class WindowManager;
}  // namespace engine

namespace window_keys {
inline constexpr const char* kX = "window_x";
inline constexpr const char* kY = "window_y";
inline constexpr const char* kWidth = "window_width";
inline constexpr const char* kHeight = "window_height";
inline constexpr const char* kMaximized = "window_maximized";
}  // namespace window_keys

struct WindowSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

inline constexpr double kMinWindowWidth = 480;
inline constexpr double kMinWindowHeight = 360;
// How much of a saved window must lie on one display for its position to
// be used again.
inline constexpr double kMinVisibleWindowWidth = 160;
inline constexpr double kMinVisibleWindowHeight = 32;

// `size` held within 480 x 360 and the widest / tallest display (each over
// all `displays`, never below the minimum); no upper bound when `displays`
// is empty.
WindowSize clampWindowSize(WindowSize size, const std::vector<engine::LogicalRect>& displays);

// `rect` with its size clamped (top-left kept) when it overlaps one of
// `displays` by at least 160 x 32, or when `displays` is empty; none when
// its position is no longer usable.
std::optional<engine::LogicalRect> sanitizeWindowBounds(engine::LogicalRect rect,
                                                        const std::vector<engine::LogicalRect>& displays);

// Applies the saved state: without a saved size only the maximised state;
// else the saved bounds
// when their position is still visible enough on one of the displays'
// visible areas (`screens` may be null: then any position), else the
// clamped size centred on the pointer's (else the primary) display; then
// maximises when the window was maximised. Never throws.
void applySavedWindowPlacement(engine::WindowManager& window, engine::ScreenRetriever* screens,
                               const PreferencesStore& preferences);

}  // namespace qiv
