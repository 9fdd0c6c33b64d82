// The HTTP/1.1 listener under every server this program runs (the agent
// server, the peer server, the attachment media server): it binds, accepts,
// watches the listening socket for failure, and holds what any of them
// needs against a client that misbehaves, in one place:
//
// - it accepts connections itself and hands each to the HTTP library (whose
//   own accepting keeps one socket object per connection for good, about
//   340 bytes each), with the system's largest listen backlog, so that a
//   burst of clients is queued rather than dropped;
// - every answer carries "Connection: close", so a connection serves one
//   request and is closed once its answer is out (the HTTP library keeps an
//   idle kept-alive connection open after its client has gone);
// - a connection that has not delivered its request line and headers
//   within the headers time-out, or its complete request (headers and body)
//   within the request time-out, is cut; once the request is read, the
//   answer may take as long as the client needs to read it;
// - at most maxConnections connections are held, and at most
//   maxConnectionsPerAddress from one remote address; one more makes room
//   by cutting the oldest held connection that has not delivered its
//   headers (or a refusal whose answer is already out) and is cut at once
//   when there is none, so that connections left idle cannot lock out the
//   clients that send their request;
// - a request its server refuses from its headers is answered at once,
//   without its body being read;
// - a body declared longer than maxBodyBytes is refused from its headers,
//   before any of it is read; a body sent in chunks is held only up to
//   maxBodyBytes and the rest is read and dropped.
//
// Main loop only. Bound from construction to destruction.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/scoped_connection.h"

namespace qiv {

struct HttpListenerOptions {
  // The IPv4 address to listen on.
  std::string address = "127.0.0.1";
  // 0: a port the system chooses.
  int port = 0;
  // Request bodies above this many bytes are refused (declared) or dropped
  // (sent in chunks).
  std::size_t maxBodyBytes = 64 * 1024;
  // How long a connection may take to deliver its request line and
  // headers: a client that means to ask sends them at once.
  std::chrono::milliseconds headersTimeout{5'000};
  // How long a connection may take to deliver its complete request.
  std::chrono::milliseconds requestTimeout{30'000};
  // Connections held at once, the ones being answered included.
  std::size_t maxConnections = 64;
  // Connections held at once from one remote address; 0: no cap of its own.
  std::size_t maxConnectionsPerAddress = 0;
};

class HttpListener {
 public:
  using Options = HttpListenerOptions;

  // The answer to a request whose declared body is too large, written by the
  // listener itself; "Content-Length" and "Connection: close" are added.
  struct Refusal {
    int status = 413;
    std::string contentType;  // none when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  struct Handlers {
    // Every request whose headers and body have been read. It sets the
    // answer, or pauses the message and sets it later. Required.
    std::function<void(SoupServerMessage* message, GHashTable* query)> onRequest;
    // The refusal of a request from its headers alone (the checks that need
    // no body), answered without reading the body, so that a client that
    // may not ask holds no connection while it sends one; none lets the
    // request be read. Headers it sets on the message's answer go out too.
    // Unset: every request is read.
    std::function<std::optional<Refusal>(SoupServerMessage* message)> refuseFromHeaders;
    // The refusal of a request that declares a body over maxBodyBytes, from
    // its headers alone (so that the checks that come before the body still
    // answer first). Headers it sets on the message's answer go out too.
    // Unset: a bare 413.
    std::function<Refusal(SoupServerMessage* message)> refuseOversize;
    // The listening socket failed; the listener serves nothing more. The
    // owner may destroy the listener inside this call.
    std::function<void()> onFailed;
  };

  // The body as the listener collected it.
  struct Body {
    std::string bytes;      // empty when too large
    bool tooLarge = false;  // more than maxBodyBytes came
  };

  // Binds. Throws std::runtime_error with the system's text when it cannot.
  HttpListener(Options options, Handlers handlers);
  // Closes the listening socket and cuts every connection, also those of
  // paused messages.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The bound port.
  int port() const { return port_; }
  // The library's server, for telling whether a held message came to this
  // listener. Owned by the listener.
  SoupServer* server() const { return server_; }
  // Connections held now: those the library serves and refusals still being
  // written.
  std::size_t connectionCount() const { return connections_.size() + refusals_.size(); }

  // The body collected for `message`, a message this listener handed out;
  // valid while the message lives. Null when no body was collected.
  static Body* bodyOf(SoupServerMessage* message);

 private:
  struct Connection;
  struct Refusing;

  static gboolean onListening(GSocket*, GIOCondition condition, gpointer self);
  // Accepts what waits; false when accepting failed for want of resources.
  bool acceptPending();
  void admit(GSocket* socket);
  // Makes room for one more connection from `host`; false when every held
  // connection is one that must be kept.
  bool makeRoomFor(const std::string& host);
  static void onStreamGone(gpointer self, GObject* stream);
  static void onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer self);
  static void onRequestRead(SoupServer*, SoupServerMessage* message, gpointer self);
  static void onEarlyRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
  static void onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable* query, gpointer self);
  Connection* connectionOf(SoupServerMessage* message) const;
  void refuse(SoupServerMessage* message, const Refusal& refusal);
  // Cuts the connection and forgets it now; the library lets go of it when
  // it notices.
  void drop(GIOStream* stream);
  void watchListening();
  void closeWatch();

  // Fixed after construction.
  const Options options_;
  const Handlers handlers_;
  SoupServer* server_ = nullptr;     // owned
  GSocket* listening_ = nullptr;     // owned
  int port_ = 0;

  GSource* watch_ = nullptr;  // accepting and failure; null once failed
  ScopedConnection acceptPause_;  // while accepting rests after a failed accept
  std::uint64_t admitted_ = 0;    // connections accepted so far: their order
  Connection* admitting_ = nullptr;  // while the library takes it over
  // By the stream the library serves; each goes when the library lets go
  // of its stream, or when it is dropped.
  std::map<GIOStream*, std::unique_ptr<Connection>> connections_;
  std::map<Refusing*, std::unique_ptr<Refusing>> refusals_;
};

}  // namespace qiv
