/*
 * Turns stored picture bytes into decoded pixbufs and keeps recent ones for views that ask again.
 * A request tries the cache, then joins a load already running for that world id, and otherwise
 * spawns one that fetches the bytes, decodes them on a worker thread and wakes the waiters. Cache,
 * running loads and eviction counts are one process-wide state used from the main loop; the worker
 * sees just the bytes handed to it.
 */
#include "presentation/widgets/attachments/attachment_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <sstream>

#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/async/worker_thread.h"
#include "core/utils/glib_ptr.h"
#include "domain/repositories/attachment_repository.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/task_providers.h"

namespace qiv {
namespace {

struct LoaderState {
  int width = 0;
  int height = 0;
  bool tooLarge = false;
};

// The loader calls this during a write or close, once the header has given the size; it records
// the verdict and decodeRaw acts on it. 8000 × 5000 is exactly 40,000,000 pixels and passes, 8000
// × 5001 does not.
void onSizePrepared(GdkPixbufLoader*, int width, int height, gpointer data) {
  auto* state = static_cast<LoaderState*>(data);
  state->width = width;
  state->height = height;
  state->tooLarge = width > kMaxImageSide || height > kMaxImageSide ||
                    static_cast<std::int64_t>(width) * height > kMaxImagePixels;
}

std::string tooLargeText(const LoaderState& state) {
  return "The picture is too large to show (" + std::to_string(state.width) + " × " + std::to_string(state.height) +
         " pixels)";
}

// Decodes without touching any C++ wrapper, so it may run on a worker
// thread; null with `reason` set on failure.
GdkPixbuf* decodeRaw(const std::uint8_t* bytes, std::size_t size, std::string& reason) {
  if (size == 0) {
    reason = "The picture is empty";
    return nullptr;
  }
  if (size > kMaxImageBytes) {
    reason = "The picture is larger than 32 MB";
    return nullptr;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  LoaderState state;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &state);
  GError* error = nullptr;
  bool ok = true;
  // In pieces, so that a picture too large to hold stops at its header.
  constexpr std::size_t kPiece = 64u << 10;
  for (std::size_t at = 0; at < size && ok && !state.tooLarge; at += kPiece) {
    ok = gdk_pixbuf_loader_write(loader, bytes + at, std::min(kPiece, size - at), &error);
  }
  GdkPixbuf* pixbuf = nullptr;
  bool closed = false;
  if (state.tooLarge) {
    reason = tooLargeText(state);
  } else {
    if (ok) {
      closed = true;
      ok = gdk_pixbuf_loader_close(loader, &error);
    }
    // The loader reads a short file whole at the close.
    if (state.tooLarge) {
      reason = tooLargeText(state);
    } else {
      pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      // The loader owns the pixbuf it returns, so a reference for the caller is taken before the
      // loader is released below.
      if (pixbuf != nullptr) g_object_ref(pixbuf);
      else reason = error != nullptr ? error->message : "The picture cannot be decoded";
    }
  }
  g_clear_error(&error);
  // A loader must be closed before its last reference goes, also when decoding was given up.
  if (!closed) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return pixbuf;
}

// Cached pictures, most recently used first.
struct Cache {
  struct Entry {
    std::string worldId;
    Glib::RefPtr<Gdk::Pixbuf> pixbuf;
    std::size_t bytes;
  };
  std::list<Entry> entries;
  // Equals the sum of the entries' own `bytes`; put, erase and clearCache change both together.
  std::size_t bytes = 0;
  // Raised by every eviction: a load that began before it is not kept.
  std::map<std::string, std::uint64_t> evictions;
  struct Pending {
    std::shared_ptr<Completion> done = std::make_shared<Completion>();
    Glib::RefPtr<Gdk::Pixbuf> pixbuf;
    std::string error;
  };
  std::map<std::string, std::shared_ptr<Pending>> loading;

  std::list<Entry>::iterator find(const std::string& worldId) {
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.worldId == worldId; });
  }
  void erase(std::list<Entry>::iterator it) {
    bytes -= it->bytes;
    entries.erase(it);
  }
  // Replaces an entry of the same id, then drops the least recently used from the back until both
  // bounds hold or one entry is left. At 36,000,000 bytes a picture, five come to 180,000,000 and
  // fit under the 201,326,592 of kCacheBytes; a sixth pushes the oldest out.
  void put(const std::string& worldId, Glib::RefPtr<Gdk::Pixbuf> pixbuf) {
    if (auto it = find(worldId); it != entries.end()) erase(it);
    const std::size_t size = static_cast<std::size_t>(pixbuf->get_rowstride()) * pixbuf->get_height();
    entries.push_front({worldId, std::move(pixbuf), size});
    bytes += size;
    // The newest entry stays even when it alone is over the byte bound.
    while (entries.size() > 1 &&
           (entries.size() > AttachmentImage::kCacheEntries || bytes > AttachmentImage::kCacheBytes)) {
      erase(std::prev(entries.end()));
    }
  }
};

Cache& cache() {
  static Cache* shared = new Cache();  // lives to the end: pictures may be asked for during exit
  return *shared;
}

// A decoded picture on its way back from the worker thread; a result that
// nobody awaits any more is let go of there.
using OwnedPixbuf = GObjectPtr<GdkPixbuf>;

}  // namespace

Glib::RefPtr<Gdk::Pixbuf> decodeImageNow(const std::uint8_t* bytes, std::size_t size) {
  std::string reason;
  GdkPixbuf* pixbuf = decodeRaw(bytes, size, reason);
  if (pixbuf == nullptr) throw ImageLoadError(reason);
  return Glib::wrap(pixbuf, false);
}

Task<Glib::RefPtr<Gdk::Pixbuf>> decodeImage(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) throw ImageLoadError("The picture is empty");
  if (bytes.size() > kMaxImageBytes) throw ImageLoadError("The picture is larger than 32 MB");
  OwnedPixbuf pixbuf = co_await onWorkerThread([bytes = std::move(bytes)] {
    std::string reason;
    GdkPixbuf* decoded = decodeRaw(bytes.data(), bytes.size(), reason);
    if (decoded == nullptr) throw ImageLoadError(reason);
    return OwnedPixbuf(decoded);
  });
  // The C++ wrapper is made here, back on the main loop, and takes over the reference that
  // release() gives up.
  co_return Glib::wrap(pixbuf.release(), false);
}

std::size_t AttachmentImageKey::hash() const {
  return std::hash<std::string>()(worldId) ^ (std::hash<double>()(scale) << 1);
}

std::string AttachmentImageKey::toString() const { return "AttachmentImageKey(" + worldId + ")"; }

// The scale counts in the key and in equality but not in the cache, which goes by world id alone:
// two scales of one picture share its pixels.
AttachmentImage::AttachmentImage(std::string worldId, AttachmentBytesLoader loader, double scale)
    : worldId_(std::move(worldId)), loader_(std::move(loader)), scale_(scale) {}

std::string AttachmentImage::toString() const {
  std::ostringstream out;
  out << "AttachmentImage(\"" << worldId_ << "\", scale: " << std::fixed;
  out.precision(1);
  out << scale_ << ")";
  return out.str();
}

Glib::RefPtr<Gdk::Pixbuf> AttachmentImage::cached() const {
  Cache& c = cache();
  auto it = c.find(worldId_);
  if (it == c.entries.end()) return {};
  // Moving the node to the front marks it as most recently used; splice keeps `it` valid for the
  // return below.
  c.entries.splice(c.entries.begin(), c.entries, it);
  return it->pixbuf;
}

Task<Glib::RefPtr<Gdk::Pixbuf>> AttachmentImage::load() const {
  if (Glib::RefPtr<Gdk::Pixbuf> hit = cached()) co_return hit;
  Cache& c = cache();
  std::shared_ptr<Cache::Pending> pending;
  if (auto it = c.loading.find(worldId_); it != c.loading.end()) {
    pending = it->second;
  } else {
    pending = std::make_shared<Cache::Pending>();
    c.loading[worldId_] = pending;
    // The load runs on its own, so a view that goes away meanwhile does
    // not end it for the others waiting.
    spawn([worldId = worldId_, loader = loader_, pending]() -> Task<void> {
      // Read before the first await. If it is 0 here and 1 at the end, the waiters still get the
      // picture but the cache does not.
      const std::uint64_t evictionsBefore = cache().evictions[worldId];
      try {
        std::optional<std::vector<std::uint8_t>> bytes;
        if (loader) bytes = co_await loader(worldId);
        if (!bytes || bytes->empty()) throw ImageLoadError("Attachment " + worldId + " has no content");
        pending->pixbuf = co_await decodeImage(std::move(*bytes));
      } catch (const std::exception& error) {
        // Kept as text, so each waiter throws an ImageLoadError of its own. A failure is not
        // cached: a later load() tries again.
        pending->error = error.what();
      }
      Cache& c = cache();
      // After an eviction a newer load may stand under this id; comparing the pointers leaves that
      // one in place.
      if (auto it = c.loading.find(worldId); it != c.loading.end() && it->second == pending) c.loading.erase(it);
      if (pending->pixbuf && c.evictions[worldId] == evictionsBefore) c.put(worldId, pending->pixbuf);
      // Comes last, because the waiters read the pixbuf or the error as soon as they resume.
      pending->done->complete();
    });
  }
  co_await wait(pending->done);
  if (!pending->pixbuf) throw ImageLoadError(pending->error);
  co_return pending->pixbuf;
}

// Taking the running load out of the table makes the next load() fetch anew instead of joining one
// that may carry the replaced bytes.
void AttachmentImage::evictWorldId(const std::string& worldId) {
  Cache& c = cache();
  ++c.evictions[worldId];
  c.loading.erase(worldId);
  if (auto it = c.find(worldId); it != c.entries.end()) c.erase(it);
}

std::size_t AttachmentImage::cachedCount() { return cache().entries.size(); }

// Eviction counts and running loads are left alone, so a load under way still lands in the emptied
// cache.
void AttachmentImage::clearCache() {
  Cache& c = cache();
  c.entries.clear();
  c.bytes = 0;
}

// The loader keeps a bare pointer to the container, which must outlive the image and loads still
// running with it. A missing store or attachment gives nullopt, which load() reports as "has no
// content".
AttachmentImage attachmentImageFor(ProviderContainer& container, std::string worldId) {
  ProviderContainer* owner = &container;
  return AttachmentImage(std::move(worldId), [owner](std::string id) -> Task<std::optional<std::vector<std::uint8_t>>> {
    std::shared_ptr<domain::AttachmentRepository> repository = owner->read(attachmentRepositoryProvider);
    if (!repository) co_return std::nullopt;
    std::optional<domain::Attachment> attachment = co_await repository->getAttachmentByWorldId(std::move(id));
    if (!attachment) co_return std::nullopt;
    co_return attachment->content;
  });
}

}  // namespace qiv
