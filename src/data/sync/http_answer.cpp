/*
 * Sends a libsoup message and gathers status, headers and body into one RelayResponse. The send
 * and each read are GIO calls awaited through gioOperation with the same cancel token; finishing
 * the send yields the stream that is then read until it is empty. GLib errors become
 * SyncNetworkError in the caller's wording, while an HTTP error status is returned like any other.
 */
#include "data/sync/http_answer.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/async/gio_operation.h"
#include "core/utils/glib_ptr.h"
#include "data/sync/packet_source.h"

namespace qiv {

namespace {

// The cap is tested after each read, so a chunk's worth is the most that is held beyond it.
constexpr gsize kReadChunk = 64 * 1024;


// Takes ownership of the error and frees it on return; a null error gives the fallback text.
std::string reasonOf(GError* error) {
  GErrorPtr owned(error);
  return owned ? owned->message : "unknown error";
}

}  // namespace

std::optional<std::string> RelayResponse::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Task<RelayResponse> sendAndReadAnswer(SoupSession* session, SoupMessage* message, std::size_t maxBytes,
                                      HttpAnswerWording wording, CancelToken cancel) {
  AsyncResultPtr sent = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        soup_session_send_async(session, message, G_PRIORITY_DEFAULT, cancellable, callback, data);
      },
      cancel);
  GError* error = nullptr;
  GObjectPtr<GInputStream> stream(soup_session_send_finish(session, sent.get(), &error));
  if (!stream) throw SyncNetworkError(wording.unreachable + " could not be reached: " + reasonOf(error));

  RelayResponse response;
  response.status = static_cast<int>(soup_message_get_status(message));
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_message_get_response_headers(message));
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string key(name);
    // Taken as unsigned char because tolower is undefined for negative values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // A header that occurs more than once keeps its last value.
    response.headers[key] = value;
  }

  GInputStream* input = stream.get();
  while (true) {
    AsyncResultPtr read = co_await gioOperation(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          g_input_stream_read_bytes_async(input, kReadChunk, G_PRIORITY_DEFAULT, cancellable, callback, data);
        },
        cancel);
    GError* readError = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(input, read.get(), &readError);
    if (!chunk) throw SyncNetworkError(wording.brokeOff + "'s answer broke off: " + reasonOf(readError));
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
    // With a cap of 100 and 90 bytes held, 10 more are accepted and 20 are not. The throw waits
    // until the chunk has been released.
    const bool tooLarge = response.body.size() + size > maxBytes;
    if (size > 0 && !tooLarge) response.body.insert(response.body.end(), data, data + size);
    g_bytes_unref(chunk);
    // An empty chunk is the end of the stream.
    if (size == 0) break;
    if (tooLarge) throw SyncNetworkError(wording.tooLarge);
  }
  co_return response;
}

}  // namespace qiv
