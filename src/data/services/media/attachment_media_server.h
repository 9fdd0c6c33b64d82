// A loopback HTTP server that hands the bytes of one attachment per request
// to the platform's media player, which plays from URLs and cannot read the
// store. Every URL carries a token that changes with each start. Main loop
// only.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/lifetime.h"
#include "data/services/http/http_listener.h"

namespace qiv {

class QivDatabase;

class AttachmentMediaServer {
 public:
  // The most bytes read from the store and flushed to the socket at a
  // time; fewer while reading takes long.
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
  // Connections held now (see HttpListener).
  std::size_t connectionCount() const { return listener_ ? listener_->connectionCount() : 0; }
  std::optional<std::string> urlFor(std::string_view worldId, std::string_view fileName) const;

  struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;  // inclusive
  };
  // One "bytes=" range resolved against `size`; none means the whole body.
  static std::optional<ByteRange> parseRange(const char* header, std::int64_t size);
  static std::string contentTypeFor(std::string_view name);
  static std::string safeSegment(std::string_view name);

  // Replaces the time a connection has to deliver its request, from the
  // next start.
  void setRequestTimeoutForTesting(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }

 private:
  void onRequest(SoupServerMessage* message, GHashTable* query);
  void handle(SoupServerMessage* message, GHashTable* query);
  bool tokenMatches(const char* given) const;

  QivDatabase& database_;
  std::chrono::milliseconds requestTimeout_ = HttpListenerOptions{}.requestTimeout;
  std::unique_ptr<HttpListener> listener_;
  std::string token_;
  LifetimeGuard lifetime_;
};

}  // namespace qiv
