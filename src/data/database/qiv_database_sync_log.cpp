// Sync journal storage: runs, their events, labels for world ids, pruning
// and the closing of runs a previous process left open.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "data/database/qiv_database.h"
#include "data/database/search_terms.h"

namespace qiv {

namespace {

// Both the listing in getSyncLogRuns and the count limit in pruneSyncLog use this value, so what
// is kept and what can be listed stay in step.
constexpr int kMaxRuns = 200;
constexpr int kMaxEvents = 5000;
// Each id is bound once although the label query names it three times, so a full chunk needs 500
// parameters, not 1500.
constexpr std::size_t kLabelChunk = 500;

// "?first, ?first+1, ..." for `count` numbered parameters, so one list of
// values can be used several times in a statement.
std::string numberedPlaceholders(int first, std::size_t count) {
  // For first = 1 and count = 3 this gives "?1, ?2, ?3"; a count of 0 gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "?" + std::to_string(first + static_cast<int>(i));
  }
  return out;
}

// Builds a statement's parameters in order and names them "?<n>".
class Parameters {
 public:
  // The name is taken from the size after the push, so it starts at ?1 as the engine does. The
  // returned text may be repeated in the SQL without binding the value again.
  std::string add(SqlValue value) {
    values_.push_back(std::move(value));
    return "?" + std::to_string(values_.size());
  }
  int count() const { return static_cast<int>(values_.size()); }
  void bindTo(Statement& statement) const {
    for (std::size_t i = 0; i < values_.size(); ++i) statement.bind(static_cast<int>(i) + 1, values_[i]);
  }

 private:
  std::vector<SqlValue> values_;
};

// Must agree with the ORDER BY in getSyncLogEvents: newest run first, then ascending seq within a
// run. The final id comparison also puts copies of one row side by side, which the removal of
// duplicates there relies on.
bool journalOrder(const SyncLogEventRow& a, const SyncLogEventRow& b) {
  if (a.runId != b.runId) return a.runId > b.runId;
  if (a.seq != b.seq) return a.seq < b.seq;
  return a.id < b.id;
}

}  // namespace

std::int64_t QivDatabase::startSyncLogRun(std::string_view trigger, std::optional<std::string> remote,
                                          std::string_view deviceId) {
  return schema_.syncLogRuns.insert(SyncLogRunsCompanion{.startedAt = nowIso(),
                                                         .trigger = std::string(trigger),
                                                         .remote = std::move(remote),
                                                         .deviceId = std::string(deviceId)});
}

// The counts are written on every call, while outcome, error and end time are set only if the
// update carries them, so a progress report can leave the run open.
std::int64_t QivDatabase::updateSyncLogRun(std::int64_t id, std::string_view countsJson,
                                           const SyncLogRunUpdate& update) {
  SyncLogRunsCompanion record{.countsJson = std::string(countsJson)};
  if (update.finished) record.finishedAt = std::optional<std::string>(nowIso());
  if (update.outcome) record.outcome = *update.outcome;
  if (update.error) record.error = std::optional<std::string>(*update.error);
  return schema_.syncLogRuns.updateById(id, record);
}

void QivDatabase::insertSyncLogEvents(std::span<const SyncLogEventsCompanion> events) {
  if (events.empty()) return;
  schema_.syncLogEvents.insertAll(events);
}

std::vector<SyncLogRunRow> QivDatabase::getSyncLogRuns() {
  // The order is descending, so the limit cuts off the oldest runs.
  return schema_.syncLogRuns.select("ORDER BY id DESC LIMIT ?", kMaxRuns);
}

std::vector<SyncLogEventRow> QivDatabase::getSyncLogEvents(const SyncLogEventQuery& query) {
  // The filters and the search patterns are bound once each (numbered
  // parameters); the world ids fill the rest of the engine's parameter
  // limit, and a set larger than that is asked in chunks whose answers are
  // merged in journal order. Each chunk's first 5000 rows include every
  // row of the overall first 5000 that it matches, so the merge is exact.
  const std::string search = boundedSearchPhrase(query.search);
  // World ids only widen a text search through OR. Without search text they are dropped, and a
  // single query with the plain filters answers.
  const std::vector<std::string> worldIds =
      search.empty() ? std::vector<std::string>{} : std::vector<std::string>(query.worldIds.begin(),
                                                                              query.worldIds.end());

  // Runs the query for one slice of worldIds. Besides the ids it can bind level, run, direction,
  // two patterns and the limit; another fixed parameter here means raising the 6 subtracted for
  // idsPerQuery.
  auto runQuery = [&](std::size_t firstId, std::size_t idCount) {
    Parameters parameters;
    std::string sql = "WHERE level >= " + parameters.add(query.minLevel);
    if (query.runId) sql += " AND run_id = " + parameters.add(*query.runId);
    if (query.direction) sql += " AND direction = " + parameters.add(*query.direction);
    if (!search.empty()) {
      const std::string contains = parameters.add("%" + std::string(search) + "%");
      const std::string prefix = parameters.add(std::string(search) + "%");
      // The parentheses hold the alternatives together. AND binds tighter than OR, so without them
      // a match on a later column would ignore the level, run and direction filters.
      sql += " AND (";
      bool first = true;
      for (const char* column :
           {"kind", "message", "world_id", "field", "origin_device", "value_preview", "detail_json"}) {
        sql += (first ? "" : " OR ") + std::string(column) + " LIKE " + contains;
        first = false;
      }
      // Hashes match from their start only: "ab1" finds a hash beginning with ab1, not one that
      // has it in the middle.
      sql += " OR packet_hash LIKE " + prefix + " OR value_hash LIKE " + prefix;
      if (idCount > 0) {
        sql += " OR world_id IN (";
        for (std::size_t i = 0; i < idCount; ++i) sql += (i ? ", " : "") + parameters.add(worldIds[firstId + i]);
        sql += ")";
      }
      sql += ")";
    }
    sql += " ORDER BY run_id DESC, seq ASC, id ASC LIMIT " + parameters.add(std::int64_t{kMaxEvents});
    Statement statement = connection_.prepare("SELECT * FROM sync_log_events " + sql);
    parameters.bindTo(statement);
    std::vector<SyncLogEventRow> rows;
    while (statement.step()) rows.push_back(SyncLogEventRow::read(statement));
    return rows;
  };

  // At most six parameters besides the world ids.
  const std::size_t idsPerQuery = kMaxBoundParameters - 6;
  if (worldIds.size() <= idsPerQuery) return runQuery(0, worldIds.size());

  std::vector<SyncLogEventRow> merged;
  // If idsPerQuery were 1000, 2500 ids would be asked as 1000, 1000 and 500.
  for (std::size_t first = 0; first < worldIds.size(); first += idsPerQuery) {
    std::vector<SyncLogEventRow> rows = runQuery(first, std::min(idsPerQuery, worldIds.size() - first));
    merged.insert(merged.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  std::sort(merged.begin(), merged.end(), journalOrder);
  // An event that matches by its text is returned by every chunk, whatever ids the chunk holds.
  // std::unique drops only neighbours, so the sort comes first; the cut to the maximum comes
  // after, or copies would take the places of real rows.
  merged.erase(std::unique(merged.begin(), merged.end(),
                           [](const SyncLogEventRow& a, const SyncLogEventRow& b) { return a.id == b.id; }),
               merged.end());
  if (merged.size() > static_cast<std::size_t>(kMaxEvents)) merged.resize(kMaxEvents);
  return merged;
}

// An id found in none of the three tables gets no entry in the result, so callers must expect
// gaps.
std::map<std::string, std::string> QivDatabase::syncLogLabels(const std::set<std::string>& worldIds) {
  std::map<std::string, std::string> labels;
  const std::vector<std::string> ids(worldIds.begin(), worldIds.end());
  for (std::size_t first = 0; first < ids.size(); first += kLabelChunk) {
    const std::size_t count = std::min(kLabelChunk, ids.size() - first);
    // The three parts share the chunk's parameters ?1..?count.
    const std::string list = numberedPlaceholders(1, count);
    // The order by part decides which label wins when an id occurs in several tables, because
    // later rows overwrite earlier ones: a filename replaces a task title, and a timeline label
    // replaces both.
    Statement statement = connection_.prepare(
        "SELECT 0 AS part, world_id, title AS label FROM tasks WHERE world_id IN (" + list +
        ") UNION ALL SELECT 1, world_id, filename FROM file WHERE world_id IN (" + list +
        ") UNION ALL SELECT 2, tl.world_id, 'Time on \"' || t.title || '\"'"
        " FROM timeline tl JOIN tasks t ON t.id = tl.task_id WHERE tl.world_id IN (" +
        list + ") ORDER BY part");
    for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i) + 1, ids[first + i]);
    while (statement.step()) labels.insert_or_assign(statement.text(1), statement.text(2));
  }
  return labels;
}

// A run goes if it started before the cutoff or falls outside the newest 200. The result comes
// from the deletion of runs; events are not counted in it.
std::int64_t QivDatabase::pruneSyncLog(std::string_view cutoff) {
  return transaction([&] {
    // Offset 199 lands on the 200th newest run. With ids 1 to 250 that is 51, so runs 1 to 50
    // exceed the count. With fewer than 200 runs there is no such row, and the fallback 0 leaves
    // only the cutoff to decide.
    const std::int64_t oldestKept =
        connection_.queryInt64("SELECT id FROM sync_log_runs ORDER BY id DESC LIMIT 1 OFFSET ?", kMaxRuns - 1)
            .value_or(0);
    // The doomed runs are named by their condition rather than by an id
    // list, which could outgrow the engine's parameter limit.
    constexpr std::string_view kDoomed = "started_at < ?1 OR id < ?2";
    // Events must go before their runs: the subquery finds them through the run rows and would
    // match nothing once those were deleted.
    connection_.execute(
        "DELETE FROM sync_log_events WHERE run_id IN (SELECT id FROM sync_log_runs WHERE " + std::string(kDoomed) + ")",
        cutoff, oldestKept);
    return schema_.syncLogRuns.deleteWhere(kDoomed, cutoff, oldestKept);
  });
}

// Marks runs still recorded as running, except those the caller names as live, as interrupted.
// Their finished_at stays null, since the real end time is unknown.
std::int64_t QivDatabase::closeAbandonedSyncLogRuns(const std::set<std::int64_t>& liveRunIds) {
  return transaction([&] {
    std::vector<std::int64_t> abandoned;
    Statement open =
        connection_.prepare("SELECT id FROM sync_log_runs WHERE finished_at IS NULL AND outcome = 'running'");
    // The ids are gathered completely before any update, so the query is not stepping through rows
    // while their outcome changes.
    while (open.step()) {
      if (!liveRunIds.contains(open.int64(0))) abandoned.push_back(open.int64(0));
    }
    std::int64_t changed = 0;
    // The ids are the only parameters, so a chunk may use the whole limit. With nothing abandoned
    // the loop is skipped and the result is 0.
    for (std::size_t first = 0; first < abandoned.size(); first += kMaxBoundParameters) {
      const std::size_t count = std::min<std::size_t>(kMaxBoundParameters, abandoned.size() - first);
      Statement update = connection_.prepare("UPDATE sync_log_runs SET outcome = 'interrupted' WHERE id IN (" +
                                             sqlPlaceholders(count) + ")");
      for (std::size_t i = 0; i < count; ++i) update.bind(static_cast<int>(i) + 1, abandoned[first + i]);
      changed += update.run();
    }
    return changed;
  });
}

void QivDatabase::clearSyncLog() {
  // One transaction covers both tables, so a failure between the two deletions does not leave runs
  // stripped of their events.
  transaction([&] {
    schema_.syncLogEvents.deleteAll();
    schema_.syncLogRuns.deleteAll();
  });
}

}  // namespace qiv
