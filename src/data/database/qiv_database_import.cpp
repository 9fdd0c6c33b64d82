// Imports written in several transactions: the marker that names what an
// unfinished import has written, so that a crash leaves none of it, and the
// discard that takes exactly that back.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "data/database/qiv_database.h"

namespace qiv {

namespace {

// Property holding, while an import is under way,
//   {"historyTask": n, "historyTimeline": m,
//    "rows": {"tasks": [[first, last], ...], "timeline": [...],
//             "historyTask": [...], "historyTimeline": [...]}}
// the first history ids it may have written (sync holds those back), and
// the id ranges of the rows it wrote, per table. Row ids are never reused
// (AUTOINCREMENT) and each part of the import is one synchronous
// transaction, so every row in a range is the import's own. A marker of an
// older version names {"roots": [ids]} instead: the import's top-level tasks.
constexpr std::string_view kImportMarker = "pending_import";

// The tables whose rows an import writes, by their key in "rows".
constexpr std::array<std::pair<const char*, const char*>, 4> kImportedTables{{
    {"tasks", "tasks"},
    {"timeline", "timeline"},
    {"historyTask", "history_task"},
    {"historyTimeline", "history_timeline"},
}};

nlohmann::json readMarker(QivDatabase& database) {
  const std::optional<std::string> text = database.getProperty(kImportMarker);
  if (!text) return nullptr;
  nlohmann::json marker = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // An unreadable marker still says an import was cut short; with no rows
  // it removes nothing, and with no ceilings it holds no history back.
  if (!marker.is_object()) marker = nlohmann::json::object();
  return marker;
}

std::int64_t intOf(const nlohmann::json& marker, const char* key) {
  const auto found = marker.find(key);
  if (found == marker.end() || !found->is_number_integer()) return std::numeric_limits<std::int64_t>::max();
  return found->get<std::int64_t>();
}

// Closed id ranges, first to last.
using IdRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

IdRanges rangesOf(const nlohmann::json& marker, const char* table) {
  IdRanges ranges;
  const auto rows = marker.find("rows");
  if (rows == marker.end() || !rows->is_object()) return ranges;
  const auto list = rows->find(table);
  if (list == rows->end() || !list->is_array()) return ranges;
  for (const nlohmann::json& range : *list) {
    if (range.is_array() && range.size() == 2 && range[0].is_number_integer() && range[1].is_number_integer()) {
      ranges.emplace_back(range[0].get<std::int64_t>(), range[1].get<std::int64_t>());
    }
  }
  return ranges;
}

bool inRanges(const IdRanges& ranges, std::int64_t id) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [id](const auto& range) { return range.first <= id && id <= range.second; });
}

}  // namespace

void QivDatabase::beginTaskImport() {
  connection_.transaction([&] {
    discardUnfinishedImport();
    const nlohmann::json marker = {
        {"historyTask", connection_.queryInt64("SELECT ifnull(max(id), 0) + 1 FROM history_task").value_or(1)},
        {"historyTimeline",
         connection_.queryInt64("SELECT ifnull(max(id), 0) + 1 FROM history_timeline").value_or(1)},
        {"rows", nlohmann::json::object()},
    };
    setProperty(kImportMarker, marker.dump());
  });
}

void QivDatabase::writeImportPart(const std::function<bool()>& write) {
  // Any failure ends the whole import, so its units need no savepoints.
  connection_.batchTransaction([&] {
    nlohmann::json marker = readMarker(*this);
    if (marker.is_null()) throw StateError("No import is under way");
    auto lastIds = [&] {
      std::array<std::int64_t, kImportedTables.size()> ids{};
      for (std::size_t i = 0; i < ids.size(); ++i) {
        ids[i] = connection_.queryInt64("SELECT ifnull(max(id), 0) FROM " + std::string(kImportedTables[i].second))
                     .value_or(0);
      }
      return ids;
    };
    const auto before = lastIds();
    if (write()) {
      finishTaskImport();
      return;
    }
    const auto after = lastIds();
    nlohmann::json& rows = marker["rows"];
    if (!rows.is_object()) rows = nlohmann::json::object();
    for (std::size_t i = 0; i < kImportedTables.size(); ++i) {
      if (after[i] <= before[i]) continue;
      nlohmann::json& ranges = rows[kImportedTables[i].first];
      if (!ranges.is_array()) ranges = nlohmann::json::array();
      // A part that follows the last one without another writer between
      // them widens its range, so the marker stays small.
      if (!ranges.empty() && ranges.back().is_array() && ranges.back().size() == 2 &&
          ranges.back()[1].is_number_integer() && ranges.back()[1].get<std::int64_t>() == before[i]) {
        ranges.back()[1] = after[i];
      } else {
        ranges.push_back({before[i] + 1, after[i]});
      }
    }
    setProperty(kImportMarker, marker.dump());
  });
}

void QivDatabase::finishTaskImport() { connection_.execute("DELETE FROM properties WHERE type = ?", kImportMarker); }

std::int64_t QivDatabase::discardUnfinishedImport() {
  return connection_.transaction([&]() -> std::int64_t {
    const nlohmann::json marker = readMarker(*this);
    if (marker.is_null()) return 0;
    const IdRanges taskRanges = rangesOf(marker, "tasks");
    const IdRanges recordRanges = rangesOf(marker, "timeline");
    const IdRanges taskHistory = rangesOf(marker, "historyTask");
    const IdRanges recordHistory = rangesOf(marker, "historyTimeline");

    // The import's tasks, each with its parent.
    std::map<std::int64_t, std::optional<std::int64_t>> imported;
    for (const auto& [first, last] : taskRanges) {
      Statement rows = connection_.prepare("SELECT id, parent_id FROM tasks WHERE id BETWEEN ? AND ?");
      rows.bindAll(first, last);
      while (rows.step()) imported.emplace(rows.int64(0), rows.optionalInt64(1));
    }
    // A marker of an older version names the top-level tasks only; what
    // they hold was written with them.
    const bool byRoots = marker.contains("roots") && !marker.contains("rows");
    if (byRoots && marker["roots"].is_array()) {
      for (const nlohmann::json& root : marker["roots"]) {
        if (!root.is_number_integer()) continue;
        Statement subtree = connection_.prepare(
            "WITH RECURSIVE sub(id, parent) AS (SELECT id, parent_id FROM tasks WHERE id = ? "
            "UNION SELECT tasks.id, tasks.parent_id FROM tasks JOIN sub ON tasks.parent_id = sub.id) "
            "SELECT id, parent FROM sub");
        subtree.bindAll(root.get<std::int64_t>());
        while (subtree.step()) imported.emplace(subtree.int64(0), subtree.optionalInt64(1));
      }
    }
    if (imported.empty()) {
      finishTaskImport();
      return 0;
    }

    // An imported task that someone changed or built on since (a change in
    // its history the import did not write, a time record or attachment of
    // its own, a child from elsewhere) stays, with the imported tasks above
    // it, so that nothing made or changed since goes with the import.
    std::set<std::int64_t> touched;
    auto touch = [&](std::int64_t task) {
      if (imported.contains(task)) touched.insert(task);
    };
    const auto [lowest, highest] = std::pair(imported.begin()->first, imported.rbegin()->first);
    {
      Statement history =
          connection_.prepare("SELECT task_id, id FROM history_task WHERE task_id BETWEEN ? AND ?");
      history.bindAll(lowest, highest);
      while (history.step()) {
        if (!byRoots && !inRanges(taskHistory, history.int64(1))) touch(history.int64(0));
      }
      Statement records = connection_.prepare("SELECT task_id, id FROM timeline WHERE task_id BETWEEN ? AND ?");
      records.bindAll(lowest, highest);
      while (records.step()) {
        if (!byRoots && !inRanges(recordRanges, records.int64(1))) touch(records.int64(0));
      }
      Statement recordChanges = connection_.prepare(
          "SELECT timeline.task_id, history_timeline.id FROM history_timeline "
          "JOIN timeline ON timeline.id = history_timeline.timeline_id WHERE timeline.task_id BETWEEN ? AND ?");
      recordChanges.bindAll(lowest, highest);
      while (recordChanges.step()) {
        if (!byRoots && !inRanges(recordHistory, recordChanges.int64(1))) touch(recordChanges.int64(0));
      }
      Statement files = connection_.prepare("SELECT task_id FROM file WHERE task_id BETWEEN ? AND ?");
      files.bindAll(lowest, highest);
      while (files.step()) touch(files.int64(0));
      Statement children =
          connection_.prepare("SELECT id, parent_id FROM tasks WHERE parent_id BETWEEN ? AND ?");
      children.bindAll(lowest, highest);
      while (children.step()) {
        if (!imported.contains(children.int64(0))) touch(children.int64(1));
      }
    }
    std::set<std::int64_t> kept;
    for (std::int64_t task : touched) {
      // Up to the first task that is not the import's; a cycle ends the walk.
      for (auto at = imported.find(task); at != imported.end() && kept.insert(at->first).second;) {
        if (!at->second) break;
        at = imported.find(*at->second);
      }
    }

    std::int64_t removed = 0;
    for (const auto& [id, parent] : imported) {
      if (kept.contains(id)) continue;
      connection_.execute(
          "DELETE FROM history_timeline WHERE timeline_id IN (SELECT id FROM timeline WHERE task_id = ?)", id);
      connection_.execute("DELETE FROM timeline WHERE task_id = ?", id);
      connection_.execute("DELETE FROM history_task WHERE task_id = ?", id);
      connection_.execute("DELETE FROM tasks WHERE id = ?", id);
      ++removed;
    }
    finishTaskImport();
    return removed;
  });
}

std::optional<std::string> QivDatabase::unfinishedImportLeft() {
  if (openingDiscardFailure_ && !getProperty(kImportMarker)) openingDiscardFailure_.reset();
  return openingDiscardFailure_;
}

QivDatabase::ImportHistoryCeiling QivDatabase::importHistoryCeiling() {
  const nlohmann::json marker = readMarker(*this);
  if (marker.is_null()) return {};
  return {.historyTask = intOf(marker, "historyTask"), .historyTimeline = intOf(marker, "historyTimeline")};
}

}  // namespace qiv
