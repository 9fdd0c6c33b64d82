// The seven agent tools carried out against one open store, one call at a
// time. Speaks only in world ids; every task the user excluded from agents
// (flag bit 2 on it or on an ancestor) is absent, together with its subtree;
// writes are refused in read-only mode. Every failure comes back as an error
// result, never as an exception.
//
// Main loop only. Made per open database by the agent server; the store must
// outlive it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async/task.h"
#include "data/database/tables.h"
#include "data/services/task_write_service.h"

namespace qiv {
class QivDatabase;
}

namespace qiv::mcp {

using Json = nlohmann::ordered_json;

struct McpToolResult {
  std::string text;      // pretty JSON on success, one sentence on failure
  bool isError = false;
  bool changed = false;  // stored data changed (successful write tools only)
  friend bool operator==(const McpToolResult&, const McpToolResult&) = default;
};

class McpTaskApi {
 public:
  explicit McpTaskApi(QivDatabase& database) : database_(database), writes_(database) {}
  McpTaskApi(const McpTaskApi&) = delete;
  McpTaskApi& operator=(const McpTaskApi&) = delete;

  // Runs tool `name` with `arguments` (the call's arguments object, keys in
  // the order sent). Store work is synchronous, so a call has finished
  // before the next can start: calls never interleave and run in arrival
  // order. Each write tool runs in one store transaction, so a tool that
  // fails part-way leaves nothing behind. Never throws.
  [[nodiscard]] Task<McpToolResult> call(std::string name, Json arguments, bool readOnly);

  // The same, synchronously (what call() runs).
  McpToolResult callNow(std::string_view name, const Json& arguments, bool readOnly);

 private:
  using RowCache = std::unordered_map<std::int64_t, std::optional<TaskRow>>;

  McpToolResult dispatch(std::string_view name, const Json& arguments, bool readOnly);
  McpToolResult searchTasks(const Json& arguments);
  McpToolResult getTree(const Json& arguments);
  McpToolResult getTask(const Json& arguments);
  McpToolResult createTask(const Json& arguments);
  McpToolResult updateTask(const Json& arguments);
  McpToolResult moveTask(const Json& arguments);
  McpToolResult deleteTask(const Json& arguments);

  std::optional<TaskRow> resolve(const std::string& worldId);
  bool isHidden(const TaskRow& row, RowCache& cache);
  const std::optional<TaskRow>& cachedRow(std::int64_t id, RowCache& cache);
  std::vector<std::string> path(const TaskRow& row, RowCache& cache);
  Json worldIdOf(std::optional<std::int64_t> id, RowCache& cache);
  std::vector<TaskRow> visibleChildren(std::int64_t id);
  std::vector<TaskRow> siblingsOf(std::optional<std::int64_t> parentId);
  Json buildLevel(const std::vector<TaskRow>& rows, std::int64_t depth, bool includeContent, int& budget,
                  bool& truncated);

  QivDatabase& database_;
  TaskWriteService writes_;
};

}  // namespace qiv::mcp
