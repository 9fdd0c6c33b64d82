#include "platform/window_state_store.h"

#include <glib.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "core/async/spawn.h"
#include "platform/preferences_store.h"
#include "qiv/engine/plugins/screen_retriever.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv {

namespace {

constexpr const char* kX = "window_x";
constexpr const char* kY = "window_y";
constexpr const char* kWidth = "window_width";
constexpr const char* kHeight = "window_height";
constexpr const char* kMaximized = "window_maximized";

}  // namespace

WindowStateStore::WindowStateStore(std::shared_ptr<engine::WindowManager> window,
                                   std::shared_ptr<engine::ScreenRetriever> screens,
                                   std::shared_ptr<PreferencesStore> preferences)
    : window_(std::move(window)), screens_(std::move(screens)), preferences_(std::move(preferences)) {}

WindowStateStore::~WindowStateStore() { cancelScheduledSave(); }

WindowSize WindowStateStore::clampWindowSize(WindowSize size, const std::vector<engine::LogicalRect>& displays) {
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
  maxWidth = std::max(kMinWidth, maxWidth);
  maxHeight = std::max(kMinHeight, maxHeight);
  return {std::clamp(size.width, kMinWidth, maxWidth), std::clamp(size.height, kMinHeight, maxHeight)};
}

std::optional<engine::LogicalRect> WindowStateStore::sanitizeWindowBounds(
    engine::LogicalRect rect, const std::vector<engine::LogicalRect>& displays) {
  WindowSize size = clampWindowSize({rect.width, rect.height}, displays);
  engine::LogicalRect clamped{rect.x, rect.y, size.width, size.height};
  if (displays.empty()) return clamped;
  for (const engine::LogicalRect& display : displays) {
    double left = std::max(clamped.x, display.x);
    double top = std::max(clamped.y, display.y);
    double right = std::min(clamped.x + clamped.width, display.x + display.width);
    double bottom = std::min(clamped.y + clamped.height, display.y + display.height);
    if (right - left >= kMinVisibleWidth && bottom - top >= kMinVisibleHeight) return clamped;
  }
  return std::nullopt;
}

std::vector<engine::LogicalRect> WindowStateStore::visibleDisplayRects() {
  std::vector<engine::LogicalRect> rects;
  if (!screens_) return rects;
  try {
    for (const engine::DisplayInfo& display : screens_->allDisplays()) {
      // The plug-in reports the whole display as its visible area when the
      // desktop tells none.
      rects.push_back(display.visibleBounds);
    }
  } catch (const std::exception&) {
    rects.clear();
  }
  return rects;
}

Task<void> WindowStateStore::restore() {
  try {
    std::optional<double> width = preferences_->getDouble(kWidth);
    std::optional<double> height = preferences_->getDouble(kHeight);
    if (!width || !height) co_return;
    std::optional<double> x = preferences_->getDouble(kX);
    std::optional<double> y = preferences_->getDouble(kY);
    std::vector<engine::LogicalRect> displays = visibleDisplayRects();
    std::optional<engine::LogicalRect> bounds;
    if (x && y) bounds = sanitizeWindowBounds({*x, *y, *width, *height}, displays);
    if (bounds) {
      window_->setBounds(*bounds);
    } else {
      WindowSize size = clampWindowSize({*width, *height}, displays);
      window_->setSize(size.width, size.height);
      window_->center();
    }
    if (preferences_->getBool(kMaximized).value_or(false)) window_->maximize();
  } catch (const std::exception& failure) {
    g_debug("window state not restored: %s", failure.what());
  }
}

Task<void> WindowStateStore::save() {
  cancelScheduledSave();
  try {
    if (window_->isMinimized()) co_return;
    bool maximized = window_->isMaximized() || window_->isFullScreen();
    preferences_->setBool(kMaximized, maximized);
    if (maximized) co_return;
    engine::LogicalRect bounds = window_->bounds();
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
  saveTimer_ = g_timeout_add(static_cast<guint>(kSaveDelay.count()), &WindowStateStore::onSaveTimer, this);
}

void WindowStateStore::cancelScheduledSave() {
  if (saveTimer_ != 0) g_source_remove(saveTimer_);
  saveTimer_ = 0;
}

gboolean WindowStateStore::onSaveTimer(gpointer self) {
  auto* store = static_cast<WindowStateStore*>(self);
  store->saveTimer_ = 0;
  spawn(store->save());
  return G_SOURCE_REMOVE;
}

}  // namespace qiv
