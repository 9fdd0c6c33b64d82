// The rows a tree view shows for a TaskTreeController: a Gtk::TreeStore
// holding one task id per loaded node, in the controller's order, kept in
// step change by change (TaskTreeChange) so that an edit touches only its
// own rows. What a row draws is read from the controller's node when it is
// drawn, so renumbering and renaming cost no store work.
//
// Main loop only. Borrows the controller, which must outlive the model.
#pragma once

#include <gtkmm/treestore.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>
#include <optional>

#include "presentation/providers/task_tree_controller.h"

namespace qiv {

class TaskTreeModel {
 public:
  explicit TaskTreeModel(TaskTreeController& controller);

  // The current store. A reset replaces it by a new one filled away from
  // any view (far cheaper than filling a shown one), so a view takes the
  // new store after each reset.
  const Glib::RefPtr<Gtk::TreeStore>& store() const { return store_; }
  // The task id of a row of store().
  std::int64_t idAt(const Gtk::TreeModel::iterator& row) const;
  // The row of task `id`, or none when it is not shown (not loaded, or
  // under a node that is not loaded).
  std::optional<Gtk::TreePath> pathFor(std::int64_t id) const;

  // Applies one change of the controller. A reset starts filling a new
  // store; a small tree is filled at once, a large one by continueRebuild().
  // Any other change while a fill is pending starts it again.
  void apply(const TaskTreeChange& change);
  // A new store is being filled: store() still is the old one, whose rows
  // no longer match the controller.
  bool rebuilding() const { return static_cast<bool>(pending_); }
  // Fills for at most `budget`; true once the new store is complete and has
  // become store(). The old store is then the caller's to drop.
  bool continueRebuild(std::chrono::microseconds budget);

 private:
  struct Pending {
    std::shared_ptr<TaskTreeNode::List> list;  // kept alive while it is read
    std::size_t remaining;
    GtkTreeIter parent;
    bool hasParent;
  };
  void startRebuild();
  // Fills the rows of `list` and their subtrees below `parent` (the top
  // level when null) into `store`, to the end.
  void fill(GtkTreeStore* store, const std::shared_ptr<TaskTreeNode::List>& list, GtkTreeIter* parent);
  // Runs `stack` on for at most `budget` (unbounded when zero); true when done.
  static bool fillFor(GtkTreeStore* store, std::vector<Pending>& stack, std::chrono::microseconds budget);
  bool iterFor(std::optional<std::int64_t> id, GtkTreeIter& iter) const;

  TaskTreeController& controller_;
  Gtk::TreeModelColumn<gint64> idColumn_;
  Gtk::TreeModel::ColumnRecord columns_;
  Glib::RefPtr<Gtk::TreeStore> store_;
  Glib::RefPtr<Gtk::TreeStore> pending_;
  std::vector<Pending> fillStack_;
};

}  // namespace qiv
