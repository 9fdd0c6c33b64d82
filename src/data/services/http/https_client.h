// An HTTP client that speaks only https: every address it fetches, the
// first and every redirect's, must be https and is checked against the
// trusted certificates; anything else fails like an unreachable server.
// Main loop only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "core/utils/glib_ptr.h"

typedef struct _SoupSession SoupSession;
typedef struct _SoupMessage SoupMessage;

namespace qiv {

// A failure of the client or of the connection (also a refused address);
// each caller puts its own words in front of the message.
class HttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpsResponse {
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GInputStream> body;
  unsigned status = 0;
  // Only when the server announced one.
  std::optional<std::int64_t> contentLength;
};

struct HttpsClientOptions {
  std::string userAgent;
  // PEM file of the certificates to trust instead of the system's; empty
  // for the system's.
  std::string trustedCertificates;
  // A connection that neither sends nor receives for this long fails.
  std::chrono::milliseconds idleTimeout{60000};
  int maxRedirects = 5;
};

class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientOptions options);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // GET `url`, following https redirects. Throws HttpFailure, or
  // OperationCancelled when `cancel` fires.
  [[nodiscard]] Task<HttpsResponse> get(std::string url, std::optional<std::string> accept, CancelToken cancel);

  // The next chunk of a body this client fetched (readHttpChunk), failing
  // with HttpFailure as soon as the client is closed.
  [[nodiscard]] Task<GBytesPtr> readChunk(GInputStream* body, CancelToken cancel);

  // Ends the client and, forcibly, every request and body read under way
  // through it (they fail with HttpFailure). Idempotent.
  void close();
  bool isClosed() const { return session_ == nullptr; }

 private:
  // A token that fires when `cancel` does or when the client closes.
  class Closing;

  HttpsClientOptions options_;
  SoupSession* session_ = nullptr;  // owned; null once closed
  CancelSource closed_;
};

// The next chunk of `body` (at most 64 KiB); empty at its end. Throws
// HttpFailure, or OperationCancelled when `cancel` fires (at once, also
// mid-read).
[[nodiscard]] Task<GBytesPtr> readHttpChunk(GInputStream* body, CancelToken cancel);

// The whole body, at most `limit` bytes (HttpFailure beyond it).
[[nodiscard]] Task<std::string> readHttpBody(GInputStream* body, std::int64_t limit, CancelToken cancel);

}  // namespace qiv
