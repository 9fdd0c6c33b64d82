/*
 * Answers the editor's clipboard reads as coroutines over GTK's callback requests. A read first
 * asks the owner which targets it offers and requests content only when a fitting one is listed,
 * so an unsuitable clipboard gives none without a second request. Text and HTML come back as UTF-8
 * strings, while the file reads take the list of local paths, pick the first with a wanted ending
 * and load it through the capped reader. Each request races a timer, and whichever calls the
 * shared completion function first settles the wait.
 */
#include "presentation/widgets/task_editor/gtk_clipboard_service.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/async/callback_operation.h"
#include "core/async/timer_source.h"
#include "core/utils/utf16.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/view_context.h"

namespace qiv {
namespace {

// Applies to each request, not to a whole read: a read that asks for targets and then for content
// can wait twice, up to 10 seconds in all.
constexpr std::chrono::milliseconds kReadTimeout{5000};

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

using Done = std::function<void(std::optional<std::string>)>;

// Calls `done` with none after the time-out unless the read answered.
// Not held: the timer runs out on its own.
void armTimeout(const Done& done) {
  static_cast<void>(startTimer(kReadTimeout, [done] {
    done(std::nullopt);
    return false;
  }));
}

// What the clipboard's owner offers; empty when nothing or no answer. Reads
// ask only for what is offered: some owners answer any request with what
// they hold.
Task<std::vector<GdkAtom>> requestTargets() {
  using Targets = std::vector<GdkAtom>;
  using TargetsDone = std::function<void(Targets)>;
  co_return co_await callbackOperation<Targets>([](TargetsDone done) {
    static_cast<void>(startTimer(kReadTimeout, [done] {
      done({});
      return false;
    }));
    // GTK takes a plain C function and a pointer, so the completion function travels as a heap
    // copy, separate from the one the timer holds.
    gtk_clipboard_request_targets(
        clipboard(),
        [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer user) {
          // Takes back ownership of the heap copy, so it is freed here even when the timer has
          // already answered.
          std::unique_ptr<TargetsDone> d(static_cast<TargetsDone*>(user));
          (*d)(atoms != nullptr ? Targets(atoms, atoms + count) : Targets{});
        },
        new TargetsDone(done));
  });
}

// Interning gives the same atom for the same name, so comparing atoms is enough and no strings are
// compared.
bool offers(const std::vector<GdkAtom>& targets, const char* name) {
  const GdkAtom wanted = gdk_atom_intern(name, FALSE);
  return std::find(targets.begin(), targets.end(), wanted) != targets.end();
}

Task<std::optional<std::string>> requestText() {
  std::vector<GdkAtom> targets = co_await requestTargets();
  // An empty target list, whether from an empty clipboard or a time-out, fails this test too and
  // ends the read here.
  if (!gtk_targets_include_text(targets.data(), static_cast<gint>(targets.size()))) co_return std::nullopt;
  co_return co_await callbackOperation<std::optional<std::string>>([](Done done) {
    armTimeout(done);
    gtk_clipboard_request_text(
        clipboard(),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Done> d(static_cast<Done*>(data));
          (*d)(text != nullptr ? std::optional<std::string>(sanitizeUtf8(text)) : std::nullopt);
        },
        new Done(done));
  });
}

Task<std::optional<std::string>> requestHtml() {
  if (!offers(co_await requestTargets(), "text/html")) co_return std::nullopt;
  co_return co_await callbackOperation<std::optional<std::string>>([](Done done) {
    armTimeout(done);
    gtk_clipboard_request_contents(
        clipboard(), gdk_atom_intern_static_string("text/html"),
        [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
          std::unique_ptr<Done> d(static_cast<Done*>(user));
          // GTK reports a failed conversion as a negative length. Zero is treated the same way, so
          // empty HTML counts as none.
          const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
          if (length <= 0) {
            (*d)(std::nullopt);
            return;
          }
          const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
          // The selection data belongs to GTK and is only lent for this callback, so the bytes are
          // copied out by length; they need not end in a null.
          std::string raw(bytes, static_cast<std::size_t>(length));
          // Some browsers offer HTML as UTF-16 with a byte order mark.
          if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
              static_cast<unsigned char>(raw[1]) == 0xFE) {
            std::u16string units;
            // Starts past the two mark bytes and joins pairs, low byte first. For FF FE 3C 00 62
            // it yields the one unit 003C, and the unpaired last byte is dropped.
            for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
              units.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                                    (static_cast<unsigned char>(raw[i + 1]) << 8)));
            }
            (*d)(fromUtf16(units));
            return;
          }
          (*d)(sanitizeUtf8(raw));
        },
        new Done(done));
  });
}

Task<std::vector<std::string>> requestFiles() {
  using Files = std::vector<std::string>;
  std::vector<GdkAtom> targets = co_await requestTargets();
  if (!gtk_targets_include_uri(targets.data(), static_cast<gint>(targets.size()))) co_return Files{};
  using FilesDone = std::function<void(Files)>;
  co_return co_await callbackOperation<Files>([](FilesDone done) {
    static_cast<void>(startTimer(kReadTimeout, [done] {
      done({});
      return false;
    }));
    gtk_clipboard_request_uris(
        clipboard(),
        [](GtkClipboard*, gchar** uris, gpointer user) {
          std::unique_ptr<FilesDone> d(static_cast<FilesDone*>(user));
          Files files;
          for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
            // Gives null for a URI that is not a local file, such as a web address, and that entry
            // is skipped. A returned path is newly allocated and has to be freed.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
              files.emplace_back(path);
              g_free(path);
            }
          }
          (*d)(std::move(files));
        },
        new FilesDone(done));
  });
}

// The path is a copy so it can be lowered in place; the endings must already be lower case.
// "NOTES.MD" becomes "notes.md", and its last three characters match ".md". The size test keeps
// the subtraction from wrapping for paths shorter than the ending.
bool endsWithAny(std::string path, const std::vector<std::string>& endings) {
  for (char& c : path) c = static_cast<char>(g_ascii_tolower(c));
  for (const std::string& e : endings) {
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// The endings are held by value: an initializer_list's array lives on the
// caller's stack, gone once this coroutine first waits for the clipboard.
Task<std::optional<std::string>> firstFile(std::vector<std::string> endings) {
  const std::vector<std::string> files = co_await requestFiles();
  for (const std::string& file : files) {
    // The first file with a fitting ending decides the result: if it cannot be read, later matches
    // are not tried.
    if (!endsWithAny(file, endings)) continue;
    bool tooLarge = false;
    std::optional<std::string> content = readCappedFile(file, GtkClipboardService::kMaxFileBytes, &tooLarge);
    if (tooLarge) {
      MessageBar::show(ViewContext::ofRootWindow(),
                       "The file on the clipboard is larger than 8 MB and was not pasted.", MessageKind::failure);
    }
    if (content) co_return sanitizeUtf8(*content);
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> readCappedFile(const std::string& path, std::uintmax_t maxBytes, bool* tooLarge) {
  if (tooLarge != nullptr) *tooLarge = false;
  std::error_code error;
  const std::filesystem::path file(path);
  // Folders, missing paths, pipes and devices stop here, before anything is opened that could
  // block. The error overloads report through the code instead of throwing.
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  // A file of exactly the cap passes; with a cap of 8,388,608 bytes, one byte more is refused.
  if (size > maxBytes) {
    if (tooLarge != nullptr) *tooLarge = true;
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  content.resize(static_cast<std::size_t>(size));
  in.read(content.data(), static_cast<std::streamsize>(size));
  // Cuts the string to what was really read, in case the file shrank after its size was taken. If
  // it grew, the extra bytes are not read, so the cap still holds.
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

Task<std::optional<std::string>> GtkClipboardService::getPlainText() { return requestText(); }
Task<std::optional<std::string>> GtkClipboardService::getHtmlText() { return requestHtml(); }
// Both endings are needed, since a name ending in ".html" does not end in ".htm".
Task<std::optional<std::string>> GtkClipboardService::getHtmlFile() { return firstFile({".html", ".htm"}); }
Task<std::optional<std::string>> GtkClipboardService::getMarkdownFile() {
  return firstFile({".md", ".markdown"});
}

}  // namespace qiv
