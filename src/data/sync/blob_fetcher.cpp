/*
 * Downloads sealed attachment bytes by content hash, checks them and fills them into the database.
 * Slices from a packet source gather in a spool, and checkpoints append its new part to the store
 * so that a later call can resume. After the download one pass deciphers the spool to check tag
 * and hash, a second writes the plain bytes, and the stored partial state is cleared. A sync run
 * works through the missing hashes under a byte budget, while a single attachment can be fetched
 * on demand. A separate path releases the bytes of deleted attachments.
 */
#include "data/sync/blob_fetcher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/next_idle.h"
#include "core/utils/count_text.h"
#include "core/utils/hashing.h"
#include "data/database/blob_stream.h"
#include "data/database/qiv_database.h"
#include "data/sync/blob_spool.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"

namespace qiv {
namespace {

std::string id12(std::string_view id) { return std::string(id.substr(0, 12)); }

// The deciphered bytes of a spool's sealed blob (nonce, ciphertext, tag),
// one store slice at a time; finish() checks the tag.
class DecipheringSource : public BlobByteSource {
 public:
  // Built only after openSpool has checked the size; with fewer bytes than a nonce and a tag the
  // reader's end would lie before its start. The spool and the opener are held by reference and
  // must outlive the source.
  DecipheringSource(const BlobSpool& spool, crypto::AesGcmOpener& opener)
      : spool_(spool),
        opener_(opener),
        reader_(spool, static_cast<std::int64_t>(crypto::kNonceBytes),
                spool.size() - static_cast<std::int64_t>(crypto::kTagBytes)) {}
  ~DecipheringSource() override { OPENSSL_cleanse(cipher_.data(), cipher_.size()); }

  // Deciphers at most out.size() bytes; 0 marks the end. The bytes are not authenticated until
  // finish() has accepted the tag, so a caller must not rely on them earlier.
  std::size_t read(std::span<std::uint8_t> out) override {
    if (cipher_.size() < out.size()) cipher_.resize(out.size());
    const std::size_t n = reader_.read(std::span(cipher_.data(), out.size()));
    opener_.update(std::span<const std::uint8_t>(cipher_.data(), n), out);
    return n;
  }
  void finish() override {
    std::uint8_t tag[crypto::kTagBytes];
    spool_.read(spool_.size() - static_cast<std::int64_t>(crypto::kTagBytes), tag);
    opener_.finish(tag);
  }

 private:
  const BlobSpool& spool_;
  crypto::AesGcmOpener& opener_;
  BlobSpool::Reader reader_;
  std::vector<std::uint8_t> cipher_;
};

// The opener of a spool's sealed blob `id`, once the spool is seen to hold
// at least a nonce and a tag.
crypto::AesGcmOpener openSpool(const SyncCrypto& crypto, const std::string& id, const BlobSpool& spool) {
  if (spool.size() < static_cast<std::int64_t>(crypto::kNonceBytes + crypto::kTagBytes)) {
    throw std::invalid_argument("Data too short to contain nonce and MAC");
  }
  std::uint8_t nonce[crypto::kNonceBytes];
  spool.read(0, nonce);
  // The id goes into the associated data, so the tag check also fails when the bytes were sealed
  // for another id.
  return crypto.openSealed(nonce, SyncCrypto::blobAad(id));
}

}  // namespace

BlobFetcher::BlobFetcher(QivDatabase& database, SyncCrypto& crypto, SyncServiceHooks hooks, Options options)
    : database_(database), crypto_(crypto), hooks_(std::move(hooks)), options_(options) {}

void BlobFetcher::throwIfCancelled(const Limits& limits) const {
  if (limits.cancellable && cancelled_ && cancelled_()) throw SyncCancelledException();
}

// Applied to the total kept with a partial state, the total a slice names, the length of a whole
// answer and the spool's size after the next append, before those bytes are added. An unknown
// total passes; 0 and maxBlobBytes itself are allowed.
void BlobFetcher::checkClaim(std::optional<std::int64_t> total) const {
  if (total && (*total < 0 || *total > options_.maxBlobBytes)) {
    throw std::runtime_error("The source claims " + std::to_string(*total) +
                             " bytes for this attachment, more than the " + std::to_string(options_.maxBlobBytes) +
                             " a stored attachment can hold");
  }
}

// Stores the unsaved tail of the spool without yielding. Not being a coroutine, it can be called
// from a catch handler, where co_await is not allowed.
void BlobFetcher::saveState(const std::string& id, const BlobSpool& spool, std::int64_t& saved,
                            std::optional<std::int64_t> total) {
  BlobSpool::Reader reader(spool, saved, spool.size());
  if (!database_.appendBlobFetch(id, saved, spool.size() - saved, total, reader)) {
    // The stored state went meanwhile (an on-demand download of the same
    // blob finished and cleared it): store it whole again.
    BlobSpool::Reader whole(spool, 0, spool.size());
    database_.appendBlobFetch(id, 0, spool.size(), total, whole);
  }
  saved = spool.size();
}

Task<void> BlobFetcher::clearState(const std::string& id) {
  // Deleting a slice frees its whole page chain: a few at a time, so tens
  // of MiB of state do not hold the loop.
  constexpr std::int64_t kSlicesAtOnce = 4;
  // The state is dropped first, then its slices go in small batches. A batch below four ends the
  // loop, so counts of 4, 4 and 2 take two yields.
  database_.dropBlobFetch(id);
  while (database_.deleteDroppedBlobFetchSlices(id, kSlicesAtOnce) == kSlicesAtOnce) co_await nextIdle();
}

// Reads the whole spool without writing to the database and throws if the size, the tag or the
// hash is wrong. The id is the hex SHA-256 of the plain bytes, so the content is tied to it
// whichever source sent it.
Task<void> BlobFetcher::verifySpool(const std::string& id, const BlobSpool& spool) {
  crypto::AesGcmOpener opener = openSpool(crypto_, id, spool);
  DecipheringSource source(spool, opener);
  Sha256Hasher hasher;
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(kBlobIoSlice));
  struct Cleanse {
    std::vector<std::uint8_t>& bytes;
    ~Cleanse() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } cleanse{plain};
  for (bool first = true;; first = false) {
    if (!first) co_await nextIdle();
    const std::size_t n = source.read(plain);
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(plain.data(), n));
  }
  source.finish();
  if (toHex(hasher.finish()) != id) throw std::invalid_argument("Content does not hash to " + id);
}

Task<void> BlobFetcher::checkpoint(const std::string& id, const BlobSpool& spool, std::int64_t& saved,
                                   std::optional<std::int64_t> total) {
  // A store slice per transaction, the loop running between them: each
  // append is a whole state by itself.
  while (saved < spool.size()) {
    const std::int64_t to = std::min(spool.size(), saved + kBlobIoSlice);
    BlobSpool::Reader reader(spool, saved, to);
    // A false return means the stored state went during a yield; saveState then stores the spool
    // from its first byte, which leaves nothing for this loop to do.
    if (!database_.appendBlobFetch(id, saved, to - saved, total, reader)) {
      saveState(id, spool, saved, total);
      co_return;
    }
    saved = to;
    if (saved < spool.size()) co_await nextIdle();
  }
}

// Deciphers the spool a second time, now into the database, in one call that does not yield. Call
// it only after verifySpool has passed. The plain length is the spool size less nonce and tag, as
// GCM ciphertext is as long as its plaintext.
std::int64_t BlobFetcher::decryptAndFill(const std::string& id, const BlobSpool& spool) {
  crypto::AesGcmOpener opener = openSpool(crypto_, id, spool);
  DecipheringSource source(spool, opener);
  const std::int64_t plainLength =
      spool.size() - static_cast<std::int64_t>(crypto::kNonceBytes + crypto::kTagBytes);
  return database_.fillBlobFrom(id, plainLength, source);
}

Task<BlobFetchResult> BlobFetcher::fetchOneBlob(PacketSource& source, std::string id, bool allowResume) {
  co_return co_await fetchBlob(source, std::move(id), allowResume, Limits{});
}

Task<BlobFetchResult> BlobFetcher::fetchBlob(PacketSource& source, std::string id, bool allowResume,
                                             Limits limits) {
  // The spool lives here, not in fetchBlobInto, so that it can be shrunk in steps once the result
  // is known: 20 MiB go to 12 and then to 4. An exception skips those steps.
  BlobSpool buffer;
  const BlobFetchResult result = co_await fetchBlobInto(source, std::move(id), allowResume, limits, buffer);
  // Giving tens of MiB of temporary file back to the system at once costs
  // the kernel a long stretch: a few MiB at a time instead.
  constexpr std::int64_t kReleaseBytes = 8 << 20;
  while (buffer.size() > kReleaseBytes) {
    buffer.truncate(buffer.size() - kReleaseBytes);
    co_await nextIdle();
  }
  co_return result;
}

// Loads a stored partial state, requests slices until the blob is complete, then verifies and
// fills. A stop for the budget or a missing slice returns filled = false and keeps the partial
// state.
Task<BlobFetchResult> BlobFetcher::fetchBlobInto(PacketSource& source, std::string id, bool allowResume,
                                                 Limits limits, BlobSpool& buffer) {
  std::optional<std::int64_t> knownTotal;
  bool resumed = false;
  // How much of the buffer the store holds: a checkpoint appends the rest.
  std::int64_t saved = 0;
  if (allowResume) {
    if (const auto info = database_.getBlobFetchInfo(id)) {
      knownTotal = info->total;
      resumed = true;
      // Read back a store slice at a time, the loop running between them:
      // tens of MiB at once would hold it far too long.
      const auto append = [&](std::span<const std::uint8_t> bytes) { buffer.append(bytes); };
      while (buffer.size() < info->received) {
        if (buffer.size() > 0) co_await nextIdle();
        if (database_.readBlobFetch(id, buffer.size(), kBlobIoSlice, append) == 0) break;
      }
      saved = buffer.size();
    }
  }
  std::int64_t downloaded = 0;
  std::int64_t sinceCheckpoint = 0;
  try {
    checkClaim(knownTotal);
    for (;;) {
      if (knownTotal && buffer.size() >= *knownTotal) break;
      throwIfCancelled(limits);
      // A blob that passes what is left of the run's budget stops here and
      // resumes in a later run, instead of running on to any size.
      if (limits.budgetLeft && downloaded >= *limits.budgetLeft) {
        // The budget is tested before each request, so the last slice may overshoot: with 10 MiB
        // left and slices of 4 MiB the download stops at 12 MiB. Bytes read back from the store do
        // not count.
        if (sinceCheckpoint > 0) co_await checkpoint(id, buffer, saved, knownTotal);
        co_return BlobFetchResult{downloaded, false};
      }
      std::optional<BlobSlice> slice = co_await source.getBlobSlice(id, options_.sliceBytes, buffer.size());
      if (!slice) {
        if (sinceCheckpoint > 0) co_await checkpoint(id, buffer, saved, knownTotal);
        co_return BlobFetchResult{downloaded, false};
      }
      const auto length = static_cast<std::int64_t>(slice->bytes.size());
      downloaded += length;
      if (!slice->ranged) {
        checkClaim(length);
        buffer.clear();
        buffer.append(slice->bytes);
        saved = 0;
        sinceCheckpoint = 0;  // nothing of a partial state is worth keeping now
        break;
      }
      // A slice that does not start where the buffer ends cannot be joined to it. The stored state
      // goes as well, so the next attempt begins at 0.
      if (slice->offset != buffer.size()) {
        co_await clearState(id);
        co_return BlobFetchResult{downloaded, false};
      }
      if (slice->bytes.empty()) break;
      checkClaim(slice->total);
      checkClaim(buffer.size() + length);
      buffer.append(slice->bytes);
      const std::optional<std::int64_t> newTotal = slice->total ? slice->total : knownTotal;
      sinceCheckpoint += length;
      // The slice that completes the blob triggers no checkpoint, since verification follows at
      // once and the state is cleared either way.
      if (newTotal && buffer.size() < *newTotal && sinceCheckpoint >= options_.checkpointBytes) {
        co_await checkpoint(id, buffer, saved, newTotal);
        sinceCheckpoint = 0;
      }
      if (!slice->total) break;
      if (slice->offset + length >= *slice->total) break;
      knownTotal = newTotal;
    }
  } catch (...) {
    // What arrived since the last checkpoint survives for the next run.
    if (sinceCheckpoint > 0) {
      // A failing save is swallowed so that the exception that ended the download is the one
      // rethrown.
      try {
        saveState(id, buffer, saved, knownTotal);
      } catch (...) {
      }
    }
    throw;
  }

  // The exception is kept because clearState must be awaited, and co_await is not allowed in a
  // handler. The state goes on success and failure alike: bytes that failed the check must not be
  // resumed.
  std::exception_ptr failure;
  std::int64_t rows = 0;
  try {
    co_await verifySpool(id, buffer);
    rows = decryptAndFill(id, buffer);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await clearState(id);
  if (!failure) co_return BlobFetchResult{downloaded, rows > 0};
  if (!resumed) std::rethrow_exception(failure);
  // A resumed download may have been spliced from two versions of the
  // bytes: once more from the start.
  buffer.clear();
  Limits again = limits;
  // With 10 MiB left and 12 fetched the difference is raised to 0, and the retry returns without a
  // request; the next run then starts from the beginning.
  if (again.budgetLeft) again.budgetLeft = std::max<std::int64_t>(*again.budgetLeft - downloaded, 0);
  // allowResume = false keeps resumed false in the inner call, so there is at most one retry.
  const BlobFetchResult fresh = co_await fetchBlob(source, id, false, again);
  co_return BlobFetchResult{downloaded + fresh.bytes, fresh.filled};
}

// Works through a snapshot of the missing hashes, one blob at a time, and returns how many were
// filled. A blob that fails is logged, remembered in lastFailure_ and passed over, so it does not
// hold up the rest; a cancel ends the whole loop.
Task<std::int64_t> BlobFetcher::fetchMissingBlobs(PacketSource& source) {
  const std::vector<std::string> ids = database_.missingBlobHashes();
  lastFailure_.reset();
  std::int64_t spent = 0;
  std::int64_t filled = 0;
  for (const std::string& id : ids) {
    if (spent >= options_.budgetBytes) break;
    throwIfCancelled(Limits{});
    std::optional<std::string> error;
    try {
      const BlobFetchResult result =
          co_await fetchBlob(source, id, true, Limits{.budgetLeft = options_.budgetBytes - spent});
      spent += result.bytes;
      if (result.filled) {
        ++filled;
        if (run_) {
          run_->add(sync_log_kind::blobFetched,
                    {.detail = nlohmann::ordered_json{{"bytes", result.bytes}, {"source", source.sourceName()}},
                     .direction = std::string(sync_log_direction::in),
                     .message = "Attachment " + id12(id) + "\u2026 downloaded",
                     .packetHash = id});
        }
      }
    } catch (const OperationCancelled&) {
      // The run's cancel, or a request it aborted.
      throw;
    } catch (const std::exception& e) {
      error = e.what();
      lastFailure_ = error;
    }
    if (error && run_) {
      run_->add(sync_log_kind::blobFetchFailed, {.direction = std::string(sync_log_direction::in),
                                                 .level = SyncLogLevel::warning,
                                                 .message = "Attachment " + id12(id) + "\u2026 failed: " + *error,
                                                 .packetHash = id});
    }
  }
  if (spent >= options_.budgetBytes && run_) {
    run_->add(sync_log_kind::note,
              {.detail = nlohmann::ordered_json{{"budget_bytes", options_.budgetBytes}, {"spent_bytes", spent}},
               .message = "Attachment download budget reached; the rest follow later"});
  }
  if (run_) co_await run_->flush();
  co_return filled;
}

void BlobFetcher::logBlobsWaiting() {
  if (!run_) return;
  const auto n = static_cast<std::int64_t>(database_.missingBlobHashes().size());
  if (n > 0) run_->add(sync_log_kind::blobsWaiting, {.message = countText(n, "attachment", "attachments") + " still to download"});
}

// Downloads without a byte budget, ignores the run's cancel, and logs to the run passed in, which
// may be null, rather than to run_. An error becomes a warning and a false result.
Task<bool> BlobFetcher::fetchOneBlobLogged(PacketSource& relay, std::string id, SyncLogRun* run) {
  std::optional<std::string> error;
  try {
    const BlobFetchResult result = co_await fetchBlob(relay, id, true, Limits{.cancellable = false});
    if (run) {
      if (result.filled) {
        run->add(sync_log_kind::blobFetched, {.detail = nlohmann::ordered_json{{"bytes", result.bytes}},
                                              .direction = std::string(sync_log_direction::in),
                                              .message = "Attachment " + id12(id) + "\u2026 downloaded on demand",
                                              .packetHash = id});
      } else {
        run->add(sync_log_kind::blobFetchFailed,
                 {.detail = nlohmann::ordered_json{{"bytes", result.bytes}},
                  .direction = std::string(sync_log_direction::in),
                  .level = SyncLogLevel::warning,
                  .message = "Attachment " + id12(id) + "\u2026 not available from relay",
                  .packetHash = id});
      }
    }
    co_return result.filled;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (run) {
    run->add(sync_log_kind::blobFetchFailed, {.direction = std::string(sync_log_direction::in),
                                              .level = SyncLogLevel::warning,
                                              .message = "Attachment " + id12(id) + "\u2026 failed: " + *error,
                                              .packetHash = id});
  }
  co_return false;
}

// True when the content is already in the database or has just been filled. A missing attachment,
// an empty hash, no relay or an error on the way gives false.
Task<bool> BlobFetcher::fetchAttachmentNow(std::int64_t attachmentId) {
  std::optional<std::string> hash;
  SyncApiClient* relay = nullptr;
  try {
    const std::optional<FileEntry> attachment = database_.getAttachmentWithContent(attachmentId);
    if (!attachment) co_return false;
    if (attachment->content) co_return true;
    if (attachment->contentHash.empty()) co_return false;
    relay = hooks_.relayClient ? hooks_.relayClient() : nullptr;
    if (!relay) co_return false;
    hash = attachment->contentHash;
  } catch (const std::exception&) {
    co_return false;
  }
  std::optional<SyncLogRun> run;
  std::string failure;
  try {
    // The log starts before the preparation steps, so that their failures are recorded too.
    if (hooks_.beginLog) {
      run = co_await hooks_.beginLog(std::string(sync_log_trigger::attachment),
                                     SyncJournal::relayRemote(relay->config().serverUrl.value_or("")));
    }
    if (hooks_.prepareCrypto) co_await hooks_.prepareCrypto();
    if (hooks_.prepareSync) co_await hooks_.prepareSync();
    const std::vector<std::string> missing = database_.missingBlobHashes();
    if (std::find(missing.begin(), missing.end(), *hash) != missing.end()) {
      const bool filled = co_await fetchOneBlobLogged(*relay, *hash, run ? &*run : nullptr);
      if (run) co_await run->finish(std::string(filled ? sync_log_outcome::ok : sync_log_outcome::failed));
      co_return filled;
    }
    failure = "not a missing blob";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Both the error and the "not a missing blob" case end here, as the handler above cannot use
  // co_await.
  if (run) co_await run->finish(std::string(sync_log_outcome::failed), failure);
  co_return false;
}

// Releases bytes only when the relay is known to hold every local change; otherwise the result
// names what blocks it. The local checks come before the request to the relay, whose errors pass
// to the caller.
Task<RemovedBlobsResult> BlobFetcher::collectRemovedBlobs() {
  SyncApiClient* relay = hooks_.relayClient ? hooks_.relayClient() : nullptr;
  if (!relay) co_return RemovedBlobsResult{.blocked = std::string(kNoRelayForCollect)};
  if (hooks_.running && hooks_.running->isSet()) co_return RemovedBlobsResult{.blocked = std::string(kSyncRunning)};
  if (hooks_.hasPendingLocalChanges && co_await hooks_.hasPendingLocalChanges()) {
    co_return RemovedBlobsResult{.blocked = std::string(kUnsentChanges)};
  }
  if (hooks_.prepareCrypto) co_await hooks_.prepareCrypto();
  if (hooks_.prepareSync) co_await hooks_.prepareSync();
  const SyncVector relayVector = co_await relay->getVector();
  // A counter above the relay's means that it lacks changes from that origin: 12 here against 10
  // there blocks, 10 against 12 does not.
  for (const auto& [origin, counter] : database_.getSyncVector()) {
    if (counter > relayVector.counterFor(origin)) co_return RemovedBlobsResult{.blocked = std::string(kUnsentChanges)};
  }
  // A sync may have started while the relay answered.
  if (hooks_.running && hooks_.running->isSet()) co_return RemovedBlobsResult{.blocked = std::string(kSyncRunning)};
  // Nothing is awaited between the check above and this call, so no other task on the loop can
  // start a sync in between.
  const std::int64_t collected = database_.collectRemovedBlobs();
  if (collected > 0 && hooks_.beginLog) {
    std::optional<SyncLogRun> run = co_await hooks_.beginLog(std::string(sync_log_trigger::blobCollect),
                                                             SyncJournal::relayRemote(relay->config().serverUrl.value_or("")));
    if (run) {
      run->add(sync_log_kind::note,
               {.message = "Released the bytes of " + countText(collected, "deleted attachment", "deleted attachments")});
      co_await run->finish(std::string(sync_log_outcome::ok));
    }
  }
  co_return RemovedBlobsResult{.collected = collected};
}

}  // namespace qiv
