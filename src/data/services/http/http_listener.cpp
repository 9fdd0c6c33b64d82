#include "data/services/http/http_listener.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/async/scoped_connection.h"
#include "core/async/timer_source.h"

namespace qiv {

namespace {

constexpr const char* kBodyKey = "qiv-http-listener-body";

// A refused request's unread body is read and dropped for a moment after the
// answer, up to this much, so that closing with bytes still unread (which
// resets the connection) does not wipe the answer before the client reads
// it.
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kLinger{2000};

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

void cut(SoupServerMessage* message) {
  GSocket* socket = soup_server_message_get_socket(message);
  if (socket && !g_socket_is_closed(socket)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(static_cast<guint>(status)) + "\r\n";
}

}  // namespace

struct HttpListener::Connection {
  SoupServerMessage* message = nullptr;  // a reference of its own
  ScopedConnection timer;  // until the request has been read
  gulong disconnected = 0;

  ~Connection() {
    timer.disconnect();
    if (disconnected) g_signal_handler_disconnect(message, disconnected);
    g_object_unref(message);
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
  SoupServer* server = soup_server_new(nullptr, nullptr);
  GSocketAddress* address = g_inet_socket_address_new(inet, static_cast<guint16>(options_.port));
  g_object_unref(inet);
  GError* error = nullptr;
  const gboolean bound = soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  if (!bound) {
    const std::string text = error ? error->message : "The port could not be opened.";
    if (error) g_error_free(error);
    g_object_unref(server);
    throw std::runtime_error(text);
  }
  server_ = server;
  g_signal_connect(server_, "request-started", G_CALLBACK(&HttpListener::onRequestStarted), this);
  g_signal_connect(server_, "request-read", G_CALLBACK(&HttpListener::onRequestRead), this);
  soup_server_add_early_handler(server_, nullptr, &HttpListener::onEarlyRequest, this, nullptr);
  soup_server_add_handler(server_, nullptr, &HttpListener::onRequest, this, nullptr);

  GSList* sockets = soup_server_get_listeners(server_);
  for (GSList* it = sockets; it; it = it->next) {
    auto* socket = static_cast<GSocket*>(it->data);
    if (GSocketAddress* local = g_socket_get_local_address(socket, nullptr)) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    }
    GSource* watch = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP | G_IO_NVAL),
                                            nullptr);
    g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(&HttpListener::onFailed), this, nullptr);
    g_source_attach(watch, nullptr);
    failureWatches_.push_back(watch);
  }
  g_slist_free(sockets);
}

HttpListener::~HttpListener() {
  closeWatches();
  g_signal_handlers_disconnect_by_data(server_, this);
  connections_.clear();
  refusals_.clear();
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

void HttpListener::closeWatches() {
  GSource* current = g_main_current_source();
  for (GSource* watch : failureWatches_) {
    // The one running ends by its callback's result.
    if (watch != current) g_source_destroy(watch);
    g_source_unref(watch);
  }
  failureWatches_.clear();
}

gboolean HttpListener::onFailed(GSocket*, GIOCondition, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
  self->closeWatches();
  // The owner may destroy the listener in there: nothing of it is touched
  // afterwards.
  if (std::function<void()> failed = self->handlers_.onFailed) failed();
  return G_SOURCE_REMOVE;
}

HttpListener::Body* HttpListener::bodyOf(SoupServerMessage* message) {
  auto* state = static_cast<BodyState*>(g_object_get_data(G_OBJECT(message), kBodyKey));
  return state ? &state->body : nullptr;
}

// --- Connections -------------------------------------------------------------

void HttpListener::onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
  if (self->connectionCount() >= self->options_.maxConnections) {
    cut(message);
    return;
  }
  // One request per connection: closed once answered.
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
  auto connection = std::make_unique<Connection>();
  connection->message = message;
  g_object_ref(message);
  connection->disconnected =
      g_signal_connect(message, "disconnected", G_CALLBACK(&HttpListener::onDisconnected), self);
  connection->timer = startTimer(std::max(self->options_.requestTimeout, std::chrono::milliseconds(1)), [message] {
    // The library notices the cut and lets the connection go, which forgets
    // it here.
    cut(message);
    return false;
  });
  self->connections_[message] = std::move(connection);
}

void HttpListener::onRequestRead(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
  const auto it = self->connections_.find(message);
  if (it == self->connections_.end()) return;
  // The request is complete: its answer may take as long as the client needs.
  it->second->timer.disconnect();
}

void HttpListener::onDisconnected(SoupServerMessage* message, gpointer data) {
  static_cast<HttpListener*>(data)->forget(message);
}

void HttpListener::forget(SoupServerMessage* message) { connections_.erase(message); }

// --- Requests ----------------------------------------------------------------

void HttpListener::onEarlyRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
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
  // before it answers. The message's disconnection forgets its connection.
  // The stream the library hands over wraps the socket, which is written
  // and read directly.
  GSocket* socket = soup_server_message_get_socket(message);
  if (!socket) return;
  g_object_ref(socket);
  GIOStream* stream = soup_server_message_steal_connection(message);
  if (!stream) {
    g_object_unref(socket);
    return;
  }
  auto refusing = std::make_unique<Refusing>();
  refusing->stream = stream;
  refusing->socket = socket;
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
