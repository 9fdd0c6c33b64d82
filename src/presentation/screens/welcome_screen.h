// The chooser shown when there is no usable last database: use the default
// location, create a database at a chosen place, open an existing file, or
// quit. It decides nothing about passwords: it hands the chosen path, and
// whether the file is to be created, to its callback. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "presentation/widgets/max_width_bin.h"
#include "presentation/widgets/option_card.h"
#include "presentation/widgets/tree_symbol.h"

namespace qiv {

class ProviderContainer;

class WelcomeScreen : public Gtk::Box {
 public:
  // `create`: true to create a new file at the path, false to open the
  // existing file, none to decide from the file.
  using OnPathChosen = std::function<void(std::string path, std::optional<bool> create)>;

  // `container` outlives the screen. Starts resolving the default database
  // path (creating its folder) on the next main-loop turn; until then the
  // default card shows "Resolving…" and does nothing. `onPathChosen` may
  // remove this screen from its parent, but must not destroy it inside the
  // call.
  WelcomeScreen(ProviderContainer& container, OnPathChosen onPathChosen);
  ~WelcomeScreen() override;

  // The resolved default database path; none until known.
  const std::optional<std::string>& defaultPath() const { return defaultPath_; }

 private:
  [[nodiscard]] Task<void> loadDefaultPath();
  void useDefault();
  [[nodiscard]] Task<void> createCustom();
  [[nodiscard]] Task<void> openExisting();
  void quit();
  void choseCreate(std::string path) { onPathChosen_(std::move(path), true); }
  void choseOpen(std::string path) { onPathChosen_(std::move(path), false); }

  ProviderContainer& container_;
  OnPathChosen onPathChosen_;
  std::optional<std::string> defaultPath_;

  Gtk::ScrolledWindow scroller_;
  MaxWidthBin limit_{560};
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  TreeSymbol symbol_{64};
  Gtk::Label heading_;
  Gtk::Label intro_;
  OptionCard defaultCard_;
  OptionCard createCard_;
  OptionCard openCard_;
  Gtk::Button quit_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
