// Imports written in several transactions: the marker that names what an
// unfinished import has written, so that a crash leaves none of it.
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "data/database/qiv_database.h"

namespace qiv {

namespace {

// Property holding {"historyTask": n, "historyTimeline": m, "roots": [ids]}
// while an import is under way: the first history ids it may have written
// and the top-level tasks it created.
constexpr std::string_view kImportMarker = "pending_import";

nlohmann::json readMarker(QivDatabase& database) {
  const std::optional<std::string> text = database.getProperty(kImportMarker);
  if (!text) return nullptr;
  nlohmann::json marker = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // An unreadable marker still says an import was cut short; with no roots
  // it removes nothing, and with no ceilings it holds no history back.
  if (!marker.is_object()) marker = nlohmann::json::object();
  return marker;
}

std::int64_t intOf(const nlohmann::json& marker, const char* key) {
  const auto found = marker.find(key);
  if (found == marker.end() || !found->is_number_integer()) return std::numeric_limits<std::int64_t>::max();
  return found->get<std::int64_t>();
}

}  // namespace

void QivDatabase::beginTaskImport() {
  connection_.transaction([&] {
    discardUnfinishedImport();
    const nlohmann::json marker = {
        {"historyTask", connection_.queryInt64("SELECT ifnull(max(id), 0) + 1 FROM history_task").value_or(1)},
        {"historyTimeline",
         connection_.queryInt64("SELECT ifnull(max(id), 0) + 1 FROM history_timeline").value_or(1)},
        {"roots", nlohmann::json::array()},
    };
    setProperty(kImportMarker, marker.dump());
  });
}

void QivDatabase::recordImportedTopLevelTasks(std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  connection_.transaction([&] {
    nlohmann::json marker = readMarker(*this);
    if (marker.is_null()) throw StateError("No import is under way");
    nlohmann::json& roots = marker["roots"];
    if (!roots.is_array()) roots = nlohmann::json::array();
    for (const std::int64_t id : ids) roots.push_back(id);
    setProperty(kImportMarker, marker.dump());
  });
}

void QivDatabase::finishTaskImport() { connection_.execute("DELETE FROM properties WHERE type = ?", kImportMarker); }

std::int64_t QivDatabase::discardUnfinishedImport() {
  return connection_.transaction([&]() -> std::int64_t {
    const nlohmann::json marker = readMarker(*this);
    if (marker.is_null()) return 0;
    std::vector<std::int64_t> ids;
    if (const auto roots = marker.find("roots"); roots != marker.end() && roots->is_array()) {
      for (const nlohmann::json& root : *roots) {
        if (!root.is_number_integer()) continue;
        Statement subtree = connection_.prepare(
            "WITH RECURSIVE sub(id) AS (SELECT id FROM tasks WHERE id = ? "
            "UNION ALL SELECT tasks.id FROM tasks JOIN sub ON tasks.parent_id = sub.id) SELECT id FROM sub");
        subtree.bindAll(root.get<std::int64_t>());
        while (subtree.step()) ids.push_back(subtree.int64(0));
      }
    }
    for (const std::int64_t id : ids) {
      connection_.execute(
          "DELETE FROM history_timeline WHERE timeline_id IN (SELECT id FROM timeline WHERE task_id = ?)", id);
      connection_.execute("DELETE FROM timeline WHERE task_id = ?", id);
      connection_.execute("DELETE FROM history_task WHERE task_id = ?", id);
      connection_.execute("DELETE FROM tasks WHERE id = ?", id);
    }
    finishTaskImport();
    return static_cast<std::int64_t>(ids.size());
  });
}

QivDatabase::ImportHistoryCeiling QivDatabase::importHistoryCeiling() {
  const nlohmann::json marker = readMarker(*this);
  if (marker.is_null()) return {};
  return {.historyTask = intOf(marker, "historyTask"), .historyTimeline = intOf(marker, "historyTimeline")};
}

}  // namespace qiv
