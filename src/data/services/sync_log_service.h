// The sync journal as its viewer reads it: the runs, the events under a
// selection with a label for each entity they name, and the clear.
//
// Main loop only. Borrows the open store, which must outlive it (the
// provider makes one anew with every database). Reads throw what the store
// throws (SqlError, StateError).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/utils/instant.h"
#include "data/database/tables.h"

namespace qiv {

class QivDatabase;

// What the viewer asks of the journal.
struct SyncLogSelection {
  std::optional<std::int64_t> runId;     // none: every run
  bool newestRun = false;                // the newest run instead of `runId`
  std::int64_t minLevel = 0;
  std::optional<std::string> direction;  // "in", "out", "local"; none: all
  std::string search;                    // trimmed; bound as a parameter, never spliced into SQL
  bool searchTaskNames = false;          // events of entities named like `search` match too
};

// One consistent read of the journal.
struct SyncLogSnapshot {
  std::vector<SyncLogRunRow> runs;
  std::optional<std::int64_t> selectedRunId;  // the run the events were read for, when it still exists
  std::vector<SyncLogEventRow> events;
  std::map<std::string, std::string> labels;  // by world id
};

class SyncLogService {
 public:
  explicit SyncLogService(QivDatabase& database) : database_(database) {}
  SyncLogService(const SyncLogService&) = delete;
  SyncLogService& operator=(const SyncLogService&) = delete;

  // The newest runs and the events `selection` picks. A selected run that
  // was pruned or cleared meanwhile selects every run.
  SyncLogSnapshot read(const SyncLogSelection& selection);
  // Deletes every run and event, in one unit.
  void clear();

  // A time as the journal stores it, parsed; none when it does not parse.
  static std::optional<Instant> parseStoredTime(const std::string& stored);
  // Now, as the journal stores times.
  static std::string storedTimeNow();

 private:
  QivDatabase& database_;
};

}  // namespace qiv
