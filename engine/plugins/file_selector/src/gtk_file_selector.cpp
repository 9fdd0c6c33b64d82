/*
 * Shows native file dialogs and passes the chosen paths to a callback. The public methods differ
 * only in the action and the chooser's settings; each hands these to `Dialog::run`, which returns
 * at once. The answer comes later through the response signal, and a cancelled dialog still
 * answers, with an empty list or no path.
 */
#include "gtk_file_selector.h"

#include <memory>
#include <utility>

namespace qiv::plugins {

namespace {

// One dialog on screen. It owns itself from `run` until the response.
struct Dialog {
  // Our own reference, held until the response; GTK does not keep a native dialog alive for us.
  GtkFileChooserNative* chooser;
  std::function<void(std::vector<std::string>)> done;

  static void run(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                  std::function<void(GtkFileChooser*)> configure, std::function<void(std::vector<std::string>)> done) {
    auto* dialog = new Dialog{gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr),
                              std::move(done)};
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog->chooser), TRUE);
    // Settings are applied before the dialog is shown; a null `configure` means there are none.
    if (configure) configure(GTK_FILE_CHOOSER(dialog->chooser));
    g_signal_connect(dialog->chooser, "response", G_CALLBACK(&Dialog::onResponse), dialog);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog->chooser));
  }

  static void onResponse(GtkNativeDialog* native, gint response, gpointer data) {
    // Takes the dialog back from the signal, so it is freed on return whatever the response was.
    std::unique_ptr<Dialog> dialog(static_cast<Dialog*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
      for (GSList* it = files; it != nullptr; it = it->next) paths.emplace_back(static_cast<char*>(it->data));
      g_slist_free_full(files, g_free);
    }
    g_object_unref(dialog->chooser);
    // Called last, when the chooser has been released, so the callback can open another dialog.
    if (dialog->done) dialog->done(std::move(paths));
  }
};

// Adapts a single-path callback to the list that `Dialog` delivers: {"/a"} gives "/a", and an
// empty list gives nullopt.
std::function<void(std::vector<std::string>)> firstOnly(std::function<void(std::optional<std::string>)> done) {
  return [done = std::move(done)](std::vector<std::string> paths) {
    if (!done) return;
    done(paths.empty() ? std::nullopt : std::optional<std::string>(std::move(paths.front())));
  };
}

}  // namespace

GtkFileSelector::GtkFileSelector(GtkWidget* view) : view_(view) {
  if (view_ != nullptr) g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

GtkFileSelector::~GtkFileSelector() {
  // Without this, GObject would write null into the freed selector when the view is finalised
  // later.
  if (view_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

// For a view outside any window GTK returns the topmost widget, which need not be a window, hence
// the checks. Null gives a dialog without a parent.
GtkWindow* GtkFileSelector::parentWindow() {
  if (view_ == nullptr) return nullptr;
  GtkWidget* toplevel = gtk_widget_get_toplevel(view_);
  return gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

void GtkFileSelector::openFiles(std::string title, bool allowMultiple,
                                std::function<void(std::vector<std::string>)> done) {
  Dialog::run(
      parentWindow(), title, GTK_FILE_CHOOSER_ACTION_OPEN,
      [allowMultiple](GtkFileChooser* chooser) { gtk_file_chooser_set_select_multiple(chooser, allowMultiple); },
      std::move(done));
}

void GtkFileSelector::saveFile(std::string title, std::string suggestedName,
                               std::function<void(std::optional<std::string>)> done) {
  Dialog::run(
      parentWindow(), title, GTK_FILE_CHOOSER_ACTION_SAVE,
      [suggestedName](GtkFileChooser* chooser) {
        // GTK asks before an existing file is chosen, so the callback gets a path the user has
        // confirmed.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
      },
      firstOnly(std::move(done)));
}

void GtkFileSelector::selectFolder(std::string title, std::function<void(std::optional<std::string>)> done) {
  Dialog::run(parentWindow(), title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, firstOnly(std::move(done)));
}

}  // namespace qiv::plugins
