// Runs this device's peer sync session: starts the peer server and then
// discovery; when discovery reports a device of the same account it
// decides who pulls first (the smaller device id at once, the other after
// a wait), runs the exchanges one at a time (those a proven peer asked for
// first, then in the order queued) through the sync engine with a
// PeerApiClient as packet source, and after pulling asks the peer to pull
// back, so both devices end with each other's changes. Keeps one status
// per peer and announces, after every exchange that applied changes, how
// many it applied.
//
// It opens no socket by itself: the server and discovery exist only
// between startSession and stopSession. Every start and stop raises the
// generation; timers, exchange outcomes and start steps of an older
// generation change no status.
//
// Main loop only. Held by lanSyncCoordinatorProvider, which disposes of it
// when it rebuilds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/services/peer/peer_api_client.h"
#include "data/services/peer/peer_discovery.h"
#include "data/services/peer/peer_sync_server.h"

namespace qiv {

class QivDatabase;
class SyncCrypto;
class SyncJournal;
class SyncService;

enum class LanPeerState { found, syncing, synced, failed };

// What the peer sync dialog shows of one peer. A plain value.
struct LanPeerStatus {
  std::string deviceId;
  std::optional<std::string> deviceName;  // as the peer sent it in its handshake
  std::optional<std::string> address;     // its IPv4 address
  LanPeerState state = LanPeerState::found;
  std::int64_t changesApplied = 0;  // from this peer in this session
  std::optional<std::string> error;  // the text of the last failure

  // The name trimmed when that is not empty, else the device id.
  std::string label() const;

  friend bool operator==(const LanPeerStatus&, const LanPeerStatus&) = default;
};

struct LanSyncCoordinatorOptions {
  // How long the device with the larger id waits for the other's pull-back
  // request before it pulls by itself.
  std::chrono::milliseconds responderWait{4000};
  PeerSyncServerOptions server;
  PeerDiscoveryOptions discovery;
  // Saves what the note editor holds; awaited before each exchange and
  // before the server packages local changes to answer a vector, so text
  // typed just before is part of what the peer gets. Its failure is
  // ignored (the text stays in the editor). May be empty.
  std::function<Task<void>()> flushEditor;
  PeerApiClientOptions client;
};

class LanSyncCoordinator {
 public:
  using Options = LanSyncCoordinatorOptions;
  static constexpr std::string_view kBusyText = "Skipped: another sync was in progress";

  // `crypto`, `database` and `journal` (may be null) must outlive the
  // coordinator and the exchanges it started; `service` is shared so that
  // an exchange keeps it alive.
  LanSyncCoordinator(SyncCrypto& crypto, QivDatabase& database, std::string deviceId,
                     std::optional<std::string> deviceName, SyncJournal* journal, std::shared_ptr<SyncService> service,
                     Options options = {});
  ~LanSyncCoordinator();
  LanSyncCoordinator(const LanSyncCoordinator&) = delete;
  LanSyncCoordinator& operator=(const LanSyncCoordinator&) = delete;

  // True while a server exists and is bound.
  bool isRunning() const;
  // Derives the keys, starts the server, then discovery; nothing when
  // running. Throws the StateError of SyncService::prepareCrypto, the
  // server's bind failure, or discovery's (after stopping the server
  // again); nothing is left running then.
  [[nodiscard]] Task<void> startSession();
  // Stops discovery and the server. Statuses stay until the next start;
  // exchanges already queued or running go on to their end.
  [[nodiscard]] Task<void> stopSession();
  // Stops the session and closes both streams.
  [[nodiscard]] Task<void> dispose();

  // Discovery's report of a device.
  void peerFound(const LanPeer& peer);
  // Queues a new exchange with every known peer that is not syncing.
  void syncAgain();

  // The statuses in order of first entry.
  std::vector<LanPeerStatus> peerStatuses() const { return statuses_; }
  // Calls `listener` at once with the current statuses and then with every
  // new list, until the connection goes or the coordinator is disposed.
  sigc::connection watchStatuses(std::function<void(const std::vector<LanPeerStatus>&)> listener);
  // One event per finished exchange that applied at least one change,
  // with that count.
  sigc::signal<void(std::int64_t)>& onApplied() { return applied_; }

  // The server's callbacks.
  void onSessionStarted(std::string deviceId, std::optional<std::string> deviceName);
  void onSyncRequested(std::string deviceId, std::string address, int port);

  // The server's bound port; 0 without a session.
  int serverPort() const { return server_ ? server_->port() : 0; }
  std::int64_t generation() const { return generation_; }
  PeerDiscovery* discoveryForTesting() { return discovery_.get(); }
  PeerSyncServer* serverForTesting() { return server_.get(); }

 private:
  struct Job {
    LanPeer peer;
    bool initiator = false;
    std::int64_t generation = 0;
    // Asked for by a peer that completed a handshake with this device's
    // server, so it holds the account's key: runs ahead of exchanges with
    // peers known only from discovery, whose datagrams anyone can forge.
    bool proven = false;
  };

  void update(const std::string& deviceId, const std::function<void(LanPeerStatus&)>& change);
  const LanPeerStatus* statusOf(const std::string& deviceId) const;
  void publishStatuses();
  void rememberPeer(const LanPeer& peer);
  void syncWith(const LanPeer& peer, std::int64_t generation);
  void enqueue(Job job);
  [[nodiscard]] Task<void> pump();
  [[nodiscard]] Task<void> exchangeWith(Job job);
  void announce(std::int64_t count);
  void finished(const std::string& deviceId, std::int64_t generation, std::int64_t count);
  void failed(const std::string& deviceId, std::int64_t generation, std::int64_t count, std::string error);

  SyncCrypto& crypto_;
  QivDatabase& database_;
  const std::string deviceId_;
  const std::optional<std::string> deviceName_;
  SyncJournal* journal_;
  std::shared_ptr<SyncService> service_;
  Options options_;

  std::unique_ptr<PeerSyncServer> server_;
  std::unique_ptr<PeerDiscovery> discovery_;
  std::deque<Job> queue_;
  bool pumping_ = false;
  std::int64_t generation_ = 0;
  std::vector<LanPeerStatus> statuses_;
  std::vector<LanPeer> peers_;
  sigc::signal<void(std::int64_t)> applied_;
  sigc::signal<void(const std::vector<LanPeerStatus>&)> statusesChanged_;
  bool closed_ = false;
  LifetimeGuard lifetime_;  // last member: dies first
};

}  // namespace qiv
