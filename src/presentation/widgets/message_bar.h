// The short message at the bottom of the application window through which
// commands report: plain for information, in the theme's error colour for
// failures. One bar per window; a new message replaces the shown one and
// restarts its time.
//
// Main loop only. The bar is a popup window kept over the bottom edge of
// its window and owned by that window: it goes with it.
#pragma once

#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <chrono>
#include <string>

namespace qiv {

class ViewContext;

enum class MessageKind { information, failure };

class MessageBar : public Gtk::Window {
 public:
  static constexpr std::chrono::milliseconds kDisplayDuration{4000};

  // Shows `text` at the bottom of the context's window for `duration`;
  // nothing when the context is no longer mounted.
  static void show(const ViewContext& context, std::string text, MessageKind kind = MessageKind::information,
                   std::chrono::milliseconds duration = kDisplayDuration);

  // The bar of `window`, or null when it never showed one.
  static MessageBar* forWindow(Gtk::Window& window);

  ~MessageBar() override;

  // What the bar shows now; empty and hidden once its time is up.
  std::string text() const;
  MessageKind kind() const { return kind_; }
  bool shown() const { return get_visible(); }

 private:
  explicit MessageBar(Gtk::Window& parent);
  void present(std::string text, MessageKind kind, std::chrono::milliseconds duration);
  void placeOverParent();
  bool expire();

  Gtk::Window& parent_;
  Gtk::EventBox background_;
  Gtk::Label label_;
  MessageKind kind_ = MessageKind::information;
  sigc::connection timer_;
  sigc::connection parentMoved_;
};

}  // namespace qiv
