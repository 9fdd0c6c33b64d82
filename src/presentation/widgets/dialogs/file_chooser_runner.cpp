#include "presentation/widgets/dialogs/file_chooser_runner.h"

#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include <giomm/file.h>
#include <glibmm/miscutils.h>

#include <coroutine>
#include <filesystem>
#include <optional>

#include "core/async/next_idle.h"
#include "core/async/scoped_connection.h"
#include "presentation/widgets/root_window.h"

namespace qiv {

namespace {

constexpr const char* kStartFolderKey = "qiv-start-folder-set";

// Where the last confirmed choice was made; empty before the first.
std::string& lastFolder() {
  static std::string folder;
  return folder;
}

bool isFolder(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

// The folder a confirmed `chooser` leaves to start the next one in: the
// chosen folder itself, else the chosen file's.
std::string folderOfChoice(const Glib::RefPtr<Gtk::FileChooserNative>& chooser) {
  Glib::RefPtr<Gio::File> chosen = chooser->get_file();
  if (!chosen) return {};
  if (chooser->get_action() == Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER) return chosen->get_path();
  Glib::RefPtr<Gio::File> parent = chosen->get_parent();
  return parent ? parent->get_path() : std::string();
}

// Waits for the chooser's response. Resumes from an idle source, never from
// inside the response signal, so the coroutine may drop the chooser.
class FileChooserAwaiter {
 public:
  explicit FileChooserAwaiter(Glib::RefPtr<Gtk::FileChooserNative> chooser) : chooser_(std::move(chooser)) {}
  FileChooserAwaiter(const FileChooserAwaiter&) = delete;
  FileChooserAwaiter& operator=(const FileChooserAwaiter&) = delete;

  ~FileChooserAwaiter() {
    connection_.disconnect();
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
    resumption_ = connectIdleOnce([this] { waiting_.resume(); });
  }

  Glib::RefPtr<Gtk::FileChooserNative> chooser_;
  std::coroutine_handle<> waiting_;
  std::optional<int> response_;
  sigc::connection connection_;
  ScopedConnection resumption_;  // the idle call that resumes `waiting_`
};

}  // namespace

bool startChooserIn(const Glib::RefPtr<Gtk::FileChooserNative>& chooser, const std::string& folder) {
  if (!isFolder(folder)) return false;
  chooser->set_current_folder(folder);
  g_object_set_data(G_OBJECT(chooser->gobj()), kStartFolderKey, GINT_TO_POINTER(1));
  return true;
}

std::string lastChosenFolder() { return lastFolder(); }

Task<int> runFileChooser(Glib::RefPtr<Gtk::FileChooserNative> chooser) {
  // Unset, the chooser starts in the working directory, which for a program
  // started from the desktop is "/".
  if (g_object_get_data(G_OBJECT(chooser->gobj()), kStartFolderKey) == nullptr) {
    chooser->set_current_folder(isFolder(lastFolder()) ? lastFolder() : Glib::get_home_dir());
  }
  const int response = co_await FileChooserAwaiter(chooser);
  if (response == Gtk::RESPONSE_ACCEPT) {
    if (std::string folder = folderOfChoice(chooser); isFolder(folder)) lastFolder() = std::move(folder);
  }
  co_return response;
}

}  // namespace qiv
