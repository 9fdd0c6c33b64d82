/*
 * Collects pasteable images by trying the clipboard's sources in order, each step waiting for the
 * one before. Non-empty text ends the search at once; a non-empty bitmap is converted to PNG, and
 * the file list is asked for only without one. The pasteboard's callback-style reads are turned
 * into awaitable operations, while files are read and pictures converted directly on the calling
 * thread.
 */
#include "presentation/widgets/task_editor/clipboard_images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>

#include "core/async/callback_operation.h"
#include "presentation/widgets/task_editor/clipboard_service.h"
#include "presentation/widgets/task_editor/gtk_clipboard_service.h"
#include "qiv/engine/plugins/pasteboard.h"

namespace qiv {
namespace {

// Other file types and missing paths are skipped silently, but one oversized or unreadable image
// throws, and the images already gathered are lost with it.
std::vector<ClipboardImage> readImageFiles(const std::vector<std::string>& paths) {
  static constexpr std::array<const char*, 6> kEndings = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"};
  std::vector<ClipboardImage> images;
  for (const std::string& path : paths) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool image = std::any_of(kEndings.begin(), kEndings.end(), [&](const char* e) {
      const std::string ending = e;
      // The length test comes first: for a name shorter than the ending the subtraction would wrap
      // around.
      return lower.size() >= ending.size() && lower.compare(lower.size() - ending.size(), ending.size(), ending) == 0;
    });
    if (!image || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) continue;
    bool tooLarge = false;
    std::optional<std::string> content = readCappedFile(path, kMaxClipboardImageBytes, &tooLarge);
    // Takes the part after the last slash or backslash, in its original case: "/tmp/A.PNG" gives
    // "A.PNG". A path without either is used whole.
    const std::string name = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    // The size in this text is written out, so it must be changed together with
    // kMaxClipboardImageBytes.
    if (tooLarge) throw ClipboardImageException("The image " + name + " is larger than 32 MB and was not pasted.");
    if (!content) throw ClipboardImageException("The image " + name + " could not be read.");
    images.push_back({std::vector<std::uint8_t>(content->begin(), content->end()), name});
  }
  return images;
}

}  // namespace

bool isPng(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::array<std::uint8_t, 8> kSignature = {137, 80, 78, 71, 13, 10, 26, 10};
  return bytes.size() >= 8 && std::equal(kSignature.begin(), kSignature.end(), bytes.begin());
}

std::optional<std::vector<std::uint8_t>> toPng(const std::vector<std::uint8_t>& bytes) {
  if (isPng(bytes)) return bytes;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::optional<std::vector<std::uint8_t>> out;
  // Closing tells the loader that the data is complete; only then is its picture final.
  if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    // The pixbuf belongs to the loader and is not released here, so it must be used before the
    // loader's unref below.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      gchar* png = nullptr;
      gsize size = 0;
      // The first nullptr is the error slot, the second ends the variable list of save options.
      // The buffer is allocated by the call and freed after copying.
      if (gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr)) {
        out.emplace(reinterpret_cast<std::uint8_t*>(png), reinterpret_cast<std::uint8_t*>(png) + size);
        g_free(png);
      }
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

Task<std::vector<ClipboardImage>> readClipboardImages(engine::Pasteboard* pasteboard,
                                                     std::function<std::string()> nameBitmap) {
  // The local shared_ptr keeps the service alive through the await, even if another one is
  // installed meanwhile.
  if (std::shared_ptr<ClipboardService> service = clipboardService()) {
    std::optional<std::string> text = co_await service->getPlainText();
    if (text && !text->empty()) co_return std::vector<ClipboardImage>{};
  }
  if (pasteboard == nullptr) co_return std::vector<ClipboardImage>{};
  std::optional<engine::PasteboardImage> bitmap = co_await callbackOperation<std::optional<engine::PasteboardImage>>(
      [pasteboard](auto done) { pasteboard->readImage(std::move(done)); });
  if (!bitmap || bitmap->bytes.empty()) {
    std::vector<std::string> files = co_await callbackOperation<std::vector<std::string>>(
        [pasteboard](auto done) { pasteboard->readFiles(std::move(done)); });
    co_return readImageFiles(files);
  }
  std::optional<std::vector<std::uint8_t>> png = toPng(bitmap->bytes);
  // A bitmap that cannot be decoded gives no images; the file list is not tried after it.
  if (!png) co_return std::vector<ClipboardImage>{};
  // nameBitmap is called only here, once a PNG exists, and must not be empty then.
  co_return std::vector<ClipboardImage>{{std::move(*png), nameBitmap()}};
}

}  // namespace qiv
