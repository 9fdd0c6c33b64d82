// A loopback HTTP server that hands the bytes of one attachment per request
// to the platform's media player, which plays from URLs and cannot read the
// store. Every URL carries a token that changes with each start. Main loop
// only.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/lifetime.h"

namespace qiv {

class QivDatabase;

class AttachmentMediaServer {
 public:
  // Bytes read from the store and flushed to the socket at a time.
  static constexpr std::int64_t kSliceBytes = 524288;

  explicit AttachmentMediaServer(QivDatabase& database);
  ~AttachmentMediaServer();
  AttachmentMediaServer(const AttachmentMediaServer&) = delete;
  AttachmentMediaServer& operator=(const AttachmentMediaServer&) = delete;

  // Binds 127.0.0.1 on a port the system chooses, with a new token. Does
  // nothing while listening; throws std::runtime_error when it cannot bind.
  void start();
  // Closes the listener and cuts connections still being served.
  void stop();
  bool isListening() const { return listener_ != nullptr; }
  std::optional<std::string> urlFor(std::string_view worldId, std::string_view fileName) const;

  struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;  // inclusive
  };
  // One "bytes=" range resolved against `size`; none means the whole body.
  static std::optional<ByteRange> parseRange(const char* header, std::int64_t size);
  static std::string contentTypeFor(std::string_view name);
  static std::string safeSegment(std::string_view name);

 private:
  static void onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable* query, gpointer self);
  static gboolean onListenerFailed(GSocket*, GIOCondition, gpointer self);
  void handle(SoupServerMessage* message, GHashTable* query);
  bool tokenMatches(const char* given) const;
  void closeListener();

  QivDatabase& database_;
  SoupServer* listener_ = nullptr;
  std::vector<GSource*> failureWatches_;
  int port_ = 0;
  std::string token_;
  LifetimeGuard lifetime_;
};

}  // namespace qiv
