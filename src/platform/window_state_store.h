// Keeps the main window's size, position and maximised state across runs
// in the preferences store ("window_x", "window_y", "window_width",
// "window_height" as real numbers, "window_maximized" as a bool).
//
// Main loop only. One object per process (start-up makes it and hands it
// to the provider container); it borrows the window-control and
// display-geometry plug-ins and the preferences store by shared ownership.
// No operation reports a failure: the worst outcome is a window at its
// default or centred place.
#pragma once

#include <glib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/async/task.h"
#include "qiv/engine/plugins/geometry.h"

namespace qiv {

class PreferencesStore;
namespace engine {
class ScreenRetriever;
class WindowManager;
}  // namespace engine

struct WindowSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

class WindowStateStore {
 public:
  static constexpr double kMinWidth = 480;
  static constexpr double kMinHeight = 360;
  // How much of a saved window must lie on one display for its position
  // to be used again.
  static constexpr double kMinVisibleWidth = 160;
  static constexpr double kMinVisibleHeight = 32;
  static constexpr std::chrono::milliseconds kSaveDelay{400};

  // `screens` may be null (no display known: positions are always
  // accepted). `window` and `preferences` must not be null.
  WindowStateStore(std::shared_ptr<engine::WindowManager> window, std::shared_ptr<engine::ScreenRetriever> screens,
                   std::shared_ptr<PreferencesStore> preferences);
  ~WindowStateStore();
  WindowStateStore(const WindowStateStore&) = delete;
  WindowStateStore& operator=(const WindowStateStore&) = delete;

  // Applies the saved state: nothing without a saved size; the saved
  // bounds when their position is still visible enough, else the clamped
  // size centred on the pointer's (else the primary) display; then
  // maximises when the window was maximised. Call before the window is
  // first shown. Resumes on the main loop.
  [[nodiscard]] Task<void> restore();

  // Cancels a pending scheduled save and stores the window's state now:
  // nothing while minimised; only "window_maximized" (true) while
  // maximised or full screen, so the last normal bounds stay; otherwise
  // "window_maximized" false and the bounds, unless a side is below 1.
  [[nodiscard]] Task<void> save();

  // Restarts the one pending save: `save` runs kSaveDelay after the last
  // call. The root view calls it on every move, resize and state change.
  void scheduleSave();

  // `size` held within 480 x 360 and the widest / tallest display (each
  // over all `displays`, never below the minimum); no upper bound when
  // `displays` is empty.
  static WindowSize clampWindowSize(WindowSize size, const std::vector<engine::LogicalRect>& displays);

  // `rect` with its size clamped (top-left kept) when it overlaps one of
  // `displays` by at least 160 x 32, or when `displays` is empty; none
  // when its position is no longer usable.
  static std::optional<engine::LogicalRect> sanitizeWindowBounds(engine::LogicalRect rect,
                                                                 const std::vector<engine::LogicalRect>& displays);

 private:
  // The visible area of every display in the reported order (the whole
  // display when no visible area is reported); empty on any failure.
  std::vector<engine::LogicalRect> visibleDisplayRects();
  void cancelScheduledSave();
  static gboolean onSaveTimer(gpointer self);

  // Fixed after construction.
  std::shared_ptr<engine::WindowManager> window_;
  std::shared_ptr<engine::ScreenRetriever> screens_;
  std::shared_ptr<PreferencesStore> preferences_;

  unsigned saveTimer_ = 0;  // GLib source id; 0 when no save is pending
};

}  // namespace qiv
