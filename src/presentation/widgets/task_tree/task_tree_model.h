// The rows a tree view shows for a TaskTreeController: a Gtk::TreeStore
// holding one task id per loaded node, in the controller's order, kept in
// step change by change (TaskTreeChange) so that an edit touches only its
// own rows. What a row draws is read from the controller's node when it is
// drawn, so renumbering and renaming cost no store work.
//
// Main loop only. Borrows the controller, which must outlive the model.
#pragma once

#include <gtkmm/treestore.h>

#include <cstdint>
#include <optional>

#include "presentation/widgets/task_tree/task_tree_controller.h"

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

  // Applies one change of the controller. For a reset, store() is new.
  void apply(const TaskTreeChange& change);

 private:
  void rebuild();
  // Appends the rows of `list` and their subtrees below `parent` (the top
  // level when null).
  void fill(const TaskTreeNode::List& list, GtkTreeIter* parent);
  bool iterFor(std::optional<std::int64_t> id, GtkTreeIter& iter) const;

  TaskTreeController& controller_;
  Gtk::TreeModelColumn<gint64> idColumn_;
  Gtk::TreeModel::ColumnRecord columns_;
  Glib::RefPtr<Gtk::TreeStore> store_;
};

}  // namespace qiv
