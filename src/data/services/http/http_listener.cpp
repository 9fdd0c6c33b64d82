#include "data/services/http/http_listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/async/scoped_connection.h"
#include "core/async/timer_source.h"

namespace qiv {

namespace {

constexpr const char* kBodyKey = "qiv-http-listener-body";
// The order of accepting of the connection a message came on.
constexpr const char* kConnectionKey = "qiv-http-listener-connection";

// A refused request's unread body is read and dropped for a moment after the
// answer, up to this much, so that closing with bytes still unread (which
// resets the connection) does not wipe the answer before the client reads
// it.
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kLinger{2000};

// Accepted in one turn of the loop, at most.
constexpr int kAcceptsPerTurn = 16;
// How long accepting rests after it failed for want of descriptors or
// memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

struct BodyState {
  HttpListener::Body body;
  std::size_t maxBytes = 0;
};

void onBodyChunk(SoupServerMessage*, GBytes* chunk, gpointer data) {
  auto* state = static_cast<BodyState*>(data);
  if (state->body.tooLarge) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  if (state->body.bytes.size() + size > state->maxBytes) {
    state->body.tooLarge = true;
    std::string().swap(state->body.bytes);
    return;
  }
  state->body.bytes.append(bytes, size);
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(static_cast<guint>(status)) + "\r\n";
}

}  // namespace

// One accepted connection, from its accepting until the library lets go of
// its stream (or it is dropped).
struct HttpListener::Connection {
  GIOStream* stream = nullptr;        // the library's, watched by a weak reference
  GSocket* socket = nullptr;          // a reference of its own
  GSocketAddress* remote = nullptr;   // a reference of its own; the one the library was given
  std::string host;                   // the remote address as text
  std::uint64_t order = 0;            // of accepting
  bool headersRead = false;
  ScopedConnection headersDeadline;
  ScopedConnection requestDeadline;

  ~Connection() {
    headersDeadline.disconnect();
    requestDeadline.disconnect();
    g_object_unref(remote);
    g_object_unref(socket);
  }
};

// A connection taken from the library to answer a refusal without reading
// the body: the answer is written, the sending side shut, and what the
// client still sends is dropped until it stops, the linger cap is reached
// or the linger time is over.
struct HttpListener::Refusing {
  GIOStream* stream = nullptr;  // owned
  GSocket* socket = nullptr;    // the stream's, with a reference of its own
  GSource* readable = nullptr;
  ScopedConnection deadline;
  std::size_t drained = 0;
  std::string host;
  std::uint64_t order = 0;

  ~Refusing() {
    if (readable) {
      g_source_destroy(readable);
      g_source_unref(readable);
    }
    deadline.disconnect();
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
  }
};

HttpListener::HttpListener(Options options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {
  GInetAddress* inet = g_inet_address_new_from_string(options_.address.c_str());
  if (!inet || g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV4) {
    if (inet) g_object_unref(inet);
    throw std::runtime_error("Not an IPv4 address: " + options_.address);
  }
  GSocketAddress* address = g_inet_socket_address_new(inet, static_cast<guint16>(options_.port));
  g_object_unref(inet);
  GError* error = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket) {
    g_socket_set_blocking(socket, FALSE);
    // GLib's default backlog of 10 overflows when a few agents connect at
    // once: the kernel then drops their connection attempts.
    g_socket_set_listen_backlog(socket, SOMAXCONN);
    if (!g_socket_bind(socket, address, TRUE, &error) || !g_socket_listen(socket, &error)) {
      g_object_unref(socket);
      socket = nullptr;
    }
  }
  g_object_unref(address);
  if (!socket) {
    const std::string text = error ? error->message : "The port could not be opened.";
    if (error) g_error_free(error);
    throw std::runtime_error(text);
  }
  listening_ = socket;
  if (GSocketAddress* local = g_socket_get_local_address(listening_, nullptr)) {
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
  }
  server_ = soup_server_new(nullptr, nullptr);
  g_signal_connect(server_, "request-started", G_CALLBACK(&HttpListener::onRequestStarted), this);
  g_signal_connect(server_, "request-read", G_CALLBACK(&HttpListener::onRequestRead), this);
  soup_server_add_early_handler(server_, nullptr, &HttpListener::onEarlyRequest, this, nullptr);
  soup_server_add_handler(server_, nullptr, &HttpListener::onRequest, this, nullptr);
  watchListening();
}

HttpListener::~HttpListener() {
  closeWatch();
  g_signal_handlers_disconnect_by_data(server_, this);
  while (!connections_.empty()) drop(connections_.begin()->first);
  refusals_.clear();
  soup_server_disconnect(server_);
  g_object_unref(server_);
  g_socket_close(listening_, nullptr);
  g_object_unref(listening_);
}

void HttpListener::watchListening() {
  watch_ = g_socket_create_source(listening_,
                                  static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL), nullptr);
  g_source_set_callback(watch_, reinterpret_cast<GSourceFunc>(&HttpListener::onListening), this, nullptr);
  g_source_attach(watch_, nullptr);
}

void HttpListener::closeWatch() {
  acceptPause_.disconnect();
  if (!watch_) return;
  // The one running ends by its callback's result.
  if (watch_ != g_main_current_source()) g_source_destroy(watch_);
  g_source_unref(watch_);
  watch_ = nullptr;
}

gboolean HttpListener::onListening(GSocket*, GIOCondition condition, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
  if (condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) {
    self->closeWatch();
    // The owner may destroy the listener in there: nothing of it is touched
    // afterwards.
    if (std::function<void()> failed = self->handlers_.onFailed) failed();
    return G_SOURCE_REMOVE;
  }
  if (self->acceptPending()) return G_SOURCE_CONTINUE;
  // Out of descriptors or memory: the waiting connection would wake the
  // watch again at once, so accepting rests a moment instead.
  g_source_unref(self->watch_);
  self->watch_ = nullptr;
  self->acceptPause_ = startTimer(kAcceptPause, [self] {
    self->watchListening();
    return false;
  });
  return G_SOURCE_REMOVE;
}

bool HttpListener::acceptPending() {
  // A few at a time, so that the reading of those accepted goes on between.
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(listening_, nullptr, &error);
    if (!socket) {
      const bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(error);
      return drained;
    }
    admit(socket);
  }
  return true;
}

void HttpListener::admit(GSocket* socket) {
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  std::string host;
  if (remote && G_IS_INET_SOCKET_ADDRESS(remote)) {
    gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
    host = text;
    g_free(text);
  }
  if (!remote || !local || host.empty() || !makeRoomFor(host)) {
    // Cut at once, never handed on.
    if (remote) g_object_unref(remote);
    if (local) g_object_unref(local);
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    return;
  }
  auto connection = std::make_unique<Connection>();
  Connection* held = connection.get();
  held->socket = socket;
  held->remote = remote;
  held->host = std::move(host);
  held->order = ++admitted_;
  held->stream = G_IO_STREAM(g_socket_connection_factory_create_connection(socket));
  GIOStream* stream = held->stream;
  g_object_weak_ref(G_OBJECT(stream), &HttpListener::onStreamGone, this);
  const auto cutAfter = [this, stream](std::chrono::milliseconds after) {
    return startTimer(std::max(after, std::chrono::milliseconds(1)), [this, stream] {
      drop(stream);
      return false;
    });
  };
  held->headersDeadline = cutAfter(std::min(options_.headersTimeout, options_.requestTimeout));
  held->requestDeadline = cutAfter(options_.requestTimeout);
  connections_[stream] = std::move(connection);

  // The library starts reading inside the call: the request-started
  // handler meets the connection through admitting_.
  admitting_ = held;
  GError* error = nullptr;
  if (!soup_server_accept_iostream(server_, stream, local, remote, &error)) {
    g_error_free(error);
    drop(stream);
  }
  admitting_ = nullptr;
  g_object_unref(local);
  // The library holds the stream now; when it lets go, the connection is
  // forgotten.
  g_object_unref(stream);
}

bool HttpListener::makeRoomFor(const std::string& host) {
  const auto heldFrom = [&] {
    std::size_t count = 0;
    for (const auto& [stream, connection] : connections_) count += connection->host == host;
    for (const auto& [key, refusing] : refusals_) count += refusing->host == host;
    return count;
  };
  bool sameHostOnly = false;
  if (options_.maxConnectionsPerAddress > 0 && heldFrom() >= options_.maxConnectionsPerAddress) {
    sameHostOnly = true;
  } else if (connectionCount() < options_.maxConnections) {
    return true;
  }
  // The oldest of those that have not sent their headers yet, or whose
  // refusal is out already, makes room.
  GIOStream* idle = nullptr;
  Refusing* refused = nullptr;
  std::uint64_t oldest = UINT64_MAX;
  for (const auto& [stream, connection] : connections_) {
    if (connection->headersRead || (sameHostOnly && connection->host != host) || connection->order >= oldest) continue;
    idle = stream;
    oldest = connection->order;
  }
  for (const auto& [key, refusing] : refusals_) {
    if ((sameHostOnly && refusing->host != host) || refusing->order >= oldest) continue;
    refused = key;
    idle = nullptr;
    oldest = refusing->order;
  }
  if (idle) {
    drop(idle);
    return true;
  }
  if (refused) {
    refusals_.erase(refused);
    return true;
  }
  return false;
}

void HttpListener::drop(GIOStream* stream) {
  const auto it = connections_.find(stream);
  if (it == connections_.end()) return;
  g_object_weak_unref(G_OBJECT(stream), &HttpListener::onStreamGone, this);
  GSocket* socket = it->second->socket;
  if (!g_socket_is_closed(socket)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  connections_.erase(it);
}

void HttpListener::onStreamGone(gpointer data, GObject* stream) {
  auto* self = static_cast<HttpListener*>(data);
  self->connections_.erase(reinterpret_cast<GIOStream*>(stream));
}

HttpListener::Body* HttpListener::bodyOf(SoupServerMessage* message) {
  auto* state = static_cast<BodyState*>(g_object_get_data(G_OBJECT(message), kBodyKey));
  return state ? &state->body : nullptr;
}

// --- Connections -------------------------------------------------------------

HttpListener::Connection* HttpListener::connectionOf(SoupServerMessage* message) const {
  // By the order of accepting the message carries: a message's address may
  // be taken by another while a connection is still held.
  const auto order = static_cast<std::uint64_t>(
      reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(message), kConnectionKey)));
  if (order == 0) return nullptr;
  for (const auto& [stream, connection] : connections_) {
    if (connection->order == order) return connection.get();
  }
  return nullptr;
}

void HttpListener::onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
  Connection* connection = self->admitting_;
  if (!connection) {
    // A later start on a held connection: the library hands back the
    // address object it was given.
    GSocketAddress* remote = soup_server_message_get_remote_address(message);
    for (const auto& [stream, held] : self->connections_) {
      if (held->remote == remote) connection = held.get();
    }
  }
  if (!connection) {
    soup_server_message_set_status(message, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
    return;
  }
  g_object_set_data(G_OBJECT(message), kConnectionKey,
                    reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(connection->order)));
  // One request per connection: closed once answered.
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
}

void HttpListener::onRequestRead(SoupServer*, SoupServerMessage* message, gpointer data) {
  Connection* connection = static_cast<HttpListener*>(data)->connectionOf(message);
  if (!connection) return;
  // The request is complete: its answer may take as long as the client needs.
  connection->headersDeadline.disconnect();
  connection->requestDeadline.disconnect();
}

// --- Requests ----------------------------------------------------------------

void HttpListener::onEarlyRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
  if (Connection* connection = self->connectionOf(message)) {
    connection->headersRead = true;
    connection->headersDeadline.disconnect();
  }
  if (self->handlers_.refuseFromHeaders) {
    if (const std::optional<Refusal> refusal = self->handlers_.refuseFromHeaders(message)) {
      self->refuse(message, *refusal);
      return;
    }
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > static_cast<goffset>(self->options_.maxBodyBytes)) {
    self->refuse(message, self->handlers_.refuseOversize ? self->handlers_.refuseOversize(message) : Refusal{});
    return;
  }
  // Bodies are collected chunk by chunk instead of accumulated by the
  // library, so one over the cap is dropped as it comes.
  auto* state = new BodyState{{}, self->options_.maxBodyBytes};
  g_object_set_data_full(G_OBJECT(message), kBodyKey, state, [](gpointer p) { delete static_cast<BodyState*>(p); });
  soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
  g_signal_connect(message, "got-chunk", G_CALLBACK(onBodyChunk), state);
}

void HttpListener::onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable* query,
                             gpointer data) {
  static_cast<HttpListener*>(data)->handlers_.onRequest(message, query);
}

void HttpListener::refuse(SoupServerMessage* message, const Refusal& refusal) {
  std::string text = statusLine(refusal.status);
  if (!refusal.contentType.empty()) text += "Content-Type: " + refusal.contentType + "\r\n";
  std::vector<std::pair<std::string, std::string>> headers = refusal.headers;
  soup_message_headers_foreach(
      soup_server_message_get_response_headers(message),
      [](const char* name, const char* value, gpointer data) {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(data)->emplace_back(name, value);
      },
      &headers);
  for (const auto& [name, value] : headers) {
    // Framing is the listener's own.
    if (g_ascii_strcasecmp(name.c_str(), "connection") == 0 || g_ascii_strcasecmp(name.c_str(), "content-length") == 0 ||
        g_ascii_strcasecmp(name.c_str(), "content-type") == 0 || g_ascii_strcasecmp(name.c_str(), "transfer-encoding") == 0) {
      continue;
    }
    text += name + ": " + value + "\r\n";
  }
  text += "Content-Length: " + std::to_string(refusal.body.size()) + "\r\nConnection: close\r\n\r\n" + refusal.body;

  // Taken from the library, which would otherwise read the whole body
  // before it answers: the connection is the refusal's from here on. The
  // stream the library hands over wraps the socket, which is written and
  // read directly.
  Connection* connection = connectionOf(message);
  if (!connection) return;
  GSocket* socket = G_SOCKET(g_object_ref(connection->socket));
  std::string host = connection->host;
  const std::uint64_t order = connection->order;
  GIOStream* held = connection->stream;
  g_object_weak_unref(G_OBJECT(held), &HttpListener::onStreamGone, this);
  connections_.erase(held);
  GIOStream* stream = soup_server_message_steal_connection(message);
  if (!stream) {
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    g_object_unref(socket);
    return;
  }
  auto refusing = std::make_unique<Refusing>();
  refusing->stream = stream;
  refusing->socket = socket;
  refusing->host = std::move(host);
  refusing->order = order;
  g_socket_set_blocking(refusing->socket, FALSE);
  // A few hundred bytes fit a fresh connection's send buffer; an answer that
  // does not go out at once is not waited for.
  g_socket_send(refusing->socket, text.data(), text.size(), nullptr, nullptr);
  g_socket_shutdown(refusing->socket, FALSE, TRUE, nullptr);

  Refusing* key = refusing.get();
  struct Linger {
    HttpListener* self;
    Refusing* refusing;
  };
  // Both sources go with `refusing`, and it goes with the listener.
  refusing->readable = g_socket_create_source(refusing->socket,
                                              static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(
      refusing->readable,
      reinterpret_cast<GSourceFunc>(+[](GSocket* socket, GIOCondition, gpointer data) -> gboolean {
        auto* linger = static_cast<Linger*>(data);
        char buffer[16384];
        GError* error = nullptr;
        const gssize got = g_socket_receive(socket, buffer, sizeof buffer, nullptr, &error);
        const bool wait = got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (error) g_error_free(error);
        if (got > 0) linger->refusing->drained += static_cast<std::size_t>(got);
        if ((got > 0 && linger->refusing->drained <= kMaxLingerBytes) || wait) return G_SOURCE_CONTINUE;
        linger->self->refusals_.erase(linger->refusing);
        return G_SOURCE_REMOVE;
      }),
      new Linger{this, key}, [](gpointer p) { delete static_cast<Linger*>(p); });
  g_source_attach(refusing->readable, nullptr);
  refusing->deadline = startTimer(kLinger, [this, key] {
    refusals_.erase(key);
    return false;
  });
  refusals_[key] = std::move(refusing);
}

}  // namespace qiv
