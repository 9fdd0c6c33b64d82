// The outline's in-memory model over one open database: the tree of live
// tasks, the set of expanded tasks, the selection kept across reloads, the
// saved tree state (property "ui_tree_state"), and the one place through
// which the outline creates, renames, deletes and moves tasks. Each edit
// writes the store and patches the tree, so the outline's own edits need
// no reload.
//
// The tree follows the store: after commits that changed tasks, whoever
// made them (a sync, the agent server, an import), it reads the outline
// once per turn of the loop and compares. An unchanged outline touches
// nothing; changed titles or flags update their rows alone; a changed shape
// (rows added, removed or moved) swaps the tree like loadTree() does. So no
// writer has to ask for a reload.
//
// Main loop only. Made by taskTreeControllerProvider for each open
// database, which sets the two hooks, forwards signalChanged() to its
// watchers, starts the first loadTree() and calls dispose() when the
// database changes. The store must outlive the controller.
//
// Store calls are synchronous; reads yield to the loop, between pages of
// rows and while they build the tree, so a large outline never stalls the
// window. Writes go through TaskWriteService, one transaction per edit.
#pragma once

#include <sigc++/sigc++.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/services/task_write_service.h"
#include "data/services/ui_state_store.h"
#include "presentation/providers/task_move.h"
#include "presentation/providers/task_tree_node.h"

namespace qiv {

class QivDatabase;

// What a loaded tree node tells of its task (read by the status bar).
struct TaskTreeNodeInfo {
  std::string title;
  std::optional<std::int64_t> parentId;
};

// One change of what the tree shows, for a view that mirrors it row by row.
// Sent after the change, so positions are those of the tree as it is then.
struct TaskTreeChange {
  enum class Kind {
    reset,      // the whole tree was replaced (a load): rebuild everything
    inserted,   // `id` now stands at `position` under `parentId`, with its subtree
    removed,    // the node that stood at `position` under `parentId` went, with its subtree
    changed,    // what the row of `id` shows changed (title, flags, children count)
    expanded,   // `id` joined the expansion set
    collapsed,  // `id` left the expansion set
  };
  Kind kind = Kind::reset;
  std::int64_t id = 0;
  std::optional<std::int64_t> parentId;
  std::size_t position = 0;
};

class TaskTreeController {
 public:
  explicit TaskTreeController(QivDatabase& database);
  virtual ~TaskTreeController();
  TaskTreeController(const TaskTreeController&) = delete;
  TaskTreeController& operator=(const TaskTreeController&) = delete;

  // Answers the selected task id, or none.
  std::function<std::optional<std::int64_t>()> selectedIdGetter;
  // Receives the task to select after a reload, or none.
  std::function<void(std::optional<std::int64_t>)> onRestoreSelection;

  // --- Loading ---------------------------------------------------------

  // Reloads the whole tree from the store, keeping expansion by task id and
  // the selection (a vanished selected task gives way to its nearest
  // surviving ancestor, or none). The first load of a controller applies
  // the saved tree state. A call while a load runs returns at once, and
  // one more load follows the running one, so a change made meanwhile is
  // never missed. The tree is swapped in only when read completely: a
  // failed read leaves the previous tree, clears the loading state,
  // notifies, and throws the store's error.
  [[nodiscard]] virtual Task<void> loadTree();
  bool isLoaded() const { return isLoaded_; }
  // How many times the whole tree was swapped (loads and changes of shape
  // read from the store). Each swap is also logged at debug level in the
  // "qiv-outline" domain.
  std::size_t reloadCount() const { return reloadCount_; }
  bool isLoading() const { return isLoading_; }

  // --- Reading -----------------------------------------------------------

  // The top-level nodes in display order; valid until the next change.
  const TaskTreeNode::List& roots() const { return *roots_; }
  // The loaded node of task `taskId`, or null. Valid until the next change.
  const TaskTreeNode* nodeById(std::int64_t taskId) const;
  // The title and parent of the loaded node of `taskId`; none when the tree
  // holds no node for it (also before the first load).
  virtual std::optional<TaskTreeNodeInfo> findNode(std::int64_t taskId) const;
  // The list that holds the task's node: the roots for a root, the loaded
  // parent's children; an empty list for a task or parent not loaded.
  const TaskTreeNode::List& getSiblings(std::int64_t taskId) const;
  // The task's position among its siblings, or -1.
  std::ptrdiff_t siblingIndex(std::int64_t taskId) const;
  bool isExpanded(std::int64_t taskId) const { return expanded_.contains(taskId); }
  // Task `taskId` lies anywhere below the loaded node `ancestorId`; false
  // when that node is not loaded.
  bool isDescendant(std::int64_t ancestorId, std::int64_t taskId) const;

  // --- Edits -------------------------------------------------------------
  // Create, rename and delete write the store before the tree, so a failing
  // write (the store's exception) leaves the tree as it was.

  // A new untitled task at the end of `parentId`'s children (of the top
  // level when none); the parent is expanded. Renumbers the list 0..n-1 in
  // the same transaction when a delete left gaps in it, so siblings never
  // share a key. Answers the new task's id.
  [[nodiscard]] Task<std::int64_t> createTask(std::optional<std::int64_t> parentId);
  [[nodiscard]] Task<std::int64_t> createChildTask(std::int64_t parentId) { return createTask(parentId); }
  // Stores `title` exactly as given; updates the node and notifies only
  // when the loaded title differs.
  [[nodiscard]] Task<void> updateTaskTitle(std::int64_t taskId, std::string title);
  // Removes the task and its subtree (nothing when it is not loaded); the
  // siblings keep their keys. A running record of a task that goes is
  // closed in the same transaction; answers whether it was, so the caller
  // forgets it.
  [[nodiscard]] Task<bool> deleteTask(std::int64_t taskId, RunningRecord running = {});

  // --- Expansion and the saved state ------------------------------------

  void toggleExpanded(std::int64_t taskId);
  void expandAll();
  void collapseAll();
  // Expands every loaded ancestor of the task; nothing when not loaded.
  void revealNode(std::int64_t taskId);
  // Saves the tree state now, or once more after the save that runs.
  // Nothing before the first load applied the saved state.
  virtual void scheduleUiStateSave();
  // Writes the tree state now (write failures are dropped); nothing before
  // the first load applied the saved state. Awaited by the exit sequence.
  [[nodiscard]] virtual Task<void> persistUiState();

  // --- Moves ---------------------------------------------------------------
  // The tree changes first; then the task's new parent and key and the
  // renumbered keys of the lists it left and entered are written in one
  // transaction. When that fails the tree is reloaded from the store and
  // the store's exception is thrown; when the store refuses the move (its
  // rows differ from the loaded tree) the tree is reloaded and the answer
  // is false.

  // Moves the task under `parentId` (top level when none) at `position`.
  // False, changing nothing, when the task is not loaded or the parent is
  // the task itself or lies below it.
  [[nodiscard]] Task<bool> moveTask(std::int64_t taskId, std::optional<std::int64_t> parentId, std::size_t position);
  [[nodiscard]] Task<bool> move(std::int64_t taskId, TaskMove move);
  [[nodiscard]] Task<bool> moveUp(std::int64_t taskId);
  [[nodiscard]] Task<bool> moveDown(std::int64_t taskId);
  [[nodiscard]] Task<bool> moveToParentLevel(std::int64_t taskId);
  [[nodiscard]] Task<bool> moveUnderPrevious(std::int64_t taskId);
  bool canMove(std::int64_t taskId, TaskMove move) const;
  bool canMoveUp(std::int64_t taskId) const { return siblingIndex(taskId) > 0; }
  bool canMoveDown(std::int64_t taskId) const;
  bool canMoveToParentLevel(std::int64_t taskId) const;
  bool canMoveUnderPrevious(std::int64_t taskId) const { return canMoveUp(taskId); }

  // Ends the controller: no more notifications; later loads do nothing.
  virtual void dispose();

  // Emitted when loading starts and ends and whenever the tree changes.
  sigc::signal<void()>& signalChanged() { return changed_; }
  // Each change of what the tree shows, for views that update row by row.
  sigc::signal<void(const TaskTreeChange&)>& signalTreeChanged() { return treeChanged_; }

 protected:
  // For stand-ins in tests of other views, which override what they use.
  sigc::signal<void()> changed_;

 private:
  using NodePtr = std::shared_ptr<TaskTreeNode>;
  struct LoadedTree;

  // One load; answers the selection to restore when it must change.
  Task<std::optional<std::optional<std::int64_t>>> loadOnce();
  // Puts `tree` in place of the shown one, keeping expansion and the
  // selection as they are now, as loadTree() says; answers the selection to
  // restore when it must change. Emits the reset.
  std::optional<std::optional<std::int64_t>> adoptTree(std::unique_ptr<LoadedTree> tree);
  Task<std::unique_ptr<LoadedTree>> readTree();
  void onTasksCommitted();
  Task<void> followStore();
  // When `tree` has the shown tree's shape, updates the rows whose task
  // differs and answers true; false, touching nothing, otherwise.
  bool patchRows(const LoadedTree& tree);
  // Frees a replaced tree over several turns of the loop. Touches nothing
  // of the controller, so it may outlive it.
  static Task<void> freeInSlices(std::unique_ptr<LoadedTree> tree);
  void runQueuedSaves();
  TaskTreeNode::List* listFor(std::optional<std::int64_t> parentId) const;
  std::vector<std::string> worldIdPath(std::optional<std::int64_t> taskId) const;
  std::optional<std::int64_t> resolveWorldIdPath(const std::vector<std::string>& path) const;
  void expandAncestors(std::int64_t taskId);
  void registerNode(const NodePtr& node);
  void removeFromMaps(const TaskTreeNode& node);
  // Gives `list` the keys 0..n-1 in memory, as the store got them.
  void renumberInMemory(TaskTreeNode::List& list);
  void setExpanded(std::int64_t taskId, bool expanded);
  void emitChange(TaskTreeChange::Kind kind, std::int64_t id, std::optional<std::int64_t> parentId = std::nullopt,
                  std::size_t position = 0);
  void notify();

  QivDatabase& database_;
  TaskWriteService writes_;
  UiStateStore uiStateStore_;
  std::shared_ptr<TaskTreeNode::List> roots_ = std::make_shared<TaskTreeNode::List>();
  std::unordered_map<std::int64_t, NodePtr> nodesById_;
  std::unordered_map<std::string, NodePtr> nodesByWorldId_;
  // Ids in the order their nodes were first registered: the order of the
  // saved "expanded" list. Holds ids that went; readers skip them.
  std::vector<std::int64_t> registrationOrder_;
  std::unordered_set<std::int64_t> expanded_;
  bool isLoaded_ = false;
  bool isLoading_ = false;
  bool reloadQueued_ = false;
  bool uiStateRestored_ = false;
  bool saveRunning_ = false;
  bool saveQueued_ = false;
  bool disposed_ = false;
  bool followScheduled_ = false;
  bool following_ = false;
  bool followQueued_ = false;
  std::uint64_t storeGeneration_ = 0;  // raised by every commit that changed tasks
  std::uint64_t loadGeneration_ = 0;   // storeGeneration_ when the last load began to read
  std::size_t reloadCount_ = 0;
  sigc::connection tasksWatch_;
  std::vector<std::string> lastSelectedPath_;
  sigc::signal<void(const TaskTreeChange&)> treeChanged_;
  LifetimeGuard lifetime_;  // last member: dies first
};

}  // namespace qiv
