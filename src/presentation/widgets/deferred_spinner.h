// A spinner for loads that are usually quick: it draws nothing until it has
// been on screen for kRevealDelayMs, and keeps its place meanwhile. Its
// first draw loads the icon theme's SVG loader and librsvg (a measured
// ~8 MB resident for the rest of the process), which a load that ends
// sooner never pays; nor does the user see a spinner flash.
// Start, stop and visibility work as for any Gtk::Spinner. Main loop only.
#pragma once

#include <gtkmm/spinner.h>
#include <sigc++/connection.h>

#include "core/async/scoped_connection.h"

namespace qiv {

class DeferredSpinner : public Gtk::Spinner {
 public:
  static constexpr unsigned kRevealDelayMs = 300;

  DeferredSpinner();
  ~DeferredSpinner() override;

  // True once it has been mapped for the delay; false again when unmapped.
  bool isRevealed() const { return revealed_; }

 protected:
  void on_map() override;
  void on_unmap() override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ScopedConnection reveal_;
  bool revealed_ = false;
};

}  // namespace qiv
