// "About Qiv": the program, its version, what it is for, and the licences
// of the fonts it ships. Modal; a click outside closes it. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/dialog.h>
#include <gtkmm/expander.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/label.h>

#include "core/async/lifetime.h"
#include "core/async/task.h"

namespace qiv {

class ProviderContainer;

class QivAboutDialog : public Gtk::Dialog {
 public:
  // Shows "Qiv" at once and adds the version when it is known. The font
  // licences come from the container's fontLicencesProvider and are read
  // when the licences are first expanded. `container` outlives the dialog.
  explicit QivAboutDialog(ProviderContainer& container);
  ~QivAboutDialog() override;

  // Opens the dialog over the application window and resumes when it is
  // closed (Close, Escape or a click outside).
  [[nodiscard]] static Task<void> show(ProviderContainer& container);

  // The first line: "Qiv" and, once known, a blank and the version.
  std::string headlineForTesting() const { return headline_.get_text(); }
  Gtk::Expander& licencesForTesting() { return licences_; }
  Gtk::Box& licenceListForTesting() { return licenceList_; }

 private:
  [[nodiscard]] Task<void> loadVersion();
  void fillLicences();

  ProviderContainer& container_;
  Gtk::Box content_;
  Gtk::Box titleRow_;
  Gtk::Label headline_;
  Gtk::Expander licences_;
  Gtk::ScrolledWindow licenceScroller_;  // bounds the open list's height
  Gtk::Box licenceList_;
  bool licencesFilled_ = false;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
