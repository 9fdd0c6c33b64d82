/*
 * Asks the user for a path, a yes or a password through a native chooser or a GTK dialog, and
 * turns the answer into an optional or a bool. Each call is a coroutine that builds its dialog,
 * suspends while it is open and then maps the response, with no state kept in the class. The file
 * and folder pickers share one path through makeChooser and runChooser and can open without a
 * window; the confirmation and the password prompts need one and give the cancelled answer at once
 * when the view has none.
 */
#include "presentation/widgets/command_dialogs.h"

#include <giomm/file.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <system_error>

#include "presentation/widgets/dialogs/save_dialog.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/file_chooser_runner.h"
#include "presentation/widgets/dialogs/password_dialog.h"

namespace qiv {
namespace {

// The local paths chosen in `chooser`; empty when it was cancelled.
Task<std::vector<std::string>> runChooser(Glib::RefPtr<Gtk::FileChooserNative> chooser) {
  std::vector<std::string> paths;
  if (co_await runFileChooser(chooser) != Gtk::RESPONSE_ACCEPT) co_return paths;
  // A file without a local path, such as one on a remote mount, gives an empty string here. It
  // stays in the list, so callers have to test the first entry as well as the list.
  for (const Glib::RefPtr<Gio::File>& file : chooser->get_files()) paths.push_back(file->get_path());
  co_return paths;
}

Glib::RefPtr<Gtk::FileChooserNative> makeChooser(const ViewContext& context, const std::string& title,
                                                 Gtk::FileChooserAction action, const std::string& accept) {
  auto chooser = Gtk::FileChooserNative::create(title, action, accept, "_Cancel");
  if (Gtk::Window* window = context.window()) chooser->set_transient_for(*window);
  return chooser;
}

}  // namespace

CommandDialogs::~CommandDialogs() = default;

Task<std::optional<std::string>> CommandDialogs::pickFileToOpen(ViewContext context, std::string title,
                                                                std::vector<std::string> extensions,
                                                                std::string startFolder) {
  auto chooser = makeChooser(context, title, Gtk::FILE_CHOOSER_ACTION_OPEN, "_Open");
  // Several files can be marked in the chooser, but only the first path is returned. If that first
  // one has no local path the result is none, even when a later one has.
  chooser->set_select_multiple(true);
  chooser->add_filter(extensionFilter("Databases", extensions));
  startChooserIn(chooser, startFolder);
  std::vector<std::string> paths = co_await runChooser(chooser);
  if (paths.empty() || paths.front().empty()) co_return std::nullopt;
  co_return paths.front();
}

Task<std::optional<std::string>> CommandDialogs::pickSavePath(ViewContext, std::string title,
                                                              std::string suggestedName, std::string extension,
                                                              std::string startFolder) {
  // The qualification is needed: inside the class the plain name would find this member and not
  // the free function. The view's context plays no part here.
  co_return co_await qiv::pickSavePath(std::move(title), std::move(suggestedName), std::move(extension),
                                       std::move(startFolder));
}

Task<std::optional<std::string>> CommandDialogs::pickFolder(ViewContext context, std::string title,
                                                            std::string startFolder) {
  auto chooser = makeChooser(context, title, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
  startChooserIn(chooser, startFolder);
  std::vector<std::string> paths = co_await runChooser(chooser);
  if (paths.empty() || paths.front().empty()) co_return std::nullopt;
  co_return paths.front();
}

Task<bool> CommandDialogs::confirmReplace(ViewContext context, std::string question, std::string detail) {
  if (!context.window()) co_return false;
  // The dialog lives in the coroutine's frame, so it stays alive while the call is suspended. The
  // question is passed as plain text, not markup, so a file name with & or < in it shows as it is.
  Gtk::MessageDialog dialog(*context.window(), question, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
  dialog.set_title("Replace Notes");
  dialog.set_secondary_text(detail);
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("Replace", Gtk::RESPONSE_ACCEPT)->get_style_context()->add_class("destructive-action");
  // Enter pressed right after the dialog opens therefore cancels, and replacing takes a deliberate
  // choice.
  dialog.set_default_response(Gtk::RESPONSE_CANCEL);
  co_return co_await runDialog(dialog) == Gtk::RESPONSE_ACCEPT;
}

Task<std::optional<std::string>> CommandDialogs::askOpenPassword(ViewContext context, std::string path,
                                                                 std::optional<std::string> message) {
  Gtk::Window* window = context.window();
  if (!window) co_return std::nullopt;
  std::optional<PasswordDialogResult> result =
      co_await PasswordDialog::showOpen(*window, std::move(path), std::move(message));
  // Only a missing result means cancelled; a result is handed on whatever its password is, so an
  // empty password stays distinct from none.
  if (!result) co_return std::nullopt;
  co_return std::move(result->password);
}

Task<std::optional<std::string>> CommandDialogs::askCreatePassword(ViewContext context, std::string path) {
  Gtk::Window* window = context.window();
  if (!window) co_return std::nullopt;
  std::optional<PasswordDialogResult> result = co_await PasswordDialog::showCreate(*window, std::move(path));
  if (!result) co_return std::nullopt;
  co_return std::move(result->password);
}


const Provider<std::shared_ptr<CommandDialogs>> commandDialogsProvider(
    "commandDialogsProvider", [](ProviderRef&) { return std::make_shared<CommandDialogs>(); });

}  // namespace qiv
