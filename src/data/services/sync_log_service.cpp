/*
 * Builds a journal snapshot in dependent steps: the runs come first because they decide which run
 * id holds, that id narrows the event query, and the events found decide which labels are fetched.
 * Clearing and the time helpers pass straight to the store.
 */
#include "data/services/sync_log_service.h"

#include <algorithm>
#include <set>

#include "data/database/qiv_database.h"

namespace qiv {

SyncLogSnapshot SyncLogService::read(const SyncLogSelection& selection) {
  SyncLogSnapshot snapshot;
  snapshot.runs = database_.getSyncLogRuns();
  std::optional<std::int64_t> run = selection.runId;
  // Relies on the store listing the newest run first. Without runs nothing is selected, even when
  // runId was given.
  if (selection.newestRun) {
    run = snapshot.runs.empty() ? std::nullopt : std::optional<std::int64_t>(snapshot.runs.front().id);
  }
  // With runs 7 and 6 stored, a selection of 5 becomes none.
  if (run && std::none_of(snapshot.runs.begin(), snapshot.runs.end(),
                          [&](const SyncLogRunRow& row) { return row.id == *run; })) {
    run = std::nullopt;
  }
  snapshot.selectedRunId = run;
  SyncLogEventQuery query;
  query.direction = selection.direction;
  query.minLevel = selection.minLevel;
  query.runId = run;
  query.search = selection.search;
  if (selection.searchTaskNames) query.worldIds = database_.worldIdsMatchingName(query.search);
  snapshot.events = database_.getSyncLogEvents(query);
  std::set<std::string> worldIds;
  for (const SyncLogEventRow& event : snapshot.events) {
    if (event.worldId) worldIds.insert(*event.worldId);
  }
  snapshot.labels = database_.syncLogLabels(worldIds);
  return snapshot;
}

void SyncLogService::clear() { database_.clearSyncLog(); }

std::optional<Instant> SyncLogService::parseStoredTime(const std::string& stored) {
  return QivDatabase::parseIso(stored);
}

std::string SyncLogService::storedTimeNow() { return QivDatabase::nowIso(); }

}  // namespace qiv
