// The note editor of the selected task: the right pane of the wide layout.
// Until the outline and editor land it shows an empty, labelled view.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace qiv {

class ProviderContainer;

class TaskEditorPanel : public Gtk::Box {
 public:
  // `container` outlives the panel.
  explicit TaskEditorPanel(ProviderContainer& container);
  ~TaskEditorPanel() override;

 private:
  ProviderContainer& container_;
  Gtk::Label placeholder_;
};

}  // namespace qiv
