/*
 * Moves the window's placement between the live window and the preferences store: restore puts it
 * back on a window that is not yet visible, save writes it out. A save can run directly or from
 * the timer, and both ways share saveTimer_. Failures while saving are caught and logged at debug
 * level.
 */
#include "platform/window_state_store.h"

#include <glib.h>

#include <exception>

#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "platform/preferences_store.h"
#include "qiv/engine/plugins/screen_retriever.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv {

using namespace window_keys;

WindowStateStore::WindowStateStore(std::shared_ptr<engine::WindowManager> window,
                                   std::shared_ptr<engine::ScreenRetriever> screens,
                                   std::shared_ptr<PreferencesStore> preferences)
    : window_(std::move(window)), screens_(std::move(screens)), preferences_(std::move(preferences)) {}

// The timer's callback holds a bare `this`, so it must not outlive the object.
WindowStateStore::~WindowStateStore() { cancelScheduledSave(); }

Task<void> WindowStateStore::restore() {
  // Shown already: the launcher placed the window from these same values
  // before the library loaded, and placing it again could move it (the
  // pointer may have gone to another display since).
  if (!window_->isVisible()) applySavedWindowPlacement(*window_, screens_.get(), *preferences_);
  co_return;
}

Task<void> WindowStateStore::save() {
  cancelScheduledSave();
  try {
    if (window_->isMinimized()) co_return;
    bool maximized = window_->isMaximized() || window_->isFullScreen();
    preferences_->setBool(kMaximized, maximized);
    if (maximized) co_return;
    engine::LogicalRect bounds = window_->bounds();
    // A window 0 wide and 600 high stops here: kMaximized is already stored as false, the older
    // bounds stay.
    if (bounds.width < 1 || bounds.height < 1) co_return;
    preferences_->setDouble(kX, bounds.x);
    preferences_->setDouble(kY, bounds.y);
    preferences_->setDouble(kWidth, bounds.width);
    preferences_->setDouble(kHeight, bounds.height);
  } catch (const std::exception& failure) {
    g_debug("window state not saved: %s", failure.what());
  }
}

void WindowStateStore::scheduleSave() {
  cancelScheduledSave();
  // Calls at 0, 100 and 300 ms give one save, at about 700 ms.
  saveTimer_ = startTimer(kSaveDelay, [this] {
    spawn(save());
    return false;
  });
}

void WindowStateStore::cancelScheduledSave() { saveTimer_.disconnect(); }

}  // namespace qiv
