// What this device holds that no packet has carried yet: the local history
// rows above the three packaging watermarks (rows recorded for remote
// changes never count). A yes-or-no for the status bar, the exit prompt and
// the compaction guard, a short preview grouped by entity for the status
// bar's hover card, and a watch on the history tables. Writes nothing.
//
// Main loop only. Stateless; borrows the store and the history reader,
// which must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sigc++/connection.h>

#include "core/utils/instant.h"
#include "domain/entities/history_entity_type.h"

namespace qiv {

class HistoryService;
class QivDatabase;

// One entity in the preview.
struct PendingChange {
  domain::HistoryEntityType type = domain::HistoryEntityType::task;
  std::string label;
  std::vector<std::string> fields;  // distinct, in order of their first unsent change
  Instant latest;                   // the entity's latest unsent change

  friend bool operator==(const PendingChange&, const PendingChange&) = default;
};

// The preview: at most the limit of entities, newest first.
struct PendingChanges {
  std::vector<PendingChange> changes;
  std::int64_t entityCount = 0;  // entities with unsent changes
  std::int64_t entryCount = 0;   // unsent history entries

  // The entities not listed.
  std::int64_t hiddenEntities() const { return entityCount - static_cast<std::int64_t>(changes.size()); }

  friend bool operator==(const PendingChanges&, const PendingChanges&) = default;
};

class PendingLocalChanges {
 public:
  PendingLocalChanges(QivDatabase& database, HistoryService& history) : database_(database), history_(history) {}

  // True when a local history row lies above its table's watermark. One
  // EXISTS query. Throws what the store throws.
  bool hasPendingLocalChanges();
  // The unsent entries grouped by entity (type and local id), groups by
  // their latest entry newest first, the first `limit` described. Throws
  // what the store throws.
  PendingChanges pendingLocalChanges(std::int64_t limit = 8);
  // Calls `listener` after every commit that wrote one of the three history
  // tables (local and remote rows alike). Disconnect to stop.
  sigc::connection watchLocalChanges(std::function<void()> listener);

  // The label of an entity: a task's trimmed title, an attachment's
  // trimmed file name, "Time on "<task title>"" for a time record; "Task
  // #<id>", "Attachment #<id>", "Time entry #<id>" when missing or empty.
  std::string describeEntity(domain::HistoryEntityType type, std::int64_t localId);

 private:
  QivDatabase& database_;
  HistoryService& history_;
};

}  // namespace qiv
