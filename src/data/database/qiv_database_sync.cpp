// Sync bookkeeping: packets and vectors, the snapshot baseline, the push
// log, orphans, blob download state, and the readers of local history.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/utils/bounded_json.h"
#include "core/utils/hashing.h"
#include "core/utils/instant.h"
#include "data/database/qiv_database.h"
#include "domain/entities/history_entity_type.h"

namespace qiv {

namespace {

// Tracks, per origin device, how far its packet stream is held, and works out from vectors which
// stored packets a peer lacks. A counter counts as held up to the larger of the highest stored
// packet and the baseline, so packets can be deleted without losing ground only once the baseline
// covers them. A partial download is one head row in blob_fetches plus slices, and grows only at
// the exact end of what it holds. Local history is read above ids the caller gives and, for tasks
// and time records, below the ceiling of an unfinished import.
constexpr std::string_view kBaselineKey = "sync_v2_baseline";

// A download resumes from its saved prefix only within this time; an older
// state is dropped and the download starts over.
constexpr std::chrono::hours kBlobFetchLifetime{24};

}  // namespace

void QivDatabase::insertSync(std::int64_t status) {
  schema_.syncs.insert(SyncsCompanion{.timestamp = nowIso(), .status = status});
}

// Takes packets strictly in sequence. With 7 held, 8 is stored, 9 is a gap, and 7 or lower is a
// duplicate or a conflict. The held counter is read in the transaction that inserts, so no other
// write can come between the check and the row.
SyncPacketStoreResult QivDatabase::storeSyncPacket(std::string_view originDeviceId, std::int64_t counter,
                                                   std::span<const std::uint8_t> payload) {
  const std::string hash = sha256Hex(payload);
  return transaction([&] {
    const std::int64_t held = maxSyncCounterFor(originDeviceId);
    if (counter <= held) {
      // Packets under the baseline or dropped after a snapshot are held
      // without being stored; only a stored, hashed, different packet
      // proves that the stream diverged.
      const std::optional<std::string> stored = syncPacketHashAt(originDeviceId, counter);
      // A stored row whose hash is still empty proves nothing either way, so it counts as a
      // duplicate.
      if (stored && !stored->empty() && *stored != hash) return SyncPacketStoreResult::conflict;
      return SyncPacketStoreResult::duplicate;
    }
    // The counter is above held here, so held + 1 cannot overflow.
    if (counter != held + 1) return SyncPacketStoreResult::gap;
    schema_.syncPackets.insert(SyncPacketsCompanion{.originDeviceId = std::string(originDeviceId),
                                                    .counter = counter,
                                                    .payload = Blob(payload.begin(), payload.end()),
                                                    .storedAt = nowIso(),
                                                    .payloadHash = hash});
    return SyncPacketStoreResult::stored;
  });
}

// No value means that no such packet is stored; an empty text means that it is stored but has no
// hash yet. storeSyncPacket treats both as no proof of a conflict.
std::optional<std::string> QivDatabase::syncPacketHashAt(std::string_view originDeviceId, std::int64_t counter) {
  return connection_.queryText("SELECT payload_hash FROM sync_packets WHERE origin_device_id = ? AND counter = ?",
                               originDeviceId, counter);
}

// Both ends are included. A packet stored without a hash is left out, so a counter absent from the
// map need not be absent from the table.
std::map<std::int64_t, std::string> QivDatabase::syncPacketHashes(std::string_view originDeviceId, std::int64_t from,
                                                                  std::int64_t to) {
  std::map<std::int64_t, std::string> hashes;
  if (to < from) return hashes;
  Statement statement = connection_.prepare(
      "SELECT counter, payload_hash FROM sync_packets"
      " WHERE origin_device_id = ? AND counter >= ? AND counter <= ? AND payload_hash <> ''"
      " ORDER BY counter");
  statement.bindAll(originDeviceId, from, to);
  while (statement.step()) hashes.emplace(statement.int64(0), statement.text(1));
  return hashes;
}

SyncPacketStorage QivDatabase::syncPacketStorage() {
  // An aggregate without GROUP BY gives one row even for an empty table, which is why the step
  // below is not checked. SUM over no rows is NULL, hence the COALESCE.
  Statement statement = connection_.prepare("SELECT COALESCE(SUM(LENGTH(payload)), 0), COUNT(*) FROM sync_packets");
  statement.step();
  return SyncPacketStorage{.bytes = statement.int64(0), .packets = statement.int64(1)};
}

// With a baseline of 40 and packets 41 to 45 stored this is 45. Deleting those packets without
// raising the baseline first would drop it back to 40.
std::int64_t QivDatabase::maxSyncCounterFor(std::string_view originDeviceId) {
  return std::max(maxStoredSyncCounterFor(originDeviceId), getSyncBaselineVector().counterFor(originDeviceId));
}

// MAX over no rows is NULL, which becomes 0, so an origin with neither packets nor baseline starts
// at counter 1.
std::int64_t QivDatabase::maxStoredSyncCounterFor(std::string_view originDeviceId) {
  return connection_.queryInt64("SELECT MAX(counter) FROM sync_packets WHERE origin_device_id = ?", originDeviceId)
      .value_or(0);
}

SyncVector QivDatabase::getSyncVector() {
  SyncVector vector;
  Statement statement = connection_.prepare(
      "SELECT origin_device_id, MAX(counter) FROM sync_packets GROUP BY origin_device_id ORDER BY origin_device_id");
  while (statement.step()) vector.set(statement.text(0), statement.int64(1));
  // Applies the rule of maxSyncCounterFor to the whole vector, and brings in origins known only
  // from the baseline.
  for (const auto& [origin, counter] : getSyncBaselineVector()) vector.raise(origin, counter);
  return vector;
}

// A missing, empty or non-object property reads as an empty baseline, and an entry that is not an
// integer is passed over without losing the others.
SyncVector QivDatabase::getSyncBaselineVector() {
  SyncVector baseline;
  const std::optional<std::string> text = getProperty(kBaselineKey);
  if (!text || text->empty()) return baseline;
  const auto json = parseBoundedJson<nlohmann::ordered_json>(*text);
  if (!json.is_object()) return baseline;
  for (const auto& [origin, value] : json.items()) {
    // The JSON library parses non-negative integers as unsigned and also reports them as integers,
    // so this test has to come first; the signed branch then sees negative numbers only.
    if (value.is_number_unsigned()) {
      // Beyond the range of a counter: not a value this store wrote.
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
      baseline.set(origin, static_cast<std::int64_t>(value.get<std::uint64_t>()));
    } else if (value.is_number_integer()) {
      baseline.set(origin, value.get<std::int64_t>());
    }
  }
  return baseline;
}

// Counters only go up: an origin whose given counter is not above the known one keeps its value.
// Reading, merging and writing share a transaction so that two merges cannot overwrite each other,
// and nothing is written when no counter rose.
void QivDatabase::mergeSyncBaselineVector(const SyncVector& vector) {
  transaction([&] {
    SyncVector baseline = getSyncBaselineVector();
    bool rose = false;
    // raise stands left of the || so that it runs for each origin. With the operands swapped, the
    // first rise would short-circuit the calls for the rest.
    for (const auto& [origin, counter] : vector) rose = baseline.raise(origin, counter) || rose;
    if (!rose) return;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [origin, counter] : baseline) json[origin] = counter;
    // The replace handler writes a substitute character for bytes that are not valid UTF-8, where
    // the default handler would throw.
    setProperty(kBaselineKey, json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  });
}

std::vector<SyncPacketRow> QivDatabase::getSyncPacketsAbove(std::string_view originDeviceId, std::int64_t counter,
                                                            std::optional<std::int64_t> limit) {
  // Needed because SQLite reads a negative LIMIT as unlimited: a used-up allowance would otherwise
  // fetch everything.
  if (limit && *limit <= 0) return {};
  // LIMIT -1 is no limit.
  return schema_.syncPackets.select("WHERE origin_device_id = ? AND counter > ? ORDER BY counter LIMIT ?",
                                    originDeviceId, counter, limit.value_or(-1));
}

// The limit counts packets over all origins: with a limit of 100 and 70 packets from the first
// origin, the second can add 30. Within an origin packets come in counter order, so a cut leaves
// off the newest ones. Only stored packets are returned: where those just above the peer's counter
// were deleted, the run starts later than peerCounter + 1 or is empty.
std::vector<SyncPacketRow> QivDatabase::getSyncPacketsAboveVector(const SyncVector& peer, std::int64_t limit) {
  std::vector<SyncPacketRow> packets;
  for (const auto& [origin, localCounter] : getSyncVector()) {
    const auto room = limit - static_cast<std::int64_t>(packets.size());
    if (room <= 0) break;
    const std::int64_t peerCounter = peer.counterFor(origin);
    if (peerCounter >= localCounter) continue;
    std::vector<SyncPacketRow> above = getSyncPacketsAbove(origin, peerCounter, room);
    packets.insert(packets.end(), std::make_move_iterator(above.begin()), std::make_move_iterator(above.end()));
  }
  return packets;
}

// Leaves the baseline alone, so the caller has to raise that first to keep the origin's position.
// With packets 1 to 10, no baseline and a deletion up to 10, the held counter would be 0 and
// packet 1 would be stored again. The totals are read before the delete, in the same transaction,
// so they describe the rows that go.
SyncPacketStorage QivDatabase::deleteSyncPacketsUpTo(std::string_view originDeviceId, std::int64_t counter) {
  if (counter <= 0) return {};
  return transaction([&] {
    Statement statement = connection_.prepare(
        "SELECT COALESCE(SUM(LENGTH(payload)), 0), COUNT(*) FROM sync_packets"
        " WHERE origin_device_id = ? AND counter <= ?");
    statement.bindAll(originDeviceId, counter);
    statement.step();
    const SyncPacketStorage found{.bytes = statement.int64(0), .packets = statement.int64(1)};
    if (found.packets == 0) return SyncPacketStorage{};
    schema_.syncPackets.deleteWhere("origin_device_id = ? AND counter <= ?", originDeviceId, counter);
    return found;
  });
}

// Shortens a stream from its end: after deleting from 8 in a run of 1 to 10, 7 is held and 8 is
// accepted anew, unless the baseline is higher.
std::int64_t QivDatabase::deleteSyncPacketsFrom(std::string_view originDeviceId, std::int64_t counter) {
  return transaction([&] {
    const std::int64_t found =
        connection_.queryInt64("SELECT COUNT(*) FROM sync_packets WHERE origin_device_id = ? AND counter >= ?",
                               originDeviceId, counter)
            .value_or(0);
    if (found > 0) schema_.syncPackets.deleteWhere("origin_device_id = ? AND counter >= ?", originDeviceId, counter);
    return found;
  });
}

void QivDatabase::insertSyncPushLog(std::int64_t counter, std::int64_t taskHistoryId) {
  schema_.syncPushLog.insert(SyncPushLogCompanion{.counter = counter, .taskHistoryId = taskHistoryId},
                             InsertMode::Replace);
}

// Takes the nearest entry below when the counter has none of its own. With entries for 3 and 7,
// asking for 5 gives that of 3, and asking for 2 gives no value.
std::optional<std::int64_t> QivDatabase::getPushLogTaskHidAtOrBelow(std::int64_t counter) {
  return connection_.queryInt64(
      "SELECT task_history_id FROM sync_push_log WHERE counter <= ? ORDER BY counter DESC LIMIT 1", counter);
}

void QivDatabase::clearSyncPushLog() { schema_.syncPushLog.deleteAll(); }

void QivDatabase::upsertSyncOrphan(const SyncOrphanChange& change) {
  // Senders write 3 or 6 fraction digits and any offset: as sent, the texts
  // do not sort by time, so they are stored in the one normal form, and a
  // row an older version stored as sent is compared by its parsed time.
  const std::string timestamp = normalizeIso(change.timestamp);
  const Instant time = *parseIso(timestamp);
  transaction([&] {
    const std::optional<SyncOrphanRow> existing = schema_.syncOrphans.selectOne(
        "WHERE entity_type = ? AND world_id = ? AND field = ?", change.entityType, change.worldId, change.field);
    if (existing) {
      const std::optional<Instant> stored = parseIso(existing->timestamp);
      // The later change wins and a tie keeps the stored row, so receiving the same change twice
      // alters nothing. A stored time that cannot be parsed loses to the new one.
      if (stored && *stored >= time) return;
    }
    // A replacement carries the old first_seen over. purgeSyncOrphansBefore goes by that column,
    // so newer changes to a field do not extend the stay of its orphan.
    schema_.syncOrphans.insert(SyncOrphansCompanion{.entityType = change.entityType,
                                                    .worldId = change.worldId,
                                                    .field = change.field,
                                                    .value = change.value,
                                                    .timestamp = timestamp,
                                                    .isCreation = std::int64_t{change.isCreation ? 1 : 0},
                                                    .parentWorldId = change.parentWorldId,
                                                    .firstSeen = existing ? existing->firstSeen : nowIso()},
                               InsertMode::Replace);
  });
}

std::vector<SyncOrphanRow> QivDatabase::getAllSyncOrphans() {
  return schema_.syncOrphans.select("ORDER BY timestamp, entity_type, world_id, field");
}

void QivDatabase::deleteSyncOrphan(std::string_view entityType, std::string_view worldId, std::string_view field) {
  schema_.syncOrphans.deleteWhere("entity_type = ? AND world_id = ? AND field = ?", entityType, worldId, field);
}

// Compares text, so the cutoff must have the form that nowIso writes. A row first seen exactly at
// the cutoff stays.
std::int64_t QivDatabase::purgeSyncOrphansBefore(std::string_view cutoff) {
  return schema_.syncOrphans.deleteWhere("first_seen < ?", cutoff);
}

// Offset 0 replaces whatever was held for the hash. The result can be ignored, because an append
// at 0 either succeeds or throws.
void QivDatabase::saveBlobFetch(std::string_view hash, std::span<const std::uint8_t> received,
                                std::optional<std::int64_t> total) {
  SpanByteSource source(received);
  appendBlobFetch(hash, 0, std::ssize(received), total, source);
}

// Asks getBlobFetchInfo first, which drops an expired state, and then gathers all held bytes in
// memory; readBlobFetch hands them over in slices instead.
std::optional<BlobFetchState> QivDatabase::getBlobFetch(std::string_view hash) {
  const std::optional<BlobFetchInfo> info = getBlobFetchInfo(hash);
  if (!info) return std::nullopt;
  BlobFetchState state{.total = info->total};
  state.received.reserve(static_cast<std::size_t>(info->received));
  readBlobFetch(hash, [&](std::span<const std::uint8_t> bytes) {
    state.received.insert(state.received.end(), bytes.begin(), bytes.end());
  });
  return state;
}

namespace {

// Bytes held for `hash`: the row's own (files of an older layout kept the
// whole prefix there) and the slices appended after them.
constexpr std::string_view kBlobFetchReceived =
    "length(received) + (SELECT COALESCE(sum(length(bytes)), 0) FROM blob_fetch_slices WHERE "
    "blob_fetch_slices.hash = blob_fetches.hash)";

}  // namespace

// Not a pure read: a state older than the lifetime, or one whose time cannot be parsed, is deleted
// here and reported as absent. An age of exactly 24 hours still counts as valid.
std::optional<QivDatabase::BlobFetchInfo> QivDatabase::getBlobFetchInfo(std::string_view hash) {
  Statement statement = connection_.prepare("SELECT " + std::string(kBlobFetchReceived) +
                                            ", total, updated_at FROM blob_fetches WHERE hash = ?");
  statement.bindAll(hash);
  if (!statement.step()) return std::nullopt;
  BlobFetchInfo info{.received = statement.int64(0), .total = statement.optionalInt64(1)};
  const std::optional<Instant> updatedAt = parseIso(statement.text(2));
  // Ends the read before clearBlobFetch deletes the row the statement stands on.
  statement.reset();
  const Instant now = instantNow();
  if (!updatedAt || now - *updatedAt > kBlobFetchLifetime) {
    clearBlobFetch(hash);
    return std::nullopt;
  }
  return info;
}

// Returns false, with nothing written, when offset is not the end of what is held; the caller then
// has to resume from the real end or from 0. A source that delivers more or less than length
// throws out of the transaction, so no partial append is kept.
bool QivDatabase::appendBlobFetch(std::string_view hash, std::int64_t offset, std::int64_t length,
                                  std::optional<std::int64_t> total, BlobByteSource& source) {
  if (length < 0 || offset < 0) throw std::invalid_argument("Negative blob range");
  return connection_.transaction([&] {
    if (offset == 0) {
      connection_.execute("DELETE FROM blob_fetch_slices WHERE hash = ?", hash);
      connection_.execute(
          "INSERT OR REPLACE INTO blob_fetches (hash, received, total, updated_at) VALUES (?, zeroblob(0), ?, ?)",
          hash, total, nowIso());
    } else {
      const std::optional<std::int64_t> held = connection_.queryInt64(
          "SELECT " + std::string(kBlobFetchReceived) + " FROM blob_fetches WHERE hash = ?", hash);
      // An absent row compares unequal to any offset, so continuing an unknown download is refused
      // as well.
      if (held != offset) return false;
      connection_.execute("UPDATE blob_fetches SET total = ?, updated_at = ? WHERE hash = ?", total, nowIso(), hash);
    }
    // Rows of one slice each, bound whole: a value made with zeroblob() and
    // then written into would reach the file twice once it outgrows the
    // page cache.
    std::vector<std::uint8_t> slice(static_cast<std::size_t>(kBlobIoSlice));
    std::int64_t done = 0;
    for (;;) {
      // Each read becomes one row, however many bytes it gave, so slices may differ in size. Their
      // byte_offset counts from the start of the blob, not of this append.
      const std::size_t n = source.read(slice);
      if (n == 0) break;
      if (done + static_cast<std::int64_t>(n) > length) throw std::runtime_error("Blob state is longer than announced");
      connection_.execute("INSERT INTO blob_fetch_slices (hash, byte_offset, bytes) VALUES (?, ?, ?)", hash,
                          offset + done, std::span<const std::uint8_t>(slice.data(), n));
      done += static_cast<std::int64_t>(n);
    }
    if (done != length) throw std::runtime_error("Blob state is shorter than announced");
    // Runs after the length check but still inside the transaction, so an exception from the
    // source here also takes the append back.
    source.finish();
    return true;
  });
}

void QivDatabase::readBlobFetch(std::string_view hash,
                                const std::function<void(std::span<const std::uint8_t>)>& sink) {
  readBlobFetch(hash, 0, std::numeric_limits<std::int64_t>::max(), sink);
}

// Hands over the held bytes from `from` on, at most maxBytes of them, and returns how many that
// were. An unknown hash, or a start at or past the end, gives 0 without calling the sink.
std::int64_t QivDatabase::readBlobFetch(std::string_view hash, std::int64_t from, std::int64_t maxBytes,
                                        const std::function<void(std::span<const std::uint8_t>)>& sink) {
  if (from < 0 || maxBytes < 0) throw std::invalid_argument("Negative blob range");
  // Caps the end at the largest integer, since the overload without a range passes that as
  // maxBytes and any from above 0 would overflow the sum.
  const std::int64_t to = maxBytes > std::numeric_limits<std::int64_t>::max() - from
                              ? std::numeric_limits<std::int64_t>::max()
                              : from + maxBytes;
  // The values holding the held bytes in order: the row's own prefix, then
  // the slices, each with where its bytes start.
  struct Value {
    const char* table;
    const char* column;
    std::int64_t rowid;
    std::int64_t start;
  };
  // The places are collected first and both statements end with their blocks, so neither is still
  // open while the sink runs.
  std::vector<Value> values;
  {
    Statement row = connection_.prepare("SELECT rowid FROM blob_fetches WHERE hash = ?");
    row.bindAll(hash);
    if (!row.step()) return 0;
    values.push_back({"blob_fetches", "received", row.int64(0), 0});
  }
  {
    // Picks the slices that overlap the range: those that end after its start and begin before its
    // end.
    Statement slices = connection_.prepare(
        "SELECT rowid, byte_offset FROM blob_fetch_slices WHERE hash = ? AND byte_offset + length(bytes) > ? AND "
        "byte_offset < ? ORDER BY byte_offset");
    slices.bindAll(hash, from, to);
    while (slices.step()) values.push_back({"blob_fetch_slices", "bytes", slices.int64(0), slices.int64(1)});
  }
  // No larger than the request, so a small range does not allocate a full slice; at least 1 keeps
  // the buffer from being empty when maxBytes is 0.
  std::vector<std::uint8_t> slice(static_cast<std::size_t>(std::min<std::int64_t>(kBlobIoSlice, std::max<std::int64_t>(maxBytes, 1))));
  std::int64_t handed = 0;
  for (const Value& value : values) {
    const BlobStream blob(connection_, value.table, value.column, value.rowid);
    // Turns the range into positions within this value. For 150 to 250 over slices of 100 bytes,
    // the one starting at 100 gives its bytes 50 to 100 and the one at 200 gives 0 to 50. A prefix
    // that lies wholly before the range ends up with offset at or past end and is skipped.
    std::int64_t offset = std::max<std::int64_t>(from - value.start, 0);
    const std::int64_t end = std::min(blob.size(), to - value.start);
    while (offset < end) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(std::ssize(slice), end - offset));
      blob.read(offset, std::span(slice.data(), n));
      sink(std::span<const std::uint8_t>(slice.data(), n));
      offset += static_cast<std::int64_t>(n);
      handed += static_cast<std::int64_t>(n);
    }
  }
  return handed;
}

// Removes the head row only, which is enough to make the state invisible to the readers above. The
// slices stay behind for deleteDroppedBlobFetchSlices, or until an append at 0 clears them.
void QivDatabase::dropBlobFetch(std::string_view hash) { schema_.blobFetches.deleteWhere("hash = ?", hash); }

// Works in portions of at most limit rows, so it is called repeatedly to clear a large download.
// The NOT EXISTS leaves the slices alone when a new download of the same hash has begun. The inner
// SELECT carries the LIMIT because plain SQLite builds do not accept one on DELETE.
std::int64_t QivDatabase::deleteDroppedBlobFetchSlices(std::string_view hash, std::int64_t limit) {
  return connection_.execute(
      "DELETE FROM blob_fetch_slices WHERE rowid IN (SELECT rowid FROM blob_fetch_slices WHERE hash = ? AND NOT "
      "EXISTS (SELECT 1 FROM blob_fetches WHERE hash = ?) LIMIT ?)",
      hash, hash, limit);
}

void QivDatabase::clearBlobFetch(std::string_view hash) {
  connection_.transaction([&] {
    connection_.execute("DELETE FROM blob_fetch_slices WHERE hash = ?", hash);
    schema_.blobFetches.deleteWhere("hash = ?", hash);
  });
}

// Uses the same bounds as getLocalHistoryAfterIds, so it tells whether that would return entries.
// With a ceiling of 501, rows from 501 on are left out, including local edits made while the
// import is under way. File history has no ceiling, as an import's marker names none for it.
bool QivDatabase::hasLocalHistoryAfterIds(std::int64_t taskAfterId, std::int64_t fileAfterId,
                                          std::int64_t timelineAfterId) {
  const ImportHistoryCeiling ceiling = importHistoryCeiling();
  return connection_
             .queryInt64("SELECT EXISTS (SELECT 1 FROM history_task WHERE id > ? AND id < ? AND is_remote = 0) OR "
                         "EXISTS (SELECT 1 FROM history_file WHERE id > ? AND is_remote = 0) OR "
                         "EXISTS (SELECT 1 FROM history_timeline WHERE id > ? AND id < ? AND is_remote = 0)",
                         taskAfterId, ceiling.historyTask, fileAfterId, timelineAfterId, ceiling.historyTimeline)
             .value_or(0) != 0;
}

namespace {

// The local rows of one history table above an id, appended to `out` by id
// as entries; with `presence`, each value as NULL or '' by its type alone,
// which the engine answers from the record header without reading the
// text. Read by position rather than through the table's row type: a
// packaging of thousands of edits reads these first, and the copies of
// the row type cost more than the reading.
void appendLocalHistory(SqlConnection& connection, std::string_view table, std::string_view owner,
                        domain::HistoryEntityType type, std::int64_t afterId, std::int64_t beforeId,
                        HistoryValues values, std::vector<domain::HistoryEntry>& out) {
  // Table and column names cannot be bound as parameters, so they are joined into the text; the
  // callers pass fixed names.
  std::string sql = "SELECT id, " + std::string(owner) + ", world_id, field, ";
  if (values == HistoryValues::full) {
    sql += "old_value, new_value";
  } else {
    // Both forms yield two columns, so the positions read below hold for either.
    sql +=
        "CASE typeof(old_value) WHEN 'null' THEN NULL ELSE '' END, "
        "CASE typeof(new_value) WHEN 'null' THEN NULL ELSE '' END";
  }
  sql += ", timestamp FROM " + std::string(table) + " WHERE id > ? AND id < ? AND is_remote = 0 ORDER BY id";
  Statement statement = connection.prepare(sql);
  statement.bind(1, afterId);
  statement.bind(2, beforeId);
  while (statement.step()) {
    const std::int64_t id = statement.int64(0);
    const std::string_view stamp = statement.textView(6);
    const std::optional<Instant> time = QivDatabase::parseIso(stamp);
    // One unreadable time fails the whole read and names the row, so no change is passed over
    // unnoticed.
    if (!time) {
      throw InvalidDataError("history row " + std::to_string(id) + " of " +
                             std::string(domain::historyEntityTypeName(type)) + " has an unreadable time: " +
                             std::string(stamp));
    }
    const std::string_view worldId = statement.textView(2);
    out.push_back(domain::HistoryEntry{
        .id = id,
        .entityId = statement.int64(1),
        .entityType = type,
        .field = std::string(statement.textView(3)),
        .oldValue = statement.optionalText(4),
        .newValue = statement.optionalText(5),
        .timestamp = *time,
        .worldId = worldId.empty() ? std::nullopt : std::optional<std::string>(worldId)});
  }
}

}  // namespace

std::vector<domain::HistoryEntry> QivDatabase::getLocalHistoryAfterIds(std::int64_t taskAfterId,
                                                                       std::int64_t fileAfterId,
                                                                       std::int64_t timelineAfterId,
                                                                       HistoryValues values) {
  using domain::HistoryEntityType;
  // What an unfinished import wrote stays here until it is whole: a crash
  // removes it, and other devices must not keep half of it.
  const ImportHistoryCeiling ceiling = importHistoryCeiling();
  // Entries come grouped by table, each group in id order. They are not merged by time, so a
  // caller that needs one timeline has to sort them.
  std::vector<domain::HistoryEntry> entries;
  appendLocalHistory(connection_, "history_task", "task_id", HistoryEntityType::task, taskAfterId,
                     ceiling.historyTask, values, entries);
  appendLocalHistory(connection_, "history_file", "file_id", HistoryEntityType::file, fileAfterId,
                     std::numeric_limits<std::int64_t>::max(), values, entries);
  appendLocalHistory(connection_, "history_timeline", "timeline_id", HistoryEntityType::timeline, timelineAfterId,
                     ceiling.historyTimeline, values, entries);
  return entries;
}

}  // namespace qiv
