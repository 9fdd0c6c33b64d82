/*
 * Runs peer exchanges as coroutines that share one job queue. startSession brings up the server
 * and then discovery; their reports arrive in onSyncRequested and peerFound, which update the
 * peer's status and queue a Job at once or after a wait. A single pump takes the jobs one by one,
 * and exchangeWith pulls, announces and perhaps asks for a pull-back before finished or failed
 * writes the outcome. startSession, pump and exchangeWith check a LifetimeToken after their awaits
 * before they use members again, and generation_ tells an outcome of this session from one of an
 * earlier session.
 */
#include "data/services/peer/lan_sync_coordinator.h"

#include <algorithm>
#include <exception>

#include "core/async/sleep_for.h"
#include "core/async/spawn.h"
#include "core/utils/utf16.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_service.h"

namespace qiv {

namespace {

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Text of blanks alone ends here; without this, substr would throw on npos.
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Awaits `flush` when there is one; a note that could not be saved now is
// still in the editor, and the sync goes on with what the store holds.
Task<void> flushFirst(std::function<Task<void>()> flush) {
  if (!flush) co_return;
  // Only std::exception is swallowed; anything else thrown passes on to the caller.
  try {
    co_await flush();
  } catch (const std::exception&) {
  }
}

// Both arguments are taken by value, so the coroutine owns them: the service lives until packaging
// ends, even if the coordinator that supplied it is gone.
Task<void> packageThrough(std::function<Task<void>()> flush, std::shared_ptr<SyncService> service) {
  co_await flushFirst(std::move(flush));
  co_await service->packageLocalChanges();
}

}  // namespace

std::string LanPeerStatus::label() const {
  if (deviceName) {
    std::string name = trimmed(*deviceName);
    if (!name.empty()) return name;
  }
  return deviceId;
}

LanSyncCoordinator::LanSyncCoordinator(SyncCrypto& crypto, QivDatabase& database, std::string deviceId,
                                       std::optional<std::string> deviceName, SyncJournal* journal,
                                       std::shared_ptr<SyncService> service, Options options)
    : crypto_(crypto),
      database_(database),
      deviceId_(std::move(deviceId)),
      deviceName_(std::move(deviceName)),
      journal_(journal),
      service_(std::move(service)),
      options_(std::move(options)) {}

LanSyncCoordinator::~LanSyncCoordinator() = default;

// server_ is filled only after its start has finished, so this is false while a start is still
// under way.
bool LanSyncCoordinator::isRunning() const { return server_ && server_->port() > 0; }

Task<void> LanSyncCoordinator::startSession() {
  if (isRunning()) co_return;
  LifetimeToken alive = lifetime_.token();
  // Marks this start as the current one. Example: this start takes 1, and a stop during an await
  // below makes it 2; on resuming, 2 differs from 1 and this start takes down what it built. A
  // second start made meanwhile overtakes this one in the same way.
  const std::int64_t generation = ++generation_;
  statuses_.clear();
  peers_.clear();
  publishStatuses();

  co_await service_->prepareCrypto();
  if (!alive.alive()) co_return;

  PeerSyncServer::Callbacks callbacks;
  // The token is tested before any member is used, so a request arriving after the coordinator is
  // gone does nothing.
  callbacks.onSyncRequested = [this, alive](std::string deviceId, std::string address, int port) {
    if (alive.alive()) onSyncRequested(std::move(deviceId), std::move(address), port);
  };
  callbacks.onSessionStarted = [this, alive](std::string deviceId, std::optional<std::string> name) {
    if (alive.alive()) onSessionStarted(std::move(deviceId), std::move(name));
  };
  // Captures copies instead of `this`, so packaging for a peer does not depend on the coordinator
  // still existing.
  callbacks.packageLocalChanges = [flush = options_.flushEditor, service = service_]() {
    return packageThrough(flush, service);
  };
  auto server = std::make_unique<PeerSyncServer>(database_, crypto_, deviceId_, journal_, std::move(callbacks),
                                                 options_.server);
  co_await server->start();
  if (!alive.alive()) co_return;
  // The server is still a local here, so a stop made during the awaits could not have found it;
  // this start has to stop it itself.
  if (generation_ != generation) {
    co_await server->stop();
    co_return;
  }
  // Must come before discovery starts: the port function given to discovery reads server_, and
  // peerFound ignores reports while isRunning is false.
  server_ = std::move(server);

  // C++ allows no co_await inside a catch handler, so the exception is kept and the cleanup is
  // awaited after the block.
  std::exception_ptr failure;
  try {
    const std::string fingerprint = co_await crypto_.accountFingerprint();
    if (!alive.alive()) co_return;
    auto discovery = std::make_unique<PeerDiscovery>(
        fingerprint, deviceId_, [this]() { return serverPort(); },
        [this](const LanPeer& peer) { peerFound(peer); }, options_.discovery);
    co_await discovery->start();
    if (!alive.alive()) co_return;
    if (generation_ != generation) {
      co_await discovery->stop();
      co_return;
    }
    discovery_ = std::move(discovery);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (alive.alive()) co_await stopSession();
    std::rethrow_exception(failure);
  }
}

Task<void> LanSyncCoordinator::stopSession() {
  // Raised before the first await, so starts and timers that resume meanwhile already see that
  // their session is over.
  ++generation_;
  // Discovery goes first, so no new peers are reported while the server closes. Each object is
  // moved out of its member before its stop is awaited: a second call in that time finds the
  // member empty, and the local keeps the object alive until the stop ends.
  if (std::unique_ptr<PeerDiscovery> discovery = std::move(discovery_)) co_await discovery->stop();
  if (std::unique_ptr<PeerSyncServer> server = std::move(server_)) co_await server->stop();
}

Task<void> LanSyncCoordinator::dispose() {
  LifetimeToken alive = lifetime_.token();
  co_await stopSession();
  if (!alive.alive()) co_return;
  // From here publishStatuses and announce emit nothing, so exchanges still running end without
  // reaching listeners.
  closed_ = true;
  applied_.clear();
  statusesChanged_.clear();
}

sigc::connection LanSyncCoordinator::watchStatuses(std::function<void(const std::vector<LanPeerStatus>&)> listener) {
  // After dispose the listener is not called even once, and the connection returned is an empty
  // one.
  if (closed_) return {};
  listener(statuses_);
  return statusesChanged_.connect(std::move(listener));
}

// --- Statuses ------------------------------------------------------------------

const LanPeerStatus* LanSyncCoordinator::statusOf(const std::string& deviceId) const {
  // The pointer leads into statuses_: adding an entry or starting a session can invalidate it, so
  // use it before calling update or syncWith.
  const auto it = std::find_if(statuses_.begin(), statuses_.end(),
                               [&](const LanPeerStatus& status) { return status.deviceId == deviceId; });
  return it == statuses_.end() ? nullptr : &*it;
}

void LanSyncCoordinator::update(const std::string& deviceId, const std::function<void(LanPeerStatus&)>& change) {
  auto it = std::find_if(statuses_.begin(), statuses_.end(),
                         [&](const LanPeerStatus& status) { return status.deviceId == deviceId; });
  if (it == statuses_.end()) {
    // The first news of a device, from whichever callback, creates its entry in state found.
    // push_back can move the whole vector, so `it` is taken afresh afterwards.
    statuses_.push_back(LanPeerStatus{.deviceId = deviceId});
    it = std::prev(statuses_.end());
  }
  change(*it);
  publishStatuses();
}

void LanSyncCoordinator::publishStatuses() {
  if (closed_) return;
  statusesChanged_.emit(statuses_);
}

void LanSyncCoordinator::rememberPeer(const LanPeer& peer) {
  // Keeps one entry per device id with its latest address and port. Jobs already queued hold their
  // own copy and keep the older address.
  const auto it = std::find_if(peers_.begin(), peers_.end(),
                               [&](const LanPeer& known) { return known.deviceId == peer.deviceId; });
  if (it == peers_.end()) {
    peers_.push_back(peer);
  } else {
    *it = peer;
  }
}

// --- Peers ---------------------------------------------------------------------

void LanSyncCoordinator::peerFound(const LanPeer& peer) {
  if (!isRunning()) return;
  // Has to be worked out before rememberPeer, which would make every peer look known.
  const bool known = std::any_of(peers_.begin(), peers_.end(),
                                 [&](const LanPeer& seen) { return seen.deviceId == peer.deviceId; });
  rememberPeer(peer);
  update(peer.deviceId, [&](LanPeerStatus& status) { status.address = peer.address; });
  // A repeated report refreshes the address but starts no exchange. A peer that has already asked
  // for a sync counts as known too.
  if (known) return;
  const std::int64_t generation = generation_;
  // Both devices must compare the ids in the same way, or both would pull at once or both would
  // wait. UTF-16 order can differ from byte order for characters above U+FFFF. Example: of "a1"
  // and "b7", a1 pulls immediately and b7 waits.
  if (toUtf16(deviceId_) < toUtf16(peer.deviceId)) {
    syncWith(peer, generation);
    return;
  }
  // The other device pulls first and then asks for the pull back; this one
  // pulls by itself only when nothing has happened by the end of the wait.
  spawn([this, alive = lifetime_.token(), peer, generation,
         wait = options_.responderWait]() -> Task<void> {
    co_await sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    // The token is tested first because generation_ is itself a member.
    if (!alive.alive() || generation_ != generation) co_return;
    const LanPeerStatus* status = statusOf(peer.deviceId);
    // Any other state means that a request from the peer or syncAgain has already queued an
    // exchange, so this device need not start one.
    if (status && status->state == LanPeerState::found) syncWith(peer, generation);
  });
}

void LanSyncCoordinator::syncWith(const LanPeer& peer, std::int64_t generation) {
  // The status turns to syncing when the job is queued, not when it runs; this is what keeps
  // syncAgain and the waiting timer from queuing the peer twice.
  update(peer.deviceId, [](LanPeerStatus& status) {
    status.state = LanPeerState::syncing;
    status.error.reset();
  });
  enqueue(Job{peer, true, generation});
}

void LanSyncCoordinator::syncAgain() {
  if (!isRunning()) return;
  const std::int64_t generation = generation_;
  // Works on a copy, since syncWith calls status listeners and what they do could change peers_
  // during the loop.
  const std::vector<LanPeer> peers = peers_;
  for (const LanPeer& peer : peers) {
    const LanPeerStatus* status = statusOf(peer.deviceId);
    // Peers still in state found are pulled right away, whichever id is smaller; their timer then
    // finds another state and does nothing.
    if (status && status->state == LanPeerState::syncing) continue;
    syncWith(peer, generation);
  }
}

void LanSyncCoordinator::onSessionStarted(std::string deviceId, std::optional<std::string> deviceName) {
  // A missing or blank name leaves an earlier one in place and creates no entry.
  if (!deviceName || trimmed(*deviceName).empty()) return;
  update(deviceId, [&](LanPeerStatus& status) { status.deviceName = *deviceName; });
}

void LanSyncCoordinator::onSyncRequested(std::string deviceId, std::string address, int port) {
  const LanPeer peer{deviceId, address, port};
  rememberPeer(peer);
  const std::int64_t generation = generation_;
  update(deviceId, [&](LanPeerStatus& status) {
    status.address = address;
    status.state = LanPeerState::syncing;
    status.error.reset();
  });
  // Queued as not the initiator, so this pull asks for one in return only if it made conflict
  // copies; otherwise two devices would go on asking each other without end.
  enqueue(Job{peer, false, generation, true});
}

// --- Exchanges -----------------------------------------------------------------

void LanSyncCoordinator::enqueue(Job job) {
  queue_.push_back(std::move(job));
  // A running pump looks at the queue again after each exchange, so it will reach this job; a
  // second pump would run exchanges side by side.
  if (!pumping_) spawn(pump());
}

Task<void> LanSyncCoordinator::pump() {
  // One exchange at a time, for all peers and both kinds: those proven
  // peers asked for first, then in the order queued; a failure ends only
  // its own exchange.
  LifetimeToken alive = lifetime_.token();
  pumping_ = true;
  while (!queue_.empty()) {
    // Example: with A and B from discovery followed by C and D from requests, the order run is C,
    // D, A, B.
    auto next = std::find_if(queue_.begin(), queue_.end(), [](const Job& queued) { return queued.proven; });
    if (next == queue_.end()) next = queue_.begin();
    // Taken out of the queue before the await, because jobs added meanwhile would invalidate the
    // iterator.
    Job job = std::move(*next);
    queue_.erase(next);
    co_await exchangeWith(std::move(job));
    if (!alive.alive()) co_return;
  }
  pumping_ = false;
}

Task<void> LanSyncCoordinator::exchangeWith(Job job) {
  LifetimeToken alive = lifetime_.token();
  // A copy of its own keeps the service alive for the whole exchange, even if the coordinator
  // goes.
  std::shared_ptr<SyncService> service = service_;
  PeerApiClient client(job.peer.address, job.peer.port, job.peer.deviceId, deviceId_, deviceName_, crypto_,
                       options_.client);
  // Passed by pointer, so the changes applied up to a failure are still known after the exception.
  SyncExchangeTally tally;
  std::int64_t count = 0;
  std::optional<std::string> failure;
  co_await flushFirst(options_.flushEditor);
  if (!alive.alive()) co_return;
  try {
    count = co_await service->exchangeWithSource(client, job.initiator ? "lan" : "lan-return", &tally);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!alive.alive()) co_return;
  if (failure) {
    client.dispose();
    // What was applied before the failure is in the store all the same:
    // the views reload it before the next keystroke can overwrite it.
    announce(tally.applied);
    failed(job.peer.deviceId, job.generation, tally.applied, *failure);
    co_return;
  }
  if (count < 0) {
    // The engine was busy and did nothing: not a sync with this peer.
    client.dispose();
    failed(job.peer.deviceId, job.generation, 0, std::string(kBusyText));
    co_return;
  }
  // Announced before the pull-back, so the outline and the editor reload
  // what was applied even when the pull-back request fails.
  announce(count);
  // The initiator always asks the peer to pull back; the other side asks
  // only when its pull made conflict copies, so that the peer gets them in
  // this session. The peer pulling them makes none of its own (it had seen
  // everything the copies answer), so this ends after one more exchange.
  const int ownPort = serverPort();
  // Example: a1 pulls from b7 and asks back; b7 pulls as non-initiator and, with 0 copies
  // packaged, stops there. With 2 copies it asks a1 for one more pull.
  if ((job.initiator || tally.copiesPackaged > 0) && ownPort > 0) {
    try {
      co_await client.requestSync(ownPort);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!alive.alive()) co_return;
  }
  client.dispose();
  if (failure) {
    // The pull itself worked, so its count is still added although the peer is shown as failed.
    failed(job.peer.deviceId, job.generation, count, *failure);
  } else {
    finished(job.peer.deviceId, job.generation, count);
  }
}

void LanSyncCoordinator::announce(std::int64_t count) {
  // Whatever the generation: the store has changed in any case.
  if (count > 0 && !closed_) applied_.emit(count);
}

void LanSyncCoordinator::finished(const std::string& deviceId, std::int64_t generation, std::int64_t count) {
  // An exchange that outlived its session must not write into the list of a newer one, which
  // starts out empty.
  if (generation != generation_) return;
  update(deviceId, [&](LanPeerStatus& status) {
    status.state = LanPeerState::synced;
    // Adds up over the session: exchanges applying 3 and then 2 changes show 5.
    status.changesApplied += count;
    status.error.reset();
  });
}

void LanSyncCoordinator::failed(const std::string& deviceId, std::int64_t generation, std::int64_t count,
                                std::string error) {
  if (generation != generation_) return;
  update(deviceId, [&](LanPeerStatus& status) {
    status.state = LanPeerState::failed;
    status.changesApplied += count;
    status.error = std::move(error);
  });
}

}  // namespace qiv
