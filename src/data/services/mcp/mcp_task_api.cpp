/*
 * Carries out the agent tools against the open store and turns what they find into JSON text. A
 * request passes from call or callNow through start, which turns exceptions into error results, to
 * dispatch, which checks the name, the mode and the arguments before one handler runs. Handlers
 * return an Outcome: a finished result, text work to do after the store work, or note preparation
 * to do before it. The asynchronous path queues requests through lastCall_ and runs that slow work
 * on a worker thread. Handlers look tasks up by world id through resolve, which treats removed and
 * excluded rows as absent.
 */
#include "data/services/mcp/mcp_task_api.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "core/async/worker_thread.h"
#include "core/utils/case_fold.h"
#include "core/utils/note_content.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/mcp/mcp_protocol.h"
#include "data/services/mcp/mcp_tool_catalogue.h"

namespace qiv::mcp {

namespace {

constexpr std::int64_t kHiddenFlag = QivDatabase::kTaskMcpExcludedFlag;
// The bit has an inverted sense: getTask reports timeTrackingEnabled as true while it is clear.
constexpr std::int64_t kTrackingDisabledFlag = 1;
// Caps the titles gathered by path. The walk starts at the parent, so a task with 70 ancestors
// shows the nearest 64 and loses the 6 topmost.
constexpr int kMaxPathLength = 64;
// Nodes one getTree answer may hold, shared by the whole recursion and not granted per level.
constexpr int kTreeBudget = 2000;
// Candidates read from the store at a time by the search tool.
constexpr std::size_t kSearchPage = 500;

// Looks at the row's own flag and not at its ancestors. That is enough for children of a row
// already known to be visible; use isHidden for a row reached in another way.
bool ownFlagHides(const TaskRow& row) { return (row.flags & kHiddenFlag) != 0; }

// Absent, null and wrongly typed values all read as nothing. Validation lets null through for
// optional arguments, so an explicit null acts like leaving the argument out.
std::optional<std::string> stringArg(const Json& arguments, const char* key) {
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool boolArg(const Json& arguments, const char* key, bool fallback) {
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// The fallback has to agree with the default in the tool's schema: that default is merely
// advertised to clients, and nothing fills it in before the handler runs.
std::int64_t intArg(const Json& arguments, const char* key, std::int64_t fallback) {
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_number_integer()) return fallback;
  return it->get<std::int64_t>();
}

std::string shownTitle(const std::string& title) { return title.empty() ? "(untitled)" : title; }

McpToolResult success(const Json& value, bool changed) {
  return McpToolResult{McpProtocol::dump(value, 2), false, changed};
}

// Reports changed as false, which holds because the handlers return their failures before their
// first write. Keep that order when adding a check.
McpToolResult failure(std::string text) { return McpToolResult{std::move(text), true, false}; }

// The answer for the exception being handled; called only inside a catch.
McpToolResult caughtFailure() {
  // Rethrowing is how the type of the current exception is recovered. With no exception in flight,
  // this statement would end the process.
  try {
    throw;
  } catch (const std::exception& error) {
    return failure(std::string("The tool failed: ") + error.what());
  } catch (...) {
    return failure("The tool failed: unknown error");
  }
}

// Runs answer-making work that happens outside start and so outside its catch, turning an
// exception into an error result there too.
McpToolResult finishSafely(const std::function<McpToolResult()>& finish) {
  try {
    return finish();
  } catch (...) {
    return caughtFailure();
  }
}

// After this many notes made on a worker thread and found outdated by the
// time they came back, the next is made on the loop.
constexpr int kNotePreparationRounds = 3;

// Unknown, removed and excluded ids share this answer, so an agent cannot tell from it that an
// excluded task exists.
McpToolResult notFound(const std::string& id) {
  return failure("No task with id \"" + id +
                 "\". Ids are the worldId values returned by qiv_search_tasks and qiv_get_tree.");
}

}  // namespace

// Name and arguments are taken by value because the coroutine frame has to own them while the call
// is suspended.
Task<McpToolResult> McpTaskApi::call(std::string name, Json arguments, bool readOnly) {
  // Taken before the first suspension. After a co_await this object may be gone, and the token,
  // held in the coroutine frame, is what can still be asked.
  const LifetimeToken alive = lifetime_.token();
  const auto closed = [] { return failure("The database was closed before the tool could run."); };
  auto turn = std::make_shared<Completion>();
  // Puts this call at the tail of the queue and picks up the one before it, with no suspension in
  // between. With A running, B waits for A's completion and C for B's, which gives arrival order
  // without a list.
  const std::shared_ptr<Completion> before = std::exchange(lastCall_, turn);
  if (before && !before->isComplete()) {
    co_await wait(before);
    if (!alive.alive()) {
      // The next call waits on this turn alone, so an early exit has to complete it as well, or
      // that call would never resume.
      turn->complete();
      co_return closed();
    }
  }
  // The first attempt has no prepared note and may defer. Small writes and the other tools are
  // done with their store work here and skip the loop below.
  Outcome outcome = start(name, arguments, readOnly, nullptr, true);
  std::optional<PreparedNote> prepared;
  // Rounds 1 and 2 call start with deferring allowed; round 3 does not. A note that changed during
  // all three worker runs is therefore prepared a fourth time inside start, which ends the loop.
  for (int round = 1; outcome.prepare; ++round) {
    // The diff behind a large note's history patch takes longer than a
    // turn of the loop may. Should the note change meanwhile (the editor
    // saved, a sync landed), its patch is made again from the new one; a
    // note that keeps changing gets it made on the loop in the end.
    try {
      prepared = co_await onWorkerThread([work = std::move(outcome.prepare)] { return work(); });
    } catch (...) {
      // start is not run again after a failed preparation, so nothing is written. The new Outcome
      // holds just the error, and the code after the loop still releases the next call.
      outcome = caughtFailure();
      break;
    }
    if (!alive.alive()) {
      turn->complete();  // those waiting find the store closed too
      co_return closed();
    }
    outcome = start(name, arguments, readOnly, &*prepared, round < kNotePreparationRounds);
  }
  // The calls waiting for this one may run their store work now; the
  // answer's text is made beside the loop without them.
  turn->complete();
  // From here on no member is touched, so the object may be destroyed while the worker makes the
  // text. The work owns a copy of what was read.
  if (!outcome.finish) co_return std::move(outcome.result);
  // Parsing, flattening and escaping a note of many megabytes takes
  // seconds: it must not hold the loop.
  co_return co_await onWorkerThread([finish = std::move(outcome.finish)] { return finishSafely(finish); });
}

// Passes mayDefer as false, so no Outcome with preparation work comes back. It does not join the
// lastCall_ queue: a note it changes while a call is preparing on a worker is caught by the
// comparison in updateTask.
McpToolResult McpTaskApi::callNow(std::string_view name, const Json& arguments, bool readOnly) {
  Outcome outcome = start(name, arguments, readOnly, nullptr, false);
  return outcome.finish ? finishSafely(outcome.finish) : std::move(outcome.result);
}

// The catch sits outside the transaction opened in dispatch, so an exception first leaves the
// transaction, undoing the tool's writes, and then becomes an error result.
McpTaskApi::Outcome McpTaskApi::start(std::string_view name, const Json& arguments, bool readOnly,
                                      const PreparedNote* prepared, bool mayDefer) {
  try {
    return dispatch(name, arguments, readOnly, prepared, mayDefer);
  } catch (...) {
    return caughtFailure();
  }
}

McpTaskApi::Outcome McpTaskApi::dispatch(std::string_view name, const Json& arguments, bool readOnly,
                                         const PreparedNote* prepared, bool mayDefer) {
  if (!isReadTool(name) && !isWriteTool(name)) {
    return failure("Unknown tool \"" + std::string(name) + "\". Call tools/list for the available tools.");
  }
  // Needed even though mcpToolDescriptors leaves write tools out of a read-only listing: a client
  // can still call one by name.
  if (readOnly && isWriteTool(name)) {
    return failure("Qiv is in read-only mode. Turn off Preferences \u2192 MCP \u2192 Read-only to allow writes.");
  }
  // The handlers depend on this step. They dereference required arguments without a check and take
  // the limit and depth as already within the schema's bounds.
  std::vector<std::string> problems = validateToolArgs(name, arguments);
  if (!problems.empty()) {
    std::string text;
    for (const std::string& problem : problems) {
      if (!text.empty()) text += "\n";
      text += problem;
    }
    return failure(std::move(text));
  }
  if (name == "qiv_search_tasks") return searchTasks(arguments);
  if (name == "qiv_get_tree") return getTree(arguments);
  if (name == "qiv_get_task") return getTask(arguments);
  // A write that fails part-way must not leave half of itself (a new row
  // without its siblings renumbered): each write tool is one transaction.
  // Error results that come back without an exception wrote nothing.
  return database_.transaction([&]() -> Outcome {
    // The final return relies on the name check at the top: a write tool without a line of its own
    // here ends up in deleteTask, so a new one needs its line added.
    if (name == "qiv_create_task") return createTask(arguments);
    if (name == "qiv_update_task") return updateTask(arguments, prepared, mayDefer);
    if (name == "qiv_move_task") return moveTask(arguments);
    return deleteTask(arguments);
  });
}

// --- Shared steps -----------------------------------------------------------

std::optional<TaskRow> McpTaskApi::resolve(const std::string& worldId) {
  // The gate for ids sent by an agent. It checks the ancestors too, so a task below an excluded
  // one is not found even though its own flag is clear.
  std::optional<TaskRow> row = database_.getTaskByWorldId(worldId);
  if (!row || row->removed != 0) return std::nullopt;
  RowCache cache;
  if (isHidden(*row, cache)) return std::nullopt;
  return row;
}

// Remembers missing rows as well as found ones, so a dangling id is looked up once per cache. The
// returned reference stays valid while more rows are added, because unordered_map does not move
// its elements when it grows. A cache should not be kept across a write, since its rows would be
// stale.
const std::optional<TaskRow>& McpTaskApi::cachedRow(std::int64_t id, RowCache& cache) {
  auto it = cache.find(id);
  if (it == cache.end()) it = cache.emplace(id, database_.getTaskById(id)).first;
  return it->second;
}

bool McpTaskApi::isHidden(const TaskRow& row, RowCache& cache) {
  if (ownFlagHides(row)) return true;
  // Walked to the top whatever the depth; links that loop (bad sync data)
  // end the walk when a row comes round again.
  std::unordered_set<std::int64_t> seen{row.id};
  std::optional<std::int64_t> parent = row.parentId;
  while (parent) {
    // Coming back to a row means the whole loop has been checked and no row on it carries the
    // flag, so the answer is not hidden.
    if (!seen.insert(*parent).second) return false;
    const std::optional<TaskRow>& ancestor = cachedRow(*parent, cache);
    // A parent id without a row ends the walk just as the top level does.
    if (!ancestor) return false;
    if (ownFlagHides(*ancestor)) return true;
    parent = ancestor->parentId;
  }
  return false;
}

std::vector<std::string> McpTaskApi::path(const TaskRow& row, RowCache& cache) {
  std::vector<std::string> titles;
  std::unordered_set<std::int64_t> seen{row.id};
  std::optional<std::int64_t> parent = row.parentId;
  // Three things stop the walk: the top level, the length cap, and a parent already visited, which
  // insert reports by returning false.
  while (parent && static_cast<int>(titles.size()) < kMaxPathLength && seen.insert(*parent).second) {
    const std::optional<TaskRow>& ancestor = cachedRow(*parent, cache);
    if (!ancestor) break;
    // Inserting at the front turns the upward walk into outermost-first order: a task under B,
    // itself under A, gives A, B.
    titles.insert(titles.begin(), shownTitle(ancestor->title));
    parent = ancestor->parentId;
  }
  return titles;
}

// Gives JSON null both for the top level and for an id whose row does not exist.
Json McpTaskApi::worldIdOf(std::optional<std::int64_t> id, RowCache& cache) {
  if (!id) return nullptr;
  const std::optional<TaskRow>& row = cachedRow(*id, cache);
  if (!row) return nullptr;
  return row->worldId;
}

// Filters by each child's own flag, so the caller must already know that the parent is visible.
std::vector<TaskRow> McpTaskApi::visibleChildren(std::int64_t id) {
  std::vector<TaskRow> children = database_.getChildTasks(id);
  std::erase_if(children, ownFlagHides);
  return children;
}

// Excluded siblings are kept on purpose. Positions are counted in the full list, and dropping
// hidden rows would shift the ones after them.
std::vector<TaskRow> McpTaskApi::siblingsOf(std::optional<std::int64_t> parentId) {
  return parentId ? database_.getChildTasks(*parentId) : database_.getTopLevelTasks();
}

namespace {

// Where a task goes after sibling `afterId`: the list's length without one,
// none when `afterId` is not a visible row of `siblings`.
std::optional<std::size_t> positionAfter(const std::optional<std::string>& afterId, std::vector<TaskRow> siblings,
                                         std::optional<std::int64_t> excluded) {
  // A task moved among its current siblings must not count itself. Moving A after B in A, B, C
  // leaves B, C, where B has index 0, so the position is 1 and the result is B, A, C; counted with
  // A it would be 2. It also means that naming the moved task as its own afterId finds nothing.
  if (excluded) std::erase_if(siblings, [&](const TaskRow& r) { return r.id == *excluded; });
  if (!afterId) return siblings.size();
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].worldId == *afterId) {
      // An excluded sibling gives the same answer as an unknown id, so its existence is not
      // revealed.
      if (ownFlagHides(siblings[i])) return std::nullopt;
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

// --- Read tools -----------------------------------------------------------

McpToolResult McpTaskApi::searchTasks(const Json& arguments) {
  const std::string query = *stringArg(arguments, "query");
  const std::int64_t limit = intArg(arguments, "limit", 20);
  const std::string needle = foldCase(query);

  RowCache cache;
  Json results = Json::array();
  std::int64_t total = 0;
  // Every page of the store's candidates is checked, so "total" counts every
  // match, however many notes merely hold the words.
  std::vector<TaskRow> page;
  // Pages by row id: a full page of 500 continues after its last row, and a shorter one sets -1
  // and ends the loop. With exactly 500 candidates a second, empty page is read, and back() is not
  // called on it.
  for (std::int64_t afterId = 0; afterId >= 0; afterId = page.size() == kSearchPage ? page.back().id : -1) {
    page = database_.searchTasks(query, afterId, kSearchPage);
    for (const TaskRow& row : page) {
      const std::string plain = extractPlaintext(row.content);
      const bool inTitle = foldCase(row.title).find(needle) != std::string::npos;
      const bool inNote = foldCase(plain).find(needle) != std::string::npos;
      if (!inTitle && !inNote) continue;
      // Must come before the count, or the total would betray matches in excluded tasks.
      if (isHidden(row, cache)) continue;
      ++total;
      // Past the limit, matches are still counted but no longer described. With 35 matches and a
      // limit of 20, the answer holds 20 results, a total of 35 and truncated set to true.
      if (static_cast<std::int64_t>(results.size()) >= limit) continue;
      Json entry = Json::object();
      entry["id"] = row.worldId;
      entry["title"] = row.title;
      entry["snippet"] = inNote ? extractSnippet(plain, query) : std::string();
      entry["parentId"] = worldIdOf(row.parentId, cache);
      entry["path"] = path(row, cache);
      // Counts visible children, so a task whose children are all excluded looks like a leaf.
      entry["hasChildren"] = !visibleChildren(row.id).empty();
      results.push_back(std::move(entry));
    }
  }
  Json out = Json::object();
  out["results"] = std::move(results);
  out["total"] = total;
  // Reads the size from the output object because results was moved into it above.
  out["truncated"] = static_cast<std::int64_t>(out["results"].size()) < total;
  return success(out, false);
}

// Builds one level and recurses for the next. The depth includes the level being built: 3 gives
// these rows, their children and their grandchildren. The budget and the truncated mark are
// references, so the recursion shares them, and an early large branch can use up nodes before
// later siblings are reached.
Json McpTaskApi::buildLevel(const std::vector<TaskRow>& rows, std::int64_t depth, bool includeContent, int& budget,
                            bool& truncated) {
  Json level = Json::array();
  for (const TaskRow& row : rows) {
    // Matters for the top-level list, which arrives unfiltered. Standing before the budget test,
    // it keeps excluded rows from using up nodes or marking the answer truncated.
    if (ownFlagHides(row)) continue;
    if (budget < 1) {
      truncated = true;
      break;
    }
    --budget;
    std::vector<TaskRow> kids = visibleChildren(row.id);
    Json node = Json::object();
    node["id"] = row.worldId;
    node["title"] = row.title;
    node["order"] = row.orderId;
    if (includeContent) node["content"] = extractPlaintext(row.content);
    // A real leaf gets an empty list and no mark. A node at the depth limit gets an empty list
    // with truncated, so the two can be told apart.
    if (kids.empty()) {
      node["children"] = Json::array();
    } else if (depth < 2) {
      node["children"] = Json::array();
      node["truncated"] = true;
      truncated = true;
    } else {
      Json children = buildLevel(kids, depth - 1, includeContent, budget, truncated);
      // Cut by the size limit: the cue to ask again from this node.
      const auto shown = std::count_if(kids.begin(), kids.end(), [](const TaskRow& kid) { return !ownFlagHides(kid); });
      // With 5 visible children and a budget that ran out after 3, the node is marked. If its own
      // children are complete and the cut lies deeper, the mark goes on the deeper node.
      if (static_cast<std::ptrdiff_t>(children.size()) < shown) node["truncated"] = true;
      node["children"] = std::move(children);
    }
    level.push_back(std::move(node));
  }
  return level;
}

McpToolResult McpTaskApi::getTree(const Json& arguments) {
  const std::optional<std::string> rootId = stringArg(arguments, "rootId");
  const std::int64_t depth = intArg(arguments, "depth", 3);
  const bool includeContent = boolArg(arguments, "includeContent", false);
  std::vector<TaskRow> start;
  if (rootId) {
    std::optional<TaskRow> root = resolve(*rootId);
    if (!root) return notFound(*rootId);
    start.push_back(*root);
  } else {
    start = database_.getTopLevelTasks();
  }
  int budget = kTreeBudget;
  bool truncated = false;
  Json tree = buildLevel(start, depth, includeContent, budget, truncated);
  Json out = Json::object();
  out["tree"] = std::move(tree);
  // Each emitted node took one from the budget, so the amount used is the node count: 1988 left of
  // 2000 means 12 nodes.
  out["nodeCount"] = kTreeBudget - budget;
  out["truncated"] = truncated;
  return success(out, false);
}

McpTaskApi::Outcome McpTaskApi::getTask(const Json& arguments) {
  const std::string id = *stringArg(arguments, "id");
  std::optional<TaskRow> row = resolve(id);
  if (!row) return notFound(id);
  RowCache cache;
  Json children = Json::array();
  for (const TaskRow& child : visibleChildren(row->id)) {
    Json c = Json::object();
    c["id"] = child.worldId;
    c["title"] = child.title;
    children.push_back(std::move(c));
  }
  Json out = Json::object();
  out["id"] = row->worldId;
  out["title"] = row->title;
  // Filled in by `finish`, in these places.
  out["content"] = nullptr;
  out["contentFormat"] = "text";
  out["contentIsPlain"] = nullptr;
  out["parentId"] = worldIdOf(row->parentId, cache);
  out["path"] = path(*row, cache);
  out["order"] = row->orderId;
  out["children"] = std::move(children);
  out["attachmentCount"] = database_.getAttachmentCount(row->id);
  out["timeTrackingEnabled"] = (row->flags & kTrackingDisabledFlag) == 0;
  // Has to be worked out before the next statement moves the content out of the row. A note of
  // exactly 256 KiB already counts as large.
  const bool large = row->content && row->content->size() >= kWorkerNoteBytes;
  // Owns the half-built answer and the note text and captures neither the store nor this object,
  // which is what allows it to run on a worker. It is mutable because it fills in the answer.
  auto finish = [out = std::move(out), content = std::move(row->content)]() mutable {
    // Assigning to an existing key of an ordered object keeps its place, so the content stays
    // ahead of the parent and path in the output.
    out["content"] = extractPlaintext(content);
    out["contentIsPlain"] = contentIsPlain(content);
    return success(out, false);
  };
  if (!large) return finish();
  return Outcome(std::function<McpToolResult()>(std::move(finish)));
}

// --- Write tools ----------------------------------------------------------

McpToolResult McpTaskApi::createTask(const Json& arguments) {
  const std::string title = *stringArg(arguments, "title");
  const std::optional<std::string> parentWorldId = stringArg(arguments, "parentId");
  const std::optional<std::string> content = stringArg(arguments, "content");
  const std::optional<std::string> afterId = stringArg(arguments, "afterId");

  std::optional<std::int64_t> parent;
  if (parentWorldId) {
    std::optional<TaskRow> row = resolve(*parentWorldId);
    if (!row) return notFound(*parentWorldId);
    parent = row->id;
  }
  // Nothing is excluded from the siblings, because the new row is not among them yet.
  std::optional<std::size_t> position = positionAfter(afterId, siblingsOf(parent), std::nullopt);
  // A position is missing only when afterId was given and did not match, so afterId can be
  // dereferenced here.
  if (!position) return notFound(*afterId);

  // The world id is made here, so the answer can name the new task without reading the row back.
  TaskWriteService::NewTask task{.parentId = parent, .position = *position, .title = title, .worldId = generateUuidV4()};
  if (content) task.content = plaintextToDelta(*content);
  writes_.createTask(task);

  Json out = Json::object();
  out["id"] = task.worldId;
  out["parentId"] = parentWorldId ? Json(*parentWorldId) : Json(nullptr);
  out["order"] = *position;
  return success(out, true);
}

// When the note work is deferred, this method runs again from the top with the prepared note, so
// everything before the writes has to bear repeating. The task is resolved anew on each run, which
// also catches one deleted or excluded in the meantime.
McpTaskApi::Outcome McpTaskApi::updateTask(const Json& arguments, const PreparedNote* prepared, bool mayDefer) {
  const std::string id = *stringArg(arguments, "id");
  const std::optional<std::string> title = stringArg(arguments, "title");
  const std::optional<std::string> content = stringArg(arguments, "content");
  const std::optional<std::string> appendContent = stringArg(arguments, "appendContent");
  const bool force = boolArg(arguments, "force", false);

  if (content && appendContent) return failure("Pass either content or appendContent, not both.");
  if (!title && !content && !appendContent) return failure("Nothing to update. Pass title, content or appendContent.");
  std::optional<TaskRow> row = resolve(id);
  if (!row) return notFound(id);

  std::optional<PreparedNote> made;
  const bool writesNote = content || appendContent;
  // A prepared note counts only if it was made from exactly the text stored now. If the editor
  // saved in between, the texts differ and the patch is made again from the new note.
  if (writesNote && !(prepared && prepared->change.from == row->content)) {
    // Captures copies and not this object, since it may run on a worker while the store moves on.
    auto prepare = [stored = row->content, content, appendContent, force]() mutable {
      return prepareNote(std::move(stored), std::move(content), std::move(appendContent), force);
    };
    // Exactly one of the two texts is present here, because the checks above refused both together
    // and a title alone does not get this far.
    const std::size_t written = content ? content->size() : appendContent->size();
    // The larger text decides: appending 10 bytes to a 300 KiB note is deferred, because the whole
    // note has to be read and diffed.
    if (mayDefer && std::max(row->content.value_or("").size(), written) >= kWorkerNoteBytes) {
      return Outcome(NotePreparation(std::move(prepare)));
    }
    made = prepare();
    prepared = &*made;
  }
  // Prepared is set whenever a note is written, so it can be dereferenced after the first test.
  // The refusal covers appending as well, and it stands before the rename, so a call with both a
  // title and a refused note changes neither.
  if (writesNote && !force && !prepared->storedIsPlain) {
    return failure("The note on \"" + shownTitle(row->title) +
                   "\" is formatted or contains images, and writing plain text would discard them. Ask the user "
                   "to edit it in the app, or pass force: true to overwrite it anyway.");
  }
  if (title) writes_.renameTask(row->id, *title);
  if (writesNote) writes_.saveNote(row->id, prepared->change.to, &prepared->change);

  Json updated = Json::array();
  if (title) updated.push_back("title");
  if (writesNote) updated.push_back("content");
  Json out = Json::object();
  out["id"] = id;
  out["updated"] = std::move(updated);
  return success(out, true);
}

McpTaskApi::PreparedNote McpTaskApi::prepareNote(std::optional<std::string> stored,
                                                 std::optional<std::string> content,
                                                 std::optional<std::string> appendContent, bool force) {
  PreparedNote made{.storedIsPlain = contentIsPlain(stored)};
  if (!force && !made.storedIsPlain) {
    // The source text is recorded even for a refusal. updateTask accepts a prepared note by
    // comparing it, and without it the refusal would look outdated and be prepared again.
    made.change.from = std::move(stored);
    return made;
  }
  // The appended text is joined directly, with no line break added here. The stored text has to be
  // read before the next line moves it away.
  std::string note = plaintextToDelta(content ? *content : extractPlaintext(stored) + *appendContent);
  made.change = QivDatabase::prepareHistoryPatch(std::move(stored), std::move(note));
  return made;
}

McpToolResult McpTaskApi::moveTask(const Json& arguments) {
  const std::string id = *stringArg(arguments, "id");
  const std::optional<std::string> parentWorldId = stringArg(arguments, "parentId");
  const std::optional<std::string> afterId = stringArg(arguments, "afterId");
  const bool moveToRoot = boolArg(arguments, "moveToRoot", false);

  if (parentWorldId && moveToRoot) return failure("Pass either parentId or moveToRoot, not both.");
  std::optional<TaskRow> task = resolve(id);
  if (!task) return notFound(id);
  const std::optional<std::int64_t> oldParent = task->parentId;

  // No value means the top level, both for moveToRoot and for a task that already sits there and
  // keeps its parent.
  std::optional<std::int64_t> target;
  bool parentChanges = false;
  if (moveToRoot) {
    // Moving a top-level task to the top level does not change its parent, so its own row is still
    // among the target siblings and has to be left out of the count.
    parentChanges = oldParent.has_value();
  } else if (!parentWorldId) {
    target = oldParent;
  } else {
    std::optional<TaskRow> parent = resolve(*parentWorldId);
    if (!parent) return notFound(*parentWorldId);
    if (parent->id == task->id) return failure("A task cannot be its own parent.");
    if (database_.wouldCreateCycle(task->id, parent->id)) {
      return failure("Cannot move \"" + shownTitle(task->title) + "\" under \"" + shownTitle(parent->title) +
                     "\": that task is inside the one being moved, so the outline would form a loop.");
    }
    target = parent->id;
    // Naming the current parent is treated as a reorder and not as a change of parent.
    parentChanges = target != oldParent;
  }

  // The task's own row is excluded when it stays under the same parent; under a new parent it is
  // not in the list.
  std::optional<std::size_t> position =
      positionAfter(afterId, siblingsOf(target), parentChanges ? std::nullopt : std::optional(task->id));
  if (!position) return notFound(*afterId);

  writes_.moveTask(task->id, target, *position);

  RowCache cache;
  Json out = Json::object();
  out["id"] = id;
  out["parentId"] = worldIdOf(target, cache);
  out["order"] = *position;
  return success(out, true);
}

McpToolResult McpTaskApi::deleteTask(const Json& arguments) {
  const std::string id = *stringArg(arguments, "id");
  const bool confirm = boolArg(arguments, "confirm", false);
  std::optional<TaskRow> task = resolve(id);
  if (!task) return notFound(id);

  // Depth first with an explicit stack; a row seen once is never counted
  // again, so links that loop cannot inflate or hang the count.
  bool hidden = false;
  std::int64_t total = 0;
  std::unordered_set<std::int64_t> seen{task->id};
  std::vector<std::int64_t> stack{task->id};
  while (!stack.empty()) {
    const std::int64_t current = stack.back();
    stack.pop_back();
    // Reads the unfiltered children, since the purpose is to find excluded rows as well as to
    // count. The task itself is not counted: two children, one with a child of its own, give 3.
    for (const TaskRow& child : database_.getChildTasks(current)) {
      if (!seen.insert(child.id).second) continue;
      ++total;
      stack.push_back(child.id);
      if (ownFlagHides(child)) hidden = true;
    }
  }

  const std::string title = shownTitle(task->title);
  // Comes before the confirm test, so confirm: true cannot override it, and a count that includes
  // excluded tasks is not given away.
  if (hidden) {
    return failure("Cannot delete \"" + title +
                   "\": something underneath it has been excluded from agent access, and deleting the task would "
                   "delete that too. Ask the user to do it in the app.");
  }
  // An unconfirmed call works as a preview: it deletes nothing and tells the agent how many tasks
  // would go as well.
  if (!confirm) {
    if (total > 0) {
      return failure("Deleting \"" + title + "\" also deletes the " + std::to_string(total) +
                     (total == 1 ? " task" : " tasks") + " underneath it. Pass confirm: true if that is intended.");
    }
    return failure("Pass confirm: true to delete \"" + title + "\".");
  }
  // The running record lives in the shell, which closes it when tracking stops.
  writes_.deleteTask(task->id, RunningRecord{});
  Json out = Json::object();
  out["id"] = id;
  out["deleted"] = true;
  out["descendantsDeleted"] = total;
  out["note"] = "Soft delete: the rows remain in the database and the user can recover them.";
  return success(out, true);
}

}  // namespace qiv::mcp
