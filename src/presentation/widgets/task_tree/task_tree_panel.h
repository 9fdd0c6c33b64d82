// The outline pane: a toolbar over the tree of the open database's
// TaskTreeController, or the empty-outline view when there are no tasks.
// Turns what the rows report into controller operations, keeps which row
// is in rename mode, removes tasks together with their running time
// record, and publishes its create and move actions (taskCreationProvider,
// taskMoveProvider) for the global shortcuts after its first frame; on
// disposal it clears them when they are still its own.
//
// Main loop only. The container outlives the panel.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/stack.h>
#include <sigc++/sigc++.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "presentation/widgets/deferred_spinner.h"
#include "presentation/providers/task_move.h"

namespace qiv {

class ProviderContainer;
class TaskTreeController;
class TaskTreeView;

class TaskTreePanel : public Gtk::Box {
 public:
  explicit TaskTreePanel(ProviderContainer& container);
  ~TaskTreePanel() override;

  // A new root task, selected and in rename mode. A store failure is shown
  // ("Could not create the task: ..."), and the keys typed for the title
  // meanwhile are dropped, not typed into the focused note.
  [[nodiscard]] Task<void> createTask();
  // A new last child of `parentId`, likewise; the parent opens.
  [[nodiscard]] Task<void> createChildTask(std::int64_t parentId);
  // Removes the task and its subtree, closing their running time record
  // first (when that fails, nothing is deleted) and clearing a selection
  // inside the subtree. No confirmation.
  [[nodiscard]] Task<void> deleteTask(std::int64_t taskId);
  // Applies `move` to the task; when it moved, reveals and shows its row.
  [[nodiscard]] Task<void> moveTask(std::int64_t taskId, TaskMove move);
  // The published actions: nothing without a controller (and, for the
  // child and the moves, without a selected task).
  [[nodiscard]] Task<void> createTaskFromShortcut();
  [[nodiscard]] Task<void> createChildTaskFromShortcut();
  [[nodiscard]] Task<void> moveSelectedFromShortcut(TaskMove move);

  // A tap on a row in the compact layout: the shell opens the task page.
  sigc::signal<void()>& signalOpenTask() { return openTask_; }

  TaskTreeView* treeViewForTesting() { return view_.get(); }
  std::optional<std::int64_t> editingTaskIdForTesting() const { return editingTaskId_; }

 private:
  struct Link;

  void followController();
  void refresh();
  void publishActions();
  void selectAndRename(std::int64_t taskId);
  void scrollNodeIntoView(std::int64_t taskId);
  Task<void> dropOnRow(std::int64_t dragged, std::int64_t target, DropPosition zone);
  Task<void> dropOnEmptyOutline(std::int64_t dragged);
  // Runs `operation`; a failure shows in the message bar.
  void runReported(std::function<Task<void>()> operation);
  std::optional<std::int64_t> selectedTaskId() const;

  ProviderContainer& container_;
  std::shared_ptr<TaskTreeController> controller_;
  std::shared_ptr<Link> link_;

  Gtk::Box toolbar_;
  Gtk::Button newTask_, newChild_, delete_, expandAll_, collapseAll_;
  Gtk::Separator divider_;
  Gtk::Stack stack_;
  DeferredSpinner waiting_;
  Gtk::EventBox emptyView_;
  Gtk::ScrolledWindow scroller_;
  std::unique_ptr<TaskTreeView> view_;

  std::optional<std::int64_t> editingTaskId_;
  bool initialScrollDone_ = false;
  bool published_ = false;
  std::vector<sigc::connection> watches_;
  sigc::signal<void()> openTask_;
  LifetimeGuard lifetime_;  // last member: dies first
};

}  // namespace qiv
