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

#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "platform/saved_window_placement.h"  // also declares the store and the two plug-ins

namespace qiv {

class WindowStateStore {
 public:
  static constexpr std::chrono::milliseconds kSaveDelay{400};

  // `screens` may be null (no display known: positions are always
  // accepted). `window` and `preferences` must not be null.
  WindowStateStore(std::shared_ptr<engine::WindowManager> window, std::shared_ptr<engine::ScreenRetriever> screens,
                   std::shared_ptr<PreferencesStore> preferences);
  ~WindowStateStore();
  WindowStateStore(const WindowStateStore&) = delete;
  WindowStateStore& operator=(const WindowStateStore&) = delete;

  // Applies the saved state (applySavedWindowPlacement) unless the window
  // is shown already, which only the launcher's preflight does, from the
  // same values. Resumes on the main loop.
  [[nodiscard]] Task<void> restore();

  // Cancels a pending scheduled save and stores the window's state now:
  // nothing while minimised; only "window_maximized" (true) while
  // maximised or full screen, so the last normal bounds stay; otherwise
  // "window_maximized" false and the bounds, unless a side is below 1.
  [[nodiscard]] Task<void> save();

  // Restarts the one pending save: `save` runs kSaveDelay after the last
  // call. The root view calls it on every move, resize and state change.
  void scheduleSave();

 private:
  void cancelScheduledSave();
  // Fixed after construction.
  std::shared_ptr<engine::WindowManager> window_;
  std::shared_ptr<engine::ScreenRetriever> screens_;
  std::shared_ptr<PreferencesStore> preferences_;

  ScopedConnection saveTimer_;  // connected while a save is pending
};

}  // namespace qiv
