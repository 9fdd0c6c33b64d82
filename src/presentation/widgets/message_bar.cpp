#include "presentation/widgets/message_bar.h"

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/overlay.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <deque>

#include "core/async/timer_source.h"
#include "presentation/widgets/status_bar.h"
#include "presentation/widgets/view_context.h"

namespace qiv {
namespace {

constexpr const char* kBarKey = "qiv-message-bar";

// error_color is GTK's name for the theme's error colour (the theme maps it
// to its own); the plain bar keeps the window's surface colours, set off
// by a border so that it reads as a note over the content.
constexpr const char* kCss = R"(
.qiv-message-bar { border-radius: 6px;
  background-color: @theme_bg_color; border: 1px solid @borders; }
.qiv-message-bar.failure { background-color: @error_color; border-color: @error_color; }
.qiv-message-bar.failure label { color: #ffffff; }
)";

// Where a bar goes in `window`. A window whose status bar lies in an
// overlay (the main window) gets the bar floating over the bottom of its
// content, just above the status bar, so nothing moves when the bar comes
// or goes. Other windows get it in the box holding their status bar,
// just above it, else at the end of their outermost vertical box. Breadth
// first, so the main screen's own status bar wins over one deeper down.
struct Place {
  Gtk::Box* box = nullptr;
  Gtk::Widget* before = nullptr;
  Gtk::Overlay* overlay = nullptr;

  Gtk::Container* holder() const {
    if (overlay) return overlay;
    return box;
  }
};

Place placeIn(Gtk::Window& window) {
  Place place;
  Gtk::Overlay* firstOverlay = nullptr;
  std::deque<Gtk::Widget*> queue;
  if (Gtk::Widget* child = window.get_child()) queue.push_back(child);
  while (!queue.empty()) {
    Gtk::Widget* widget = queue.front();
    queue.pop_front();
    if (dynamic_cast<StatusBar*>(widget) != nullptr) {
      if (firstOverlay != nullptr && widget->is_ancestor(*firstOverlay)) return Place{.overlay = firstOverlay};
      if (auto* box = dynamic_cast<Gtk::Box*>(widget->get_parent())) return Place{box, widget};
    }
    if (auto* overlay = dynamic_cast<Gtk::Overlay*>(widget); overlay != nullptr && firstOverlay == nullptr) {
      firstOverlay = overlay;
    }
    auto* box = dynamic_cast<Gtk::Box*>(widget);
    if (place.box == nullptr && box != nullptr && box->get_orientation() == Gtk::ORIENTATION_VERTICAL) {
      place.box = box;
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        if (child->get_visible()) queue.push_back(child);
      }
    }
  }
  return place;
}

// The shown status bar under `root`, breadth first; null when none.
Gtk::Widget* findStatusBar(Gtk::Widget* root) {
  std::deque<Gtk::Widget*> queue{root};
  while (!queue.empty()) {
    Gtk::Widget* widget = queue.front();
    queue.pop_front();
    if (dynamic_cast<StatusBar*>(widget) != nullptr) return widget;
    if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        if (child->get_visible()) queue.push_back(child);
      }
    }
  }
  return nullptr;
}

// Keeps a floating bar above the status bar, whatever the window's height;
// the status bar is looked up each time, as the layout may have replaced it.
bool placeOverStatusBar(Gtk::Widget* bar, Gdk::Rectangle* allocation, Gtk::Overlay& overlay) {
  Gtk::Widget* statusBar = overlay.get_child() ? findStatusBar(overlay.get_child()) : nullptr;
  // Sizes and allocations here include the bar's margins; GTK takes them
  // off inside the allocation.
  const int width = std::max(1, overlay.get_allocated_width());
  int minimum = 0, natural = 0;
  bar->get_preferred_height_for_width(width, minimum, natural);
  int above = overlay.get_allocated_height();
  if (statusBar != nullptr && statusBar->get_mapped()) {
    int x = 0, y = 0;
    if (statusBar->translate_coordinates(overlay, 0, 0, x, y)) above = y;
  }
  *allocation = Gdk::Rectangle(0, std::max(0, above - natural), width, natural);
  return true;
}

}  // namespace

MessageBar::MessageBar(Gtk::Window& window) : window_(window.gobj()) {
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  g_object_set_data(G_OBJECT(window_), kBarKey, this);
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kCss);
  get_style_context()->add_class("qiv-message-bar");
  get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  label_.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  set_margin_start(12);
  set_margin_end(12);
  set_margin_bottom(8);
  // An event box draws no CSS padding: the label keeps its own distance.
  label_.set_margin_top(10);
  label_.set_margin_bottom(10);
  label_.set_margin_start(16);
  label_.set_margin_end(16);
  label_.set_xalign(0.0f);
  label_.set_line_wrap(true);
  dismiss_.set_relief(Gtk::RELIEF_NONE);
  dismiss_.set_valign(Gtk::ALIGN_CENTER);
  dismiss_.set_margin_end(8);
  dismiss_.set_no_show_all(true);
  dismiss_.signal_clicked().connect(sigc::hide_return(sigc::mem_fun(*this, &MessageBar::expire)));
  row_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_end(dismiss_, Gtk::PACK_SHRINK);
  add(row_);
  row_.show();
  label_.show();
  set_no_show_all(true);
  // GTK tells assistive technology of a text change only for a widget whose
  // accessible exists, and makes that only when something asks for it: a
  // screen reader that had not read the bar yet would hear no message.
  label_.get_accessible();
}

MessageBar::~MessageBar() {
  timer_.disconnect();
  positionConnection_.disconnect();
  if (window_ == nullptr) return;
  if (g_object_get_data(G_OBJECT(window_), kBarKey) == this) g_object_set_data(G_OBJECT(window_), kBarKey, nullptr);
  g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void MessageBar::show(const ViewContext& context, std::string text, MessageKind kind,
                      std::chrono::milliseconds duration) {
  Gtk::Window* window = context.window();
  if (!window) return;
  const Place place = placeIn(*window);
  MessageBar* bar = forWindow(*window);
  if (bar && (bar->get_parent() != place.holder() || place.holder() == nullptr)) {
    // The layout changed under the bar: it moves to the new place.
    if (Gtk::Container* parent = bar->get_parent()) parent->remove(*bar);  // managed: this deletes it
    bar = forWindow(*window);
  }
  if (place.holder() == nullptr) return;
  if (place.overlay) {
    if (!bar) {
      bar = Gtk::make_managed<MessageBar>(*window);
      place.overlay->add_overlay(*bar);
      place.overlay->set_overlay_pass_through(*bar, true);
      bar->overlay_ = place.overlay;
      Gtk::Overlay* overlay = place.overlay;
      Gtk::Widget* floating = bar;
      bar->positionConnection_ = overlay->signal_get_child_position().connect(
          [floating, overlay](Gtk::Widget* child, Gdk::Rectangle& allocation) {
            return child == floating && placeOverStatusBar(floating, &allocation, *overlay);
          },
          false);  // before the overlay's own placement, which would fill it
    }
    bar->present(std::move(text), kind, duration);
    return;
  }
  if (!bar) {
    bar = Gtk::make_managed<MessageBar>(*window);
    place.box->pack_start(*bar, Gtk::PACK_SHRINK);
  }
  if (place.before) {
    int at = 0;
    for (Gtk::Widget* child : place.box->get_children()) {
      if (child == place.before) break;
      if (child != bar) ++at;
    }
    place.box->reorder_child(*bar, at);
  } else {
    place.box->reorder_child(*bar, -1);
  }
  bar->present(std::move(text), kind, duration);
}

MessageBar* MessageBar::forWindow(Gtk::Window& window) {
  return static_cast<MessageBar*>(g_object_get_data(G_OBJECT(window.gobj()), kBarKey));
}

std::string MessageBar::text() const { return get_visible() ? std::string(label_.get_text()) : std::string(); }

void MessageBar::present(std::string text, MessageKind kind, std::chrono::milliseconds duration) {
  kind_ = kind;
  label_.set_text(text);
  auto style = get_style_context();
  if (kind == MessageKind::failure) {
    style->add_class("failure");
  } else {
    style->remove_class("failure");
  }
  timer_.disconnect();
  const bool failure = kind == MessageKind::failure;
  if (!failure) timer_ = startTimer(duration, sigc::mem_fun(*this, &MessageBar::expire));
  dismiss_.set_visible(failure);
  // Floating over the content, a bar lets clicks through, except while its
  // button waits for one.
  if (overlay_ != nullptr) overlay_->set_overlay_pass_through(*this, !failure);
  Gtk::EventBox::show();
}

bool MessageBar::expire() {
  label_.set_text("");
  hide();
  return false;
}

}  // namespace qiv
