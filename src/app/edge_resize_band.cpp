#include "app/edge_resize_band.h"

#include <gdkmm/cursor.h>

namespace qiv {

using engine::ResizeEdge;

namespace {

struct EdgeLayout {
  ResizeEdge edge;
  const char* cursor;
  Gtk::Align halign;
  Gtk::Align valign;
  bool horizontalStrip;  // spans the width (top, bottom)
  bool verticalStrip;    // spans the height (left, right)
};

// Strips first, corners last: the later overlay children lie on top, so a
// corner square wins over the two strips it overlaps.
constexpr EdgeLayout kLayouts[] = {
    {ResizeEdge::top, "n-resize", Gtk::ALIGN_FILL, Gtk::ALIGN_START, true, false},
    {ResizeEdge::bottom, "s-resize", Gtk::ALIGN_FILL, Gtk::ALIGN_END, true, false},
    {ResizeEdge::left, "w-resize", Gtk::ALIGN_START, Gtk::ALIGN_FILL, false, true},
    {ResizeEdge::right, "e-resize", Gtk::ALIGN_END, Gtk::ALIGN_FILL, false, true},
    {ResizeEdge::topLeft, "nw-resize", Gtk::ALIGN_START, Gtk::ALIGN_START, false, false},
    {ResizeEdge::topRight, "ne-resize", Gtk::ALIGN_END, Gtk::ALIGN_START, false, false},
    {ResizeEdge::bottomLeft, "sw-resize", Gtk::ALIGN_START, Gtk::ALIGN_END, false, false},
    {ResizeEdge::bottomRight, "se-resize", Gtk::ALIGN_END, Gtk::ALIGN_END, false, false},
};

}  // namespace

class EdgeResizeBand::Handle : public Gtk::EventBox {
 public:
  Handle(const EdgeLayout& layout, std::shared_ptr<engine::WindowManager> window)
      : layout_(layout), window_(std::move(window)) {
    // An own (client-side) window so that the cursor belongs to the strip
    // alone; it paints nothing, the content shows through.
    set_visible_window(true);
    set_app_paintable(true);
    set_halign(layout.halign);
    set_valign(layout.valign);
    set_size_request(layout.horizontalStrip ? -1 : kBandWidth, layout.verticalStrip ? -1 : kBandWidth);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::ENTER_NOTIFY_MASK);
    signal_draw().connect([](const Cairo::RefPtr<Cairo::Context>&) { return true; }, false);
    // Set when the pointer first comes in, not at realise: loading eight
    // cursors from the cursor theme held up the first frame.
    signal_enter_notify_event().connect(
        [this](GdkEventCrossing*) {
          Glib::RefPtr<Gdk::Window> own = get_window();
          if (own && !own->get_cursor()) own->set_cursor(Gdk::Cursor::create(get_display(), layout_.cursor));
          return false;
        },
        false);
    signal_button_press_event().connect(
        [this](GdkEventButton* event) {
          if (event->button != 1 || event->type != GDK_BUTTON_PRESS || !window_) return false;
          window_->startResizing(layout_.edge);
          return true;
        },
        false);
  }

  ResizeEdge edge() const { return layout_.edge; }

 private:
  const EdgeLayout& layout_;
  std::shared_ptr<engine::WindowManager> window_;
};

EdgeResizeBand::EdgeResizeBand(std::shared_ptr<engine::WindowManager> window) : window_(std::move(window)) {
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    handles_[i] = Gtk::make_managed<Handle>(kLayouts[i], window_);
    add_overlay(*handles_[i]);
    set_overlay_pass_through(*handles_[i], false);
    handles_[i]->show();
  }
}

EdgeResizeBand::~EdgeResizeBand() = default;

Gtk::EventBox& EdgeResizeBand::handleForTesting(ResizeEdge edge) {
  for (Handle* handle : handles_) {
    if (handle->edge() == edge) return *handle;
  }
  return *handles_.front();
}

}  // namespace qiv
