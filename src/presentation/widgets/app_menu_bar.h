// The window's menu bar (File, View, Tools, Help) and the commands it shares
// with the shortcuts, the compact menu, the status bar and the update
// dialog. Main loop only.
//
// The menus are built from the command table (menuBarLayout); every item
// activates its command's action in the bar's own CommandGroup, which
// disables it while its command cannot run (Export without an open
// database, Sync Now with no sync set up). A command reached another way
// still checks what it needs itself and says so in a message bar. The bar
// shows the shortcut labels but binds no keys (the main screen does).
//
// The commands are static: `context` is the view their dialogs and message
// bars open from (after an awaited step they open nothing once it is no
// longer mounted), `container` the provider container, which outlives them.
// A command that only opens a dialog completes at once, when the dialog is
// open.
#pragma once

#include <gtkmm/menu.h>
#include <gtkmm/menubar.h>
#include <gtkmm/menuitem.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "presentation/providers/app_settings.h"
#include "presentation/widgets/view_context.h"

namespace Gtk {
class Label;
}

namespace qiv {

class CommandGroup;
class ProviderContainer;
struct Command;

// The answer of the exit prompt, in index order.
enum class ExitSyncChoice { sync, discard, cancel };
// The answer of the prompt over a note the exit could not save.
enum class UnsavedNoteChoice { retry, quit, cancel };

class AppMenuBar : public Gtk::MenuBar {
 public:
  // `container` outlives the menu bar.
  explicit AppMenuBar(ProviderContainer& container);
  ~AppMenuBar() override;

  // --- Commands of the menus -------------------------------------------

  // A relay sync with the progress dialog: says so and stops without a sync
  // service or without a relay server; opens the progress dialog and, unless
  // a sync is already running, runs one and awaits it.
  [[nodiscard]] static Task<void> syncNow(ViewContext context, ProviderContainer& container);
  // The timeline dialog of the selected task ("Select a task first"
  // without one; nothing without a database).
  [[nodiscard]] static Task<void> showTimeline(ViewContext context, ProviderContainer& container);
  [[nodiscard]] static Task<void> showTimeReport(ViewContext context, ProviderContainer& container);
  [[nodiscard]] static Task<void> showPreferences(ViewContext context, ProviderContainer& container);
  // The update dialog, which awaits runExitSequence before a restart.
  [[nodiscard]] static Task<void> checkForUpdate(ViewContext context, ProviderContainer& container);
  [[nodiscard]] static Task<void> showAbout(ViewContext context, ProviderContainer& container);
  [[nodiscard]] static Task<void> showP2pSync(ViewContext context, ProviderContainer& container);
  [[nodiscard]] static Task<void> showSyncLog(ViewContext context, ProviderContainer& container);
  // Shows the search panel (never hides it).
  static void showSearch(ProviderContainer& container);
  // Stores the theme mode, even when it is the current one.
  [[nodiscard]] static Task<void> setThemeMode(ProviderContainer& container, ThemeMode mode);

  // Runs the exit sequence; when it answers true ends the process at once
  // with status 0 (the window bounds are not saved on this path). A
  // cancelled exit, or one that failed, leaves the application running;
  // the failure passes on.
  [[nodiscard]] static Task<void> exitApp(ProviderContainer& container);

  // The exit sequence: flush the editor, save the tree state, close the
  // running time record, and, when sync and sync on exit are on, a sync
  // service exists and local changes are pending, ask "Unsynced changes".
  // True to go on with the exit, the store's file closed by then (so no
  // journal stays beside it; the process must end without touching the
  // store again); false when the user cancelled it. A failed flush asks
  // first (promptUnsavedNoteOnExit): retry it, quit without the note, or
  // stay. A running time record that cannot be closed asks too
  // (stopTrackingOrAsk): quit anyway, or stay with the record
  // still tracked. The tree state and the whole sync offer swallow their
  // failures.
  [[nodiscard]] static Task<bool> runExitSequence(ProviderContainer& container);

  // The prompt over a note the exit could not save, saying `message`
  // (not closed by a click outside); `cancel` when closed without a
  // button, and without asking when there is no window to ask in.
  [[nodiscard]] static Task<UnsavedNoteChoice> promptUnsavedNoteOnExit(std::string message);

  // The prompt over a running time record that could not be closed,
  // saying `message`: `quit` for the button `goOnLabel` ("Quit anyway",
  // "Open anyway") or `cancel` (also when closed without a button, and
  // without asking when there is no window).
  [[nodiscard]] static Task<UnsavedNoteChoice> promptUnsavedTimeRecord(std::string message, std::string goOnLabel);

  // Stops the running time record before the file it is in is closed.
  // When the store refuses, asks (promptUnsavedTimeRecord): true to go on
  // with the record left open, false to stay, the record still tracked.
  [[nodiscard]] static Task<bool> stopTrackingOrAsk(ProviderContainer& container, std::string goOnLabel);

  // The exit prompt over the application window (not closed by a click
  // outside); `discard` without asking when there is no window; `cancel`
  // when closed without a button.
  [[nodiscard]] static Task<ExitSyncChoice> promptSyncOnExit();

  // Closes the running time record at the current time (or writes it whole
  // when only its start is known) and clears the tracking value, in
  // every case. Throws the store's failure after clearing them.
  [[nodiscard]] static Task<void> stopActiveTracking(ProviderContainer& container);

  // --- Database and vault commands (app_menu_bar_database_commands.cpp) ---

  // Picks a file, stops time tracking, clears the selection and switches to
  // the file, asking for its password while it is wrong.
  [[nodiscard]] static Task<void> openDatabase(ViewContext context, ProviderContainer& container);
  // Picks a path and a password, stops time tracking, clears the selection
  // and creates the file there (replacing one that exists).
  [[nodiscard]] static Task<void> newDatabase(ViewContext context, ProviderContainer& container);
  // Writes the open database into a chosen folder as a vault.
  [[nodiscard]] static Task<void> exportObsidian(ViewContext context, ProviderContainer& container);
  // Reads a chosen vault folder into the open database, then reloads the
  // outline.
  [[nodiscard]] static Task<void> importObsidian(ViewContext context, ProviderContainer& container);
  // Asks, then compacts the open database file and reports what it freed.
  [[nodiscard]] static Task<void> compactDatabase(ViewContext context, ProviderContainer& container);
  // The length of the file at `path`; none when it cannot be read.
  static std::optional<std::int64_t> fileSizeOrNull(const std::string& path);

  // --- The items, for the views that show them ---------------------------

  // The item with `label` in the menu `menu` ("File", "View", "Tools",
  // "Help", or "Theme" for the submenu); null when there is none.
  Gtk::MenuItem* findItem(const std::string& menu, const std::string& label);

 private:
  struct MenuEntry {
    std::string label;
    Gtk::Menu* menu = nullptr;
  };

  Gtk::Menu& addMenu(const std::string& label);
  // The item running `command` (none when its name is ""), with its label
  // and shortcut label, and the theme mark for the Theme submenu's.
  Gtk::MenuItem& addItem(Gtk::Menu& menu, const Command& command);
  void addDivider(Gtk::Menu& menu);
  // What the items show beside their enabled state: "Sync Log..." only
  // while a database is open, the check mark on the current theme mode.
  void updateItems();

  ProviderContainer& container_;
  std::unique_ptr<CommandGroup> commands_;
  std::vector<MenuEntry> menus_;
  Gtk::MenuItem* syncLogItem_ = nullptr;
  std::vector<std::pair<ThemeMode, Gtk::Label*>> themeMarks_;
  std::vector<sigc::connection> watches_;
};

}  // namespace qiv
