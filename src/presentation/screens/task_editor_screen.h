// The compact layout's page of one task, with the tabs Notes, Time and
// Files (0, 1, 2). Until the editor lands it shows the tab it opened on
// and a way back. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

namespace qiv {

class ProviderContainer;

class TaskEditorScreen : public Gtk::Box {
 public:
  static constexpr int kNotesTab = 0;
  static constexpr int kTimeTab = 1;
  static constexpr int kFilesTab = 2;

  // `initialTab` is clamped to 0..2. `container` outlives the page.
  TaskEditorScreen(ProviderContainer& container, int initialTab);
  ~TaskEditorScreen() override;

  // The tab shown first.
  int initialTab() const { return initialTab_; }
  // The user asked to leave the page.
  sigc::signal<void()>& signalBack() { return back_; }

 private:
  ProviderContainer& container_;
  int initialTab_;
  Gtk::Button backButton_;
  Gtk::Label placeholder_;
  sigc::signal<void()> back_;
};

}  // namespace qiv
