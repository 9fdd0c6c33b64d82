/*
 * Shows the outline with its toolbar and turns clicks, shortcuts, menu requests and drops into
 * operations on the tree controller. followController() builds a new view for each new controller
 * and wires its signals; refresh() then decides which parts show and which buttons work. The
 * selection lives in selectedTaskIdProvider: the view's choice is written there and comes back
 * through a listener. Operations are coroutines, so after a wait those that go on to touch the
 * panel check a lifetime token, and most also check that the controller is still the same one.
 */
#include "presentation/widgets/task_tree/task_tree_panel.h"

#include "data/database/sql_error.h"
#include "core/async/next_idle.h"
#include "presentation/widgets/shown_by_state.h"

#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <exception>
#include <string>

#include "presentation/widgets/compact_layout.h"
#include "core/async/spawn.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_editor/task_editor_panel.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/task_tree/task_tree_view.h"
#include "presentation/widgets/time_tracking/toggle_tracking.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

// What the published actions reach the panel through; the panel drops it
// first thing on disposal, so a published action outliving the panel does
// nothing. Its identity tells the panel's own published values apart.
struct TaskTreePanel::Link {
  TaskTreePanel* panel;
};

namespace {

// The empty outline accepts this target only, and only from within the application.
constexpr const char* kRowTarget = "application/x-qiv-task-row";

enum class CreationKind { task, childTask };

struct PanelCreationAction {
  std::weak_ptr<void> link;
  TaskTreePanel* panel;
  CreationKind kind;
  // run() is static and takes its values as copies, because the provider may replace or destroy
  // this function object while the coroutine still waits.
  Task<void> operator()() const { return run(link, panel, kind); }
  static Task<void> run(std::weak_ptr<void> link, TaskTreePanel* panel, CreationKind kind) {
    // `panel` is a plain pointer and may be used only once the link is known to exist.
    if (link.expired()) co_return;
    if (kind == CreationKind::task) {
      co_await panel->createTaskFromShortcut();
    } else {
      co_await panel->createChildTaskFromShortcut();
    }
  }
};

// Built like PanelCreationAction, with the move handed over at the call.
struct PanelMoveAction {
  std::weak_ptr<void> link;
  TaskTreePanel* panel;
  Task<void> operator()(TaskMove move) const { return run(link, panel, move); }
  static Task<void> run(std::weak_ptr<void> link, TaskTreePanel* panel, TaskMove move) {
    if (link.expired()) co_return;
    co_await panel->moveSelectedFromShortcut(move);
  }
};

bool sameLink(const std::weak_ptr<void>& a, const std::shared_ptr<void>& b) {
  // Neither owner sorts before the other exactly when both share one control block, so this
  // compares identity without locking the weak pointer.
  return !a.owner_before(b) && !b.owner_before(a);
}

// Compact buttons, so that the toolbar fits the narrowest outline pane.
const Glib::RefPtr<Gtk::CssProvider>& toolbarButtonCss() {
  // Created on first use and shared by the buttons from then on.
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    Glib::RefPtr<Gtk::CssProvider> provider = Gtk::CssProvider::create();
    provider->load_from_data("button { padding: 4px; min-width: 0; min-height: 0; }");
    return provider;
  }();
  return css;
}

void setUpButton(Gtk::Button& button, const char* icon, const char* tooltip) {
  button.get_style_context()->add_provider(toolbarButtonCss(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  button.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button.set_relief(Gtk::RELIEF_NONE);
  button.set_tooltip_text(tooltip);
  // A click leaves the keyboard focus where it was, for instance in the note editor.
  button.set_focus_on_click(false);
}

}  // namespace

TaskTreePanel::TaskTreePanel(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      container_(container),
      link_(std::make_shared<Link>(Link{this})),
      toolbar_(Gtk::ORIENTATION_HORIZONTAL, 2),
      divider_(Gtk::ORIENTATION_HORIZONTAL) {
  get_style_context()->add_class("qiv-task-tree-panel");
  setUpButton(newTask_, "list-add-symbolic", "New task (Ctrl+N)");
  setUpButton(newChild_, "folder-new-symbolic", "New child task (Ctrl+Shift+N)");
  setUpButton(delete_, "edit-delete-symbolic", "Delete task");
  setUpButton(expandAll_, "pan-down-symbolic", "Expand all");
  setUpButton(collapseAll_, "pan-end-symbolic", "Collapse all");
  toolbar_.set_border_width(2);
  toolbar_.pack_start(newTask_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(newChild_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(delete_, Gtk::PACK_SHRINK);
  toolbar_.pack_end(collapseAll_, Gtk::PACK_SHRINK);
  toolbar_.pack_end(expandAll_, Gtk::PACK_SHRINK);
  newTask_.signal_clicked().connect([this] { runReported([this] { return createTaskFromShortcut(); }); });
  newChild_.signal_clicked().connect([this] {
    // The id is fixed at the click, so a selection that changes before the operation runs does not
    // redirect it.
    if (std::optional<std::int64_t> selected = selectedTaskId()) {
      runReported([this, id = *selected] { return createChildTask(id); });
    }
  });
  delete_.signal_clicked().connect([this] {
    if (std::optional<std::int64_t> selected = selectedTaskId()) runReported([this, id = *selected] { return deleteTask(id); });
  });
  expandAll_.signal_clicked().connect([this] {
    if (controller_) controller_->expandAll();
  });
  collapseAll_.signal_clicked().connect([this] {
    if (controller_) controller_->collapseAll();
  });

  // The empty outline: a hint, a way to begin, and a place to drop a row.
  auto* empty = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  empty->set_valign(Gtk::ALIGN_CENTER);
  empty->set_halign(Gtk::ALIGN_CENTER);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("folder-documents-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon->get_style_context()->add_class("dim-label");
  empty->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* hint = Gtk::make_managed<Gtk::Label>("No tasks yet");
  hint->get_style_context()->add_class("dim-label");
  empty->pack_start(*hint, Gtk::PACK_SHRINK);
  auto* first = Gtk::make_managed<Gtk::Button>("Create your first task");
  first->set_image_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  first->set_always_show_image(true);
  first->set_relief(Gtk::RELIEF_NONE);
  first->signal_clicked().connect([this] { runReported([this] { return createTaskFromShortcut(); }); });
  empty->pack_start(*first, Gtk::PACK_SHRINK);
  emptyView_.add(*empty);
  // GTK handles only the motion feedback here; the drop handler must end the drag itself.
  emptyView_.drag_dest_set({Gtk::TargetEntry(kRowTarget, Gtk::TARGET_SAME_APP)}, Gtk::DEST_DEFAULT_MOTION,
                           Gdk::ACTION_MOVE);
  emptyView_.signal_drag_drop().connect([this](const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                                               guint time) {
    // The task comes from the view's own drag state, not from transferred data; without one the
    // drag is finished as unsuccessful and nothing moves.
    std::optional<std::int64_t> dragged = view_ ? view_->draggedTaskIdForTesting() : std::nullopt;
    context->drag_finish(dragged.has_value(), false, time);
    if (dragged) spawn(dropOnEmptyOutline(*dragged));
    return true;
  });

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* loading = Gtk::make_managed<DeferredSpinner>();
  loading->start();
  // The page names are the strings refresh() chooses from.
  stack_.add(*loading, "loading");
  stack_.add(emptyView_, "empty");
  stack_.add(scroller_, "tree");
  waiting_.start();
  waiting_.set_halign(Gtk::ALIGN_CENTER);
  waiting_.set_valign(Gtk::ALIGN_CENTER);

  pack_start(toolbar_, Gtk::PACK_SHRINK);
  pack_start(divider_, Gtk::PACK_SHRINK);
  pack_start(stack_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(waiting_, Gtk::PACK_EXPAND_WIDGET);
  // This must come before the parts are taken out of show_all() below, which would otherwise skip
  // them and leave their contents hidden.
  show_all_children();
  // Which of these shows is the panel's own decision, whatever show_all()
  // a parent runs.
  for (Gtk::Widget* part : std::initializer_list<Gtk::Widget*>{&toolbar_, &divider_, &stack_, &waiting_}) {
    part->set_no_show_all(true);
  }

  watches_.push_back(container_.listen(taskTreeControllerProvider, [this] { followController(); }));
  // The view is brought in line first, then the buttons that need a selection.
  watches_.push_back(container_.listen(selectedTaskIdProvider, [this] {
    if (view_) view_->showSelection(selectedTaskId());
    refresh();
  }));
  // The controller may exist already, so the first view is not left to the listener.
  followController();

  LifetimeToken alive = lifetime_.token();
  // In GLib a larger number is a lower priority, so pending redraws go before this. Until it has
  // run, `published_` is false and the destructor leaves the providers alone. The token covers a
  // panel destroyed before then.
  connectIdleOnce(
      [this, alive] {
        if (alive.alive()) publishActions();
      },
      GDK_PRIORITY_REDRAW + 10);
}

TaskTreePanel::~TaskTreePanel() {
  // Disconnected first, so that no provider change, including those made below, calls into a panel
  // being destroyed.
  for (sigc::connection& watch : watches_) watch.disconnect();
  const std::shared_ptr<void> mine = link_;
  link_.reset();
  if (!published_) return;
  try {
    ValueController<std::optional<TaskCreationActions>>& creation = container_.controller(taskCreationProvider);
    if (const std::optional<TaskCreationActions>& held = creation.value()) {
      // target() gives null unless the held function is of this very type, and the link then tells
      // whose it is. A newer panel may have published its own actions by now, and those must stay.
      const auto* action = held->createTask.target<PanelCreationAction>();
      if (action && sameLink(action->link, mine)) creation.value(std::nullopt);
    }
    ValueController<TaskMoveAction>& move = container_.controller(taskMoveProvider);
    if (const auto* action = move.value().target<PanelMoveAction>(); action && sameLink(action->link, mine)) {
      move.value(TaskMoveAction());
    }
  } catch (...) {
    // A newer panel's actions, or none: nothing of ours to clear.
  }
}

void TaskTreePanel::publishActions() {
  // Set before the values are written, so the destructor looks for them even when one of the calls
  // below throws.
  published_ = true;
  // The actions hold the link weakly, so a published copy does not keep it alive.
  const std::weak_ptr<void> link = std::static_pointer_cast<void>(link_);
  container_.controller(taskCreationProvider)
      .value(TaskCreationActions{.createTask = PanelCreationAction{link, this, CreationKind::task},
                                 .createChildTask = PanelCreationAction{link, this, CreationKind::childTask}});
  container_.controller(taskMoveProvider).value(PanelMoveAction{link, this});
}

// --- Following the controller and the selection -----------------------------------

void TaskTreePanel::followController() {
  const std::shared_ptr<TaskTreeController>& current = container_.read(taskTreeControllerProvider);
  // The same controller means only its contents or state changed: the view stays and refresh() is
  // enough.
  if (current != controller_) {
    // The old view is taken out of the scroller and destroyed before the controller it was built
    // on is let go.
    if (view_) scroller_.remove();
    view_.reset();
    controller_ = current;
    // A rename in progress belongs to the old controller's task; the same id may name another task
    // in the new one.
    editingTaskId_.reset();
    if (controller_) {
      view_ = std::make_unique<TaskTreeView>(container_, controller_);
      scroller_.add(*view_);
      view_->show();
      TaskTreeView& view = *view_;
      // The view does not settle the selection itself: the provider's listener brings it back
      // through showSelection(), as for a selection made elsewhere.
      view.signalSelect().connect([this](std::int64_t id) { container_.controller(selectedTaskIdProvider).value(id); });
      view.signalTap().connect([this](std::int64_t) {
        // In the wide layout a tap only selects.
        if (isCompactLayout(*this)) openTask_.emit();
      });
      view.signalStartRename().connect([this](std::int64_t id) {
        editingTaskId_ = id;
        view_->beginRename(id);
      });
      view.signalEndRename().connect([this](std::int64_t id, bool restoreFocus) {
        // Another row's rename may have begun before this one's end is reported; its id must not
        // be cleared.
        if (editingTaskId_ == id) editingTaskId_.reset();
        if (restoreFocus) restoreEditorFocus(container_);
      });
      view.signalRename().connect([this](std::int64_t id, std::string title) {
        ViewContext context(*this);
        // The coroutine holds the controller and not the panel, so a typed title is still written
        // when the panel goes away meanwhile. That is why no lifetime token is needed here.
        spawn([controller = controller_, id, title = std::move(title), context]() -> Task<void> {
          try {
            co_await controller->updateTaskTitle(id, title);
          } catch (const std::exception& failure) {
            MessageBar::show(context, std::string("Rename failed: ") + failure.what(), MessageKind::failure);
          }
        });
      });
      view.signalAddChild().connect([this](std::int64_t id) { runReported([this, id] { return createChildTask(id); }); });
      view.signalDelete().connect([this](std::int64_t id) { runReported([this, id] { return deleteTask(id); }); });
      view.signalToggleTracking().connect(
          [this](std::int64_t id) { runReported([this, id] { return toggleTracking(container_, id); }); });
      view.signalMove().connect([this](std::int64_t id, TaskMove move) {
        ViewContext context(*this);
        spawn([this, id, move, context, alive = lifetime_.token()]() -> Task<void> {
          try {
            // moveTask() is a member, so the panel must exist when it starts; after its own wait
            // it checks again.
            if (alive.alive()) co_await moveTask(id, move);
          } catch (const std::exception& failure) {
            MessageBar::show(context, std::string("Move failed: ") + failure.what(), MessageKind::failure);
          }
        });
      });
      view.signalDrop().connect([this](std::int64_t dragged, std::int64_t target, DropPosition zone) {
        ViewContext context(*this);
        spawn([this, dragged, target, zone, context, alive = lifetime_.token()]() -> Task<void> {
          try {
            // The check is needed only before the call: dropOnRow() uses nothing of the panel
            // after its wait.
            if (alive.alive()) co_await dropOnRow(dragged, target, zone);
          } catch (const std::exception& failure) {
            MessageBar::show(context, std::string("Move failed: ") + failure.what(), MessageKind::failure);
          }
        });
      });
    }
  }
  refresh();
}

void TaskTreePanel::refresh() {
  // Without a controller the waiting spinner stands alone, and the early return below protects the
  // code that reads the controller.
  const bool open = controller_ != nullptr;
  showWhen(toolbar_, open);
  showWhen(divider_, open);
  showWhen(stack_, open);
  showWhen(waiting_, !open);
  if (!open) return;
  const std::optional<std::int64_t> selected = selectedTaskId();
  const bool hasRoots = !controller_->roots().empty();
  newChild_.set_sensitive(selected.has_value());
  delete_.set_sensitive(selected.has_value());
  expandAll_.set_sensitive(hasRoots);
  collapseAll_.set_sensitive(hasRoots);
  const char* page = "tree";
  // The spinner page is for a first load only; once the tree counts as loaded, a reload leaves the
  // rows in sight.
  if (controller_->isLoading() && !controller_->isLoaded()) {
    page = "loading";
  } else if (!hasRoots) {
    page = "empty";
  }
  if (stack_.get_visible_child_name() != page) stack_.set_visible_child(page);
  // Runs once in the panel's life, at the first refresh that finds both a loaded tree and a
  // selection. Later reloads leave the user's scroll position alone.
  if (!initialScrollDone_ && controller_->isLoaded() && selected) {
    initialScrollDone_ = true;
    scrollNodeIntoView(*selected);
  }
}

std::optional<std::int64_t> TaskTreePanel::selectedTaskId() const { return container_.read(selectedTaskIdProvider); }

// --- Operations -----------------------------------------------------------------------------

void TaskTreePanel::runReported(std::function<Task<void>()> operation) {
  // Taken while the panel exists, so the coroutine can report a failure without reaching through
  // `this`.
  ViewContext context(*this);
  spawn([operation = std::move(operation), context, alive = lifetime_.token()]() -> Task<void> {
    try {
      // The operations passed in capture the panel, hence the check before the call. Calling
      // inside the try block also reports what is thrown before the first wait.
      if (alive.alive()) co_await operation();
    } catch (const std::exception& failure) {
      MessageBar::show(context, failure.what(), MessageKind::failure);
    }
  });
}

Task<void> TaskTreePanel::createTaskFromShortcut() {
  if (!controller_) co_return;
  co_await createTask();
}

Task<void> TaskTreePanel::createChildTaskFromShortcut() {
  // Read when the shortcut runs; with nothing selected the command does nothing.
  const std::optional<std::int64_t> selected = selectedTaskId();
  if (!controller_ || !selected) co_return;
  co_await createChildTask(*selected);
}

Task<void> TaskTreePanel::moveSelectedFromShortcut(TaskMove move) {
  const std::optional<std::int64_t> selected = selectedTaskId();
  if (!controller_ || !selected) co_return;
  co_await moveTask(*selected, move);
}

Task<void> TaskTreePanel::createTask() {
  if (!controller_) co_return;
  LifetimeToken alive = lifetime_.token();
  // This copy keeps the controller alive during the wait, even if the panel switches to another
  // one, and is compared with `controller_` afterwards.
  std::shared_ptr<TaskTreeController> controller = controller_;
  // The title typed right after the command is for the new row's field.
  if (view_) view_->expectRename();
  std::int64_t id = 0;
  try {
    id = co_await controller->createTask(std::nullopt);
  } catch (const std::exception& failure) {
    // With the panel gone there is no rename to call off and no place for the message.
    if (!alive.alive()) co_return;
    // Takes back expectRename(), so that typing is no longer held for a field that will not open.
    if (view_) view_->abandonRename();
    MessageBar::show(*this, "Could not create the task: " + failureInWords(failure), MessageKind::failure);
    co_return;
  }
  // If the database changed during the wait, the new id, say 7, could name an unrelated task in
  // the new outline, so nothing is selected.
  if (alive.alive() && controller == controller_) selectAndRename(id);
}

// Follows createTask() step by step, with the same guards after the wait; only the parent differs.
Task<void> TaskTreePanel::createChildTask(std::int64_t parentId) {
  if (!controller_) co_return;
  LifetimeToken alive = lifetime_.token();
  std::shared_ptr<TaskTreeController> controller = controller_;
  if (view_) view_->expectRename();
  std::int64_t id = 0;
  try {
    id = co_await controller->createChildTask(parentId);
  } catch (const std::exception& failure) {
    if (!alive.alive()) co_return;
    if (view_) view_->abandonRename();
    MessageBar::show(*this, "Could not create the task: " + failureInWords(failure), MessageKind::failure);
    co_return;
  }
  if (alive.alive() && controller == controller_) selectAndRename(id);
}

void TaskTreePanel::selectAndRename(std::int64_t taskId) {
  container_.controller(selectedTaskIdProvider).value(taskId);
  controller_->revealNode(taskId);
  // Set before beginRename(): should that end another row's rename, the end signal carries the
  // other id and leaves this one in place.
  editingTaskId_ = taskId;
  if (view_) view_->beginRename(taskId);
  scrollNodeIntoView(taskId);
}

void TaskTreePanel::scrollNodeIntoView(std::int64_t taskId) {
  LifetimeToken alive = lifetime_.token();
  // Deferred behind pending redraws, so that a row just added or revealed can be laid out first.
  // The view is looked up when the callback runs, as it may have been replaced by then.
  connectIdleOnce(
      [this, alive, taskId] {
        if (alive.alive() && view_) view_->scrollToTask(taskId);
      },
      GDK_PRIORITY_REDRAW + 10);
}

Task<void> TaskTreePanel::deleteTask(std::int64_t taskId) {
  if (!controller_) co_return;
  std::shared_ptr<TaskTreeController> controller = controller_;
  LifetimeToken alive = lifetime_.token();
  // The ids are collected before the delete, while the nodes are still there to walk. A task that
  // is not loaded gives an empty list, and the selection then stays as it is.
  std::vector<std::int64_t> subtree;
  if (const TaskTreeNode* node = controller->nodeById(taskId)) {
    // An explicit stack instead of recursion, so a deep outline cannot exhaust the call stack.
    std::vector<const TaskTreeNode*> pending{node};
    while (!pending.empty()) {
      const TaskTreeNode* current = pending.back();
      pending.pop_back();
      subtree.push_back(current->task.id);
      for (const auto& child : *current->children) pending.push_back(child.get());
    }
  }
  auto inSubtree = [&subtree](std::optional<std::int64_t> id) {
    return id && std::find(subtree.begin(), subtree.end(), *id) != subtree.end();
  };
  // A selection that goes with the subtree moves to a neighbour (the next
  // sibling, else the previous one, else the parent), so the outline, the
  // editor and the status bar all name a task that still exists.
  const bool selectionGoes = inSubtree(selectedTaskId());
  // Chosen before the delete, while the siblings can still be read. Among 4, 7, 9, deleting 7
  // picks 9 and deleting 9 picks 7; an only child gives its parent, and the last root gives none,
  // which clears the selection.
  std::optional<std::int64_t> neighbour;
  if (selectionGoes) {
    if (const TaskTreeNode* node = controller->nodeById(taskId)) {
      const TaskTreeNode* parent = node->task.parentId ? controller->nodeById(*node->task.parentId) : nullptr;
      const TaskTreeNode::List& siblings = parent ? *parent->children : controller->roots();
      const std::ptrdiff_t at = positionOfNode(siblings, *node);
      // A negative position means the node was not found in the list; it fails both sibling tests
      // and falls through to the parent.
      if (at >= 0 && static_cast<std::size_t>(at) + 1 < siblings.size()) {
        neighbour = siblings[static_cast<std::size_t>(at) + 1]->task.id;
      } else if (at > 0) {
        neighbour = siblings[static_cast<std::size_t>(at) - 1]->task.id;
      } else if (parent) {
        neighbour = parent->task.id;
      }
    }
  }
  // A deliberate delete: unsaved note text of the tasks that go is not
  // written into them, nor reported as a failed save.
  discardUnsavedNotes(container_, subtree);
  // The running record of a task that goes is closed with the delete.
  if (co_await controller->deleteTask(taskId, runningRecordOf(container_))) clearActiveTrackingState(container_);
  if (!alive.alive()) co_return;
  // Reached only after a successful delete: a failure leaves by exception to runReported(), and
  // the selection stays on the task.
  if (selectionGoes) container_.controller(selectedTaskIdProvider).value(neighbour);
  if (view_ && controller == controller_) view_->showSelection(selectedTaskId());
}

Task<void> TaskTreePanel::moveTask(std::int64_t taskId, TaskMove move) {
  if (!controller_) co_return;
  std::shared_ptr<TaskTreeController> controller = controller_;
  LifetimeToken alive = lifetime_.token();
  const bool moved = co_await controller->move(taskId, move);
  // A move that changed nothing, a destroyed panel or another controller leaves nothing to reveal.
  if (!moved || !alive.alive() || controller != controller_) co_return;
  // The task may now stand under another parent, so it is revealed before it is selected and
  // scrolled to.
  controller->revealNode(taskId);
  if (view_) view_->showSelection(selectedTaskId());
  scrollNodeIntoView(taskId);
}

Task<void> TaskTreePanel::dropOnRow(std::int64_t dragged, std::int64_t target, DropPosition zone) {
  if (!controller_) co_return;
  std::shared_ptr<TaskTreeController> controller = controller_;
  const TaskTreeNode* node = controller->nodeById(target);
  // The target may have gone since the drag passed over it; the drop then does nothing.
  if (!node) co_return;
  const std::ptrdiff_t at = controller->siblingIndex(target);
  std::optional<std::int64_t> parent = node->task.parentId;
  std::size_t position = 0;
  // For a target at index 2, above gives position 2 and below gives 3, both under the target's
  // parent; inside gives 0, the first child of the target. The siblings are counted as they stand,
  // a dragged one among them included. An unknown index falls back to the start or the end of the
  // list.
  switch (zone) {
    case DropPosition::above: position = at < 0 ? 0 : static_cast<std::size_t>(at); break;
    case DropPosition::below:
      position = at < 0 ? controller->getSiblings(target).size() : static_cast<std::size_t>(at) + 1;
      break;
    case DropPosition::inside:
      parent = target;
      position = 0;
      break;
  }
  // The controller is held by the local copy, and no member is used after this wait.
  co_await controller->moveTask(dragged, parent, position);
}

Task<void> TaskTreePanel::dropOnEmptyOutline(std::int64_t dragged) {
  if (!controller_) co_return;
  std::shared_ptr<TaskTreeController> controller = controller_;
  // No parent and the current number of roots as position: the task becomes the last root, or the
  // first when there is none.
  co_await controller->moveTask(dragged, std::nullopt, controller->roots().size());
}

}  // namespace qiv
