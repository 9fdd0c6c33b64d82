// The compact layout's page of the selected task, with the tabs Notes,
// Time and Files (0, 1, 2): the note editor, the time totals with the time
// records, and the attachment list. Leaving the page disposes the editor,
// which writes the open note. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/notebook.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "presentation/providers/provider_container.h"
#include "presentation/widgets/task_page_tabs.h"

namespace qiv {

class TaskEditorScreen : public Gtk::Box {
 public:
  static constexpr int kNotesTab = kTaskNotesTab;
  static constexpr int kTimeTab = kTaskTimeTab;
  static constexpr int kFilesTab = kTaskFilesTab;

  // `initialTab` is clamped to 0..2. `container` outlives the page.
  TaskEditorScreen(ProviderContainer& container, int initialTab);
  ~TaskEditorScreen() override;

  // The tab shown first.
  int initialTab() const { return initialTab_; }
  // The user asked to leave the page.
  sigc::signal<void()>& signalBack() { return back_; }

  int currentTabForTesting() const { return tabs_.get_current_page(); }
  const Gtk::Label& titleForTesting() const { return title_; }
  const Gtk::Label& filesCaptionForTesting() const { return filesCaption_; }

 private:
  void onSelectionChanged();
  void updateTitleBar();
  void updateFilesCaption();
  void rebuildTaskTabs();

  ProviderContainer& container_;
  int initialTab_;
  std::optional<std::int64_t> taskId_;
  Gtk::Box titleBar_;
  Gtk::Button backButton_;
  Gtk::Label title_;
  Gtk::Button trackButton_;
  Gtk::Notebook tabs_;
  Gtk::Label notesCaption_, timeCaption_, filesCaption_;
  Gtk::Box timeTab_, filesTab_;
  FamilySubscription countWatch_;
  FamilySubscription titleWatch_;  // the shown task, for its title
  std::vector<sigc::connection> watches_;
  sigc::signal<void()> back_;
};

}  // namespace qiv
