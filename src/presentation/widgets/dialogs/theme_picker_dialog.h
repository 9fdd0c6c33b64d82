// The dialog "Theme": System, Light or Dark, the current mode selected and
// followed while open; choosing one stores it and closes the dialog.
// Main loop only; `container` outlives the dialog.
#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/radiobutton.h>

#include "presentation/providers/provider_container.h"

namespace qiv {

class ThemePickerDialog : public Gtk::Dialog {
 public:
  explicit ThemePickerDialog(ProviderContainer& container);
  ~ThemePickerDialog() override;

 private:
  void showCurrentMode();
  void choose(int index);

  ProviderContainer& container_;
  Gtk::RadioButton choices_[3];
  bool showing_ = false;  // set_active emits "clicked" too
  sigc::connection themeWatch_;
};

}  // namespace qiv
