// The serving side of peer sync: lets authenticated devices of the same
// account read this device's vector, stored packets, packet hashes and
// attachment blobs (encrypted per request), and ask this device to pull
// from them. Keeps the pending handshakes, the sessions, a short-lived
// cache of large encrypted blobs, and one journal run ("lan-serve") per
// session token. It changes no stored data; the only write it causes is
// the packaging of local changes before a vector answer.
//
// Bounds: at most kMaxPendingHandshakes handshakes wait at once (the
// oldest is dropped), and request bodies above kMaxBodyBytes are refused
// with 400 without being held; connections are those of HttpListener,
// at most kMaxConnectionsPerAddress from one address.
//
// Main loop only. Made anew for every peer sync session by the LAN sync
// coordinator: started once, stopped once.
#pragma once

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

#include <libsoup/soup.h>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/services/http/http_listener.h"
#include "data/sync/sync_journal.h"

namespace qiv {

class QivDatabase;
class SyncCrypto;

struct PeerSyncServerOptions {
  // The IPv4 address to listen on: every interface by default.
  std::string listenAddress = "0.0.0.0";
  // How long a connection may take to deliver its request.
  std::chrono::milliseconds requestTimeout = HttpListenerOptions{}.requestTimeout;
};

class PeerSyncServer {
 public:
  static constexpr std::size_t kMaxPendingHandshakes = 256;
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  // Connections held at once from one address: a stranger on the network
  // cannot take every slot from the devices of the account. A device asks
  // one request at a time.
  static constexpr std::size_t kMaxConnectionsPerAddress = 16;
  // Encrypted blob bodies above this many bytes are kept while they are
  // asked for, so that every slice of one fetch comes from one encryption.
  static constexpr std::size_t kBlobCacheThreshold = 262'144;
  static constexpr std::chrono::seconds kBlobCacheLifetime{120};

  using Clock = std::chrono::steady_clock;

  struct Callbacks {
    // A peer asked this device to pull from it (after the 202 answer).
    std::function<void(std::string deviceId, std::string remoteAddress, int port)> onSyncRequested;
    // A handshake completed; the name the peer sent, or none.
    std::function<void(std::string deviceId, std::optional<std::string> deviceName)> onSessionStarted;
    // Packages pending local changes before a vector answer; its failure
    // is ignored. May be empty.
    std::function<Task<void>()> packageLocalChanges;
  };

  using Options = PeerSyncServerOptions;

  // `database`, `crypto` and `journal` (may be null) must outlive the
  // server.
  PeerSyncServer(QivDatabase& database, SyncCrypto& crypto, std::string deviceId, SyncJournal* journal,
                 Callbacks callbacks, Options options = {});
  ~PeerSyncServer();
  PeerSyncServer(const PeerSyncServer&) = delete;
  PeerSyncServer& operator=(const PeerSyncServer&) = delete;

  // Binds at a port the system chooses; nothing when started. Throws
  // std::runtime_error with the system's text when binding fails.
  // Finishes without suspending.
  [[nodiscard]] Task<void> start();
  // Forgets the listener at once (port() reads 0), clears handshakes,
  // sessions, serve runs and the blob cache, and drops open connections.
  [[nodiscard]] Task<void> stop();
  // The bound port; 0 while not started or once stopped.
  int port() const { return port_; }

  // Connections held now (see HttpListener).
  std::size_t connectionCount() const { return listener_ ? listener_->connectionCount() : 0; }

  // How many handshakes wait for their completion.
  std::size_t pendingHandshakeCount() const { return pending_.size(); }

  // Replaces the clock of every lifetime (handshakes, sessions, cache).
  void setClockForTesting(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  struct Pending {
    Clock::time_point expires;
    std::string nonceB;
  };
  struct Session {
    std::string deviceId;
    Clock::time_point expires;
  };
  struct CachedBlob {
    std::shared_ptr<GBytes> bytes;
    Clock::time_point touched;
  };
  // An answer as it goes on the wire.
  struct Answer {
    Answer() = default;
    Answer(int status, std::string contentType, std::string body,
           std::vector<std::pair<std::string, std::string>> headers, std::shared_ptr<GBytes> bytes = nullptr)
        : status(status),
          contentType(std::move(contentType)),
          body(std::move(body)),
          headers(std::move(headers)),
          bytes(std::move(bytes)) {}
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body instead of `body`, handed to the socket without a
    // copy (a sealed blob may be many megabytes).
    std::shared_ptr<GBytes> bytes;
  };
  // What a handler reads of a request, copied out of the message so that
  // nothing refers to it across a suspension.
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;  // decoded
    std::string authorization;                 // "" when absent
    std::optional<std::string> range;
    std::optional<std::string> remote;  // the connection's remote address
    std::string body;
    bool bodyTooLarge = false;
  };
  struct Exchange;

  void onRequest(SoupServerMessage* message, GHashTable* query);
  static void answer(SoupServerMessage* message, const Answer& answer);

  // The 503, 404 and 401 checks, in this order; none when they pass.
  std::optional<Answer> precheck(const std::string& method, const std::string& path,
                                 const std::string& authorization);
  // Answers one request; the answer may come after suspensions. Throws
  // what a handler failed with (answered 500 "internal").
  [[nodiscard]] Task<Answer> handle(Request request);
  Answer authStart(const Request& request);
  Answer authComplete(const Request& request);
  [[nodiscard]] Task<Answer> vector(Request request);
  [[nodiscard]] Task<Answer> changes(Request request);
  [[nodiscard]] Task<Answer> hashes(Request request);
  [[nodiscard]] Task<Answer> blob(Request request);
  [[nodiscard]] Task<Answer> syncRequest(Request request);

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void expire();
  // The device id of the live session the header names; none otherwise.
  // Sweeps first unless `sweep` is false.
  std::optional<std::string> sessionDevice(const std::string& authorization, bool sweep = true);
  std::optional<std::string> sessionToken(const std::string& authorization);
  [[nodiscard]] Task<std::shared_ptr<GBytes>> encryptedBlob(std::string id);
  // Adds `events` to the session's serve run and finishes it again.
  [[nodiscard]] Task<void> serveLog(std::string authorization, std::optional<std::string> remote,
                                    std::vector<std::pair<std::string, SyncLogEvent>> events);

  QivDatabase& database_;
  SyncCrypto& crypto_;
  const std::string deviceId_;
  SyncJournal* journal_;
  Callbacks callbacks_;
  Options options_;
  std::function<Clock::time_point()> clock_;

  std::unique_ptr<HttpListener> listener_;  // null while stopped
  SoupServer* server_ = nullptr;  // listener_'s, for telling where a held message came from
  int port_ = 0;
  std::map<std::string, Pending> pending_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, SyncLogRun> serveRuns_;
  std::map<std::string, CachedBlob> blobCache_;
  LifetimeGuard lifetime_;  // last member: dies first
};

}  // namespace qiv
