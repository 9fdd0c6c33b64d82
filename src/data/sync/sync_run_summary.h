// One readable line per entity of what a relay run sent or applied, for
// the progress dialog ("Node \"Groceries\"" renamed, "File \"a.pdf\"",
// "Time chunk" 09:00–10:30), and the readable label of an entity by world
// id that the summary of last-writer-wins losses uses.
//
// Main loop only; reads the store once per entity (twice for a time-record
// label).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/sync/sync_change.h"

namespace qiv {

class QivDatabase;

enum class SyncEntityChangeKind { created, updated, removed };

struct SyncEntityChange {
  SyncEntityChangeKind kind = SyncEntityChangeKind::updated;
  std::string label;
  std::optional<std::string> detail;

  friend bool operator==(const SyncEntityChange&, const SyncEntityChange&) = default;
};

// The changes grouped by entity (in order of each entity's first change),
// one line per task, attachment or time record; other entity types give
// no line. Throws what the store throws.
std::vector<SyncEntityChange> summarizeChanges(QivDatabase& database, const std::vector<SyncChange>& changes);

// The last change of `field` in `group`; null when there is none.
const SyncChange* lastField(const std::vector<SyncChange>& group, std::string_view field);
// removed when the last "removed" change says "1"; else created when any
// change is a creation; else updated.
SyncEntityChangeKind kindOf(const std::vector<SyncChange>& group);

// "HH:MM" in local time of an ISO 8601 text; the text unchanged when it
// does not parse.
std::string fmtTime(std::string_view text);

// A task's trimmed title ("Untitled node" when empty), an attachment's
// trimmed file name ("Attachment"), a time record's "Time on \"<title>\""
// ("Time entry" without a titled task); none for another type or no row.
std::optional<std::string> labelForWorldId(QivDatabase& database, std::string_view entityType,
                                           std::string_view worldId);

}  // namespace qiv
