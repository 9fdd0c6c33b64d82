// The screen of an open database, in its wide and compact layouts.
//
// Wide (window 600 logical pixels wide or more): the menu bar, the search
// panel while shown, the outline and the note editor side by side with a
// splitter, the status bar. Compact (narrower): an app bar with find, sync
// and a menu, the search panel while shown, the outline, the status bar.
// The screen switches whenever the window width crosses the line; the
// outline's width (300 at first, 200..600) lasts as long as the screen.
//
// Every command of the command table is an action of the screen's
// CommandGroup ("main.open-database", "main.sync-now", ...), shared by the
// shortcuts, the compact menu and the app bar, and enabled only while it
// can run. The shortcuts act while the keyboard focus
// is inside the screen; F5 acts anywhere in the window. While shown the
// screen keeps the pending-changes watcher, the automatic sync, the peer
// listener and the agent server listener running. After its first frame
// it restores a running time record and runs the sync on start.
//
// Main loop only. Lives in the application window; `container` outlives it.
#pragma once

#include <giomm/menu.h>
#include <gtkmm/box.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "data/services/task_write_service.h"
#include "domain/entities/time_record.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class CommandGroup;
class CompactAppBar;

class MainScreen : public Gtk::Box {
 public:

  // `container` outlives the screen.
  explicit MainScreen(ProviderContainer& container);
  ~MainScreen() override;

 protected:
  bool on_key_press_event(GdkEventKey* event) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;
  void on_map() override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  static Glib::RefPtr<Gio::Menu> buildCompactMenu();
  void showLayout(bool compact);
  Gtk::Widget* buildWide();
  Gtk::Widget* buildCompact();
  void updateSearchPanel();
  bool windowIsCompact() const;
  void pushTaskPage(int tab);
  void popTaskPage();

  bool handleGlobalKeyEvent(GdkEventKey* event);
  // Runs the command `event` is the shortcut of; false when it is none.
  bool runShortcut(const GdkEventKey& event);
  [[nodiscard]] Task<void> triggerSyncShortcut();
  [[nodiscard]] Task<void> resumeActiveTracking();
  // Says so when the open file still holds a failed import that could not
  // be taken back at opening.
  void reportUnfinishedImport();
  // Asks whether the restored `record` of `taskTitle`, left open by the
  // last session, ends at `end` (the newest change stored from this device)
  // or keeps running. Static: the screen may go while the dialog shows.
  [[nodiscard]] static Task<void> offerToEndLeftRecord(ProviderContainer& container, RunningRecord record,
                                                       std::string taskTitle, Instant end);
  [[nodiscard]] Task<void> autoSyncOnStart();
  [[nodiscard]] Task<void> afterFirstFrame();
  bool isShown() const;

  ProviderContainer& container_;
  double treePaneWidth_ = 300.0;
  bool syncShortcutRunning_ = false;
  bool f5Down_ = false;  // a second press before the release is a key repeat
  bool firstFrameSeen_ = false;
  bool focusTaken_ = false;
  std::optional<bool> compact_;  // the layout shown; none before the first
  std::unique_ptr<CommandGroup> commands_;
  Glib::RefPtr<Gio::Menu> compactMenu_;
  Gtk::Widget* layout_ = nullptr;        // managed child of this box
  Gtk::Box* searchSlot_ = nullptr;       // inside layout_
  CompactAppBar* appBar_ = nullptr;  // inside layout_ when compact
  Gtk::Widget* taskPage_ = nullptr;      // managed child of this box, over the layout
  std::vector<FamilySubscription> services_;
  std::vector<sigc::connection> watches_;
  sigc::connection globalKeyPress_;
  sigc::connection globalKeyRelease_;
  sigc::connection focusLeft_;  // F5 released elsewhere (the dialog it opened) ends the repeat
  ScopedConnection pendingLayout_;
  LifetimeGuard lifetime_;
};

}  // namespace qiv
