// Turns local edits into the changes of a packet: one change per edited
// field of each entity, carrying the field's current value in the store
// (the whole title or note, not the stored patch) and the time of the
// field's latest edit. Also builds the changes of a full-state snapshot,
// and owns the gzip step of the payload. Numbering, encryption, storage
// and watermarks belong to the caller.
//
// Main loop only. Stateless; borrows the open store, which must outlive it.
// A packet of thousands of changes is coalesced and resolved with helper
// threads (parallelFor); the store is read on the calling thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "data/database/sync_vector.h"
#include "data/sync/sync_packet.h"
#include "domain/entities/history_entry.h"

namespace qiv {

class QivDatabase;

class SyncChangePackager {
 public:
  explicit SyncChangePackager(QivDatabase& database) : database_(database) {}

  // The packet (version 3, stamped now, not full-state) of the latest edit
  // per entity and field in `history` (local history above the
  // watermarks, oldest first), in order of each field's first edit; a
  // field counts as created when one of its entries was written by the
  // entity's create operation (a later change from no value to one is an
  // edit). Entries whose entity no longer exists, or whose field is not
  // one sync carries, give no change. None for an empty history or when no
  // change is left. Throws what the store throws. Finishes without
  // suspending.
  [[nodiscard]] Task<std::optional<SyncPacket>> packageChanges(std::int64_t counter, std::string deviceId,
                                                               std::vector<domain::HistoryEntry> history,
                                                               std::optional<SyncVector> vector);

  // Every entity of the store, removed ones included, as creation changes:
  // tasks, then attachments, then time records, in the store's order; each
  // change stamped with its field's newest history time, else the row's
  // own. Entities without a world id, and attachments and time records
  // whose task row is missing, are left out. Throws what the store throws.
  // Finishes without suspending.
  [[nodiscard]] Task<std::vector<SyncChange>> buildFullStateChanges();

  // The gzip bytes of `text` (level 6, window 15, memory level 8).
  static std::vector<std::uint8_t> compress(std::string_view text);
  // The text inside gzip `bytes`, capped at kMaxInflatedPacketBytes.
  // Throws SyncFormatError for data that is not gzip or inflates past the
  // cap.
  static std::string decompress(std::span<const std::uint8_t> bytes);

 private:
  // The current rows a packaging reads, fetched once per call.
  class Rows;
  std::optional<SyncChange> resolveChange(Rows& rows, const domain::HistoryEntry& entry, bool isCreation);
  // The task and time-record forms read `rows` alone (no store when the
  // rows are in memory), so helper threads may run them.
  std::optional<SyncChange> resolveTaskChange(Rows& rows, const domain::HistoryEntry& entry, bool isCreation);
  std::optional<SyncChange> resolveFileChange(Rows& rows, const domain::HistoryEntry& entry, bool isCreation);
  std::optional<SyncChange> resolveTimelineChange(Rows& rows, const domain::HistoryEntry& entry, bool isCreation);

  QivDatabase& database_;
};

}  // namespace qiv
