// The small values that the store's sync bookkeeping and sync journal
// operations take and answer (QivDatabase, sections "Sync bookkeeping" and
// "Sync journal"). Plain values; any thread.
#pragma once

// The containers those operations take and answer come with it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "data/database/sql_value.h"
#include "data/database/sync_vector.h"

namespace qiv {

// How much of a history row's old and new values a reader of local history
// (QivDatabase::getLocal...HistoryAfterId) asks for.
enum class HistoryValues {
  full,      // the texts
  presence,  // whether each is there: a present value reads as the empty text
};

// What QivDatabase::storeSyncPacket did with a packet.
enum class SyncPacketStoreResult {
  stored,     // it was the next packet of its origin and is now stored
  duplicate,  // its counter is already held and no different packet is known under it
  gap,        // its counter lies above the next expected one; not stored
  conflict,   // a different packet is stored under the same origin and counter; not stored
};

// Payload bytes and packet count of a set of stored packets.
struct SyncPacketStorage {
  std::int64_t bytes = 0;
  std::int64_t packets = 0;

  friend bool operator==(const SyncPacketStorage&, const SyncPacketStorage&) = default;
};

// A remote field change whose entity this device does not hold yet.
struct SyncOrphanChange {
  std::string entityType;  // "task", "file" or "timeline"
  std::string worldId;
  std::string field;
  std::optional<std::string> value;
  std::string timestamp;  // the change's own time text, as the packet carried it
  bool isCreation = false;
  std::optional<std::string> parentWorldId;
};

// The resume state of a partial blob download.
struct BlobFetchState {
  Blob received;                     // the prefix of the encrypted blob downloaded so far
  std::optional<std::int64_t> total;  // its full length once the source has told it

  friend bool operator==(const BlobFetchState&, const BlobFetchState&) = default;
};

// What QivDatabase::updateSyncLogRun writes besides the counts.
struct SyncLogRunUpdate {
  std::optional<std::string> outcome;  // written when present
  std::optional<std::string> error;    // written when present
  bool finished = false;               // sets finished_at to now
};

// The filter of QivDatabase::getSyncLogEvents.
struct SyncLogEventQuery {
  std::optional<std::string> direction;  // "in", "out", "local"; none for all
  std::int64_t minLevel = 0;             // 0 info, 1 warning, 2 error
  std::optional<std::int64_t> runId;     // one run, or none for all
  // Trimmed; when not empty an event must match it (see getSyncLogEvents).
  std::string search;
  // World ids that also count as a match of a non-empty search (the ids of
  // tasks and attachments whose name matches it).
  std::set<std::string> worldIds;
};

}  // namespace qiv
