// Upgrades and compaction: the history rewrites and back-fills that the
// schema upgrade runs once and the compaction command runs on demand, the
// release of removed attachment bytes, and VACUUM.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/utils/hashing.h"
#include "data/database/blob_stream.h"
#include "data/database/migration.h"
#include "data/database/qiv_database.h"

namespace qiv {
namespace maintenance {
namespace {

// Rewrites stored rows in place. The three slice loops share one scheme: select a bounded number
// of rows above the last key handled, close that read, then write the results in one transaction
// and move the key on. A converted row no longer matches the selecting WHERE, so a run that was
// cut short can simply be repeated. The order matters in one place: collectRemovedBlobs passes
// over rows without a content hash, so backfillFileContentHashes has to come before it for older
// rows to be released.
constexpr std::int64_t kPacketSlice = 100;
constexpr std::int64_t kFileSlice = 50;
constexpr std::int64_t kHistorySlice = 500;

BackfillHook backfillHook = nullptr;

// Called once the transaction of a slice has returned, with the running total and not the size of
// the slice: 230 packets are reported as 100, 200, 230.
void reportSlice(std::string_view backfill, std::int64_t done) {
  if (backfillHook) backfillHook(backfill, done);
}

constexpr std::string_view kBlobPrefix = "blob:";

// Exactly 69 characters: the prefix and 64 lower-case hex digits. Upper-case digits do not count,
// so such a text is treated as content still to be converted.
bool isBlobRef(std::string_view text) {
  if (text.size() != kBlobPrefix.size() + 64 || !text.starts_with(kBlobPrefix)) return false;
  for (char c : text.substr(kBlobPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The SHA-256 of the `column` value of row `rowid` in `table`, read one
// slice at a time, so a large attachment never sits in memory whole.
std::string hashBlobInSlices(SqlConnection& connection, const char* table, const char* column,
                             std::int64_t rowid) {
  const BlobStream blob(connection, table, column, rowid);
  Sha256Hasher hasher;
  std::vector<std::uint8_t> slice(static_cast<std::size_t>(kBlobIoSlice));
  for (std::int64_t offset = 0; offset < blob.size();) {
    // The last slice is cut to what is left. An empty value skips the loop and gets the hash of no
    // bytes.
    const std::size_t n = static_cast<std::size_t>(std::min(kBlobIoSlice, blob.size() - offset));
    blob.read(offset, std::span(slice.data(), n));
    hasher.update(std::span<const std::uint8_t>(slice.data(), n));
    offset += static_cast<std::int64_t>(n);
  }
  return toHex(hasher.finish());
}

}  // namespace

void setBackfillHookForTesting(BackfillHook hook) { backfillHook = hook; }

// No result means "leave the value as it is", which covers null, empty, already converted and
// undecodable text alike. The hash is taken over the decoded bytes, not over the base64 text.
std::optional<std::string> base64ToBlobRef(const std::optional<std::string>& value) {
  if (!value || value->empty() || isBlobRef(*value)) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> bytes = base64Decode(*value);
  if (!bytes) return std::nullopt;
  return std::string(kBlobPrefix) + sha256Hex(*bytes);
}

// Empties the old value only where the new one is a patch and an earlier row of the same task and
// field exists. With patches in rows 4, 7 and 9 of one title, row 4 keeps its old text as the
// start of the chain and 7 and 9 lose theirs. The value becomes '' and not NULL, so a reader can
// still tell that there was one.
void compactTaskHistoryOldValues(SqlConnection& connection) {
  connection.execute(
      "UPDATE history_task SET old_value = '' WHERE field IN ('title', 'content') AND old_value IS NOT NULL AND "
      "old_value <> '' AND new_value LIKE '@@ -%' AND EXISTS (SELECT 1 FROM history_task AS earlier WHERE "
      "earlier.task_id = history_task.task_id AND earlier.field = history_task.field AND earlier.id < "
      "history_task.id)");
}

std::int64_t compactFileHistoryContent(SqlConnection& connection) {
  std::int64_t lastId = 0;
  std::int64_t count = 0;
  for (;;) {
    std::vector<std::int64_t> ids;
    {
      // Text that cannot be decoded keeps matching this condition after its slice is done. The
      // bound on id is what moves past it; without it the loop would fetch the same rows for ever.
      Statement s = connection.prepare(
          "SELECT id FROM history_file WHERE field = 'content' AND id > ? AND ("
          "(old_value IS NOT NULL AND old_value <> '' AND substr(old_value, 1, 5) <> 'blob:') OR "
          "(new_value IS NOT NULL AND new_value <> '' AND substr(new_value, 1, 5) <> 'blob:')) "
          "ORDER BY id LIMIT ?");
      s.bindAll(lastId, kHistorySlice);
      while (s.step()) ids.push_back(s.int64(0));
    }
    if (ids.empty()) return count;
    // Each row is its own statement; the slice commits together, which
    // saves a journal sync per row when the command runs outside the
    // upgrade.
    count += connection.transaction([&] {
      std::int64_t rewritten = 0;
      for (const std::int64_t id : ids) {
        // The texts are read one row at a time, so a slice holds 500 ids in memory and not 500
        // file contents.
        std::optional<std::string> oldRef, newRef;
        {
          Statement row = connection.prepare("SELECT old_value AS o, new_value AS n FROM history_file WHERE id = ?");
          row.bindAll(id);
          if (row.step()) {
            oldRef = base64ToBlobRef(row.optionalText(0));
            newRef = base64ToBlobRef(row.optionalText(1));
          }
        }
        if (oldRef || newRef) {
          // A null parameter makes COALESCE keep the column, so one side can be converted while
          // the other stays.
          connection.execute(
              "UPDATE history_file SET old_value = COALESCE(?, old_value), new_value = COALESCE(?, new_value) "
              "WHERE id = ?",
              oldRef, newRef, id);
          ++rewritten;
        }
      }
      return rewritten;
    });
    lastId = ids.back();
  }
}

std::int64_t backfillSyncPacketHashes(SqlConnection& connection) {
  struct Hashed {
    std::string origin;
    std::int64_t counter;
    std::string hash;
  };
  std::int64_t count = 0;
  std::string lastOrigin;
  std::int64_t lastCounter = 0;
  bool first = true;
  for (;;) {
    // Each payload is hashed while the statement stands on its row; only the key and the hash are
    // kept for the update.
    std::vector<Hashed> slice;
    {
      // By key from the last row on, so each slice costs its own rows only.
      Statement s = connection.prepare(
          "SELECT origin_device_id AS d, counter AS c, payload AS p FROM sync_packets WHERE payload_hash = '' AND "
          "(? OR origin_device_id > ? OR (origin_device_id = ? AND counter > ?)) "
          "ORDER BY origin_device_id, counter LIMIT ?");
      // Pages by the pair of origin and counter: after ("a", 7) come ("a", 8) and up, then the
      // origins that sort after "a". The first flag switches the bound off for the opening slice,
      // when there is no last key yet.
      s.bindAll(first, lastOrigin, lastOrigin, lastCounter, kPacketSlice);
      while (s.step()) slice.push_back({s.text(0), s.int64(1), sha256Hex(s.blob(2))});
    }
    if (slice.empty()) return count;
    connection.transaction([&] {
      for (const Hashed& row : slice) {
        connection.execute("UPDATE sync_packets SET payload_hash = ? WHERE origin_device_id = ? AND counter = ?",
                           row.hash, row.origin, row.counter);
      }
    });
    count += static_cast<std::int64_t>(slice.size());
    first = false;
    lastOrigin = slice.back().origin;
    lastCounter = slice.back().counter;
    reportSlice("sync_packets", count);
  }
}

std::int64_t backfillFileContentHashes(SqlConnection& connection) {
  std::int64_t lastId = 0;
  std::int64_t count = 0;
  for (;;) {
    std::vector<std::int64_t> ids;
    {
      Statement s = connection.prepare(
          "SELECT id AS i FROM file WHERE content_hash = '' AND typeof(content) <> 'null' AND id > ? ORDER BY id "
          "LIMIT ?");
      s.bindAll(lastId, kFileSlice);
      while (s.step()) ids.push_back(s.int64(0));
    }
    if (ids.empty()) return count;
    std::vector<std::string> hashes;
    hashes.reserve(ids.size());
    // Hashing comes before the transaction, so the transaction opened here spans the short updates
    // and not the reading of whole attachments.
    for (const std::int64_t id : ids) hashes.push_back(hashBlobInSlices(connection, "file", "content", id));
    connection.transaction([&] {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        connection.execute("UPDATE file SET content_hash = ? WHERE id = ?", hashes[i], ids[i]);
      }
    });
    count += static_cast<std::int64_t>(ids.size());
    lastId = ids.back();
    reportSlice("file", count);
  }
}

// Releases the bytes of a removed file only when no live row carries the same hash. With two
// removed rows and one live row of equal content nothing is released; once the live one is removed
// too, all three are. An empty hash says nothing about the content, so such rows keep their bytes.
std::int64_t collectRemovedBlobs(SqlConnection& connection) {
  return connection.execute(
      "UPDATE file SET content = NULL WHERE removed <> 0 AND typeof(content) <> 'null' AND content_hash <> '' AND NOT "
      "EXISTS (SELECT 1 FROM file AS live WHERE live.removed = 0 AND live.content_hash = file.content_hash)");
}

}  // namespace maintenance

void QivDatabase::compactTaskHistoryOldValues() { maintenance::compactTaskHistoryOldValues(connection_); }

std::int64_t QivDatabase::compactFileHistoryContent() { return maintenance::compactFileHistoryContent(connection_); }

std::int64_t QivDatabase::backfillSyncPacketHashes() { return maintenance::backfillSyncPacketHashes(connection_); }

std::int64_t QivDatabase::backfillFileContentHashes() { return maintenance::backfillFileContentHashes(connection_); }

std::int64_t QivDatabase::collectRemovedBlobs() { return maintenance::collectRemovedBlobs(connection_); }

void QivDatabase::vacuum() {
  // SQLite refuses VACUUM while a transaction is open; the check reports that as a StateError
  // before the statement runs.
  if (connection_.inTransaction()) throw StateError("VACUUM cannot run inside a transaction");
  connection_.execute("VACUUM");
}

}  // namespace qiv
