// Brings in the encrypted bytes of attachments whose content change
// arrived before their bytes: at the end of a run within a budget, one
// attachment on demand, resuming partial downloads from their saved state
// in blob_fetches. Also releases the bytes of removed attachments once the
// relay holds everything (the database compaction command).
//
// A download collects its encrypted slices in a temporary file and
// checkpoints them into the store; the bytes are then checked (tag and
// hash) slice by slice with the loop running between slices, and only
// then deciphered straight into the waiting attachment rows inside one
// transaction, which a wrong tag or hash would still roll back. Nothing
// holds a whole blob in memory.
//
// Owned by the SyncService, which calls it as its note says. Main loop
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "data/sync/packet_source.h"
#include "data/sync/sync_service.h"
#include "data/sync/sync_service_hooks.h"

namespace qiv {

class BlobSpool;
class QivDatabase;
class SyncCrypto;
class SyncLogRun;

// What one blob download came to.
struct BlobFetchResult {
  std::int64_t bytes = 0;  // encrypted bytes downloaded by this call
  bool filled = false;     // the bytes reached at least one attachment row

  friend bool operator==(const BlobFetchResult&, const BlobFetchResult&) = default;
};

class BlobFetcher {
 public:
  struct Options {
    std::int64_t budgetBytes = 33'554'432;      // per fetchMissingBlobs call
    std::int64_t sliceBytes = 524'288;          // asked of the source per slice
    std::int64_t checkpointBytes = 4'194'304;   // received between saved states
    // The largest encrypted blob taken: the store holds no longer value,
    // so a larger claim is refused before anything is downloaded.
    std::int64_t maxBlobBytes = 1'000'000'000;
  };

  BlobFetcher(QivDatabase& database, SyncCrypto& crypto, SyncServiceHooks hooks)
      : BlobFetcher(database, crypto, std::move(hooks), Options{}) {}
  BlobFetcher(QivDatabase& database, SyncCrypto& crypto, SyncServiceHooks hooks, Options options);
  BlobFetcher(const BlobFetcher&) = delete;
  BlobFetcher& operator=(const BlobFetcher&) = delete;

  // The journal run the run-time fetch writes to (the service's current
  // run); none for no journal. Not owned.
  void setRun(SyncLogRun* run) { run_ = run; }
  // Asked before each blob and slice of a run's fetch; true ends it with
  // SyncCancelledException.
  void setCancelCheck(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

  // Downloads missing blobs in ascending id order until the budget is
  // spent; answers how many blobs reached attachment rows. A blob that
  // fails is journalled and the next one is tried; cancellation goes up.
  [[nodiscard]] Task<std::int64_t> fetchMissingBlobs(PacketSource& source);
  // One blob, resumed from its saved state when `allowResume`.
  [[nodiscard]] Task<BlobFetchResult> fetchOneBlob(PacketSource& source, std::string id, bool allowResume = true);
  // Journals how many blobs still wait ("blobs-waiting"), when any do and
  // there is a run.
  void logBlobsWaiting();
  // Why the last fetchMissingBlobs left a blob without its bytes: the
  // failure of the last one that failed, as journalled; none when none did.
  const std::optional<std::string>& lastFailure() const { return lastFailure_; }
  // The attachments panel's download of one attachment's bytes, now:
  // true when it has its bytes afterwards. Never throws; works beside a
  // running sync.
  [[nodiscard]] Task<bool> fetchAttachmentNow(std::int64_t attachmentId);
  // fetchOneBlob from the relay, journalled on `run` as an on-demand
  // download; false for any failure.
  [[nodiscard]] Task<bool> fetchOneBlobLogged(PacketSource& relay, std::string id, SyncLogRun* run);
  // Releases the bytes of removed attachments when no device can still
  // need them from this one; answers the refusal text instead without a
  // relay, during a sync, or while the relay lacks local changes. Throws
  // what the relay's vector read throws.
  [[nodiscard]] Task<RemovedBlobsResult> collectRemovedBlobs();

  static constexpr std::string_view kNoRelayForCollect =
      "Nearby-device sync alone cannot guarantee another device still holds a deleted attachment, so none were "
      "released.";
  static constexpr std::string_view kSyncRunning = "A sync is already in progress.";
  static constexpr std::string_view kUnsentChanges =
      "This device has changes the server has not stored yet. Sync first, then compact.";

 private:
  // Limits of one download: what is left of the run's budget (none: no
  // budget) and whether the run's cancellation applies.
  struct Limits {
    std::optional<std::int64_t> budgetLeft;
    bool cancellable = true;
  };
  [[nodiscard]] Task<BlobFetchResult> fetchBlob(PacketSource& source, std::string id, bool allowResume,
                                                Limits limits);
  // fetchBlob's work, collecting into `buffer`.
  [[nodiscard]] Task<BlobFetchResult> fetchBlobInto(PacketSource& source, std::string id, bool allowResume,
                                                    Limits limits, BlobSpool& buffer);
  // Deciphers the sealed bytes of `spool` into the rows waiting for `id`;
  // answers the number of rows filled.
  std::int64_t decryptAndFill(const std::string& id, const BlobSpool& spool);
  // Deciphers and hashes the spool a slice at a time, the loop running
  // between slices, without touching the store: a wrong tag or hash throws
  // what the fill would, before any row is written.
  [[nodiscard]] Task<void> verifySpool(const std::string& id, const BlobSpool& spool);
  // Deletes the saved state of `id` in parts, the loop running between them.
  [[nodiscard]] Task<void> clearState(const std::string& id);
  // Stores what the spool holds beyond the `saved` bytes the store already
  // has; `saved` becomes the spool's length.
  void saveState(const std::string& id, const BlobSpool& spool, std::int64_t& saved,
                 std::optional<std::int64_t> total);
  // saveState as the periodic checkpoint, in parts with the loop running
  // between them.
  [[nodiscard]] Task<void> checkpoint(const std::string& id, const BlobSpool& spool, std::int64_t& saved,
                                      std::optional<std::int64_t> total);
  void checkClaim(std::optional<std::int64_t> total) const;
  void throwIfCancelled(const Limits& limits) const;

  QivDatabase& database_;
  SyncCrypto& crypto_;
  SyncServiceHooks hooks_;
  Options options_;
  SyncLogRun* run_ = nullptr;
  std::optional<std::string> lastFailure_;
  std::function<bool()> cancelled_;
};

}  // namespace qiv
