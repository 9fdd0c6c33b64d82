// The one table of the application's commands: every menu item of the menu
// bar and the compact menu, every key the main screen binds and the compact
// app bar's buttons run a command of this table, by its name, through a
// CommandGroup. Adding a command is a row here, and a name in the layouts
// below where it shows. Main loop only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "presentation/providers/command_conditions_provider.h"
#include "presentation/widgets/menu_shortcuts.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

class ProviderContainer;

// The prefix of the commands' actions, for items and buttons naming one
// ("main.open-database").
inline constexpr const char* kCommandGroupName = "main";

// What a command needs before it can run; its action is disabled without
// it, which makes its items insensitive and its keys inert.
enum class CommandNeed { nothing, openDatabase, syncSetUp };

// What a command runs against: the view its dialogs and message bars open
// from (a weak link) and the container, which outlives every command.
struct CommandScope {
  ViewContext view;
  ProviderContainer& container;
};

struct Command {
  const char* name;  // of its action, unique
  // The menu bar's label, also the compact menu's unless `compactLabel`
  // is given; "" for a command that no menu shows.
  const char* label = "";
  const char* compactLabel = nullptr;
  // Shown at the right of the menu bar's item; "" for none.
  const char* shortcutLabel = "";
  // The keys the main screen binds to the command; none when it binds
  // none (F5 is the screen's own key handler, for its repeat rules).
  std::optional<KeyCombination> keys;
  CommandNeed need = CommandNeed::nothing;
  // Starts the command and returns; null when the view showing the group
  // supplies the handler (CommandGroup's `ownHandlers`).
  void (*run)(const CommandScope& scope) = nullptr;
};

// Every command, in no particular order of display.
const std::vector<Command>& commandTable();
// The row named `name`; null when there is none.
const Command* findCommand(std::string_view name);
// Whether `command` can run under `conditions`.
bool commandEnabled(const Command& command, const CommandConditions& conditions);

// A divider in a layout.
inline constexpr const char* kMenuDivider = "-";

// One menu of the menu bar: its title and its rows, each a command's name,
// kMenuDivider, or the title of another menu of the layout, which then
// opens as its submenu ("Theme").
struct MenuLayout {
  const char* title;
  std::vector<const char*> rows;
};
// File, View, Tools and Help in this order, then the submenus.
const std::vector<MenuLayout>& menuBarLayout();
// The compact menu's sections (dividers between them), of command names.
const std::vector<std::vector<const char*>>& compactMenuLayout();

}  // namespace qiv
