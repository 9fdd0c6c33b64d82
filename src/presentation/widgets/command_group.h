// The actions of every command of the command table, bound to one view and
// inserted on it under kCommandGroupName, so that the items, buttons and
// keys inside that view reach them. Each action is enabled exactly while
// commandConditionsProvider meets its command's need; a disabled action
// ignores activation, so its keys do nothing either.
//
// Main loop only. Owned by the view it is bound to; `container` outlives it.
#pragma once

#include <giomm/simpleactiongroup.h>
#include <gtkmm/widget.h>

#include <functional>
#include <map>
#include <string>

#include "core/async/scoped_connection.h"

namespace qiv {

class ProviderContainer;

class CommandGroup {
 public:
  // The handlers the view supplies itself, by command name, for the
  // commands whose table row has none; such a command without one here
  // stays disabled.
  using OwnHandlers = std::map<std::string, std::function<void()>>;

  CommandGroup(Gtk::Widget& view, ProviderContainer& container, OwnHandlers ownHandlers = {});
  CommandGroup(const CommandGroup&) = delete;
  CommandGroup& operator=(const CommandGroup&) = delete;

  const Glib::RefPtr<Gio::SimpleActionGroup>& actions() const { return actions_; }

  // Runs the command whose keys `event` is, when it is enabled; true when
  // `event` is the keys of a command, enabled or not (a disabled command's
  // keys go nowhere else).
  bool activateShortcut(const GdkEventKey& event);

 private:
  void updateEnabled();

  ProviderContainer& container_;
  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  OwnHandlers ownHandlers_;
  ScopedConnection conditions_;
};

}  // namespace qiv
