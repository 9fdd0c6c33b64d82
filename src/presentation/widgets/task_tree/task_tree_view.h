// The outline's rows: a Gtk::TreeView over a TaskTreeModel that mirrors
// one TaskTreeController, so only the rows a change touches are updated
// and only visible rows are measured and drawn (fixed row height).
//
// A row selects its task on a primary press (the chevron also toggles),
// starts inline rename on a double click, opens its menu on a right click,
// and is the source of a drag of its task and a target for drops of other
// rows. The view decides nothing beyond the row: it reports intent through
// its signals and the panel acts (TaskTreePanel).
//
// Rename: Enter commits and hands the focus back to the note editor;
// Escape drops the typed text; losing the focus, a click elsewhere, the row
// going away or rename moving to another row commit the text while the
// task exists. The text is trimmed; a text equal to the title is not sent.
//
// Main loop only. Shares the controller; the container outlives the view.
#pragma once

#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/menu.h>
#include <gtkmm/treeview.h>
#include <sigc++/sigc++.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/scoped_connection.h"
#include "presentation/providers/task_move.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/task_tree/task_row_cell_area.h"
#include "presentation/widgets/task_tree/task_tree_model.h"
#include "presentation/widgets/task_tree/task_tree_row.h"
#include "presentation/widgets/typed_ahead_keys.h"

namespace qiv {

class ProviderContainer;

class TaskTreeView : public Gtk::TreeView {
 public:
  TaskTreeView(ProviderContainer& container, std::shared_ptr<TaskTreeController> controller);
  ~TaskTreeView() override;

  // Shows `taskId` as the selected row (none: no row), without signals.
  void showSelection(std::optional<std::int64_t> taskId);
  // Puts the row of `taskId` into rename mode with its whole title
  // selected, after the pending frame; nothing when the row is not shown.
  // What is typed meanwhile goes into the field.
  void beginRename(std::int64_t taskId);
  // Announces a rename field that a command is about to open (a new row
  // being written): what is typed from now on is held for it, and
  // beginRename() types it in; dropRename() says it will not come, and what
  // is held goes its usual way once no other field is announced.
  // abandonRename() says the field failed to come: what is held was meant
  // for it, so it is dropped rather than typed into whatever has the focus
  // (the note of another task), and the outline takes the focus.
  void expectRename();
  void dropRename();
  void abandonRename();
  // Scrolls as little as needed to show the row of `taskId`.
  void scrollToTask(std::int64_t taskId);
  // The task whose row is in rename mode, or none.
  std::optional<std::int64_t> renamingTaskId() const { return renaming_; }

  sigc::signal<void(std::int64_t)>& signalSelect() { return select_; }
  // A tap on a row other than on its chevron (the compact layout opens the task).
  sigc::signal<void(std::int64_t)>& signalTap() { return tap_; }
  sigc::signal<void(std::int64_t)>& signalStartRename() { return startRename_; }
  // Rename mode ended; the bool tells whether the editor gets the focus back.
  sigc::signal<void(std::int64_t, bool)>& signalEndRename() { return endRename_; }
  sigc::signal<void(std::int64_t, std::string)>& signalRename() { return rename_; }
  sigc::signal<void(std::int64_t)>& signalAddChild() { return addChild_; }
  sigc::signal<void(std::int64_t)>& signalDelete() { return delete_; }
  sigc::signal<void(std::int64_t, TaskMove)>& signalMove() { return move_; }
  // Start or stop timing the row's task: its menu choice, or a press on
  // the running mark that the tracked row shows.
  sigc::signal<void(std::int64_t)>& signalToggleTracking() { return toggleTracking_; }
  // A row was dropped: the dragged task, the target row's task, the zone.
  sigc::signal<void(std::int64_t, std::int64_t, DropPosition)>& signalDrop() { return drop_; }

  // The drag in progress: the dragged task, and the last other row it was
  // over with its zone. For tests of the drop rules.
  std::optional<std::int64_t> draggedTaskIdForTesting() const { return dragged_; }
  std::optional<std::int64_t> dropTargetForTesting() const { return dropTarget_; }
  std::optional<DropPosition> dropPositionForTesting() const { return dropPosition_; }
  // The task whose row menu is open; none while no menu shows.
  std::optional<std::int64_t> menuTaskIdForTesting() const { return menuTaskId_; }
  const TaskTreeModel& modelForTesting() const { return model_; }

 protected:
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_row_expanded(const Gtk::TreeModel::iterator& row, const Gtk::TreeModel::Path& path) override;
  void on_row_collapsed(const Gtk::TreeModel::iterator& row, const Gtk::TreeModel::Path& path) override;
  void on_drag_begin(const Glib::RefPtr<Gdk::DragContext>& context) override;
  void on_drag_end(const Glib::RefPtr<Gdk::DragContext>& context) override;
  bool on_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time) override;
  void on_drag_leave(const Glib::RefPtr<Gdk::DragContext>& context, guint time) override;
  bool on_drag_drop(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time) override;
  void on_drag_data_get(const Glib::RefPtr<Gdk::DragContext>& context, Gtk::SelectionData& data, guint info,
                        guint time) override;
  void on_drag_data_received(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y,
                             const Gtk::SelectionData& data, guint info, guint time) override;
  void on_drag_data_delete(const Glib::RefPtr<Gdk::DragContext>& context) override;

 private:
  void onTreeChanged(const TaskTreeChange& change);
  void attachStore();
  // Drops a store that was replaced, over several turns of the loop.
  static void retireStore(Glib::RefPtr<Gtk::TreeStore> store);
  // Expands, below `path`, the rows of `node`'s children that the controller
  // has expanded (and so on down).
  void expandChildrenOf(const TaskTreeNode& node, const Gtk::TreePath& path);
  void setRowExpanded(std::int64_t taskId, bool expanded);
  void drawRow(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row, int part);
  std::optional<std::int64_t> taskAt(double binX, double binY, Gtk::TreePath* path = nullptr) const;
  bool onExpander(const Gtk::TreePath& path, double binX);
  // Whether `binX` lies on `cell` as laid out for the row at `path`.
  bool onCell(Gtk::CellRenderer& cell, const Gtk::TreePath& path, double binX);
  bool onTrackingMark(const Gtk::TreePath& path, double binX);
  bool isTracked(std::int64_t taskId) const;
  void showMenu(std::int64_t taskId, const Gtk::TreePath& path, GdkEventButton* event);
  bool onQueryTooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip);
  void onEditingStarted(Gtk::CellEditable* editable, const Glib::ustring& path);
  void startRenameNow(std::int64_t taskId);
  void finishRename(bool commit, bool restoreFocus);
  // Moves the drop target and zone to the row at the point, if it is another row.
  void followDrag(int binX, int binY);
  // Whether a drop at the point lands: it is on a row other than the dragged one.
  bool dropsAt(int binX, int binY) const;
  bool onDragFailed(const Glib::RefPtr<Gdk::DragContext>& context, Gtk::DragResult result);
  Cairo::RefPtr<Cairo::ImageSurface> makeDragCard(const TaskTreeNode& node, int height);
  void applyFont();

  ProviderContainer& container_;
  std::shared_ptr<TaskTreeController> controller_;
  TaskTreeModel model_;
  TaskRowColumn column_;
  Gtk::CellRendererPixbuf iconRenderer_;
  Gtk::CellRendererText titleRenderer_;
  Gtk::TreeViewColumn trackingColumn_;
  Gtk::CellRendererPixbuf trackingRenderer_;
  Gtk::CellRendererPixbuf hiddenRenderer_;
  ChildCountRenderer badgeRenderer_;
  std::unique_ptr<Gtk::Menu> menu_;
  std::optional<std::int64_t> menuTaskId_;  // outlined while its menu shows
  std::string fontDescription_;

  int expanderSize_ = 16;
  bool syncingExpansion_ = false;
  ScopedConnection pendingTap_;
  // Rename: the task, the entry's latest text, whether Escape ended it.
  std::optional<std::int64_t> renaming_;
  std::string renameText_;
  bool renameEscaped_ = false;
  bool renameEnded_ = false;
  ScopedConnection pendingRename_;
  std::optional<std::int64_t> renameAfterRebuild_;
  TypedAheadKeys typedAhead_;
  int expectedRenames_ = 0;  // announced fields not opened yet
  ScopedConnection rebuildSlices_;
  // Drag: where the pressed row was grabbed, and the drag's state.
  std::optional<std::int64_t> pressed_;
  double grabX_ = 0, grabY_ = 0;
  std::optional<std::int64_t> dragged_;
  std::optional<std::int64_t> dropTarget_;
  std::optional<DropPosition> dropPosition_;

  sigc::connection treeChanges_;
  sigc::connection settingsWatch_;
  sigc::connection trackingWatch_;
  sigc::signal<void(std::int64_t)> select_, tap_, startRename_, addChild_, delete_, toggleTracking_;
  sigc::signal<void(std::int64_t, bool)> endRename_;
  sigc::signal<void(std::int64_t, std::string)> rename_;
  sigc::signal<void(std::int64_t, TaskMove)> move_;
  sigc::signal<void(std::int64_t, std::int64_t, DropPosition)> drop_;
};

}  // namespace qiv
