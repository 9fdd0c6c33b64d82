/*
 * Mirrors the controller's loaded nodes as rows that hold nothing but a task id. The constructor
 * fills the first store in one go; later apply() edits the rows concerned or, on a reset, has
 * startRebuild() begin a second store, which continueRebuild() fills in slices and then puts in
 * place of the first. Both ways of filling run on fillFor(), whose explicit stack lets it stop and
 * go on. Rows are found by the controller's sibling positions, so changes must be applied in the
 * order they happened.
 */
#include "presentation/widgets/task_tree/task_tree_model.h"

#include <vector>

namespace qiv {

TaskTreeModel::TaskTreeModel(TaskTreeController& controller) : controller_(controller) {
  columns_.add(idColumn_);
  store_ = Gtk::TreeStore::create(columns_);
  // The shared pointer has an empty owner: it points at the controller's list without ever
  // deleting it. The list is only read, despite the cast.
  fill(store_->gobj(), std::shared_ptr<TaskTreeNode::List>(std::shared_ptr<TaskTreeNode::List>(),
                                                           const_cast<TaskTreeNode::List*>(&controller_.roots())),
       nullptr);
}

std::int64_t TaskTreeModel::idAt(const Gtk::TreeModel::iterator& row) const { return (*row)[idColumn_]; }

std::optional<Gtk::TreePath> TaskTreeModel::pathFor(std::int64_t id) const {
  // Indices are gathered from the task up to its root and reversed at the end: the third child of
  // the second root gives 2, 1 and so the path 1:2.
  std::vector<int> indices;
  const TaskTreeNode* node = controller_.nodeById(id);
  while (node) {
    const std::ptrdiff_t at = controller_.siblingIndex(node->task.id);
    if (at < 0) return std::nullopt;
    indices.push_back(static_cast<int>(at));
    if (!node->task.parentId) break;
    node = controller_.nodeById(*node->task.parentId);
    if (!node) return std::nullopt;
  }
  if (indices.empty()) return std::nullopt;
  Gtk::TreePath path;
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) path.push_back(*it);
  return path;
}

bool TaskTreeModel::iterFor(std::optional<std::int64_t> id, GtkTreeIter& iter) const {
  if (!id) return false;
  std::optional<Gtk::TreePath> path = pathFor(*id);
  if (!path) return false;
  GtkTreeModel* model = GTK_TREE_MODEL(store_->gobj());
  if (!gtk_tree_model_get_iter(model, &iter, path->gobj())) return false;
  gint64 stored = 0;
  gtk_tree_model_get(model, &iter, 0, &stored, -1);
  // The path comes from the controller, not the store, so the id found there is compared: a store
  // out of step gives false instead of another task's row.
  return stored == *id;
}

namespace {

// A first slice small enough for a frame; a small outline is complete after it.
constexpr std::chrono::microseconds kFirstSlice{8000};

}  // namespace

void TaskTreeModel::startRebuild() {
  pending_ = Gtk::TreeStore::create(columns_);
  fillStack_.clear();
  // The roots list is the controller's own object for its whole life.
  std::shared_ptr<TaskTreeNode::List> roots(std::shared_ptr<TaskTreeNode::List>(),
                                           const_cast<TaskTreeNode::List*>(&controller_.roots()));
  // The count is taken now and read down to zero over later slices, which holds only while the
  // list is unchanged.
  fillStack_.push_back({roots, roots->size(), GtkTreeIter{}, false});
  continueRebuild(kFirstSlice);
}

bool TaskTreeModel::continueRebuild(std::chrono::microseconds budget) {
  if (!pending_) return true;
  if (!fillFor(pending_->gobj(), fillStack_, budget)) return false;
  // The swap waits for the last row, so store() never shows a partly filled tree.
  store_ = pending_;
  pending_.reset();
  return true;
}

void TaskTreeModel::fill(GtkTreeStore* store, const std::shared_ptr<TaskTreeNode::List>& list, GtkTreeIter* parent) {
  std::vector<Pending> stack;
  stack.push_back({list, list->size(), parent ? *parent : GtkTreeIter{}, parent != nullptr});
  fillFor(store, stack, std::chrono::microseconds::zero());
}

bool TaskTreeModel::fillFor(GtkTreeStore* store, std::vector<Pending>& stack, std::chrono::microseconds budget) {
  // Each list is filled back to front, prepending: a prepended row and all
  // its ancestors then stand first among their siblings, so the store finds
  // each new row's place and path in time proportional to the depth, not
  // to the number of siblings before it.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::size_t made = 0;
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.remaining == 0) {
      stack.pop_back();
      continue;
    }
    // With three nodes left this takes index 2, then 1, then 0; each is prepended, so the rows end
    // up in the order 0, 1, 2.
    const TaskTreeNode& node = *(*top.list)[--top.remaining];
    GtkTreeIter row;
    gtk_tree_store_insert_with_values(store, &row, top.hasParent ? &top.parent : nullptr, 0, 0,
                                      static_cast<gint64>(node.task.id), -1);
    // The push may move the stack's storage and leave `top` dangling, so `top` is not used after
    // it. The children are done before the next sibling.
    if (!node.children->empty()) stack.push_back({node.children, node.children->size(), row, true});
    // The clock is read once per 256 rows, so a slice can overrun its budget by up to that many.
    if (budget.count() > 0 && ++made % 256 == 0 && std::chrono::steady_clock::now() >= deadline) {
      return stack.empty();
    }
  }
  return true;
}

void TaskTreeModel::apply(const TaskTreeChange& change) {
  // A pending fill has already copied part of the old lists, so a change to the rows starts it
  // afresh; expanding and collapsing alter no row and let it run on.
  if (change.kind == TaskTreeChange::Kind::reset ||
      (pending_ && change.kind != TaskTreeChange::Kind::expanded && change.kind != TaskTreeChange::Kind::collapsed)) {
    startRebuild();
    return;
  }
  GtkTreeStore* store = store_->gobj();
  GtkTreeModel* model = GTK_TREE_MODEL(store);
  GtkTreeIter parent;
  switch (change.kind) {
    case TaskTreeChange::Kind::reset:
      return;
    case TaskTreeChange::Kind::inserted: {
      const bool hasParent = iterFor(change.parentId, parent);
      if (change.parentId && !hasParent) return;  // under a row that is not shown
      const TaskTreeNode* node = controller_.nodeById(change.id);
      if (!node) return;
      GtkTreeIter row;
      gtk_tree_store_insert_with_values(store, &row, hasParent ? &parent : nullptr, static_cast<gint>(change.position),
                                        0, static_cast<gint64>(change.id), -1);
      // The new node may bring a loaded subtree, which is filled without a time limit.
      fill(store, node->children, &row);
      return;
    }
    case TaskTreeChange::Kind::removed: {
      const bool hasParent = iterFor(change.parentId, parent);
      if (change.parentId && !hasParent) return;
      GtkTreeIter row;
      // The row is found by parent and position, since pathFor() needs a node the controller still
      // holds.
      if (gtk_tree_model_iter_nth_child(model, &row, hasParent ? &parent : nullptr,
                                        static_cast<gint>(change.position))) {
        gtk_tree_store_remove(store, &row);
      }
      return;
    }
    case TaskTreeChange::Kind::changed: {
      GtkTreeIter row;
      if (!iterFor(change.id, row)) return;
      GtkTreePath* path = gtk_tree_model_get_path(model, &row);
      // Nothing is stored; the signal makes the view measure and draw the row again from the node.
      gtk_tree_model_row_changed(model, path, &row);
      gtk_tree_path_free(path);
      return;
    }
    case TaskTreeChange::Kind::expanded:
    case TaskTreeChange::Kind::collapsed:
      return;  // the view's part
  }
}

}  // namespace qiv
