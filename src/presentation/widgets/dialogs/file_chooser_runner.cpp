#include "presentation/widgets/dialogs/file_chooser_runner.h"

#include <gtkmm/window.h>

#include <coroutine>
#include <optional>

#include "app/root_window.h"

namespace qiv {

namespace {

// Waits for the chooser's response. Resumes from an idle source, never from
// inside the response signal, so the coroutine may drop the chooser.
class FileChooserAwaiter {
 public:
  explicit FileChooserAwaiter(Glib::RefPtr<Gtk::FileChooserNative> chooser) : chooser_(std::move(chooser)) {}
  FileChooserAwaiter(const FileChooserAwaiter&) = delete;
  FileChooserAwaiter& operator=(const FileChooserAwaiter&) = delete;

  ~FileChooserAwaiter() {
    connection_.disconnect();
    if (idle_ != 0) g_source_remove(idle_);
    if (!response_ && waiting_) chooser_->hide();
  }

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    connection_ = chooser_->signal_response().connect([this](int response) { onResponse(response); });
    if (Gtk::Window* parent = rootWindow()) chooser_->set_transient_for(*parent);
    chooser_->set_modal(true);
    chooser_->show();
  }

  int await_resume() const noexcept { return *response_; }

 private:
  void onResponse(int response) {
    if (response_) return;
    response_ = response;
    connection_.disconnect();
    idle_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* awaiter = static_cast<FileChooserAwaiter*>(self);
          awaiter->idle_ = 0;
          awaiter->waiting_.resume();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  Glib::RefPtr<Gtk::FileChooserNative> chooser_;
  std::coroutine_handle<> waiting_;
  std::optional<int> response_;
  sigc::connection connection_;
  guint idle_ = 0;
};

}  // namespace

Task<int> runFileChooser(Glib::RefPtr<Gtk::FileChooserNative> chooser) {
  co_return co_await FileChooserAwaiter(std::move(chooser));
}

}  // namespace qiv
