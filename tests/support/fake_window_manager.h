// A window-control plug-in without a window, for tests: it keeps the state
// the calls asked for, counts the calls, and lets the test raise window
// events as the window system would. Main loop only. Header-only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qiv/engine/plugins/screen_retriever.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv::test {

// Keeps window state in plain public fields that a test may set or read directly, while the
// overrides change the same fields or count calls. Only close, maximize and unmaximize raise an
// event by themselves; for minimizing, full screen, focus or a resize the test calls raise itself.
// Events reach the listeners synchronously, inside the call that caused them, in the order the
// listeners were added.
class FakeWindowManager final : public engine::WindowManager {
 public:
  std::string windowTitle;
  engine::LogicalRect windowBounds{0, 0, 1280, 720};
  bool minimized = false;
  bool maximized = false;
  bool fullScreen = false;
  bool visible = false;
  bool preventClose = false;
  std::optional<engine::TitleBarStyle> titleBarStyle;
  int destroyCalls = 0;
  int centerCalls = 0;
  int focusCalls = 0;
  int closeCalls = 0;
  std::vector<engine::ResizeEdge> resizes;
  int dragCalls = 0;

  // Calls every listener with `event`, as the window system's answer would.
  void raise(engine::WindowEvent event) {
    // The ids are copied first because a listener may add or remove listeners while it runs, which
    // could invalidate a loop over the map. With listeners 1, 2 and 3, if 1 removes 2, the lookup
    // below skips 2 and still calls 3; one added meanwhile waits for the next event.
    std::vector<ListenerId> ids;
    for (const auto& entry : listeners_) ids.push_back(entry.first);
    for (ListenerId id : ids) {
      auto it = listeners_.find(id);
      if (it != listeners_.end()) {
        // Called through a copy, so a listener that removes itself does not destroy the function
        // that is still running.
        Listener listener = it->second;
        listener(event);
      }
    }
  }
  std::size_t listenerCount() const { return listeners_.size(); }

  bool ensureInitialized() override { return true; }
  std::string title() override { return windowTitle; }
  void setTitle(const std::string& title) override { windowTitle = title; }
  engine::LogicalRect bounds() override { return windowBounds; }
  void setBounds(const engine::LogicalRect& bounds) override { windowBounds = bounds; }
  // Keeps the position; only the size changes.
  void setSize(double width, double height) override {
    windowBounds.width = width;
    windowBounds.height = height;
  }
  void center() override { ++centerCalls; }
  void setTitleBarStyle(engine::TitleBarStyle style, bool) override { titleBarStyle = style; }
  void setPreventClose(bool value) override { preventClose = value; }
  bool isPreventClose() override { return preventClose; }
  // The event is raised whatever preventClose says, and no state changes: the listeners decide
  // what follows, and a real end of the window shows up in destroyCalls.
  void close() override {
    ++closeCalls;
    raise(engine::WindowEvent::close);
  }
  void destroy() override { ++destroyCalls; }
  bool isMinimized() override { return minimized; }
  void minimize() override { minimized = true; }
  void restore() override { minimized = false; }
  bool isMaximized() override { return maximized; }
  void maximize() override {
    // Set before the event, so a listener that asks isMaximized sees the new state. The event
    // comes even when the window was already maximized.
    maximized = true;
    raise(engine::WindowEvent::maximize);
  }
  void unmaximize() override {
    maximized = false;
    raise(engine::WindowEvent::unmaximize);
  }
  bool isFullScreen() override { return fullScreen; }
  void setFullScreen(bool value) override { fullScreen = value; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  void focus() override { ++focusCalls; }
  bool isVisible() override { return visible; }
  // Stays false even after focus(), which only counts.
  bool isFocused() override { return false; }
  void startDragging() override { ++dragCalls; }
  void startResizing(engine::ResizeEdge edge) override { resizes.push_back(edge); }
  ListenerId addListener(Listener listener) override {
    // Ids start at 1 and are not reused after a removal, so an old id can't remove a newer
    // listener.
    listeners_.emplace(++nextId_, std::move(listener));
    return nextId_;
  }
  void removeListener(ListenerId id) override { listeners_.erase(id); }

 private:
  std::map<ListenerId, Listener> listeners_;
  ListenerId nextId_ = 0;
};

// Displays as a test sets them.
class FakeScreenRetriever final : public engine::ScreenRetriever {
 public:
  std::vector<engine::DisplayInfo> displays;

  std::vector<engine::DisplayInfo> allDisplays() override { return displays; }
  std::optional<engine::DisplayInfo> primaryDisplay() override {
    // The first display in the list counts as the primary one; an empty list means there is none.
    if (displays.empty()) return std::nullopt;
    return displays.front();
  }
  std::optional<engine::LogicalPoint> cursorScreenPoint() override { return std::nullopt; }
};

}  // namespace qiv::test
