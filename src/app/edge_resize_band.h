// Lays an 8-pixel band along every edge and corner of the window over its
// content: the pointer shows the matching resize cursor there, and a press
// starts resizing the window in that direction. The window has no system
// decorations, so this band is the only way to resize it with the pointer.
// Main loop only.
#pragma once

#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>

#include <array>
#include <memory>

#include "qiv/engine/plugins/window_manager.h"

namespace qiv {

class EdgeResizeBand : public Gtk::Overlay {
 public:
  static constexpr int kBandWidth = 8;

  // `window` may be null: the band is then shown but does nothing.
  explicit EdgeResizeBand(std::shared_ptr<engine::WindowManager> window);
  ~EdgeResizeBand() override;

  // The handle of `edge`, for tests that press it.
  Gtk::EventBox& handleForTesting(engine::ResizeEdge edge);

 private:
  class Handle;
  std::shared_ptr<engine::WindowManager> window_;  // fixed after construction
  std::array<Handle*, 8> handles_{};  // children, owned by GTK
};

}  // namespace qiv
