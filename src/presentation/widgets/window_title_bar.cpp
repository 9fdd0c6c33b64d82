/*
 * Builds the title row and turns clicks on it into calls to the window manager. The clicks only
 * request a change: the maximised flag and the button's look follow the manager's events, plus one
 * reading of its state at construction. The manager may be null, and the handlers then leave the
 * window alone.
 */
#include "presentation/widgets/window_title_bar.h"

#include <gtkmm/cssprovider.h>
#include <atkmm/object.h>
#include <gtkmm/image.h>

#include <algorithm>

#include "presentation/providers/engine_providers.h"
#include "presentation/providers/provider_container.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv {

namespace {

constexpr double kBaseHeight = 32;

constexpr const char* kBarCss =
    ".qiv-window-title-bar { background-color: @qiv_surface_container_low;"
    " border-bottom: 1px solid @qiv_outline_variant; }\n"
    ".qiv-window-title { color: @qiv_on_surface_variant; }\n"
    // The menus lie in the bar: no background, shadow or border of their own.
    ".qiv-window-title-menus { background: transparent; box-shadow: none; border: none; }\n"
    // Symbolic icons take the foreground colour, so the caption glyphs are
    // light on a dark theme and dark on a light one.
    ".qiv-caption-button { color: @qiv_on_surface; background: transparent; border: none; box-shadow: none;"
    " padding: 0 12px; border-radius: 0; }\n"
    ".qiv-caption-button:hover { background-color: alpha(@qiv_on_surface, 0.08); }\n"
    ".qiv-caption-close:hover { background-color: #c42b1c; color: #ffffff; }\n";

// A provider added to a widget's own context does not reach its children, so the bar, the title,
// the menus and each button are styled one by one.
void styleWith(Gtk::Widget& widget, const Glib::RefPtr<Gtk::CssProvider>& css) {
  widget.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The buttons refuse the focus, so a click on one leaves it where it was and Tab passes them by.
void makeCaptionButton(Gtk::Button& button, const char* icon, const char* tooltip,
                       const Glib::RefPtr<Gtk::CssProvider>& css) {
  button.set_image_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
  button.set_relief(Gtk::RELIEF_NONE);
  button.set_can_focus(false);
  button.set_tooltip_text(tooltip);
  // An image alone names nothing to a screen reader.
  button.get_accessible()->set_name(tooltip);
  button.get_style_context()->add_class("titlebutton");
  button.get_style_context()->add_class("qiv-caption-button");
  styleWith(button, css);
}

}  // namespace

std::string windowTitleText(const std::optional<std::string>& databaseFileName) {
  if (!databaseFileName) return "Qiv";
  return "Qiv \u2014 " + *databaseFileName;
}

// A scale of 1.25 gives 40; 0.8 is raised to 1.0 and gives 32; 2.0 is lowered to 1.5 and gives 48.
double titleBarHeightFor(double chromeFontScale) { return kBaseHeight * std::clamp(chromeFontScale, 1.0, 1.5); }

WindowTitleBar::WindowTitleBar(ProviderContainer& container, Gtk::Widget& menus, std::string title, double height)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), window_(container.read(windowManagerProvider)) {
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kBarCss);
  styleWith(*this, css);
  styleWith(title_, css);
  get_style_context()->add_class("qiv-window-title-bar");

  title_.set_text(title);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.set_halign(Gtk::ALIGN_CENTER);
  title_.get_style_context()->add_class("qiv-label-medium");
  title_.get_style_context()->add_class("qiv-window-title");
  // Without a visible window the box still receives presses but paints nothing over the bar's
  // background.
  titleArea_.set_visible_window(false);
  titleArea_.add(title_);
  titleArea_.set_hexpand(true);
  titleArea_.add_events(Gdk::BUTTON_PRESS_MASK);
  // The false connects the handler ahead of the default one, so its return value can stop further
  // handling of a press.
  titleArea_.signal_button_press_event().connect(sigc::mem_fun(*this, &WindowTitleBar::onTitlePressed), false);

  makeCaptionButton(minimize_, "window-minimize-symbolic", "Minimize", css);
  makeCaptionButton(maximize_, "window-maximize-symbolic", "Maximize", css);
  makeCaptionButton(close_, "window-close-symbolic", "Close", css);
  close_.get_style_context()->add_class("qiv-caption-close");
  styleWith(menus, css);
  menus.get_style_context()->add_class("qiv-window-title-menus");
  minimize_.signal_clicked().connect([this] {
    if (window_) window_->minimize();
  });
  maximize_.signal_clicked().connect(sigc::mem_fun(*this, &WindowTitleBar::onMaximizeClicked));
  close_.signal_clicked().connect([this] {
    if (window_) window_->close();
  });

  pack_start(menus, Gtk::PACK_SHRINK);
  pack_start(titleArea_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(minimize_, Gtk::PACK_SHRINK);
  pack_start(maximize_, Gtk::PACK_SHRINK);
  pack_start(close_, Gtk::PACK_SHRINK);
  setBarHeight(height);
  show_all();

  if (window_) {
    // The listener captures this bar, so the destructor has to remove it before the bar is gone.
    listener_ = window_->addListener([this](engine::WindowEvent event) {
      if (event == engine::WindowEvent::maximize) setMaximized(true);
      if (event == engine::WindowEvent::unmaximize) setMaximized(false);
    });
    // A flag of its own records the registration, so no listener id has to stand for "none".
    listening_ = true;
  }
  // The window may have been maximised before the listener existed, and no event would report
  // that, so the state is read once here.
  syncMaximizedState();
}

WindowTitleBar::~WindowTitleBar() {
  // The flag is set only with a manager present, so the pointer needs no check here.
  if (listening_) window_->removeListener(listener_);
}

void WindowTitleBar::setTitle(const std::string& title) { title_.set_text(title); }

// The fraction is dropped: 38.4 becomes 38. The -1 leaves the width to the layout. The request is
// a minimum, so taller contents still enlarge the bar.
void WindowTitleBar::setBarHeight(double height) { set_size_request(-1, static_cast<int>(height)); }

void WindowTitleBar::syncMaximizedState() {
  if (!window_) return;
  bool now = window_->isMaximized();
  // The flag starts false and the button starts as Maximize, so an unmaximised window needs no
  // update.
  if (now != maximized_) setMaximized(now);
}

// Icon, tooltip and accessible name change together with the flag, so that a screen reader
// announces what a click will do.
void WindowTitleBar::setMaximized(bool maximized) {
  maximized_ = maximized;
  maximize_.set_image_from_icon_name(maximized ? "window-restore-symbolic" : "window-maximize-symbolic",
                                     Gtk::ICON_SIZE_MENU);
  maximize_.set_tooltip_text(maximized ? "Restore" : "Maximize");
  maximize_.get_accessible()->set_name(maximized ? "Restore" : "Maximize");
}

// Goes by the flag, so a click does what the button shows. The flag is not touched here; it
// changes when the manager reports the event.
void WindowTitleBar::onMaximizeClicked() {
  if (!window_) return;
  if (maximized_) {
    window_->unmaximize();
  } else {
    window_->maximize();
  }
}

// GDK reports a double click as plain presses followed by GDK_2BUTTON_PRESS, so a drag is
// requested before the window is maximised or restored. Other buttons and triple clicks return
// false and stay open to other handlers.
bool WindowTitleBar::onTitlePressed(GdkEventButton* event) {
  if (!window_ || event->button != 1) return false;
  if (event->type == GDK_2BUTTON_PRESS) {
    // Asks the manager itself rather than the flag, so the choice does not depend on an event
    // having arrived.
    if (window_->isMaximized()) {
      window_->unmaximize();
    } else {
      window_->maximize();
    }
    return true;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    window_->startDragging();
    return true;
  }
  return false;
}

}  // namespace qiv
