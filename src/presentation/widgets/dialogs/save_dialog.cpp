/*
 * Asks for a place to save, makes sure the name ends in the wanted extension, and builds matching
 * file filters. pickSavePath() runs the native chooser, converts its URI through savedFilePath()
 * and, if it has to append the extension, lets confirmReplacing() ask about a file already there.
 * Cancelling, declining and a non-local choice all come back as none.
 */
#include "presentation/widgets/dialogs/save_dialog.h"

#include <glib.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/messagedialog.h>

#include <filesystem>
#include <memory>

#include "core/utils/glib_ptr.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/file_chooser_runner.h"

namespace qiv {

namespace {

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
  // Without this check the subtraction below would wrap around for a text shorter than the suffix.
  if (suffix.size() > text.size()) return false;
  return g_ascii_strncasecmp(text.data() + (text.size() - suffix.size()), suffix.data(), suffix.size()) == 0;
}

// The chooser confirmed the name the user typed, not the one we complete it
// to, so a file standing at the completed path needs its own consent.
Task<bool> confirmReplacing(std::string path) {
  const std::filesystem::path file(path);
  Gtk::MessageDialog dialog("A file named “" + file.filename().string() + "” already exists. Do you want to replace it?",
                            false, Gtk::MESSAGE_WARNING, Gtk::BUTTONS_NONE, true);
  dialog.set_secondary_text("It is in “" + file.parent_path().string() +
                            "”. Replacing it will overwrite what it holds.");
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  Gtk::Button* replace = dialog.add_button("Replace", Gtk::RESPONSE_ACCEPT);
  replace->get_style_context()->add_class(GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
  // Enter therefore keeps the existing file; replacing it takes a deliberate choice.
  dialog.set_default_response(Gtk::RESPONSE_CANCEL);
  const int response = co_await runDialog(dialog);
  // Any other answer, such as closing the dialog, counts as a refusal.
  co_return response == Gtk::RESPONSE_ACCEPT;
}

}  // namespace

Task<std::optional<std::string>> pickSavePath(std::string title, std::string suggestedName, std::string extension,
                                              std::optional<std::string> initialDirectory) {
  Glib::RefPtr<Gtk::FileChooserNative> chooser =
      Gtk::FileChooserNative::create(title, Gtk::FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  chooser->set_current_name(suggestedName);
  // Covers a name that is returned as chosen; a completed name is checked separately below.
  chooser->set_do_overwrite_confirmation(true);
  if (initialDirectory) startChooserIn(chooser, *initialDirectory);
  const int response = co_await runFileChooser(chooser);
  if (response != Gtk::RESPONSE_ACCEPT) co_return std::nullopt;
  std::optional<std::string> path = savedFilePath(chooser->get_uri().raw());
  if (!path) co_return std::nullopt;
  // With ".qiv", "Backup.QIV" is returned unchanged, while "notes.txt" goes on to become
  // "notes.txt.qiv".
  if (endsWithIgnoringAsciiCase(*path, extension)) co_return path;

  std::string completed = *path + extension;
  // The error_code overload reports a failed lookup through ec instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists(completed, ec) && !co_await confirmReplacing(completed)) co_return std::nullopt;
  co_return completed;
}

// For the kind "Images" with "jpg" and "png" the name reads "Images (.jpg, .png)", and each
// extension gets its own pattern.
Glib::RefPtr<Gtk::FileFilter> extensionFilter(const std::string& kind, const std::vector<std::string>& extensions) {
  auto filter = Gtk::FileFilter::create();
  std::string listed;
  for (const std::string& extension : extensions) {
    listed += (listed.empty() ? "." : ", .") + extension;
    // Patterns match case-sensitively; a bracket per letter takes any case.
    std::string pattern = "*.";
    for (char c : extension) {
      const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
      // Digits and other characters without case go in as they are: "db3" gives "*.[dD][bB]3".
      if (lower == upper) {
        pattern += c;
      } else {
        pattern += std::string("[") + lower + upper + "]";
      }
    }
    filter->add_pattern(pattern);
  }
  filter->set_name(kind + " (" + listed + ")");
  return filter;
}

std::optional<std::string> savedFilePath(std::string_view uri) {
  const std::string text(uri);
  GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
  // Once the scheme is known to be "file" in some letter case, its four characters can be cut off
  // and replaced below.
  if (!scheme || g_ascii_strcasecmp(scheme.get(), "file") != 0) return std::nullopt;
  // GLib insists on a lower-case scheme.
  const std::string normalised = "file" + text.substr(4);
  char* host = nullptr;
  GCharPtr path(g_filename_from_uri(normalised.c_str(), &host, nullptr));
  GCharPtr hostName(host);
  if (!path) return std::nullopt;
  // A file on another machine is no local path.
  if (hostName && g_ascii_strcasecmp(hostName.get(), "localhost") != 0) return std::nullopt;
  return std::string(path.get());
}

}  // namespace qiv
