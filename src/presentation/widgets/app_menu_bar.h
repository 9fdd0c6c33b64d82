// The window's menu bar and the commands it shares with the shortcuts, the
// compact menu and the status bar. Main loop only.
#pragma once

#include <gtkmm/menubar.h>

#include "core/async/task.h"

namespace qiv {

class ProviderContainer;

class AppMenuBar : public Gtk::MenuBar {
 public:
  // `container` outlives the menu bar.
  explicit AppMenuBar(ProviderContainer& container);
  ~AppMenuBar() override;

  // The exit sequence: flush the editor, save the tree state, close the
  // running time record, offer a sync when changes are pending. True to go
  // on with the exit, false when the user cancelled it. Never throws.
  [[nodiscard]] static Task<bool> runExitSequence(ProviderContainer& container);

 private:
  ProviderContainer& container_;
};

}  // namespace qiv
