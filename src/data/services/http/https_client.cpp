/*
 * Fetches https addresses with libsoup as coroutines and hands the answer back as soon as its
 * headers are in, with the body still an unread stream. The caller then pulls that body chunk by
 * chunk, or whole up to a limit. Redirects are followed here, so that each hop passes the same
 * address check as the first one. A wait inside the client ends on the caller's cancellation or on
 * the client's close, and only the latter is turned into HttpFailure.
 */
#include "data/services/http/https_client.h"

#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>

#include "core/async/gio_operation.h"

namespace qiv {
namespace {

// The most one read asks for; a read may bring less.
constexpr gsize kChunkBytes = 64 * 1024;


// `text` as an https address; HttpFailure for anything else, so that no
// request and no redirect ever leaves certificate-checked transport.
GUriPtr httpsAddress(const std::string& text) {
  GError* raw = nullptr;
  GUriPtr uri(g_uri_parse(text.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &raw));
  GErrorPtr error(raw);
  if (!uri) throw HttpFailure("invalid address " + text);
  const char* scheme = g_uri_get_scheme(uri.get());
  // The host is checked too, since a text can parse as an address without naming one.
  if (scheme == nullptr || g_ascii_strcasecmp(scheme, "https") != 0 || g_uri_get_host(uri.get()) == nullptr) {
    throw HttpFailure("refusing " + text + ": only https addresses are allowed");
  }
  return uri;
}

}  // namespace

// Joins the caller's token and the client's close into one token for the length of a wait, and
// remembers enough to tell afterwards which of them fired. When both have, the caller's
// cancellation wins and byClose is false.
class HttpsClient::Closing {
 public:
  Closing(const CancelToken& outer, const CancelSource& closed)
      : outer_(outer, [this] { both_.cancel(); }), closed_(closed.token(), [this] { both_.cancel(); }),
        closedToken_(closed.token()) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  CancelToken token() const { return both_.token(); }
  // A cancellation that came from the client's close and not the caller.
  bool byClose(const CancelToken& outer) const { return closedToken_.isCancelled() && !outer.isCancelled(); }

 private:
  // Declared before the registrations, whose callbacks use it: it is built before them and
  // destroyed after them.
  CancelSource both_;
  CancelRegistration outer_;
  CancelRegistration closed_;
  CancelToken closedToken_;
};

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {
  session_ = soup_session_new();
  // libsoup takes whole seconds, and 0 would switch the time-out off: a count of 2500 gives 2,
  // while 400 divides to 0 and is raised to 1.
  g_object_set(session_, "timeout", static_cast<guint>(std::max<std::int64_t>(1, options_.idleTimeout.count() / 1000)),
               nullptr);
  if (!options_.userAgent.empty()) g_object_set(session_, "user-agent", options_.userAgent.c_str(), nullptr);
  if (!options_.trustedCertificates.empty()) {
    GError* raw = nullptr;
    GTlsDatabase* database = g_tls_file_database_new(options_.trustedCertificates.c_str(), &raw);
    GErrorPtr error(raw);
    if (database != nullptr) {
      soup_session_set_tls_database(session_, database);
      // The session holds its own reference.
      g_object_unref(database);
    } else {
      g_warning("Cannot read the trusted certificates %s: %s", options_.trustedCertificates.c_str(),
                error ? error->message : "");
    }
  }
}

HttpsClient::~HttpsClient() { close(); }

void HttpsClient::close() {
  // Cancelled before the abort, so that a request ended by closing finds closed_ already set and
  // reports a closed connection. A second call stops at the null session.
  closed_.cancel();
  if (session_ == nullptr) return;
  soup_session_abort(session_);
  g_object_unref(session_);
  session_ = nullptr;
}

// An error status such as 404 is returned like any other answer; HttpFailure means a refused
// address, a failed transfer, too many redirects or a closed client.
Task<HttpsResponse> HttpsClient::get(std::string url, std::optional<std::string> accept, CancelToken cancel) {
  if (session_ == nullptr) throw HttpFailure("the connection was closed");
  // The session may be closed while a request waits: the request holds it.
  GObjectPtr<SoupSession> session(SOUP_SESSION(g_object_ref(session_)));
  // Kept because cancel is replaced by the joined token below, and byClose needs the caller's own.
  const CancelToken outer = cancel;
  Closing closing(outer, closed_);
  cancel = closing.token();
  GUriPtr uri = httpsAddress(url);
  for (int hop = 0;; ++hop) {
    HttpsResponse response;
    response.message.reset(soup_message_new_from_uri("GET", uri.get()));
    // Otherwise libsoup would follow redirects itself, past the check in httpsAddress.
    soup_message_add_flags(response.message.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(response.message.get());
    if (!options_.userAgent.empty()) soup_message_headers_replace(headers, "User-Agent", options_.userAgent.c_str());
    if (accept) soup_message_headers_replace(headers, "Accept", accept->c_str());
    SoupMessage* message = response.message.get();
    AsyncResultPtr result;
    try {
      result = co_await gioOperation(
          [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            soup_session_send_async(session.get(), message, G_PRIORITY_DEFAULT, cancellable, callback, data);
          },
          cancel);
    } catch (const OperationCancelled&) {
      if (closing.byClose(outer)) throw HttpFailure("the connection was closed");
      throw;
    }
    GError* raw = nullptr;
    response.body.reset(soup_session_send_finish(session.get(), result.get(), &raw));
    GErrorPtr error(raw);
    if (!response.body) throw HttpFailure(error ? error->message : "no answer");
    response.status = soup_message_get_status(message);
    SoupMessageHeaders* answer = soup_message_get_response_headers(message);
    const char* location = soup_message_headers_get_one(answer, "Location");
    // A 304, or a redirect status without a Location, leads nowhere and goes to the caller as the
    // answer.
    if (SOUP_STATUS_IS_REDIRECTION(response.status) && response.status != 304 && location != nullptr) {
      // With maxRedirects 3, hops 0 to 3 send four requests, and a redirect from the fourth fails.
      if (hop == options_.maxRedirects) throw HttpFailure("too many redirects");
      GError* resolveRaw = nullptr;
      GUriPtr next(g_uri_parse_relative(uri.get(), location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &resolveRaw));
      GErrorPtr resolveError(resolveRaw);
      if (!next) throw HttpFailure(std::string("invalid redirect to ") + location);
      char* text = g_uri_to_string(next.get());
      std::string target = text;
      g_free(text);
      uri = httpsAddress(target);
      continue;
    }
    // Only a declared length is recorded; a chunked answer leaves contentLength as it was.
    if (soup_message_headers_get_encoding(answer) == SOUP_ENCODING_CONTENT_LENGTH) {
      response.contentLength = soup_message_headers_get_content_length(answer);
    }
    co_return response;
  }
}

Task<GBytesPtr> HttpsClient::readChunk(GInputStream* body, CancelToken cancel) {
  Closing closing(cancel, closed_);
  try {
    co_return co_await readHttpChunk(body, closing.token());
  } catch (const OperationCancelled&) {
    if (closing.byClose(cancel)) throw HttpFailure("the connection was closed");
    throw;
  }
}

// An empty result marks the end of the body; a failed read throws instead.
Task<GBytesPtr> readHttpChunk(GInputStream* body, CancelToken cancel) {
  AsyncResultPtr result = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_input_stream_read_bytes_async(body, kChunkBytes, G_PRIORITY_DEFAULT, cancellable, callback, data);
      },
      cancel);
  GError* raw = nullptr;
  GBytesPtr bytes(g_input_stream_read_bytes_finish(body, result.get(), &raw));
  GErrorPtr error(raw);
  if (!bytes) throw HttpFailure(error ? error->message : "read failed");
  co_return bytes;
}

Task<std::string> readHttpBody(GInputStream* body, std::int64_t limit, CancelToken cancel) {
  std::string text;
  for (;;) {
    GBytesPtr chunk = co_await readHttpChunk(body, cancel);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
    if (size == 0) co_return text;
    // Checked before appending, so text never grows past limit: with 100000, chunks of 65536 and
    // 40000 bytes fail at the second. A body of exactly limit bytes passes.
    if (static_cast<std::int64_t>(text.size() + size) > limit) throw HttpFailure("the answer is too large");
    text.append(data, size);
  }
}

}  // namespace qiv
