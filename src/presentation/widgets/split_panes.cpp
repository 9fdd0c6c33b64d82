/*
 * Lays out two panes and a drag handle by hand. A drag changes leadingWidth_ and queues a resize;
 * the next allocation fits that wish into the room there is without storing the reduced width, so
 * the pane regains it when the window widens. The children are parented directly in the
 * constructor, and on_remove sets their pointers to null, which measuring, allocation and
 * traversal therefore check.
 */
#include "presentation/widgets/split_panes.h"

#include <gdkmm/cursor.h>

#include <algorithm>

namespace qiv {

namespace {

double clampWidth(double width) {
  return std::clamp(width, SplitPanes::kMinLeadingWidth, SplitPanes::kMaxLeadingWidth);
}

}  // namespace

SplitPanes::SplitPanes(Gtk::Widget& leading, Gtk::Widget& trailing, double leadingWidth)
    : leading_(&leading), splitter_(Gtk::make_managed<Gtk::EventBox>()), trailing_(&trailing),
      leadingWidth_(clampWidth(leadingWidth)) {
  // Without a window of its own the container's children are placed in the parent window's
  // coordinates, which is why on_size_allocate adds the allocation's x and y.
  set_has_window(false);
  set_redraw_on_allocate(false);
  splitter_->get_style_context()->add_class("qiv-splitter");
  splitter_->set_size_request(kSplitterWidth, -1);
  splitter_->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
  // The cursor belongs to the GdkWindow, which exists only from realization on and is made anew if
  // the widget is realized again.
  splitter_->signal_realize().connect([this] {
    splitter_->get_window()->set_cursor(Gdk::Cursor::create(splitter_->get_display(), "col-resize"));
  });
  splitter_->signal_button_press_event().connect(sigc::mem_fun(*this, &SplitPanes::onSplitterPress), false);
  splitter_->signal_motion_notify_event().connect(sigc::mem_fun(*this, &SplitPanes::onSplitterMotion), false);
  splitter_->signal_button_release_event().connect(sigc::mem_fun(*this, &SplitPanes::onSplitterRelease), false);
  leading_->set_parent(*this);
  splitter_->set_parent(*this);
  trailing_->set_parent(*this);
  splitter_->show();  // internal: show_all_children does not reach it
  show_all_children();
}

SplitPanes::~SplitPanes() = default;

Gtk::SizeRequestMode SplitPanes::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_CONSTANT_SIZE; }

// The stored width enters the natural size only. With leadingWidth_ 300, a leading minimum of 50
// and a trailing pane of 100 minimum and 500 natural, the minimum is 4 + 50 + 100 = 154 and the
// natural width 4 + 300 + 500 = 804.
void SplitPanes::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = kSplitterWidth;
  natural = kSplitterWidth + static_cast<int>(leadingWidth_);
  for (Gtk::Widget* pane : {leading_, trailing_}) {
    if (!pane || !pane->get_visible()) continue;
    int paneMinimum = 0, paneNatural = 0;
    pane->get_preferred_width(paneMinimum, paneNatural);
    minimum += paneMinimum;
    if (pane == trailing_) natural += paneNatural;
  }
}

void SplitPanes::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  for (Gtk::Widget* pane : {leading_, trailing_}) {
    if (!pane || !pane->get_visible()) continue;
    int paneMinimum = 0, paneNatural = 0;
    pane->get_preferred_height(paneMinimum, paneNatural);
    minimum = std::max(minimum, paneMinimum);
    natural = std::max(natural, paneNatural);
  }
}

void SplitPanes::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  get_preferred_height_vfunc(minimum, natural);
}

void SplitPanes::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void SplitPanes::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  int leadingMinimum = 0, trailingMinimum = 0, ignored = 0;
  if (leading_) leading_->get_preferred_width(leadingMinimum, ignored);
  if (trailing_) trailing_->get_preferred_width(trailingMinimum, ignored);
  const int room = std::max(0, allocation.get_width() - kSplitterWidth);
  // At width 500 with a wish of 400 and minimums of 50 and 200, room is 496 and the leading pane
  // gets 296, leaving the trailing one its 200. At width 40, room is 36 and both bounds become 36,
  // so the trailing pane gets 0. The outer max keeps the upper bound from falling below the lower,
  // for which std::clamp is undefined.
  const int leadingWidth = std::clamp(static_cast<int>(leadingWidth_), std::min(leadingMinimum, room),
                                      std::max(std::min(leadingMinimum, room), room - trailingMinimum));
  const int x = allocation.get_x(), y = allocation.get_y(), height = allocation.get_height();
  if (leading_) {
    Gtk::Allocation a(x, y, leadingWidth, height);
    leading_->size_allocate(a);
  }
  if (splitter_) {
    Gtk::Allocation s(x + leadingWidth, y, kSplitterWidth, height);
    splitter_->size_allocate(s);
  }
  if (trailing_) {
    Gtk::Allocation t(x + leadingWidth + kSplitterWidth, y, std::max(0, room - leadingWidth), height);
    trailing_->size_allocate(t);
  }
}

// The splitter is passed only to callers that ask for internal children, so get_children() lists
// just the panes.
void SplitPanes::forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) {
  // The callback may remove the child (destruction): read the next first.
  Gtk::Widget* trailing = trailing_;
  Gtk::EventBox* splitter = splitter_;
  if (leading_) callback(leading_->gobj(), data);
  if (includeInternals && splitter) callback(GTK_WIDGET(splitter->gobj()), data);
  if (trailing) callback(trailing->gobj(), data);
}

void SplitPanes::on_add(Gtk::Widget*) { g_warning("SplitPanes takes its panes at construction"); }

void SplitPanes::on_remove(Gtk::Widget* child) {
  if (!child) return;
  // Read before unparent, which may release the last reference to the child. The member is cleared
  // before it too, so no later layout or traversal reaches a freed widget.
  const bool visible = child->get_visible();
  if (child == leading_) {
    leading_ = nullptr;
  } else if (child == trailing_) {
    trailing_ = nullptr;
  } else if (child == splitter_) {
    splitter_ = nullptr;
  } else {
    return;
  }
  child->unparent();
  if (visible) queue_resize();
}

// G_TYPE_NONE tells GTK that the container accepts no further children.
GType SplitPanes::child_type_vfunc() const { return G_TYPE_NONE; }

bool SplitPanes::onSplitterPress(GdkEventButton* event) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return false;
  // Root coordinates are used because the splitter moves with the drag, and a position relative to
  // it would shift along.
  dragX_ = event->x_root;
  draggedWidth_ = false;
  return true;
}

bool SplitPanes::onSplitterMotion(GdkEventMotion* event) {
  if (!dragX_) return false;
  const double next = clampWidth(leadingWidth_ + (event->x_root - *dragX_));
  // Follows the pointer even when the width is held at a limit. From 590, a move of 30 right stops
  // at 600, and a move of 5 back then gives 595 at once.
  dragX_ = event->x_root;
  if (next != leadingWidth_) {
    leadingWidth_ = next;
    queue_resize();
    draggedWidth_ = true;
    leadingWidthChanged_.emit(leadingWidth_);
  }
  return true;
}

bool SplitPanes::onSplitterRelease(GdkEventButton* event) {
  if (event->button != 1) return false;
  // Taken before the drag state is cleared. A click that changed no width emits nothing, and a
  // handler of the signal finds the drag already over.
  const bool settled = dragX_ && draggedWidth_;
  dragX_.reset();
  draggedWidth_ = false;
  if (settled) leadingWidthSettled_.emit(leadingWidth_);
  return true;
}

}  // namespace qiv
