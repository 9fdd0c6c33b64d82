// Pictures stored as attachments, decoded once and shared by every inline
// image, thumbnail and preview of them: the provider AttachmentImage, its
// cache key, the bounded cache of decoded pictures keyed by world id, and
// the capped decoder every note and attachment picture goes through.
// Main loop only (decoding itself runs on a worker thread).
#pragma once

#include <gdkmm/pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace qiv {

class ProviderContainer;

// Pictures above these caps are not decoded: they come from other devices,
// agents and pasted notes, and one of them must not take the memory of the
// whole program.
inline constexpr std::size_t kMaxImageBytes = 32u << 20;
inline constexpr std::int64_t kMaxImagePixels = 40'000'000;
inline constexpr int kMaxImageSide = 16384;

// Why a picture could not be shown.
class ImageLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes `bytes` (first frame) within the caps; throws ImageLoadError.
// Any thread.
Glib::RefPtr<Gdk::Pixbuf> decodeImageNow(const std::uint8_t* bytes, std::size_t size);
// The same on a worker thread; resumes on the main loop.
[[nodiscard]] Task<Glib::RefPtr<Gdk::Pixbuf>> decodeImage(std::vector<std::uint8_t> bytes);

struct AttachmentImageKey {
  std::string worldId;
  double scale = 1.0;
  friend bool operator==(const AttachmentImageKey&, const AttachmentImageKey&) = default;
  std::size_t hash() const;
  std::string toString() const;  // AttachmentImageKey(<world id>)
};

// The bytes of an attachment by world id, or none.
using AttachmentBytesLoader = std::function<Task<std::optional<std::vector<std::uint8_t>>>(std::string worldId)>;

class AttachmentImage {
 public:
  // The cache's bounds: decoded pictures kept, and their pixel memory.
  static constexpr std::size_t kCacheEntries = 64;
  static constexpr std::size_t kCacheBytes = 192u << 20;

  AttachmentImage(std::string worldId, AttachmentBytesLoader loader, double scale = 1.0);

  const std::string& worldId() const { return worldId_; }
  AttachmentImageKey obtainKey() const { return {worldId_, scale_}; }

  // The decoded picture: from the cache, else loaded with this provider's
  // loader, decoded and kept. Requests for one world id made while it
  // loads share that load. Throws ImageLoadError ("Attachment <id> has no
  // content" when there are no bytes; the decoder's reason otherwise).
  [[nodiscard]] Task<Glib::RefPtr<Gdk::Pixbuf>> load() const;
  // The cached picture, without loading.
  Glib::RefPtr<Gdk::Pixbuf> cached() const;

  // Drops the cached picture of that attachment (its bytes were replaced);
  // a load under way is not kept.
  static void evictWorldId(const std::string& worldId);
  static std::size_t cachedCount();
  static void clearCache();

  // The loader takes no part.
  friend bool operator==(const AttachmentImage& a, const AttachmentImage& b) {
    return a.worldId_ == b.worldId_ && a.scale_ == b.scale_;
  }
  std::size_t hash() const { return obtainKey().hash(); }
  std::string toString() const;  // AttachmentImage("<world id>", scale: 1.0)

 private:
  std::string worldId_;
  AttachmentBytesLoader loader_;
  double scale_;
};

// An AttachmentImage whose loader reads the open store at load time: the
// bytes of the live attachment of that world id, none without a store,
// such an attachment or its bytes.
AttachmentImage attachmentImageFor(ProviderContainer& container, std::string worldId);

}  // namespace qiv
