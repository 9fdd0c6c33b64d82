// Keeps this device from publishing new content under packet numbers the
// other devices already hold, as happens when a database is restored from
// a backup after it had synced: compares this device's own stream with
// what a source holds of it before a run packages anything, and gives the
// device a fresh identity when the user resets it.
//
// Owned by the SyncService (checkForFork from the relay run and the
// exchange; recoverFromFork from the settings page). Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "data/database/sync_vector.h"
#include "data/sync/sync_service_hooks.h"

namespace qiv {

class PacketSource;
class QivDatabase;
class SyncLogRun;

// The source holds own packets beyond this device's counter and no hash
// of the overlap confirms the two streams agree.
class SyncForkException : public std::runtime_error {
 public:
  SyncForkException(std::int64_t localCounter, std::int64_t remoteCounter);
  std::int64_t localCounter() const { return local_; }
  std::int64_t remoteCounter() const { return remote_; }

 private:
  std::int64_t local_;
  std::int64_t remote_;
};

// A source holds different content than this device under one of its own
// packet numbers.
class SyncStreamDivergedException : public std::runtime_error {
 public:
  SyncStreamDivergedException(std::int64_t counter, std::string localHash, std::string remoteHash,
                              std::string sourceName);
  std::int64_t counter() const { return counter_; }
  const std::string& localHash() const { return localHash_; }
  const std::string& remoteHash() const { return remoteHash_; }
  const std::string& sourceName() const { return sourceName_; }

 private:
  std::int64_t counter_;
  std::string localHash_;
  std::string remoteHash_;
  std::string sourceName_;
};

// What an identity reset did.
struct ForkRecovery {
  std::int64_t discarded = 0;  // own packets deleted
  std::string message() const;
};

class ForkGuard {
 public:
  // Hashes compared per check: the window ending at the overlap's end.
  static constexpr std::int64_t kWindow = 25;
  static constexpr std::string_view kResetDuringSync = "Cannot reset the device identity during a sync";

  ForkGuard(QivDatabase& database, SyncServiceHooks hooks) : database_(database), hooks_(std::move(hooks)) {}
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

  // The journal run of the run that checks (not owned); none for none.
  void setRun(SyncLogRun* run) { run_ = run; }

  // True when this run must package nothing and take its own packets back
  // from the source first; false for a normal run. Throws
  // SyncStreamDivergedException or SyncForkException.
  [[nodiscard]] Task<bool> checkForFork(PacketSource& source, SyncVector sourceVector);
  // Compares the own packets up to `upTo` (the last kWindow of them) with
  // the source's hashes: true when a hash matched or there is nothing to
  // compare, false when nothing could be compared. Throws
  // SyncStreamDivergedException at the first difference.
  [[nodiscard]] Task<bool> verifyOwnStream(PacketSource& source, std::int64_t upTo);
  // Gives the device a fresh id (stored through `setDeviceId` first), then
  // discards own packets from `divergedAt` on and makes the next packaging
  // a full copy under the new id. Throws StateError while the running flag
  // is set, and what the steps throw.
  [[nodiscard]] Task<ForkRecovery> recoverFromFork(std::optional<std::int64_t> divergedAt,
                                                   std::function<Task<void>(std::string)> setDeviceId);
  // Lowers the applied entry of `device` to `counter` (removes it at 0 or
  // below) when it is higher.
  void rewindApplied(std::string_view device, std::int64_t counter);

  // The counter of the first differing hash a check found; stays for the
  // life of this object.
  std::optional<std::int64_t> divergedCounter() const { return divergedCounter_; }

 private:
  QivDatabase& database_;
  SyncServiceHooks hooks_;
  SyncLogRun* run_ = nullptr;
  std::optional<std::int64_t> divergedCounter_;
};

}  // namespace qiv
