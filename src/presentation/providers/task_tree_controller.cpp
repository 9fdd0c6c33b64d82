/*
 * Keeps the outline's tree of tasks in memory and in step with the tasks table. A read builds a
 * complete second tree in short slices between turns of the main loop; it then either replaces the
 * shown one, with expansion and selection carried over, or only patches the rows that differ.
 * Edits and moves change the shown tree themselves and send precise change events, and commits
 * come back through the table watch. Generation counters tell whether a read is still current, and
 * coroutines that use members after a suspension first ask a lifetime token whether the controller
 * still exists.
 */
#include "presentation/providers/task_tree_controller.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <glib.h>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"

namespace qiv {

namespace {

using Clock = std::chrono::steady_clock;

// Rows per store read while loading, and how long the loop may go without a
// turn of the main loop (well inside the 50 ms a frame may wait).
constexpr std::size_t kLoadPageRows = 4096;
constexpr auto kLoadSlice = std::chrono::milliseconds(8);

// Where the outline says it swapped its whole tree (G_MESSAGES_DEBUG).
constexpr const char* kOutlineLogDomain = "qiv-outline";

// One shared empty list, so that getSiblings can return a reference even for an unknown task.
const TaskTreeNode::List& emptyList() {
  static const TaskTreeNode::List empty;
  return empty;
}

// Moves the strings out of the row, so its title and worldId must not be read afterwards. readTree
// links and sorts by id, parentId and orderId, which stay intact.
std::shared_ptr<TaskTreeNode> nodeFromRow(QivDatabase::TaskOutlineRow& row) {
  auto node = std::make_shared<TaskTreeNode>();
  node->task.id = row.id;
  node->task.parentId = row.parentId;
  node->task.worldId = domain::WorldId::fromString(std::move(row.worldId));
  node->task.title = std::move(row.title);
  node->task.index = row.orderId;
  node->task.flags = row.flags;
  return node;
}

}  // namespace

// A tree read completely, waiting to replace the shown one.
struct TaskTreeController::LoadedTree {
  TaskTreeNode::List roots;
  std::unordered_map<std::int64_t, NodePtr> nodesById;
  std::unordered_map<std::string, NodePtr> nodesByWorldId;
  // Ids depth first, each parent before its children; expandAll and persistUiState walk the tree
  // in this order.
  std::vector<std::int64_t> registrationOrder;
};

TaskTreeController::TaskTreeController(QivDatabase& database)
    : database_(database), writes_(database), uiStateStore_(database) {
  // Disconnected by dispose() and the destructor, before `this` goes.
  tasksWatch_ = database_.subscribeToTables({"tasks"}, [this](const TableSet&) { onTasksCommitted(); });
}

TaskTreeController::~TaskTreeController() { tasksWatch_.disconnect(); }

// --- Loading ----------------------------------------------------------------

Task<void> TaskTreeController::loadTree() {
  if (disposed_) co_return;
  // A call during a load does not wait for it: it asks the running loop for one more pass and
  // returns at once.
  if (isLoading_) {
    reloadQueued_ = true;
    co_return;
  }
  LifetimeToken alive = lifetime_.token();
  isLoading_ = true;
  notify();
  for (;;) {
    // Cleared before the read, so a request that comes while it goes on sets it again and brings
    // another pass.
    reloadQueued_ = false;
    // Two levels of none: an empty outer value leaves the selection alone, while an empty inner
    // one is passed on to onRestoreSelection as no selection.
    std::optional<std::optional<std::int64_t>> selection;
    try {
      selection = co_await loadOnce();
    } catch (...) {
      if (alive.alive()) {
        // Left set, it would make every later loadTree only queue a pass that nobody runs.
        isLoading_ = false;
        notify();
      }
      throw;
    }
    if (!alive.alive() || disposed_) co_return;
    isLoaded_ = true;
    // Copied before the listeners run: isLoading_ is false by then, and a listener's own loadTree
    // starts a new load that uses the flag for itself.
    const bool again = reloadQueued_;
    if (!again) {
      isLoading_ = false;
      notify();
    }
    if (selection && onRestoreSelection) onRestoreSelection(*selection);
    // The callback may have disposed of the controller or destroyed it, so both are checked before
    // another pass.
    if (!again || !alive.alive() || disposed_) co_return;
  }
}

Task<std::optional<std::optional<std::int64_t>>> TaskTreeController::loadOnce() {
  LifetimeToken alive = lifetime_.token();
  // Noted before the read starts. followStore compares it with storeGeneration_ to learn whether a
  // commit came since and the load has to run again.
  loadGeneration_ = storeGeneration_;
  std::unique_ptr<LoadedTree> tree = co_await readTree();
  if (!alive.alive() || !tree) co_return std::nullopt;
  co_return adoptTree(std::move(tree));
}

std::optional<std::optional<std::int64_t>> TaskTreeController::adoptTree(std::unique_ptr<LoadedTree> tree) {
  // Taken now, not when the read began: the user may open a row or select
  // another while a large tree is read, and that must outlive the read.
  const std::unordered_set<std::int64_t> wasExpanded = expanded_;
  const std::optional<std::int64_t> selectedId = selectedIdGetter ? selectedIdGetter() : std::nullopt;
  // Has to be taken while the old maps stand: the way up from the selected task to its root is
  // lost with them.
  const std::vector<std::string> oldPath = worldIdPath(selectedId);
  // The new tree is complete: only now does it replace the old one, which
  // is freed a slice at a time (a large tree takes longer than a frame).
  auto retired = std::make_unique<LoadedTree>();
  // The content of the list moves, not the list: roots_ goes on pointing at the same object.
  retired->roots = std::move(*roots_);
  retired->nodesById = std::move(nodesById_);
  retired->nodesByWorldId = std::move(nodesByWorldId_);
  *roots_ = std::move(tree->roots);
  nodesById_ = std::move(tree->nodesById);
  nodesByWorldId_ = std::move(tree->nodesByWorldId);
  registrationOrder_ = std::move(tree->registrationOrder);
  spawn(freeInSlices(std::move(retired)));
  // Rebuilt from the ids that still exist, so tasks gone from the store leave no expansion behind.
  expanded_.clear();
  for (std::int64_t id : wasExpanded) {
    if (nodesById_.contains(id)) expanded_.insert(id);
  }

  std::optional<std::optional<std::int64_t>> selection;
  // The saved state is applied to the first tree only; on a later reload it would override what
  // the user has opened or closed since. The flag also opens the way for saves, which are refused
  // before it is set.
  if (!uiStateRestored_) {
    uiStateRestored_ = true;
    if (std::optional<TreeUiState> saved = uiStateStore_.load()) {
      for (const std::string& worldId : saved->expanded) {
        // The saved state names tasks by worldId; those not in the tree are passed over.
        auto found = nodesByWorldId_.find(worldId);
        if (found != nodesByWorldId_.end()) expanded_.insert(found->second->task.id);
      }
      // Kept even if it resolves to nothing, so that a save without a selection writes it back.
      lastSelectedPath_ = saved->selectedPath;
      const std::optional<std::int64_t> current = selectedIdGetter ? selectedIdGetter() : std::nullopt;
      // A selection made while the first tree was being read wins over the saved one.
      if (!current) {
        if (std::optional<std::int64_t> restored = resolveWorldIdPath(saved->selectedPath)) {
          expandAncestors(*restored);
          selection = restored;
        }
      }
    }
  }
  // The selected id is gone. The old path is tried from its end, so the same worldId under a new
  // id is found first, then the nearest ancestor left. If none is left, the selection is cleared.
  if (selectedId && !nodesById_.contains(*selectedId)) {
    const std::optional<std::int64_t> survivor = resolveWorldIdPath(oldPath);
    if (survivor) expandAncestors(*survivor);
    selection = survivor;
  }
  ++reloadCount_;
  g_log(kOutlineLogDomain, G_LOG_LEVEL_DEBUG, "outline reloaded (%zu)", reloadCount_);
  // Sent once the nodes and expanded_ are final, since a listener may read the whole tree in
  // answer.
  emitChange(TaskTreeChange::Kind::reset, 0);
  return selection;
}

// --- Following the store ------------------------------------------------------

void TaskTreeController::onTasksCommitted() {
  // Counted even when no follow is scheduled, because reads under way compare it to notice
  // commits.
  ++storeGeneration_;
  if (disposed_ || followScheduled_) return;
  followScheduled_ = true;
  spawn(followStore());
}

Task<void> TaskTreeController::followStore() {
  LifetimeToken alive = lifetime_.token();
  // Every commit of this turn of the loop (a chunk of a sync, an agent
  // write and its renumbering) is answered by one read.
  co_await nextIdle();
  if (!alive.alive() || disposed_) co_return;
  // Cleared before the read, so a commit from here on schedules a follow of its own.
  followScheduled_ = false;
  if (!isLoaded_ && !isLoading_) co_return;  // the first load reads it all
  if (isLoading_) {
    // A commit since the running load began may have come after its read.
    if (storeGeneration_ != loadGeneration_) reloadQueued_ = true;
    co_return;
  }
  // One follow reads at a time; a later one leaves a mark for the loop below and ends.
  if (following_) {
    followQueued_ = true;
    co_return;
  }
  following_ = true;
  // Clears following_ on every way out, exceptions included; otherwise later follows would only
  // queue. The token keeps it from writing to a controller already destroyed.
  struct Done {
    TaskTreeController& self;
    LifetimeToken alive;
    ~Done() {
      if (alive.alive()) self.following_ = false;
    }
  } done{*this, alive};
  do {
    followQueued_ = false;
    // Taken before the read, to be compared after it: a difference means a commit came in between.
    const std::uint64_t generation = storeGeneration_;
    std::unique_ptr<LoadedTree> tree;
    try {
      tree = co_await readTree();
    } catch (const StateError&) {
      // The store closed after the commit (a note flushed as the window
      // closes): there is nothing left to follow, and the outline stays.
      co_return;
    }
    if (!alive.alive() || disposed_ || !tree) co_return;
    // A load started meanwhile reads after this; a commit between two pages
    // may have torn the read, and its own notice asks for the next one.
    if (isLoading_ || generation != storeGeneration_) {
      spawn(freeInSlices(std::move(tree)));
      if (isLoading_) co_return;
      // In a do-while this goes to the test of followQueued_, not straight back to the read. The
      // follow scheduled by the newer commit either has set that flag or will start its own read.
      continue;
    }
    // With an unchanged shape there is no reset, and the view keeps its rows; the tree just read
    // has then served its purpose.
    if (patchRows(*tree)) {
      spawn(freeInSlices(std::move(tree)));
      continue;
    }
    std::optional<std::optional<std::int64_t>> selection = adoptTree(std::move(tree));
    notify();
    if (selection && onRestoreSelection) onRestoreSelection(*selection);
    if (!alive.alive() || disposed_) co_return;
  } while (followQueued_);
}

// Works in two passes: the first only compares ids, parents and the order of children, the second
// applies the rows that differ. A false therefore leaves the shown tree untouched, and followStore
// adopts the new tree as a whole.
bool TaskTreeController::patchRows(const LoadedTree& tree) {
  // Equal counts, together with each read id being found below, make the two sets of ids the same.
  if (tree.nodesById.size() != nodesById_.size() || tree.roots.size() != roots_->size()) return false;
  auto sameIds = [](const TaskTreeNode::List& a, const TaskTreeNode::List& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i]->task.id != b[i]->task.id) return false;
    }
    return true;
  };
  if (!sameIds(tree.roots, *roots_)) return false;
  // Collected first, because a difference in shape may still turn up at a later node. The shared
  // pointers keep the shown nodes alive while the second pass replaces them in list and map.
  std::vector<std::pair<NodePtr, const TaskTreeNode*>> changed;
  for (const auto& [id, fresh] : tree.nodesById) {
    auto found = nodesById_.find(id);
    if (found == nodesById_.end()) return false;
    const TaskTreeNode& shown = *found->second;
    if (shown.task.parentId != fresh->task.parentId || !sameIds(*shown.children, *fresh->children)) return false;
    if (shown.task.title != fresh->task.title || shown.task.flags != fresh->task.flags ||
        shown.task.index != fresh->task.index || shown.task.worldId.value != fresh->task.worldId.value) {
      changed.emplace_back(found->second, fresh.get());
    }
  }
  // The same tree: only what rows show changed, and only those rows hear of it.
  bool shows = false;
  for (const auto& [shown, fresh] : changed) {
    // A new index or worldId is taken over silently: a key that goes from 3 to 4 without changing
    // the order alters nothing a row shows.
    const bool rowChanges = shown->task.title != fresh->task.title || shown->task.flags != fresh->task.flags;
    domain::Task task = shown->task;
    task.title = fresh->task.title;
    task.flags = fresh->task.flags;
    task.index = fresh->task.index;
    if (task.worldId.value != fresh->task.worldId.value) {
      // registerNode only adds entries, so the one under the old worldId has to go here.
      nodesByWorldId_.erase(task.worldId.value);
      task.worldId = fresh->task.worldId;
    }
    NodePtr copy = shown->copyWithTask(std::move(task));
    // Looked up for each row, since the parent may itself have been replaced a moment ago.
    if (TaskTreeNode::List* list = listFor(copy->task.parentId)) {
      const std::ptrdiff_t at = positionOfNode(*list, *shown);
      if (at >= 0) (*list)[static_cast<std::size_t>(at)] = copy;
    }
    registerNode(copy);
    if (rowChanges) {
      emitChange(TaskTreeChange::Kind::changed, copy->task.id);
      shows = true;
    }
  }
  if (shows) notify();
  return true;
}

// Reads the rows in pages, groups them by parent and builds the nodes depth first, giving way to
// the main loop whenever a slice is used up. A commit between two pages can leave the result a mix
// of two states, which callers detect through the generation counters. Null means the controller
// was destroyed or disposed of during a pause.
Task<std::unique_ptr<TaskTreeController::LoadedTree>> TaskTreeController::readTree() {
  LifetimeToken alive = lifetime_.token();
  auto sliceStart = Clock::now();
  auto yieldWhenDue = [&sliceStart]() -> bool {
    if (Clock::now() - sliceStart < kLoadSlice) return false;
    return true;
  };

  std::vector<QivDatabase::TaskOutlineRow> rows;
  // Each page continues after the last id seen rather than at a row count, so rows added or
  // removed between pages do not shift the later ones. The lowest number lets the first page start
  // at the front.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    std::vector<QivDatabase::TaskOutlineRow> page = database_.getTaskOutlinePage(after, kLoadPageRows);
    // A page that is not full is the last: 5000 rows take two reads, and 8192 take three, the
    // third one empty.
    const bool last = page.size() < kLoadPageRows;
    if (!page.empty()) after = page.back().id;
    if (rows.empty()) {
      rows = std::move(page);
    } else {
      std::move(page.begin(), page.end(), std::back_inserter(rows));
    }
    if (last) break;
    if (yieldWhenDue()) {
      co_await nextIdle();
      if (!alive.alive() || disposed_) co_return nullptr;
      sliceStart = Clock::now();
    }
  }

  // Rows come by id; siblings are shown by key, then id (so that two rows
  // sharing a key still stand in the same order at every load).
  std::vector<std::size_t> rootRows;
  // Maps a parent id to the positions of its children in `rows`. Only these positions are sorted;
  // `rows` keeps its order, so they stay valid.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> childRows;
  childRows.reserve(rows.size() / 2 + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].parentId) {
      childRows[*rows[i].parentId].push_back(i);
    } else {
      rootRows.push_back(i);
    }
  }
  auto byKey = [&rows](std::size_t a, std::size_t b) { return rows[a].orderId < rows[b].orderId; };
  std::stable_sort(rootRows.begin(), rootRows.end(), byKey);
  for (auto& [parent, list] : childRows) std::stable_sort(list.begin(), list.end(), byKey);

  auto tree = std::make_unique<LoadedTree>();
  tree->nodesById.reserve(rows.size());
  tree->nodesByWorldId.reserve(rows.size());
  tree->registrationOrder.reserve(rows.size());
  // emplace keeps an entry that is already there: should two rows share a worldId, the first one
  // reached is found by it.
  auto add = [&tree](const NodePtr& node) {
    tree->nodesById.emplace(node->task.id, node);
    tree->nodesByWorldId.emplace(node->task.worldId.value, node);
    tree->registrationOrder.push_back(node->task.id);
  };
  // Depth first, a whole subtree before the next sibling; only tasks that
  // hang from a live root are reached, so orphans and cycles stay out.
  struct Frame {
    // A plain pointer is enough, as the tree being built owns the node through its parent's list
    // and the maps.
    TaskTreeNode* node;
    const std::vector<std::size_t>* rows;
    std::size_t next;
  };
  static const std::vector<std::size_t> kNoRows;
  // Gives a valid pointer for a task without children too. The pointers hold because childRows is
  // not changed from here on.
  auto childRowsOf = [&childRows](std::int64_t id) -> const std::vector<std::size_t>* {
    auto found = childRows.find(id);
    return found == childRows.end() ? &kNoRows : &found->second;
  };
  std::vector<Frame> stack;
  for (std::size_t rootRow : rootRows) {
    NodePtr root = nodeFromRow(rows[rootRow]);
    root->positionHint = tree->roots.size();
    tree->roots.push_back(root);
    add(root);
    stack.push_back({root.get(), childRowsOf(root->task.id), 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      // All children are made, which for a leaf is the case at once.
      if (top.next == top.rows->size()) {
        top.node->childrenLoaded = true;
        stack.pop_back();
        continue;
      }
      NodePtr child = nodeFromRow(rows[(*top.rows)[top.next++]]);
      // The place the node is about to take among its siblings, read before the push.
      child->positionHint = top.node->children->size();
      top.node->children->push_back(child);
      add(child);
      const std::vector<std::size_t>* grandChildren = childRowsOf(child->task.id);
      // `top` must not be used after this: the push may move the frames of the stack.
      stack.push_back({child.get(), grandChildren, 0});
      // A single task may hold thousands of descendants: the slice can end
      // inside its subtree, which the tree being built keeps alive.
      if (tree->registrationOrder.size() % 256 == 0 && yieldWhenDue()) {
        co_await nextIdle();
        if (!alive.alive() || disposed_) co_return nullptr;
        sliceStart = Clock::now();
      }
    }
    if (yieldWhenDue()) {
      co_await nextIdle();
      if (!alive.alive() || disposed_) co_return nullptr;
      sliceStart = Clock::now();
    }
  }
  co_return tree;
}

// Uses no member, so it can run on after the controller is gone; the tree belongs to the
// coroutine's own frame.
Task<void> TaskTreeController::freeInSlices(std::unique_ptr<LoadedTree> tree) {
  auto sliceStart = Clock::now();
  auto due = [&sliceStart] { return Clock::now() - sliceStart >= kLoadSlice; };
  // The maps first, so that each node is then held by the tree alone.
  while (!tree->nodesById.empty() || !tree->nodesByWorldId.empty()) {
    // Up to 512 entries of each map go between two looks at the clock.
    for (int i = 0; i < 512 && !tree->nodesById.empty(); ++i) tree->nodesById.erase(tree->nodesById.begin());
    for (int i = 0; i < 512 && !tree->nodesByWorldId.empty(); ++i) {
      tree->nodesByWorldId.erase(tree->nodesByWorldId.begin());
    }
    if (due()) {
      co_await nextIdle();
      sliceStart = Clock::now();
    }
  }
  // Then node by node, without recursion: a deep chain must not exhaust the stack.
  std::vector<NodePtr> pending = std::move(tree->roots);
  for (std::size_t freed = 0; !pending.empty(); ++freed) {
    NodePtr node = std::move(pending.back());
    pending.pop_back();
    // The children are taken over only when nobody else holds the node or its child list. A node
    // still in use elsewhere keeps its subtree whole.
    if (node.use_count() == 1 && node->children.use_count() == 1) {
      for (NodePtr& child : *node->children) pending.push_back(std::move(child));
    }
    // Children taken over are in `pending` by now, so their release does not start from this
    // node's destructor.
    node.reset();
    if (freed % 512 == 0 && due()) {
      co_await nextIdle();
      sliceStart = Clock::now();
    }
  }
}

// --- Reading ------------------------------------------------------------------

const TaskTreeNode* TaskTreeController::nodeById(std::int64_t taskId) const {
  auto found = nodesById_.find(taskId);
  return found == nodesById_.end() ? nullptr : found->second.get();
}

std::optional<TaskTreeNodeInfo> TaskTreeController::findNode(std::int64_t taskId) const {
  const TaskTreeNode* node = nodeById(taskId);
  if (!node) return std::nullopt;
  return TaskTreeNodeInfo{node->task.title, node->task.parentId};
}

// No parent means the root list; null means the parent is not in the tree.
TaskTreeNode::List* TaskTreeController::listFor(std::optional<std::int64_t> parentId) const {
  if (!parentId) return roots_.get();
  const TaskTreeNode* parent = nodeById(*parentId);
  return parent ? parent->children.get() : nullptr;
}

const TaskTreeNode::List& TaskTreeController::getSiblings(std::int64_t taskId) const {
  const TaskTreeNode* node = nodeById(taskId);
  if (!node) return emptyList();
  const TaskTreeNode::List* list = listFor(node->task.parentId);
  return list ? *list : emptyList();
}

// Gives -1 for an unknown task; callers test for it before turning the result into an unsigned
// index.
std::ptrdiff_t TaskTreeController::siblingIndex(std::int64_t taskId) const {
  const TaskTreeNode* node = nodeById(taskId);
  if (!node) return -1;
  return positionOfNode(getSiblings(taskId), *node);
}

// Searches the subtree downwards with a stack of its own, so depth costs no recursion. The
// ancestor itself is not compared, which is why moveTask tests for the same id separately.
bool TaskTreeController::isDescendant(std::int64_t ancestorId, std::int64_t taskId) const {
  const TaskTreeNode* ancestor = nodeById(ancestorId);
  if (!ancestor) return false;
  std::vector<const TaskTreeNode*> pending{ancestor};
  while (!pending.empty()) {
    const TaskTreeNode* node = pending.back();
    pending.pop_back();
    for (const NodePtr& child : *node->children) {
      if (child->task.id == taskId) return true;
      pending.push_back(child.get());
    }
  }
  return false;
}

// Climbs from the task to its root and then turns the list round, so the root comes first and the
// task last. Empty for no task or an unknown one.
std::vector<std::string> TaskTreeController::worldIdPath(std::optional<std::int64_t> taskId) const {
  std::vector<std::string> path;
  const TaskTreeNode* node = taskId ? nodeById(*taskId) : nullptr;
  while (node) {
    path.push_back(node->task.worldId.value);
    node = node->task.parentId ? nodeById(*node->task.parentId) : nullptr;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Starts at the deepest entry: for the path A, B, C with C gone it gives B, and with B gone as
// well it gives A.
std::optional<std::int64_t> TaskTreeController::resolveWorldIdPath(const std::vector<std::string>& path) const {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    auto found = nodesByWorldId_.find(*it);
    if (found != nodesByWorldId_.end()) return found->second->task.id;
  }
  return std::nullopt;
}

// Writes expanded_ directly and sends no event, because adoptTree follows it with a reset.
// revealNode is the one that tells the view of each row opened.
void TaskTreeController::expandAncestors(std::int64_t taskId) {
  const TaskTreeNode* node = nodeById(taskId);
  std::optional<std::int64_t> parent = node ? node->task.parentId : std::nullopt;
  while (parent) {
    const TaskTreeNode* parentNode = nodeById(*parent);
    if (!parentNode) break;
    expanded_.insert(*parent);
    parent = parentNode->task.parentId;
  }
}

// --- Edits ----------------------------------------------------------------------

void TaskTreeController::registerNode(const NodePtr& node) {
  // A replaced node keeps its place in registrationOrder_; only a new id is appended.
  auto [it, added] = nodesById_.insert_or_assign(node->task.id, node);
  if (added) registrationOrder_.push_back(node->task.id);
  nodesByWorldId_.insert_or_assign(node->task.worldId.value, node);
}

// Takes the node and its whole subtree out of the maps and expanded_. The ids stay in
// registrationOrder_, so whoever walks that list has to skip ids that nodeById no longer finds.
void TaskTreeController::removeFromMaps(const TaskTreeNode& node) {
  std::vector<const TaskTreeNode*> pending{&node};
  while (!pending.empty()) {
    const TaskTreeNode* current = pending.back();
    pending.pop_back();
    // Noted before the parent goes; the children's own map entries keep them alive until their
    // turn.
    for (const NodePtr& child : *current->children) pending.push_back(child.get());
    expanded_.erase(current->task.id);
    auto byWorld = nodesByWorldId_.find(current->task.worldId.value);
    // The entry may belong to another task with the same worldId, which must stay findable.
    if (byWorld != nodesByWorldId_.end() && byWorld->second->task.id == current->task.id) {
      nodesByWorldId_.erase(byWorld);
    }
    nodesById_.erase(current->task.id);  // last: may free `current`
  }
}

// Makes each key equal to the place in the list: keys 0, 2, 5 become 0, 1, 2. Nodes whose key
// already fits are kept, the others are replaced by copies. No event is sent.
void TaskTreeController::renumberInMemory(TaskTreeNode::List& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i]->positionHint = i;
    const auto key = static_cast<std::int64_t>(i);
    if (list[i]->task.index == key) continue;
    NodePtr copy = list[i]->copyWithTask(list[i]->task.copyWith({.index = key}));
    copy->positionHint = i;
    list[i] = copy;
    registerNode(copy);
  }
}

Task<std::int64_t> TaskTreeController::createTask(std::optional<std::int64_t> parentId) {
  TaskTreeNode::List* list = listFor(parentId);
  const std::int64_t key = list ? static_cast<std::int64_t>(list->size()) : 0;
  const std::string worldId = generateUuidV4();
  // The store comes first: if this throws, the tree has not been touched yet.
  const std::int64_t newId = writes_.createTask({.parentId = parentId, .title = "", .worldId = worldId});

  // Brings the siblings to the keys 0 to n - 1, so that the new task's key n is next: after three
  // siblings it gets 3.
  if (list) renumberInMemory(*list);
  auto node = std::make_shared<TaskTreeNode>();
  node->task.id = newId;
  node->task.parentId = parentId;
  node->task.worldId = domain::WorldId::fromString(worldId);
  node->task.index = key;
  node->childrenLoaded = true;
  registerNode(node);
  if (list) {
    const std::size_t at = std::min(static_cast<std::size_t>(key), list->size());
    node->positionHint = at;
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(at), node);
    // The parent opens before the insertion is announced, so the view hears of both in that order.
    if (parentId) setExpanded(*parentId, true);
    emitChange(TaskTreeChange::Kind::inserted, newId, parentId, at);
    // The parent's own row hears of it too, as its number of children has changed.
    if (parentId) emitChange(TaskTreeChange::Kind::changed, *parentId);
  }
  notify();
  co_return newId;
}

Task<void> TaskTreeController::updateTaskTitle(std::int64_t taskId, std::string title) {
  // Written even when the tree does not hold the task; only the steps after it depend on the node.
  writes_.renameTask(taskId, title);
  const TaskTreeNode* node = nodeById(taskId);
  if (!node || node->task.title == title) co_return;
  TaskTreeNode::List* list = listFor(node->task.parentId);
  NodePtr copy = node->copyWithTask(node->task.copyWith({.title = title}));
  if (list) {
    const std::ptrdiff_t at = positionOfNode(*list, *node);
    if (at >= 0) (*list)[static_cast<std::size_t>(at)] = copy;
  }
  // May release the old node, so `node` must not be used after this.
  registerNode(copy);
  emitChange(TaskTreeChange::Kind::changed, taskId);
  notify();
}

Task<bool> TaskTreeController::deleteTask(std::int64_t taskId, RunningRecord running) {
  const TaskTreeNode* node = nodeById(taskId);
  if (!node) co_return false;
  const bool closed = writes_.deleteTask(taskId, running);
  // Looked up anew: the earlier pointer holds only if the tree stayed the same during the write.
  node = nodeById(taskId);
  if (!node) co_return closed;
  // Keeps the node alive while the list and the maps let go of it; removeFromMaps works on a
  // reference to it.
  NodePtr keep = nodesById_.at(taskId);
  const std::optional<std::int64_t> parentId = keep->task.parentId;
  TaskTreeNode::List* list = listFor(parentId);
  const std::ptrdiff_t at = list ? positionOfNode(*list, *keep) : -1;
  if (at >= 0) list->erase(list->begin() + at);
  removeFromMaps(*keep);
  if (at >= 0) {
    emitChange(TaskTreeChange::Kind::removed, taskId, parentId, static_cast<std::size_t>(at));
    if (parentId) emitChange(TaskTreeChange::Kind::changed, *parentId);
  }
  notify();
  // Passes on what the store's delete returned, so false does not mean that the task is still
  // there.
  co_return closed;
}

// --- Expansion and the saved state ------------------------------------------------

void TaskTreeController::setExpanded(std::int64_t taskId, bool expanded) {
  // insert reports whether the id was new and erase how many went, so a call that changes nothing
  // sends no event. Saving and notify are left to the callers, which may set many rows in one go.
  if (expanded ? !expanded_.insert(taskId).second : expanded_.erase(taskId) == 0) return;
  emitChange(expanded ? TaskTreeChange::Kind::expanded : TaskTreeChange::Kind::collapsed, taskId);
}

void TaskTreeController::toggleExpanded(std::int64_t taskId) {
  setExpanded(taskId, !isExpanded(taskId));
  scheduleUiStateSave();
  notify();
}

void TaskTreeController::expandAll() {
  // Parents before children, so that a view can follow node by node.
  for (std::int64_t id : registrationOrder_) {
    const TaskTreeNode* node = nodeById(id);
    if (node && !node->children->empty()) setExpanded(id, true);
  }
  scheduleUiStateSave();
  notify();
}

void TaskTreeController::collapseAll() {
  // A copy, because setExpanded erases from expanded_ during the walk.
  std::vector<std::int64_t> ids(expanded_.begin(), expanded_.end());
  for (std::int64_t id : ids) setExpanded(id, false);
  scheduleUiStateSave();
  notify();
}

void TaskTreeController::revealNode(std::int64_t taskId) {
  const TaskTreeNode* node = nodeById(taskId);
  if (!node) return;
  std::vector<std::int64_t> ancestors;
  for (std::optional<std::int64_t> parent = node->task.parentId; parent;) {
    const TaskTreeNode* parentNode = nodeById(*parent);
    if (!parentNode) break;
    ancestors.push_back(*parent);
    parent = parentNode->task.parentId;
  }
  // From the root inwards, so each row is already visible when it opens.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) setExpanded(*it, true);
  scheduleUiStateSave();
  notify();
}

void TaskTreeController::scheduleUiStateSave() {
  // Before the saved state has been restored, a save would replace it with an almost empty one.
  if (!uiStateRestored_ || disposed_) return;
  // All requests made during a running save are answered by one more round.
  if (saveRunning_) {
    saveQueued_ = true;
    return;
  }
  runQueuedSaves();
}

void TaskTreeController::runQueuedSaves() {
  saveRunning_ = true;
  LifetimeToken alive = lifetime_.token();
  spawn([this, alive]() -> Task<void> {
    try {
      do {
        // Cleared before the state is gathered, so a change made during the save brings another
        // round.
        saveQueued_ = false;
        co_await persistUiState();
        if (!alive.alive()) co_return;
      } while (saveQueued_);
    } catch (...) {
      // Without this, one failed save would leave all later ones waiting in the queue.
      if (alive.alive()) saveRunning_ = false;
      throw;
    }
    saveRunning_ = false;
  });
}

Task<void> TaskTreeController::persistUiState() {
  if (!uiStateRestored_) co_return;
  std::vector<std::string> path = worldIdPath(selectedIdGetter ? selectedIdGetter() : std::nullopt);
  // With nothing selected the last known path is kept and saved again.
  if (!path.empty()) lastSelectedPath_ = std::move(path);
  TreeUiState state;
  // Walked in registration order, since the unordered expanded_ has no stable order of its own.
  for (std::int64_t id : registrationOrder_) {
    if (!expanded_.contains(id)) continue;
    if (const TaskTreeNode* node = nodeById(id)) state.expanded.push_back(node->task.worldId.value);
  }
  state.selectedPath = lastSelectedPath_;
  uiStateStore_.save(state);
}

// --- Moves ----------------------------------------------------------------------------

Task<bool> TaskTreeController::moveTask(std::int64_t taskId, std::optional<std::int64_t> parentId,
                                        std::size_t position) {
  // `position` counts the siblings as they stand before the move, the task itself included. The
  // tree changes and the view hears of it first; the store is written last, and a reload puts the
  // outline right if the store does not follow.
  auto found = nodesById_.find(taskId);
  if (found == nodesById_.end()) co_return false;
  // Placed under itself or one of its descendants, the task would form a cycle cut off from the
  // roots.
  if (parentId && (*parentId == taskId || isDescendant(taskId, *parentId))) co_return false;
  NodePtr node = found->second;
  const std::optional<std::int64_t> oldParent = node->task.parentId;

  TaskTreeNode::List* oldList = listFor(oldParent);
  std::ptrdiff_t oldIndex = oldList ? positionOfNode(*oldList, *node) : -1;
  if (oldList) {
    std::erase_if(*oldList, [taskId](const NodePtr& entry) { return entry->task.id == taskId; });
  }
  std::size_t newIndex = position;
  // Taking the task out moves later siblings up by one. In A, B, C, moving A to position 2 gives
  // newIndex 1 and the order B, A, C.
  if (oldParent == parentId && oldIndex >= 0 && static_cast<std::size_t>(oldIndex) < position) newIndex = position - 1;

  NodePtr copy = node->copyWithTask(
      node->task.copyWith({.index = static_cast<std::int64_t>(newIndex), .parentId = parentId}));
  // Registered before the events go out, so a listener that looks the task up already finds its
  // new parent.
  registerNode(copy);
  if (oldIndex >= 0) {
    emitChange(TaskTreeChange::Kind::removed, taskId, oldParent, static_cast<std::size_t>(oldIndex));
    if (oldParent) emitChange(TaskTreeChange::Kind::changed, *oldParent);
  }
  TaskTreeNode::List* newList = listFor(parentId);
  if (newList) {
    // A position past the end appends.
    const std::size_t at = std::min(newIndex, newList->size());
    copy->positionHint = at;
    newList->insert(newList->begin() + static_cast<std::ptrdiff_t>(at), copy);
    if (parentId) setExpanded(*parentId, true);
    emitChange(TaskTreeChange::Kind::inserted, taskId, parentId, at);
    if (parentId) emitChange(TaskTreeChange::Kind::changed, *parentId);
  }

  // Both lists get gapless keys again; a move within one parent has a single list, which is
  // renumbered once.
  if (oldList) renumberInMemory(*oldList);
  if (newList && newList != oldList) renumberInMemory(*newList);

  std::exception_ptr failure;
  bool moved = false;
  try {
    // The store gets newIndex, the place counted without the task itself, not `position`.
    moved = writes_.moveTask(taskId, parentId, newIndex);
  } catch (...) {
    failure = std::current_exception();
  }
  notify();
  if (failure || !moved) {
    // The tree already shows the move; the store has none of it.
    spawn(loadTree());
    // Rethrown only now, after the listeners were told and the reload was started, so the caller
    // sees the failure while the outline recovers.
    if (failure) std::rethrow_exception(failure);
  }
  co_return moved;
}

Task<bool> TaskTreeController::move(std::int64_t taskId, TaskMove move) {
  switch (move) {
    case TaskMove::up: return moveUp(taskId);
    case TaskMove::down: return moveDown(taskId);
    case TaskMove::toParentLevel: return moveToParentLevel(taskId);
    case TaskMove::underPrevious: return moveUnderPrevious(taskId);
  }
  return moveUp(taskId);
}

Task<bool> TaskTreeController::moveUp(std::int64_t taskId) {
  if (!canMoveUp(taskId)) co_return false;
  const TaskTreeNode* node = nodeById(taskId);
  const auto i = static_cast<std::size_t>(siblingIndex(taskId));
  // The index is unsigned and would wrap round for a first sibling, hence the question to
  // canMoveUp beforehand.
  co_return co_await moveTask(taskId, node->task.parentId, i - 1);
}

Task<bool> TaskTreeController::moveDown(std::int64_t taskId) {
  if (!canMoveDown(taskId)) co_return false;
  const TaskTreeNode* node = nodeById(taskId);
  const auto i = static_cast<std::size_t>(siblingIndex(taskId));
  // Two further, because moveTask counts the task itself: in A, B, C, moving A down asks for
  // position 2, which becomes 1 and puts it after B.
  co_return co_await moveTask(taskId, node->task.parentId, i + 2);
}

Task<bool> TaskTreeController::moveToParentLevel(std::int64_t taskId) {
  if (!canMoveToParentLevel(taskId)) co_return false;
  const TaskTreeNode* parent = nodeById(*nodeById(taskId)->task.parentId);
  if (!parent) co_return false;
  const std::ptrdiff_t parentIndex = siblingIndex(parent->task.id);
  // Directly behind the former parent: with the parent at index 2, the task goes to position 3 of
  // that list.
  co_return co_await moveTask(taskId, parent->task.parentId, static_cast<std::size_t>(parentIndex + 1));
}

Task<bool> TaskTreeController::moveUnderPrevious(std::int64_t taskId) {
  if (!canMoveUnderPrevious(taskId)) co_return false;
  const TaskTreeNode::List& siblings = getSiblings(taskId);
  const TaskTreeNode& previous = *siblings[static_cast<std::size_t>(siblingIndex(taskId)) - 1];
  // The number of children as position makes it the last child. Both arguments are copied before
  // moveTask alters the lists that the references point into.
  co_return co_await moveTask(taskId, previous.task.id, previous.children->size());
}

bool TaskTreeController::canMove(std::int64_t taskId, TaskMove move) const {
  switch (move) {
    case TaskMove::down: return canMoveDown(taskId);
    case TaskMove::toParentLevel: return canMoveToParentLevel(taskId);
    // Both moves need a sibling before the task, so they share one test.
    case TaskMove::up:
    case TaskMove::underPrevious: return canMoveUp(taskId);
  }
  return false;
}

bool TaskTreeController::canMoveDown(std::int64_t taskId) const {
  const std::ptrdiff_t i = siblingIndex(taskId);
  // An unknown task, at -1, is turned away before the cast. The last of three has index 2, and 3
  // is not below 3.
  return i >= 0 && static_cast<std::size_t>(i) + 1 < getSiblings(taskId).size();
}

bool TaskTreeController::canMoveToParentLevel(std::int64_t taskId) const {
  const TaskTreeNode* node = nodeById(taskId);
  return node && node->task.parentId.has_value();
}

// --- Life ---------------------------------------------------------------------------------

void TaskTreeController::dispose() {
  // Set first: coroutines still suspended see it when they resume and stop, and emitChange and
  // notify fall silent. The object itself lives on until its owner destroys it.
  disposed_ = true;
  tasksWatch_.disconnect();
  changed_.clear();
  treeChanged_.clear();
}

void TaskTreeController::emitChange(TaskTreeChange::Kind kind, std::int64_t id, std::optional<std::int64_t> parentId,
                                    std::size_t position) {
  if (disposed_) return;
  treeChanged_.emit(TaskTreeChange{.kind = kind, .id = id, .parentId = parentId, .position = position});
}

void TaskTreeController::notify() {
  // Carries no detail; it follows the precise events of treeChanged_ once an operation is
  // complete.
  if (!disposed_) changed_.emit();
}

}  // namespace qiv
