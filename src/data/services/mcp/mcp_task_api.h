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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async/completion.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/database/prepared_history_patch.h"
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

  // Notes at least this long are turned into an answer's text, or into the
  // Delta and history patch a write stores, on a worker thread.
  static constexpr std::size_t kWorkerNoteBytes = 256 * 1024;

  // Runs tool `name` with `arguments` (the call's arguments object, keys in
  // the order sent). The store work of calls never interleaves and runs in
  // arrival order: a call that comes while an earlier one waits for a
  // worker before its store work waits its turn. A note write where the
  // stored or the written note holds kWorkerNoteBytes or more first makes
  // the Delta and the history patch on a worker thread from the note read;
  // its transaction then writes them only while the stored note still is
  // the one they were made from, else they are made again (on the loop
  // after a few rounds), so an edit that landed meanwhile is never lost. A
  // note read of kWorkerNoteBytes or more is turned into the answer's text
  // on a worker thread after the store work. Resumes on the main loop. Each
  // write tool runs in one store transaction, so a tool that fails part-way
  // leaves nothing behind. Answers an error result when this object is
  // destroyed before its store work ran. Never throws.
  [[nodiscard]] Task<McpToolResult> call(std::string name, Json arguments, bool readOnly);

  // The same, synchronously, all of it on the caller's thread.
  McpToolResult callNow(std::string_view name, const Json& arguments, bool readOnly);

 private:
  using RowCache = std::unordered_map<std::int64_t, std::optional<TaskRow>>;

  // What a note write stores, made from the stored note it replaces or
  // extends: pure values, so a worker thread can make them.
  struct PreparedNote {
    bool storedIsPlain = true;   // whether `change.from` is plain text
    PreparedHistoryPatch change;  // from the stored note to the Delta to write
  };
  using NotePreparation = std::function<PreparedNote()>;
  // What an update writes over the note `stored`: `content`, or `stored`'s
  // plain text followed by `appendContent`, as a Delta; nothing but the
  // check when `stored` is formatted and `force` is false. Any thread.
  static PreparedNote prepareNote(std::optional<std::string> stored, std::optional<std::string> content,
                                  std::optional<std::string> appendContent, bool force);

  // What a tool answers once its store work is done: its result, or the
  // work that makes the result from what was read; or, with nothing
  // written, the work a note write needs done before its store work. Both
  // kinds of work own all they touch, reach neither the store nor this
  // object, and may run on any thread.
  struct Outcome {
    // Implicit: most tools have their result once the store answered.
    Outcome(McpToolResult done) : result(std::move(done)) {}
    explicit Outcome(std::function<McpToolResult()> work) : finish(std::move(work)) {}
    explicit Outcome(NotePreparation work) : prepare(std::move(work)) {}
    McpToolResult result;
    std::function<McpToolResult()> finish;  // empty when `result` is the answer
    NotePreparation prepare;                // set only when nothing was done yet
  };

  // The store work of a call; never throws. A note write uses `prepared`
  // when it was made from the note stored now; else, with `mayDefer`, a
  // large one answers an Outcome to prepare it with, having written nothing.
  Outcome start(std::string_view name, const Json& arguments, bool readOnly, const PreparedNote* prepared,
                bool mayDefer);
  Outcome dispatch(std::string_view name, const Json& arguments, bool readOnly, const PreparedNote* prepared,
                   bool mayDefer);
  McpToolResult searchTasks(const Json& arguments);
  McpToolResult getTree(const Json& arguments);
  Outcome getTask(const Json& arguments);
  McpToolResult createTask(const Json& arguments);
  Outcome updateTask(const Json& arguments, const PreparedNote* prepared, bool mayDefer);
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
  // Completed once the store work of the latest call is done; the next call
  // waits for it.
  std::shared_ptr<Completion> lastCall_;
  LifetimeGuard lifetime_;  // last member: dies first
};

}  // namespace qiv::mcp
