// The task search box with its results, shown while searchVisibleProvider is true.
// Until the outline and editor land it shows an empty, labelled view.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace qiv {

class ProviderContainer;

class SearchPanel : public Gtk::Box {
 public:
  // `container` outlives the panel.
  explicit SearchPanel(ProviderContainer& container);
  ~SearchPanel() override;

 private:
  ProviderContainer& container_;
  Gtk::Label placeholder_;
};

}  // namespace qiv
