// The application's tree symbol (a root node with two child nodes), drawn
// in the widget's CSS colour at a fixed size. Main loop only.
#pragma once

#include <gtkmm/drawingarea.h>

namespace qiv {

class TreeSymbol : public Gtk::DrawingArea {
 public:
  // A square of `size` logical pixels.
  explicit TreeSymbol(int size);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

}  // namespace qiv
