#include "presentation/widgets/dialogs/dialog_runner.h"

#include <gtkmm/window.h>
#include <pangomm/layout.h>

#include <coroutine>
#include <optional>

#include "core/async/next_idle.h"
#include "core/async/scoped_connection.h"
#include "presentation/widgets/root_window.h"

namespace qiv {

namespace {

// Room the window manager's buttons and borders take beside the title.
constexpr int kTitleBarExtra = 140;

// Widens a dialog whose content is narrower than its title, so the window
// manager does not cut the title; a width the caller set is kept.
void fitTitle(Gtk::Dialog& dialog) {
  int width = -1, height = -1;
  dialog.get_default_size(width, height);
  if (width > 0 || dialog.get_title().empty()) return;
  Glib::RefPtr<Pango::Layout> title = dialog.create_pango_layout(dialog.get_title());
  Pango::FontDescription bold = dialog.get_style_context()->get_font();
  bold.set_weight(Pango::WEIGHT_BOLD);
  title->set_font_description(bold);
  int titleWidth = 0, titleHeight = 0;
  title->get_pixel_size(titleWidth, titleHeight);
  int minimum = 0, natural = 0;
  dialog.get_preferred_width(minimum, natural);
  if (natural < titleWidth + kTitleBarExtra) dialog.set_default_size(titleWidth + kTitleBarExtra, height);
}

// Waits for the dialog's first response. Resumes from an idle source, never
// from inside GTK's signal emission, so the coroutine may destroy the dialog.
class DialogResponseAwaiter {
 public:
  DialogResponseAwaiter(Gtk::Dialog& dialog, DialogOptions options) : dialog_(dialog), options_(options) {}
  DialogResponseAwaiter(const DialogResponseAwaiter&) = delete;
  DialogResponseAwaiter& operator=(const DialogResponseAwaiter&) = delete;

  ~DialogResponseAwaiter() {
    disconnect();
    if (!response_) dialog_.hide();
  }

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    responseConnection_ = dialog_.signal_response().connect([this](int response) { onResponse(response); });
    if (options_.closeOnClickOutside) {
      // With the modal grab, GTK hands presses on the other windows of the
      // application to the grabbing dialog; their window tells them apart.
      pressConnection_ = dialog_.signal_button_press_event().connect(
          [this](GdkEventButton* event) {
            GdkWindow* own = dialog_.get_window() ? dialog_.get_window()->gobj() : nullptr;
            if (event->window != nullptr && gdk_window_get_toplevel(event->window) != own) {
              dialog_.response(Gtk::RESPONSE_DELETE_EVENT);
              return true;
            }
            return false;
          },
          false);
    }
    if (Gtk::Window* parent = rootWindow(); parent != nullptr && parent != &dialog_) {
      dialog_.set_transient_for(*parent);
    }
    dialog_.set_modal(true);
    fitTitle(dialog_);
    dialog_.present();
  }

  int await_resume() const noexcept { return *response_; }

 private:
  void onResponse(int response) {
    if (response_) return;
    response_ = response;
    disconnect();
    dialog_.hide();
    resumption_ = connectIdleOnce([this] { waiting_.resume(); });
  }

  void disconnect() {
    responseConnection_.disconnect();
    pressConnection_.disconnect();
  }

  Gtk::Dialog& dialog_;
  DialogOptions options_;
  std::coroutine_handle<> waiting_;
  std::optional<int> response_;
  sigc::connection responseConnection_;
  sigc::connection pressConnection_;
  ScopedConnection resumption_;  // the idle call that resumes `waiting_`
};

}  // namespace

Task<int> runDialog(Gtk::Dialog& dialog, DialogOptions options) {
  co_return co_await DialogResponseAwaiter(dialog, options);
}

void packDialogMessage(Gtk::Dialog& dialog, Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_xalign(0.0f);
  label.set_margin_start(24);
  label.set_margin_end(24);
  label.set_margin_top(16);
  label.set_margin_bottom(16);
  dialog.get_content_area()->pack_start(label);
  label.show();
}

}  // namespace qiv
