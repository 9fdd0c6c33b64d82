/*
 * Ties each command name to its captions, keys, need and the function that runs it, and lays out
 * the menu bar and the compact menu as lists of those names. The small templates above the table
 * adapt differently shaped operations to one form that takes a CommandScope, and hand asynchronous
 * work to spawn. They read providers at the moment the command runs, so they act on what is
 * published then and not when the table was built. A name is the link between table, layouts and
 * handlers, so renaming a command means changing it in each of these.
 */
#include "presentation/widgets/command_table.h"

#include <gdk/gdkkeysyms.h>

#include <memory>

#include "core/async/spawn.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/theme_picker_dialog.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv {
namespace {

// A command of AppMenuBar taking the view and the container.
template <Task<void> (*command)(ViewContext, ProviderContainer&)>
void start(const CommandScope& scope) {
  // The menu function is a template argument, so each one gets its own instance of start and the
  // table can refer to it without a capturing lambda.
  spawn(command(scope.view, scope.container));
}

template <ThemeMode mode>
void setTheme(const CommandScope& scope) {
  spawn(AppMenuBar::setThemeMode(scope.container, mode));
}

template <TaskMove move>
void moveTask(const CommandScope& scope) {
  // The action is copied out of the provider, so the coroutine below does not depend on the
  // provider still holding it. An empty one means that there is nothing to move, and the command
  // ends quietly.
  if (TaskMoveAction action = scope.container.read(taskMoveProvider)) {
    // The lambda itself is passed to spawn, not the task it returns: a coroutine reads its
    // captures from the lambda object, which must therefore outlive every suspension.
    spawn([action]() -> Task<void> { co_await action(move); });
  }
}

// The shortcut hands the focus back to the note editor as it hides the
// panel; the compact app bar's button leaves the focus where it is.
template <bool restoreFocus>
void toggleSearch(const CommandScope& scope) {
  ProviderContainer& container = scope.container;
  if (container.read(searchVisibleProvider)) {
    container.controller(searchVisibleProvider).value(false);
    // Hiding the panel also empties the query, so no search text stays in effect while its field
    // is out of sight, and the next showing starts blank.
    container.controller(searchQueryProvider).value("");
    if (restoreFocus) restoreEditorFocus(container);
  } else {
    container.controller(searchVisibleProvider).value(true);
  }
}

template <bool child>
void createTask(const CommandScope& scope) {
  if (const std::optional<TaskCreationActions>& creation = scope.container.read(taskCreationProvider)) {
    // The choice is made and the function copied before the coroutine starts, since `creation`
    // refers to the container's value, which may change while the task is suspended.
    spawn([create = child ? creation->createChildTask : creation->createTask]() -> Task<void> { co_await create(); });
  }
}

void showThemePicker(const CommandScope& scope) {
  ProviderContainer& container = scope.container;
  spawn([&container]() -> Task<void> {
    // The dialog is a local of the coroutine and so lives until runDialog has finished. The
    // container is held by reference and has to outlive the open dialog.
    ThemePickerDialog dialog(container);
    co_await runDialog(dialog);
  });
}

// What the wide title bar's close button does.
void closeWindow(const CommandScope& scope) {
  if (const std::shared_ptr<engine::WindowManager>& window = scope.container.read(windowManagerProvider)) {
    window->close();
  }
}

using enum CommandNeed;

}  // namespace

const std::vector<Command>& commandTable() {
  // Fields a row leaves out keep their defaults, and those given must follow the order in which
  // Command declares them, as C++ requires of designated initializers. A shortcutLabel is only a
  // caption: sync-now shows F5 but has no keys of its own. A row without run, such as
  // sync-shortcut, works only where the view supplies a handler to its CommandGroup.
  static const std::vector<Command> table = {
      {.name = "open-database", .label = "Open...", .compactLabel = "Open Database...", .shortcutLabel = "Ctrl+O",
       .keys = primaryActivator(GDK_KEY_o), .run = &start<&AppMenuBar::openDatabase>},
      {.name = "new-database", .label = "New Database...", .run = &start<&AppMenuBar::newDatabase>},
      {.name = "export-obsidian", .label = "Export to Obsidian...", .shortcutLabel = "Ctrl+E",
       .keys = primaryActivator(GDK_KEY_e), .need = openDatabase, .run = &start<&AppMenuBar::exportObsidian>},
      {.name = "import-obsidian", .label = "Import from Obsidian...", .need = openDatabase,
       .run = &start<&AppMenuBar::importObsidian>},
      {.name = "exit", .label = "Exit", .shortcutLabel = "Ctrl+Q", .keys = primaryActivator(GDK_KEY_q),
       .run = [](const CommandScope& scope) { spawn(AppMenuBar::exitApp(scope.container)); }},
      // The item only shows the panel; its key toggles it.
      {.name = "find", .label = "Find...", .shortcutLabel = "Ctrl+Shift+F",
       .run = [](const CommandScope& scope) { AppMenuBar::showSearch(scope.container); }},
      {.name = "toggle-search", .keys = primaryActivator(GDK_KEY_f, true), .run = &toggleSearch<true>},
      {.name = "toggle-search-compact", .run = &toggleSearch<false>},
      {.name = "theme-system", .label = "System", .run = &setTheme<ThemeMode::system>},
      {.name = "theme-light", .label = "Light", .run = &setTheme<ThemeMode::light>},
      {.name = "theme-dark", .label = "Dark", .run = &setTheme<ThemeMode::dark>},
      {.name = "theme", .label = "Theme...", .run = &showThemePicker},
      {.name = "timeline", .label = "Timeline...", .shortcutLabel = "Ctrl+Shift+T",
       .keys = primaryActivator(GDK_KEY_t, true), .need = openDatabase, .run = &start<&AppMenuBar::showTimeline>},
      {.name = "time-report", .label = "Time Report...", .shortcutLabel = "Ctrl+Shift+R",
       .keys = primaryActivator(GDK_KEY_r, true), .need = openDatabase, .run = &start<&AppMenuBar::showTimeReport>},
      {.name = "compact-database", .label = "Compact Database...", .need = openDatabase,
       .run = &start<&AppMenuBar::compactDatabase>},
      {.name = "sync-now", .label = "Sync Now", .shortcutLabel = "F5", .need = syncSetUp,
       .run = &start<&AppMenuBar::syncNow>},
      // F5, with the screen's guard against a second run of its own.
      {.name = "sync-shortcut", .need = syncSetUp},
      {.name = "sync-p2p", .label = "Sync P2P...", .shortcutLabel = "Shift+F5",
       .keys = KeyCombination{GDK_KEY_F5, GDK_SHIFT_MASK}, .need = openDatabase,
       .run = &start<&AppMenuBar::showP2pSync>},
      // The journal lives in the open file. The compact menu lists it also
      // without one; the menu bar shows it only with one.
      {.name = "sync-log", .label = "Sync Log...", .need = openDatabase, .run = &start<&AppMenuBar::showSyncLog>},
      {.name = "preferences", .label = "Preferences...", .shortcutLabel = "Ctrl+,",
       .keys = primaryActivator(GDK_KEY_comma), .run = &start<&AppMenuBar::showPreferences>},
      {.name = "check-for-update", .label = "Check for Update...", .run = &start<&AppMenuBar::checkForUpdate>},
      {.name = "about", .label = "About Qiv", .run = &start<&AppMenuBar::showAbout>},
      {.name = "close-window", .run = &closeWindow},
      // These act on what the outline published, and do nothing without it.
      {.name = "new-task", .keys = primaryActivator(GDK_KEY_n), .run = &createTask<false>},
      {.name = "new-child-task", .keys = primaryActivator(GDK_KEY_n, true), .run = &createTask<true>},
      {.name = "move-up", .keys = treeMoveActivator(GDK_KEY_Up), .run = &moveTask<TaskMove::up>},
      {.name = "move-down", .keys = treeMoveActivator(GDK_KEY_Down), .run = &moveTask<TaskMove::down>},
      {.name = "move-to-parent-level", .keys = treeMoveActivator(GDK_KEY_Left),
       .run = &moveTask<TaskMove::toParentLevel>},
      {.name = "move-under-previous", .keys = treeMoveActivator(GDK_KEY_Right),
       .run = &moveTask<TaskMove::underPrevious>},
  };
  return table;
}

// Searches from the top and compares the text, case included; null for an unknown name. The table
// is built once and never changed, so a pointer returned here stays valid while the program runs.
const Command* findCommand(std::string_view name) {
  for (const Command& command : commandTable()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

bool commandEnabled(const Command& command, const CommandConditions& conditions) {
  // A need is a single condition, not a ladder: sync-now looks only at syncSetUp and would be
  // enabled with databaseOpen false. A need matching no case counts as met.
  switch (command.need) {
    case nothing:
      return true;
    case openDatabase:
      return conditions.databaseOpen;
    case syncSetUp:
      return conditions.syncSetUp;
  }
  return true;
}

const std::vector<MenuLayout>& menuBarLayout() {
  // Entries are command names apart from the dividers and the capitalised "Theme" under View,
  // which matches the title of the last layout here. The lower-case "theme" is a different thing,
  // the command that opens the theme picker, so the case of the letter matters.
  static const std::vector<MenuLayout> layout = {
      {"File", {"open-database", "new-database", kMenuDivider, "export-obsidian", "import-obsidian", kMenuDivider,
                "exit"}},
      {"View", {"find", kMenuDivider, "Theme"}},
      {"Tools", {"timeline", "time-report", kMenuDivider, "compact-database", kMenuDivider, "sync-now", "sync-p2p",
                 "sync-log", kMenuDivider, "preferences"}},
      {"Help", {"check-for-update", kMenuDivider, "about"}},
      {"Theme", {"theme-system", "theme-light", "theme-dark"}},
  };
  return layout;
}

const std::vector<std::vector<const char*>>& compactMenuLayout() {
  // Each inner list is a group without a title. Here "theme" is the picker command, where the menu
  // bar offers the three theme modes one by one.
  static const std::vector<std::vector<const char*>> layout = {
      {"open-database", "new-database", "sync-p2p", "sync-log"},
      {"timeline", "time-report", "compact-database"},
      {"export-obsidian", "import-obsidian"},
      {"theme", "preferences", "check-for-update", "about"},
  };
  return layout;
}

}  // namespace qiv
