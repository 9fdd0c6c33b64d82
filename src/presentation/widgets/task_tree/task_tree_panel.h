// The outline of the open database; fills the space it is given.
// Until the outline and editor land it shows an empty, labelled view.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace qiv {

class ProviderContainer;

class TaskTreePanel : public Gtk::Box {
 public:
  // `container` outlives the panel.
  explicit TaskTreePanel(ProviderContainer& container);
  ~TaskTreePanel() override;

 private:
  ProviderContainer& container_;
  Gtk::Label placeholder_;
};

}  // namespace qiv
