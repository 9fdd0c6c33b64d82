/*
 * Reads and writes images and file lists on the clipboard. A read takes two asynchronous steps: it
 * asks which targets are offered, then requests the contents of the best one, passing the
 * completion along in a heap object that each callback takes over and frees. A write hands GTK an
 * `Offer`, whose bytes are served on request until the clipboard's contents are replaced.
 */
#include "gtk_pasteboard.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace qiv::plugins {

namespace {

constexpr std::uint8_t kPngSignature[] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr const char* kUriListTarget = "text/uri-list";
// What file managers put on the clipboard for copied files: "copy" or "cut",
// then one URI a line.
constexpr const char* kCopiedFilesTarget = "x-special/gnome-copied-files";

// The size is checked first, because `std::equal` reads as many bytes as the signature has.
// Nothing after the signature is examined.
bool isPng(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= sizeof kPngSignature &&
         std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin());
}

// What this process offers while it owns the clipboard: one target, its bytes.
struct Offer {
  GdkAtom target;
  std::vector<std::uint8_t> bytes;
};

// Runs each time the contents are requested, so the offer must stay intact. The 8 is the number of
// bits per unit; GTK copies the bytes.
void serveOffer(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  auto* offer = static_cast<Offer*>(data);
  gtk_selection_data_set(selection, offer->target, 8, offer->bytes.data(), static_cast<gint>(offer->bytes.size()));
}

void dropOffer(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

// On success GTK owns `data` and frees it through `dropOffer`. On failure it never calls the
// callbacks, so the offer is deleted here.
bool offer(GtkClipboard* clipboard, const char* target, std::vector<std::uint8_t> bytes) {
  auto* data = new Offer{gdk_atom_intern(target, FALSE), std::move(bytes)};
  GtkTargetEntry entry{const_cast<gchar*>(target), 0, 0};
  if (!gtk_clipboard_set_with_data(clipboard, &entry, 1, &serveOffer, &dropOffer, data)) {
    delete data;
    return false;
  }
  return true;
}

// Local files as paths, other URIs unchanged; blank lines and comments of a
// uri-list (RFC 2483) are skipped.
std::vector<std::string> entriesFromUris(const std::vector<std::string>& uris) {
  std::vector<std::string> entries;
  for (const std::string& uri : uris) {
    if (uri.empty() || uri[0] == '#') continue;
    // Succeeds only for local file URIs and decodes escapes, so %20 becomes a space. Text that is
    // neither such a URI nor another valid one is dropped.
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path != nullptr) {
      entries.emplace_back(path);
      g_free(path);
    } else if (g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      entries.push_back(uri);
    }
  }
  return entries;
}

// Accepts LF and CRLF and drops trailing NULs and empty lines: "a\r\nb\0" gives "a" and "b". The
// copy goes by length, so a NUL does not cut the text short.
std::vector<std::string> splitLines(const guchar* data, gint length) {
  std::vector<std::string> lines;
  if (data == nullptr || length <= 0) return lines;
  std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (!line.empty() && line.back() == '\0') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Carries the completion from the request to the targets callback, which takes ownership of it.
template <class Done>
struct Pending {
  GtkClipboard* clipboard;
  Done done;
};

using ImageDone = std::function<void(std::optional<engine::PasteboardImage>)>;
using FilesDone = std::function<void(std::vector<std::string>)>;

// Keeps the type that was requested, which becomes the MIME type of the resulting image.
struct ImageRequest {
  ImageDone done;
  std::string mimeType;
};

void onImageContents(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  std::unique_ptr<ImageRequest> request(static_cast<ImageRequest*>(data));
  std::optional<engine::PasteboardImage> image;
  // GTK reports a failed transfer with a negative length; that and empty data both answer with no
  // image.
  gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
  if (length > 0) {
    const guchar* bytes = gtk_selection_data_get_data(selection);
    // Copied, because the selection data belongs to GTK and is gone after the callback.
    image = engine::PasteboardImage{request->mimeType, std::vector<std::uint8_t>(bytes, bytes + length)};
  }
  if (request->done) request->done(std::move(image));
}

void onImageTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<Pending<ImageDone>> pending(static_cast<Pending<ImageDone>*>(data));
  // PNG as offered, byte for byte; else the first other image type.
  std::string chosen;
  // With image/jpeg, image/bmp and image/png on offer, image/png is chosen; without it,
  // image/jpeg, the first. A count of zero or less leaves `chosen` empty.
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    std::string type = name != nullptr ? name : "";
    g_free(name);
    if (type == "image/png") {
      chosen = type;
      break;
    }
    if (chosen.empty() && type.rfind("image/", 0) == 0) chosen = type;
  }
  if (chosen.empty()) {
    if (pending->done) pending->done(std::nullopt);
    return;
  }
  // The completion moves on to the second request, as `pending` is freed when this function
  // returns.
  auto* request = new ImageRequest{std::move(pending->done), chosen};
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern(chosen.c_str(), FALSE), &onImageContents, request);
}

struct FilesRequest {
  FilesDone done;
  bool copiedFilesFormat;
};

void onFilesContents(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  std::unique_ptr<FilesRequest> request(static_cast<FilesRequest*>(data));
  std::vector<std::string> lines;
  if (selection != nullptr && gtk_selection_data_get_length(selection) > 0) {
    lines = splitLines(gtk_selection_data_get_data(selection), gtk_selection_data_get_length(selection));
  }
  // Must happen before the conversion: the first line of this format is a verb, not a URI.
  if (request->copiedFilesFormat && !lines.empty()) lines.erase(lines.begin());  // "copy" or "cut"
  if (request->done) request->done(entriesFromUris(lines));
}

void onFileTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<Pending<FilesDone>> pending(static_cast<Pending<FilesDone>*>(data));
  // Atoms are interned, so equal names give equal atoms and a plain comparison is enough.
  const GdkAtom uriList = gdk_atom_intern_static_string(kUriListTarget);
  const GdkAtom copiedFiles = gdk_atom_intern_static_string(kCopiedFilesTarget);
  bool hasUriList = false, hasCopiedFiles = false;
  for (gint i = 0; i < count; ++i) {
    hasUriList = hasUriList || atoms[i] == uriList;
    hasCopiedFiles = hasCopiedFiles || atoms[i] == copiedFiles;
  }
  if (!hasUriList && !hasCopiedFiles) {
    if (pending->done) pending->done({});
    return;
  }
  // The URI list is preferred when both are offered, so the copied-files format is in use exactly
  // when `hasUriList` is false.
  auto* request = new FilesRequest{std::move(pending->done), !hasUriList};
  gtk_clipboard_request_contents(clipboard, hasUriList ? uriList : copiedFiles, &onFilesContents, request);
}

}  // namespace

// Without a view, the default display's clipboard is used.
GtkPasteboard::GtkPasteboard(GtkWidget* view)
    : clipboard_(gtk_clipboard_get_for_display(
          view != nullptr ? gtk_widget_get_display(view) : gdk_display_get_default(), GDK_SELECTION_CLIPBOARD)) {}

void GtkPasteboard::readImage(std::function<void(std::optional<engine::PasteboardImage>)> done) {
  // GTK answers every request, with no targets when the clipboard is empty
  // or its owner does not reply.
  gtk_clipboard_request_targets(clipboard_, &onImageTargets, new Pending<ImageDone>{clipboard_, std::move(done)});
}

bool GtkPasteboard::writeImage(std::vector<std::uint8_t> png) {
  // Refused before the offer, so the clipboard keeps what it held.
  if (!isPng(png)) return false;
  return offer(clipboard_, "image/png", std::move(png));
}

void GtkPasteboard::readFiles(std::function<void(std::vector<std::string>)> done) {
  gtk_clipboard_request_targets(clipboard_, &onFileTargets, new Pending<FilesDone>{clipboard_, std::move(done)});
}

// All or nothing: an entry that is neither an absolute path nor a valid URI, such as "a.txt",
// returns false before the clipboard is touched.
bool GtkPasteboard::writeFiles(std::vector<std::string> files) {
  std::string list;
  for (const std::string& file : files) {
    std::string uri;
    if (g_path_is_absolute(file.c_str())) {
      gchar* converted = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      if (converted == nullptr) return false;
      uri = converted;
      g_free(converted);
    } else if (g_uri_is_valid(file.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      uri = file;
    } else {
      return false;
    }
    list += uri;
    // A URI list ends its lines with CRLF; `splitLines` strips it again on reading.
    list += "\r\n";
  }
  return offer(clipboard_, kUriListTarget, std::vector<std::uint8_t>(list.begin(), list.end()));
}

}  // namespace qiv::plugins
