// The outline's tree model over one open database, as the shared providers
// use it. The outline supplies the implementation.
//
// Main loop only. Made by taskTreeControllerProvider for each open
// database, which sets the two hooks, forwards signalChanged() to its
// watchers and calls dispose() when the database changes.
#pragma once

#include <sigc++/sigc++.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace qiv {

// What a loaded tree node tells of its task (read by the status bar).
struct TaskTreeNodeInfo {
  std::string title;
  std::optional<std::int64_t> parentId;
};

class TaskTreeController {
 public:
  virtual ~TaskTreeController();

  // Answers the selected task id, or none.
  std::function<std::optional<std::int64_t>()> selectedIdGetter;
  // Receives the task to select after a reload, or none.
  std::function<void(std::optional<std::int64_t>)> onRestoreSelection;

  // Reloads the whole tree from the store; returns at once while a load
  // runs; a failure is passed on after the loading state was cleared.
  [[nodiscard]] virtual Task<void> loadTree() = 0;
  // Saves the tree state now, or after the save that runs (saves coalesce).
  virtual void scheduleUiStateSave() = 0;
  virtual void dispose() = 0;
  // The loaded node of task `taskId`, or none when the tree holds no node
  // for it (also before the first load).
  virtual std::optional<TaskTreeNodeInfo> findNode(std::int64_t taskId) const;

  // Emitted when loading starts and ends and whenever the tree changes.
  sigc::signal<void()>& signalChanged() { return changed_; }

 protected:
  sigc::signal<void()> changed_;
};

}  // namespace qiv
