#include "data/services/media/attachment_media_server.h"

#include <gio/gio.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/async/next_idle.h"
#include "core/async/scoped_connection.h"
#include "data/database/qiv_database.h"

namespace qiv {

namespace {

constexpr const char* kStateKey = "qiv-media-body";
constexpr std::size_t kTokenBytes = 24;

bool debugEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("QIV_MEDIA_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

// Never given the query: the token stays out of every line.
void log(const std::string& text) {
  if (debugEnabled()) g_printerr("[media] %s\n", text.c_str());
}

std::string randomToken() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random source for the media token.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// An optionally signed decimal integer and nothing else.
std::optional<std::int64_t> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string escapeSegment(std::string_view segment) {
  const std::string text(segment);
  gchar* escaped = g_uri_escape_string(text.c_str(), "!$&'()*+,;=:@", FALSE);
  std::string result = escaped;
  g_free(escaped);
  return result;
}

// The body of one GET, written a slice at a time: each slice is read from
// the store in a main-loop turn of its own once the previous one has gone
// out to the socket, with the message paused meanwhile, so a long answer
// never holds the loop for longer than one slice takes to read.
struct BodyState {
  SoupServerMessage* message = nullptr;  // the owner: this is its data
  QivDatabase* database = nullptr;
  LifetimeToken alive;
  std::string worldId;
  std::int64_t next = 0;
  std::int64_t remaining = 0;
  // Grows while slices read quickly and shrinks when one took long.
  std::int64_t sliceBytes = 64 * 1024;
  ScopedConnection pending{};  // the idle call that reads the next slice
  bool finished = false;
};

// How long reading one slice may take before the next one is made smaller.
constexpr std::int64_t kSliceReadBudgetMicroseconds = 15'000;
constexpr std::int64_t kMinSliceBytes = 16 * 1024;

void cutConnection(SoupServerMessage* message) {
  // The length was announced: a body that ends short must end the
  // connection too, or the client waits for the rest.
  if (GSocket* socket = soup_server_message_get_socket(message)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

// Appends the next slice; completes the body at its end or when the store
// has no more. False when it ended short.
bool appendSlice(SoupServerMessage* message, BodyState& state) {
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  if (state.remaining > 0) {
    const std::int64_t started = g_get_monotonic_time();
    std::optional<std::vector<std::uint8_t>> slice =
        state.database->readAttachmentSlice(state.worldId, state.next, std::min(state.sliceBytes, state.remaining));
    const std::int64_t took = g_get_monotonic_time() - started;
    if (took > kSliceReadBudgetMicroseconds) {
      state.sliceBytes = std::max(state.sliceBytes / 2, kMinSliceBytes);
    } else if (took < kSliceReadBudgetMicroseconds / 4) {
      state.sliceBytes = std::min(state.sliceBytes * 2, AttachmentMediaServer::kSliceBytes);
    }
    if (slice && !slice->empty()) {
      soup_message_body_append(body, SOUP_MEMORY_COPY, slice->data(), slice->size());
      state.next += static_cast<std::int64_t>(slice->size());
      state.remaining -= static_cast<std::int64_t>(slice->size());
      if (state.remaining > 0) return true;
      soup_message_body_complete(body);
      return true;
    }
  }
  soup_message_body_complete(body);
  return state.remaining <= 0;
}

// Appends the next slice, or ends the body short and cuts the connection.
void appendOrCut(SoupServerMessage* message, BodyState& state) {
  try {
    if (!state.alive.alive()) throw std::runtime_error("the server stopped");
    if (!appendSlice(message, state)) throw std::runtime_error("the attachment ended short of its length");
  } catch (const std::exception& error) {
    log(std::string("aborted: ") + error.what());
    state.remaining = 0;
    soup_message_body_complete(soup_server_message_get_response_body(message));
    cutConnection(message);
  }
}

void onNextSlice(BodyState* state) {
  state->pending.disconnect();
  if (state->finished) return;
  appendOrCut(state->message, *state);
  soup_server_message_unpause(state->message);
}

void onWroteChunk(SoupServerMessage* message, gpointer data) {
  auto* state = static_cast<BodyState*>(data);
  if (state->remaining <= 0 || state->pending.connected() || state->finished) return;
  // Inside this signal the library goes on writing for as long as the
  // socket takes bytes; reading the next slice here would hold the loop
  // for the whole attachment when the client keeps up.
  soup_server_message_pause(message);
  state->pending = connectIdleOnce([state] { onNextSlice(state); });
}

void onFinished(SoupServerMessage*, gpointer data) {
  auto* state = static_cast<BodyState*>(data);
  state->finished = true;
  state->pending.disconnect();
}

void refuse(SoupServerMessage* message, guint status) {
  soup_server_message_set_status(message, status, nullptr);
  soup_message_headers_set_content_length(soup_server_message_get_response_headers(message), 0);
}

}  // namespace

AttachmentMediaServer::AttachmentMediaServer(QivDatabase& database) : database_(database) {}

AttachmentMediaServer::~AttachmentMediaServer() { stop(); }

void AttachmentMediaServer::start() {
  if (listener_) return;
  std::string token = randomToken();
  HttpListener::Handlers handlers;
  handlers.onRequest = [this](SoupServerMessage* message, GHashTable* query) { onRequest(message, query); };
  // No request here has a body: the method is refused as it would be.
  handlers.refuseOversize = [](SoupServerMessage* message) {
    const std::string method = soup_server_message_get_method(message);
    HttpListener::Refusal refusal;
    refusal.status = method == "GET" || method == "HEAD" ? SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE
                                                         : SOUP_STATUS_METHOD_NOT_ALLOWED;
    return refusal;
  };
  // A failed listener must not leave URLs pointing at a dead port: it is
  // marked not listening, so the next playback starts a new one.
  handlers.onFailed = [this] {
    listener_.reset();
    log("listener failed; not listening");
  };
  HttpListenerOptions options;
  options.requestTimeout = requestTimeout_;
  listener_ = std::make_unique<HttpListener>(std::move(options), std::move(handlers));
  token_ = std::move(token);
}

void AttachmentMediaServer::stop() { listener_.reset(); }

std::optional<std::string> AttachmentMediaServer::urlFor(std::string_view worldId, std::string_view fileName) const {
  if (!listener_) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/attachment/" + escapeSegment(worldId) + "/" +
         escapeSegment(safeSegment(fileName)) + "?token=" + token_;
}

std::string AttachmentMediaServer::safeSegment(std::string_view name) {
  std::string safe(name);
  for (char& c : safe) {
    if (c == '/' || c == '\\' || c == '?' || c == '#') c = '_';
  }
  safe = trim(safe);
  return safe.empty() ? std::string("file") : safe;
}

std::string AttachmentMediaServer::contentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string extension = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
  struct Row {
    const char* extension;
    const char* type;
  };
  static constexpr Row kTypes[] = {
      {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},  {"aac", "audio/mp4"},   {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},  {"oga", "audio/ogg"},  {"opus", "audio/opus"}, {"flac", "audio/flac"},
      {"mp4", "video/mp4"},  {"m4v", "video/mp4"},  {"webm", "video/webm"},
  };
  for (const Row& row : kTypes) {
    if (extension == row.extension) return row.type;
  }
  return "application/octet-stream";
}

std::optional<AttachmentMediaServer::ByteRange> AttachmentMediaServer::parseRange(const char* header,
                                                                                  std::int64_t size) {
  static constexpr std::string_view kPrefix = "bytes=";
  if (!header) return std::nullopt;
  const std::string_view text(header);
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string rest = trim(text.substr(kPrefix.size()));
  if (rest.find(',') != std::string::npos) return std::nullopt;
  const auto hyphen = rest.find('-');
  if (hyphen == std::string::npos) return std::nullopt;
  const std::string first = trim(std::string_view(rest).substr(0, hyphen));
  const std::string second = trim(std::string_view(rest).substr(hyphen + 1));
  const std::int64_t last = size - 1;
  if (!first.empty()) {
    const auto start = parseInteger(first);
    if (!start || *start < 0) return std::nullopt;
    std::int64_t end = last;
    if (!second.empty()) {
      const auto given = parseInteger(second);
      if (!given || *given < *start) return std::nullopt;
      end = std::min(*given, last);
    }
    return ByteRange{*start, end};
  }
  const auto count = parseInteger(second);
  if (!count || *count <= 0) return std::nullopt;
  return ByteRange{std::max<std::int64_t>(size - *count, 0), last};
}

bool AttachmentMediaServer::tokenMatches(const char* given) const {
  if (!given || token_.empty()) return false;
  const std::size_t length = std::strlen(given);
  if (length != token_.size()) return false;
  // Constant time, so the time taken tells nothing about how much was right.
  return CRYPTO_memcmp(given, token_.data(), length) == 0;
}

void AttachmentMediaServer::onRequest(SoupServerMessage* message, GHashTable* query) {
  bool headersSet = false;
  try {
    handle(message, query);
    headersSet = true;
  } catch (const std::exception& error) {
    log(std::string("aborted: ") + error.what());
  }
  if (headersSet) return;
  // Nothing of the body has gone out yet: the answer becomes a bare 500.
  auto* state = static_cast<BodyState*>(g_object_get_data(G_OBJECT(message), kStateKey));
  if (state) state->remaining = 0;
  soup_message_headers_remove(soup_server_message_get_response_headers(message), "content-range");
  soup_message_body_truncate(soup_server_message_get_response_body(message));
  refuse(message, SOUP_STATUS_INTERNAL_SERVER_ERROR);
  soup_message_body_complete(soup_server_message_get_response_body(message));
}

void AttachmentMediaServer::handle(SoupServerMessage* message, GHashTable* query) {
  SoupMessageHeaders* requestHeaders = soup_server_message_get_request_headers(message);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  const std::string method = soup_server_message_get_method(message);
  const char* rawPath = g_uri_get_path(soup_server_message_get_uri(message));
  const std::string path = rawPath ? rawPath : "";
  const char* rangeHeader = soup_message_headers_get_one(requestHeaders, "range");
  const std::string range = rangeHeader ? rangeHeader : "null";
  log(method + " " + path + " range=" + range);
  // Ranges are ours to answer: libsoup would otherwise serve several ranges
  // of a whole body that we mean to send unchanged.
  const std::string rangeCopy = rangeHeader ? rangeHeader : "";
  const bool hasRange = rangeHeader != nullptr;
  soup_message_headers_remove(requestHeaders, "range");

  if (method != "GET" && method != "HEAD") {
    refuse(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
    return;
  }
  const char* given = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
  if (!tokenMatches(given)) {
    log("403: token mismatch");
    refuse(message, SOUP_STATUS_FORBIDDEN);
    return;
  }
  std::vector<std::string> segments;
  bool decoded = true;
  {
    std::string_view rest(path);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (true) {
      const auto slash = rest.find('/');
      const std::string raw(rest.substr(0, slash));
      gchar* plain = g_uri_unescape_string(raw.c_str(), nullptr);
      if (!plain) {
        decoded = false;
        break;
      }
      segments.emplace_back(plain);
      g_free(plain);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (!decoded || segments.size() < 2 || segments[0] != "attachment") {
    log("404: not an attachment path");
    refuse(message, SOUP_STATUS_NOT_FOUND);
    return;
  }
  const std::string& worldId = segments[1];
  const std::optional<std::int64_t> size = database_.getAttachmentSize(worldId);
  if (!size) {
    log("404: no attachment " + worldId);
    refuse(message, SOUP_STATUS_NOT_FOUND);
    return;
  }
  const std::string name = segments.size() > 2 ? segments[2] : std::string();
  log("serving " + std::to_string(*size) + " B unchanged");
  soup_message_headers_replace(headers, "content-type", contentTypeFor(name).c_str());
  soup_message_headers_replace(headers, "accept-ranges", "bytes");
  soup_message_headers_replace(headers, "cache-control", "no-store");

  const std::optional<ByteRange> byteRange = parseRange(hasRange ? rangeCopy.c_str() : nullptr, *size);
  std::int64_t start = 0;
  std::int64_t length = *size;
  if (byteRange) {
    if (byteRange->start >= *size) {
      soup_server_message_set_status(message, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
      soup_message_headers_replace(headers, "content-range", ("bytes */" + std::to_string(*size)).c_str());
      soup_message_headers_set_content_length(headers, 0);
      return;
    }
    start = byteRange->start;
    length = byteRange->end - byteRange->start + 1;
    soup_server_message_set_status(message, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    soup_message_headers_replace(headers, "content-range",
                                 ("bytes " + std::to_string(byteRange->start) + "-" +
                                  std::to_string(byteRange->end) + "/" + std::to_string(*size))
                                     .c_str());
  } else {
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  }
  soup_message_headers_set_content_length(headers, length);
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  if (method == "HEAD" || length == 0) {
    soup_message_body_complete(body);
    return;
  }
  // Slices are let go once written, so only one is held at a time.
  soup_message_body_set_accumulate(body, FALSE);
  auto* state = new BodyState{message, &database_, lifetime_.token(), worldId, start, length};
  g_object_set_data_full(G_OBJECT(message), kStateKey, state, [](gpointer p) { delete static_cast<BodyState*>(p); });
  if (!appendSlice(message, *state)) throw std::runtime_error("the attachment has no bytes to send");
  g_signal_connect(message, "wrote-chunk", G_CALLBACK(onWroteChunk), state);
  g_signal_connect(message, "finished", G_CALLBACK(onFinished), state);
  const std::string sizeText = std::to_string(length);
  if (byteRange) {
    g_signal_connect_data(
        message, "finished",
        G_CALLBACK(+[](SoupServerMessage*, gpointer data) { log(*static_cast<std::string*>(data)); }),
        new std::string("206: sent " + sizeText + " B from " + std::to_string(start)),
        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, G_CONNECT_DEFAULT);
  } else {
    g_signal_connect_data(
        message, "finished",
        G_CALLBACK(+[](SoupServerMessage*, gpointer data) { log(*static_cast<std::string*>(data)); }),
        new std::string("200: sent " + sizeText + " B"),
        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, G_CONNECT_DEFAULT);
  }
}

}  // namespace qiv
