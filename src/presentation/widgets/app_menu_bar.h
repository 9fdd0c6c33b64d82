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

  // The commands shared by the menus, the shortcuts, the compact menu and
  // the status bar. `context` is the widget their dialogs and message bars
  // open from; it and `container` outlive the command. Each resumes on the
  // main loop and throws nothing; one that only opens a dialog completes
  // when the dialog is open.
  // A relay sync with the progress dialog.
  [[nodiscard]] static Task<void> syncNow(Gtk::Widget& context, ProviderContainer& container);
  // The timeline dialog of the selected task.
  [[nodiscard]] static Task<void> showTimeline(Gtk::Widget& context, ProviderContainer& container);
  [[nodiscard]] static Task<void> showTimeReport(Gtk::Widget& context, ProviderContainer& container);
  [[nodiscard]] static Task<void> showPreferences(Gtk::Widget& context, ProviderContainer& container);
  [[nodiscard]] static Task<void> checkForUpdate(Gtk::Widget& context, ProviderContainer& container);
  [[nodiscard]] static Task<void> showAbout(Gtk::Widget& context, ProviderContainer& container);
  // The exit sequence, then the end of the process when it answers true.
  [[nodiscard]] static Task<void> exitApp(ProviderContainer& container);
  // The database and vault commands.
  [[nodiscard]] static Task<void> openDatabase(Gtk::Widget& context, ProviderContainer& container);
  [[nodiscard]] static Task<void> newDatabase(Gtk::Widget& context, ProviderContainer& container);
  [[nodiscard]] static Task<void> exportObsidian(Gtk::Widget& context, ProviderContainer& container);
  [[nodiscard]] static Task<void> importObsidian(Gtk::Widget& context, ProviderContainer& container);
  [[nodiscard]] static Task<void> compactDatabase(Gtk::Widget& context, ProviderContainer& container);

 private:
  ProviderContainer& container_;
};

}  // namespace qiv
