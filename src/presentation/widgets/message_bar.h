// The short message through which commands report: plain for information,
// for its time; in the theme's error colour for failures, which stay until
// the user dismisses them (its "Dismiss" button), as a failure read too late
// is a failure not reported. One bar per window; a new message replaces the
// shown one and restarts its time.
//
// Main loop only. The bar lies inside its window, padded, just above the
// window's status bar (so it hides neither the bar nor the window's
// edges), or at the bottom of the window's outermost vertical box when
// there is no status bar. In a window whose content lies in an overlay it
// floats there over the content, so the layout never moves for it. It
// belongs to the box or overlay it lies in and goes with it; the next
// message then makes a new one.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <chrono>
#include <string>

#include "core/async/scoped_connection.h"

namespace Gtk {
class Overlay;
}

namespace qiv {

class ViewContext;

enum class MessageKind { information, failure };

class MessageBar : public Gtk::EventBox {
 public:
  static constexpr std::chrono::milliseconds kDisplayDuration{4000};

  // Shows `text` in the context's window for `duration` (a failure until
  // dismissed); nothing when the context is no longer mounted or its
  // window holds no vertical box.
  static void show(const ViewContext& context, std::string text, MessageKind kind = MessageKind::information,
                   std::chrono::milliseconds duration = kDisplayDuration);

  // The bar of `window`, or null when it shows none now and never did (or
  // the box that held it is gone).
  static MessageBar* forWindow(Gtk::Window& window);

  explicit MessageBar(Gtk::Window& window);
  ~MessageBar() override;

  // What the bar shows now; empty and hidden once its time is up.
  std::string text() const;
  MessageKind kind() const { return kind_; }
  bool shown() const { return get_visible(); }

 private:
  void present(std::string text, MessageKind kind, std::chrono::milliseconds duration);
  bool expire();

  GtkWindow* window_;  // weak: null once the window is finalised
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label label_;
  Gtk::Button dismiss_{"Dismiss"};
  Gtk::Overlay* overlay_ = nullptr;  // the overlay it floats in, if any
  MessageKind kind_ = MessageKind::information;
  ScopedConnection timer_;
  sigc::connection positionConnection_;  // of the overlay it floats in
};

}  // namespace qiv
