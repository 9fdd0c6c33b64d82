#include "presentation/widgets/message_bar.h"

#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include "presentation/widgets/view_context.h"

namespace qiv {
namespace {

constexpr const char* kBarKey = "qiv-message-bar";

// error_color is GTK's name for the theme's error colour (the theme maps it
// to its own); the plain bar keeps the window's surface colours.
constexpr const char* kCss = R"(
.qiv-message-bar { padding: 12px 16px; background-color: @theme_bg_color; border-top: 1px solid @borders; }
.qiv-message-bar.failure { background-color: @error_color; }
.qiv-message-bar.failure label { color: #ffffff; }
)";

void deleteBar(gpointer bar) { delete static_cast<MessageBar*>(bar); }

}  // namespace

MessageBar::MessageBar(Gtk::Window& parent) : Gtk::Window(Gtk::WINDOW_POPUP), parent_(parent) {
  set_transient_for(parent);
  set_type_hint(Gdk::WINDOW_TYPE_HINT_NOTIFICATION);
  set_accept_focus(false);
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kCss);
  background_.get_style_context()->add_class("qiv-message-bar");
  background_.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  label_.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  label_.set_xalign(0.0f);
  label_.set_line_wrap(true);
  background_.add(label_);
  add(background_);
  background_.show_all();
  parentMoved_ = parent.signal_configure_event().connect(
      [this](GdkEventConfigure*) {
        if (get_visible()) placeOverParent();
        return false;
      },
      false);
}

MessageBar::~MessageBar() {
  timer_.disconnect();
  parentMoved_.disconnect();
}

void MessageBar::show(const ViewContext& context, std::string text, MessageKind kind,
                      std::chrono::milliseconds duration) {
  Gtk::Window* window = context.window();
  if (!window) return;
  MessageBar* bar = forWindow(*window);
  if (!bar) {
    bar = new MessageBar(*window);
    g_object_set_data_full(G_OBJECT(window->gobj()), kBarKey, bar, &deleteBar);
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
  auto style = background_.get_style_context();
  if (kind == MessageKind::failure) {
    style->add_class("failure");
  } else {
    style->remove_class("failure");
  }
  timer_.disconnect();
  timer_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &MessageBar::expire),
                                          static_cast<unsigned>(duration.count()));
  placeOverParent();
  Gtk::Window::show();
}

void MessageBar::placeOverParent() {
  int width = parent_.get_width();
  int parentHeight = parent_.get_height();
  int x = 0;
  int y = 0;
  if (Glib::RefPtr<Gdk::Window> gdkWindow = parent_.get_window()) gdkWindow->get_origin(x, y);
  int minimum = 0;
  int natural = 0;
  set_size_request(width, -1);
  get_preferred_height_for_width(width, minimum, natural);
  move(x, y + parentHeight - natural);
  resize(width, natural);
}

bool MessageBar::expire() {
  label_.set_text("");
  hide();
  return false;
}

}  // namespace qiv
