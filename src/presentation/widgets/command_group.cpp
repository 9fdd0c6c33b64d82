/*
 * Makes one action for each row of the command table, puts them on the view and keeps their
 * enabled state in step with the command conditions. A row's own function comes first, then the
 * view's handler of that name; with neither, the action exists but is disabled.
 */
#include "presentation/widgets/command_group.h"

#include <utility>

#include "presentation/providers/command_conditions_provider.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/command_table.h"

namespace qiv {

CommandGroup::CommandGroup(Gtk::Widget& view, ProviderContainer& container, OwnHandlers ownHandlers)
    : container_(container), actions_(Gio::SimpleActionGroup::create()), ownHandlers_(std::move(ownHandlers)) {
  // The actions hold the view's weak link and the container, never the
  // view or this group: GTK may keep the actions a little longer.
  const ViewContext context(view);
  ProviderContainer* target = &container_;
  for (const Command& command : commandTable()) {
    if (command.run) {
      actions_->add_action(command.name, [context, target, run = command.run] { run({context, *target}); });
    } else if (auto own = ownHandlers_.find(command.name); own != ownHandlers_.end()) {
      actions_->add_action(command.name, own->second);
    } else {
      actions_->add_action(command.name)->set_enabled(false);
    }
  }
  view.insert_action_group(kCommandGroupName, actions_);
  conditions_ = container_.listen(commandConditionsProvider, [this] { updateEnabled(); });
  // New actions start enabled, so the current conditions have to be applied once here, without
  // waiting for a change.
  updateEnabled();
}

void CommandGroup::updateEnabled() {
  const CommandConditions& conditions = container_.read(commandConditionsProvider);
  for (const Command& command : commandTable()) {
    // Commands without a handler were disabled for good in the constructor; without this skip, a
    // met need would enable an action that does nothing.
    if (!command.run && !ownHandlers_.contains(command.name)) continue;
    auto action = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(actions_->lookup_action(command.name));
    if (action) action->set_enabled(commandEnabled(command, conditions));
  }
}

bool CommandGroup::activateShortcut(const GdkEventKey& event) {
  for (const Command& command : commandTable()) {
    // The first row that matches wins, so two commands with the same keys would leave the later
    // one unreachable by keyboard.
    if (command.keys && command.keys->matches(event)) {
      actions_->activate_action(command.name);
      return true;
    }
  }
  return false;
}

}  // namespace qiv
