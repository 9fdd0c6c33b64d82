/*
 * Shows the controller's task tree in a GTK tree view and turns presses, renames and drags into
 * signals for its owner. The controller holds the truth: its changes go into the model first and
 * then into the view's expansion and selection, while opening or closing a row goes back to the
 * controller. One flag marks expansion done by the code itself, so that it is not reported as the
 * user's. While the model rebuilds a large outline, the old store stays on screen, and presses,
 * selection, scrolling and renames wait for the new one. Rows are remembered by task id and looked
 * up as paths when needed, because paths shift as rows come and go.
 */
#include "presentation/widgets/task_tree/task_tree_view.h"

#include <gdkmm/general.h>
#include <glibmm/main.h>
#include <gtkmm/cellareabox.h>
#include <gtkmm/entry.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>

#include "core/async/next_idle.h"
#include "core/async/timer_source.h"
#include "core/theme/font_styles.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"

namespace qiv {

namespace {

// The drag type of a row, used for both ends of the drag.
constexpr const char* kRowTarget = "application/x-qiv-task-row";
// One indent step per level, the expander included.
constexpr int kIndentStep = 24;
// Upper limit for the drag card's width in pixels; longer titles are ellipsized.
constexpr int kCardMaxWidth = 360;

// Tells `drawRow` which cell of the row it is filling.
enum RowPart { kIcon, kTitle, kTracking, kHidden, kBadge };

// Text of blanks alone becomes empty. For "  Buy milk\n" the first kept index is 2 and the last is
// 9, so 8 characters remain.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Tries the application's colour name, then the GTK theme's, then a fixed blue, so drawing has a
// colour under a theme that defines neither.
Gdk::RGBA themeColour(Gtk::Widget& widget, const char* name, const char* fallback) {
  Gdk::RGBA colour;
  Glib::RefPtr<Gtk::StyleContext> style = widget.get_style_context();
  if (style->lookup_color(name, colour) || style->lookup_color(fallback, colour)) return colour;
  colour.set_rgba(0.4, 0.4, 0.8, 1);
  return colour;
}

// `alpha` multiplies the colour's own opacity rather than replacing it.
void setSource(const Cairo::RefPtr<Cairo::Context>& cr, const Gdk::RGBA& colour, double alpha = 1) {
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha() * alpha);
}

}  // namespace

// The model is built from `*controller_`, so the controller must not be null and has to be
// initialised before the model.
TaskTreeView::TaskTreeView(ProviderContainer& container, std::shared_ptr<TaskTreeController> controller)
    : container_(container), controller_(std::move(controller)), model_(*controller_) {
  set_headers_visible(false);
  set_enable_search(false);
  set_enable_tree_lines(true);
  get_selection()->set_mode(Gtk::SELECTION_SINGLE);
  // GTK adds the level indentation to the expander's size, so the expander is subtracted to keep a
  // whole step at 24: a 14 pixel expander leaves 10. An expander larger than the step leaves 0.
  gtk_widget_style_get(GTK_WIDGET(gobj()), "expander-size", &expanderSize_, nullptr);
  set_level_indentation(std::max(0, kIndentStep - expanderSize_));

  iconRenderer_.property_icon_name() = "text-x-generic-symbolic";
  titleRenderer_.property_ellipsize() = Pango::ELLIPSIZE_END;
  hiddenRenderer_.property_icon_name() = "view-conceal-symbolic";
  trackingRenderer_.property_icon_name() = "media-playback-stop-symbolic";
  trackingRenderer_.property_xpad() = 2;
  // One group of cells sized row by row. The column's own pack_start gives
  // each cell a size fixed for all rows, which the fixed height mode takes
  // from the first row alone: a badge or mark that row lacks would get no
  // room in any row.
  Glib::RefPtr<Gtk::CellAreaBox> cells = Glib::RefPtr<Gtk::CellAreaBox>::cast_dynamic(column_.get_area());
  // The order here is the order on screen. The title alone expands, so it takes the spare width
  // and pushes the mark and the badge to the right.
  cells->pack_start(iconRenderer_, false, false, false);
  cells->pack_start(titleRenderer_, true, false, false);
  cells->pack_start(hiddenRenderer_, false, false, false);
  cells->pack_start(badgeRenderer_, false, false, false);
  const std::pair<Gtk::CellRenderer*, RowPart> parts[] = {
      {&iconRenderer_, kIcon}, {&titleRenderer_, kTitle}, {&hiddenRenderer_, kHidden}, {&badgeRenderer_, kBadge}};
  for (const auto& [cell, part] : parts) {
    // `part` is copied into the function, which runs long after this loop has ended.
    column_.set_cell_data_func(*cell, [this, part = part](Gtk::CellRenderer* renderer,
                                                          const Gtk::TreeModel::iterator& row) {
      drawRow(renderer, row, part);
    });
  }
  // Fixed sizing: only the rows on screen are ever measured.
  column_.set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
  column_.set_expand(true);
  append_column(column_);
  set_expander_column(column_);
  // The running mark sits in a narrow column of its own at the right edge,
  // so a press on it is told apart by column whatever the row shows.
  trackingColumn_.pack_start(trackingRenderer_, false);
  trackingColumn_.set_cell_data_func(trackingRenderer_, [this](Gtk::CellRenderer* renderer,
                                                               const Gtk::TreeModel::iterator& row) {
    drawRow(renderer, row, kTracking);
  });
  trackingColumn_.set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
  trackingColumn_.set_fixed_width(28);
  append_column(trackingColumn_);
  // Set after both columns are in place with fixed sizing, which GTK requires of every column in
  // this mode.
  set_fixed_height_mode(true);

  // A rename ends in one of three ways: Enter commits and asks for the focus to be handed back,
  // Escape drops the text and asks for the same, and a lost focus commits but leaves the focus
  // where the user put it.
  titleRenderer_.signal_editing_started().connect(sigc::mem_fun(*this, &TaskTreeView::onEditingStarted));
  titleRenderer_.signal_edited().connect([this](const Glib::ustring&, const Glib::ustring& text) {
    renameText_ = text;
    finishRename(true, true);
  });
  // Escape, a lost focus and the row going away all end here.
  titleRenderer_.signal_editing_canceled().connect([this] { finishRename(!renameEscaped_, renameEscaped_); });

  set_has_tooltip(true);
  signal_query_tooltip().connect(sigc::mem_fun(*this, &TaskTreeView::onQueryTooltip));

  // TARGET_SAME_WIDGET limits the drag to this view, so the ids in a drop belong to this outline.
  const std::vector<Gtk::TargetEntry> targets{Gtk::TargetEntry(kRowTarget, Gtk::TARGET_SAME_WIDGET)};
  enable_model_drag_source(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_MOVE);
  enable_model_drag_dest(targets, Gdk::ACTION_MOVE);
  // Connected ahead of the default handler, so that returning true stops GTK from treating the
  // drag as failed.
  signal_drag_failed().connect(sigc::mem_fun(*this, &TaskTreeView::onDragFailed), false);

  // The listeners call into this object, so the destructor disconnects each of them.
  treeChanges_ = controller_->signalTreeChanged().connect(sigc::mem_fun(*this, &TaskTreeView::onTreeChanged));
  settingsWatch_ = container_.listen(settingsProvider, sigc::mem_fun(*this, &TaskTreeView::applyFont));
  // Only the running mark depends on it; the rows are redrawn, not refilled.
  trackingWatch_ = container_.listen(activeTrackingProvider, [this] { queue_draw(); });
  applyFont();
  attachStore();
}

TaskTreeView::~TaskTreeView() {
  treeChanges_.disconnect();
  settingsWatch_.disconnect();
  trackingWatch_.disconnect();
  // The columns' data functions use the renderers, which go before the
  // GTK view itself does.
  remove_all_columns();
  pendingRename_.disconnect();
  pendingTap_.disconnect();
  rebuildSlices_.disconnect();
}

// --- Following the controller -------------------------------------------------

void TaskTreeView::onTreeChanged(const TaskTreeChange& change) {
  // The model comes first: the steps below look up paths that exist only once the change is in it.
  model_.apply(change);
  if (model_.rebuilding()) {
    // A large outline is filled over several turns; the rows shown until
    // then stay put and take no clicks.
    if (!rebuildSlices_.connected()) {
      // One idle source serves the whole rebuild. Changes that arrive meanwhile go into the model
      // above and find the source connected, so no second one is started.
      rebuildSlices_ = connectIdle([this] {
        // Works for about 8 ms a turn; returning true asks for another turn.
        if (!model_.continueRebuild(std::chrono::milliseconds(8))) return true;
        // Taken before the new store is attached, because this reference keeps the old one alive
        // until `retireStore` has emptied it.
        Glib::RefPtr<Gtk::TreeStore> old = Glib::RefPtr<Gtk::TreeStore>::cast_dynamic(get_model());
        attachStore();
        retireStore(old);
        return false;
      });
    }
    return;
  }
  switch (change.kind) {
    case TaskTreeChange::Kind::reset:
      attachStore();
      break;
    case TaskTreeChange::Kind::inserted:
      // GTK cannot open a row without children, so a parent that the controller holds open may
      // have stayed closed until this first child arrived. The new row itself may also come with
      // children and be open.
      if (change.parentId && controller_->isExpanded(*change.parentId)) setRowExpanded(*change.parentId, true);
      if (controller_->isExpanded(change.id)) setRowExpanded(change.id, true);
      // The inserted row may be that of the selected task, which had no path to select before.
      showSelection(container_.read(selectedTaskIdProvider));
      break;
    case TaskTreeChange::Kind::expanded:
    case TaskTreeChange::Kind::collapsed:
      setRowExpanded(change.id, change.kind == TaskTreeChange::Kind::expanded);
      break;
    case TaskTreeChange::Kind::removed:
    case TaskTreeChange::Kind::changed:
      // Nothing to do here: the store was updated by `apply` above.
      break;
  }
}

// Puts the model's current store on screen and restores expansion, selection and a waiting rename,
// since a newly set model starts with its rows collapsed. Opening the roots is enough: each one
// that opens reaches `on_row_expanded`, which opens the next level, so an open root 0 goes on to
// its open child 0:2 and so on down.
void TaskTreeView::attachStore() {
  syncingExpansion_ = true;
  set_model(model_.store());
  const TaskTreeNode::List& roots = controller_->roots();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // The index in the controller's list doubles as the top-level path, so the store has to keep
    // the same order.
    if (roots[i]->children->empty() || !controller_->isExpanded(roots[i]->task.id)) continue;
    expand_row(Gtk::TreePath(std::to_string(i)), false);
  }
  syncingExpansion_ = false;
  showSelection(container_.read(selectedTaskIdProvider));
  // The id is cleared before the rename is started again, so a later attach does not repeat it.
  if (renameAfterRebuild_) {
    const std::int64_t id = *renameAfterRebuild_;
    renameAfterRebuild_.reset();
    beginRename(id);
  }
}

// The idle source holds the store and not the view, so it needs no disconnecting and may finish
// after the view is gone.
void TaskTreeView::retireStore(Glib::RefPtr<Gtk::TreeStore> store) {
  if (!store) return;
  // Emptied a few top-level rows at a time: freeing a large store at once
  // would hold up a frame.
  connectIdle([store] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(8);
    GtkTreeIter first;
    GtkTreeModel* model = GTK_TREE_MODEL(store->gobj());
    while (gtk_tree_model_get_iter_first(model, &first)) {
      gtk_tree_store_remove(store->gobj(), &first);
      // The clock is read after a removal, so each turn removes at least one top-level row, with
      // its whole subtree, and the work comes to an end.
      if (std::chrono::steady_clock::now() >= deadline) return true;
    }
    return false;
  });
}

// Opens direct children only; deeper levels follow as each expansion comes back through
// `on_row_expanded`. For path 0:1 and index 2 the child is 0:1:2. Childless rows are skipped
// because GTK has nothing to open there.
void TaskTreeView::expandChildrenOf(const TaskTreeNode& node, const Gtk::TreePath& path) {
  const TaskTreeNode::List& children = *node.children;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i]->children->empty() || !controller_->isExpanded(children[i]->task.id)) continue;
    Gtk::TreePath child = path;
    child.push_back(static_cast<int>(i));
    if (!row_expanded(child)) expand_row(child, false);
  }
}

// Carries the controller's state into the view. A task without a row is ignored, and a row that is
// already open is left alone, which ends the round trip when the change began with the user
// opening it here.
void TaskTreeView::setRowExpanded(std::int64_t taskId, bool expanded) {
  if (model_.rebuilding()) return;  // the new store opens what it must when it is shown
  std::optional<Gtk::TreePath> path = model_.pathFor(taskId);
  if (!path) return;
  const bool was = syncingExpansion_;
  syncingExpansion_ = true;
  if (!expanded) {
    collapse_row(*path);
  } else if (!row_expanded(*path)) {
    expand_row(*path, false);
  }
  syncingExpansion_ = was;
}

void TaskTreeView::on_row_expanded(const Gtk::TreeModel::iterator& row, const Gtk::TreeModel::Path& path) {
  Gtk::TreeView::on_row_expanded(row, path);
  const std::int64_t id = model_.idAt(row);
  // With the flag clear, the expansion came from the view itself, so the controller is told. The
  // check of its state matters because the call is a toggle: telling it twice would close the task
  // again.
  if (!syncingExpansion_ && !controller_->isExpanded(id)) controller_->toggleExpanded(id);
  // The view forgets what lay open below a collapsed row; the controller
  // does not, so open it again.
  if (const TaskTreeNode* node = controller_->nodeById(id)) {
    // The earlier value is put back rather than false, because this often runs inside
    // `attachStore` or `setRowExpanded`. Clearing the flag there would make the remaining
    // expansions look like the user's.
    const bool was = syncingExpansion_;
    syncingExpansion_ = true;
    expandChildrenOf(*node, path);
    syncingExpansion_ = was;
  }
}

void TaskTreeView::on_row_collapsed(const Gtk::TreeModel::iterator& row, const Gtk::TreeModel::Path& path) {
  Gtk::TreeView::on_row_collapsed(row, path);
  const std::int64_t id = model_.idAt(row);
  // The mirror of the expansion case: it toggles only when the controller still holds the task
  // open.
  if (!syncingExpansion_ && controller_->isExpanded(id)) controller_->toggleExpanded(id);
}

void TaskTreeView::showSelection(std::optional<std::int64_t> taskId) {
  Glib::RefPtr<Gtk::TreeSelection> selection = get_selection();
  // Cleared first, so that no task, or one without a row, leaves nothing selected. During a
  // rebuild it stays that way until `attachStore` calls again.
  selection->unselect_all();
  if (!taskId || model_.rebuilding()) return;
  if (std::optional<Gtk::TreePath> path = model_.pathFor(*taskId)) selection->select(*path);
}

void TaskTreeView::scrollToTask(std::int64_t taskId) {
  if (model_.rebuilding()) return;
  std::optional<Gtk::TreePath> path = model_.pathFor(taskId);
  // Before the view is realized there is no window to measure positions in.
  if (!path || !get_realized()) return;
  Gdk::Rectangle visible;
  get_visible_rect(visible);
  Gdk::Rectangle row;
  get_background_area(*path, column_, row);
  int top = 0, ignored = 0;
  // Row areas are in window coordinates but the visible part is in tree coordinates, so the row's
  // top is converted before they are compared.
  convert_bin_window_to_tree_coords(0, row.get_y(), ignored, top);
  // A row wholly in view is left where it is, so the outline does not jump. With 100 to 400
  // visible, a 24 pixel row at 390 ends at 414 and is scrolled to.
  if (top >= visible.get_y() && top + row.get_height() <= visible.get_y() + visible.get_height()) return;
  scroll_to_row(*path);
}

// --- Drawing a row ---------------------------------------------------------------

void TaskTreeView::applyFont() {
  const AppSettings& settings = *container_.read(settingsProvider).settings();
  // The string is kept as well, because the drag card draws its title in the same font.
  fontDescription_ = taskRowFontDescription(treeFontSettingsToStyle(settings, TextStyle{}));
  titleRenderer_.property_font() = fontDescription_;
  // The new font changes the size of the cells, so the column has to be measured again.
  column_.queue_resize();
}

// Fills one renderer for one row. The renderers are shared by all rows, so each property set for
// one row must be set or reset for the next, or it would carry over. The data comes from the
// controller by id; the row supplies nothing but that id.
void TaskTreeView::drawRow(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row, int part) {
  const TaskTreeNode* node = controller_->nodeById(model_.idAt(row));
  if (!node) {
    // A row of a store being replaced whose task went: shown blank.
    if (part == kTitle) titleRenderer_.property_text() = "";
    if (part == kHidden || part == kBadge || part == kTracking) cell->property_visible() = false;
    return;
  }
  // The dragged row stays in place, dimmed.
  cell->property_sensitive() = dragged_ != node->task.id;
  switch (part) {
    case kTitle: {
      const bool untitled = node->task.title.empty();
      titleRenderer_.property_text() = untitled ? kUntitledTitle : node->task.title;
      titleRenderer_.property_style() = untitled ? Pango::STYLE_ITALIC : Pango::STYLE_NORMAL;
      if (untitled) {
        // Setting a colour also switches the foreground on. The line after this block switches it
        // off for titled rows, so the muted colour does not stay with the next row.
        titleRenderer_.property_foreground_rgba() = themeColour(*this, "qiv_outline", "insensitive_fg_color");
      }
      titleRenderer_.property_foreground_set() = untitled;
      break;
    }
    case kTracking: cell->property_visible() = isTracked(node->task.id); break;
    case kHidden: cell->property_visible() = node->mcpExcluded(); break;
    case kBadge:
      cell->property_visible() = !node->children->empty();
      badgeRenderer_.setCount(node->children->size());
      break;
    default: break;
  }
}

bool TaskTreeView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The rows are drawn first, so the outline and the drop mark lie on top of them.
  const bool drawn = Gtk::TreeView::on_draw(cr);
  Glib::RefPtr<Gdk::Window> bin = get_bin_window();
  // One draw call can be for any of the view's windows; the marks belong to the one holding the
  // rows.
  if (menuTaskId_ && bin && gtk_cairo_should_draw_window(cr->cobj(), bin->gobj())) {
    if (std::optional<Gtk::TreePath> path = model_.pathFor(*menuTaskId_)) {
      Gdk::Rectangle row;
      get_background_area(*path, column_, row);
      int x = 0, y = 0;
      convert_bin_window_to_widget_coords(row.get_x(), row.get_y(), x, y);
      cr->save();
      setSource(cr, themeColour(*this, "qiv_primary", "theme_selected_bg_color"));
      cr->set_line_width(2);
      // Runs to the view's right edge and so takes in the tracking column, whereas the drop marks
      // below span the main column. The inset of 1 keeps the 2 pixel line inside the row.
      cr->rectangle(x + 1, y + 1, get_allocated_width() - x - 2, row.get_height() - 2);
      cr->stroke();
      cr->restore();
    }
  }
  if (!dropTarget_ || !dropPosition_ || !bin || !gtk_cairo_should_draw_window(cr->cobj(), bin->gobj())) {
    return drawn;
  }
  std::optional<Gtk::TreePath> path = model_.pathFor(*dropTarget_);
  if (!path) return drawn;
  Gdk::Rectangle row;
  get_background_area(*path, column_, row);
  int x = 0, y = 0;
  convert_bin_window_to_widget_coords(row.get_x(), row.get_y(), x, y);
  const double w = row.get_width(), h = row.get_height();
  cr->save();
  setSource(cr, themeColour(*this, "qiv_primary", "theme_selected_bg_color"));
  cr->set_line_width(2);
  switch (*dropPosition_) {
    // Lines are centred on their path, so at y + 1 a 2 pixel line covers the row's first two
    // pixels, and at y + h - 1 its last two.
    case DropPosition::above: cr->move_to(x, y + 1); cr->line_to(x + w, y + 1); break;
    case DropPosition::below: cr->move_to(x, y + h - 1); cr->line_to(x + w, y + h - 1); break;
    case DropPosition::inside: cr->rectangle(x + 1, y + 1, w - 2, h - 2); break;
  }
  cr->stroke();
  cr->restore();
  return drawn;
}

bool TaskTreeView::onQueryTooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
  // A tooltip asked for by keyboard has no pointer position to test against the marks.
  if (keyboard) return false;
  int bx = 0, by = 0;
  convert_widget_to_bin_window_coords(x, y, bx, by);
  Gtk::TreePath path;
  std::optional<std::int64_t> id = taskAt(bx, by, &path);
  const TaskTreeNode* node = id ? controller_->nodeById(*id) : nullptr;
  if (!node) return false;
  if (onTrackingMark(path, bx)) {
    tooltip->set_text(kStopTrackingLabel);
    return true;
  }
  if (!node->mcpExcluded() || !onCell(hiddenRenderer_, path, bx)) return false;
  tooltip->set_text(kHiddenFromAgentsTooltip);
  return true;
}

bool TaskTreeView::onCell(Gtk::CellRenderer& cell, const Gtk::TreePath& path, double binX) {
  // Loads this row into the shared renderers first. Without it, visibility and position would be
  // those of whichever row was drawn last.
  column_.cell_set_cell_data(model_.store(), model_.store()->get_iter(path), false, false);
  int start = 0, width = 0;
  if (!cell.get_visible() || !column_.get_cell_position(cell, start, width)) return false;
  Gdk::Rectangle background;
  get_background_area(path, column_, background);
  // Cell positions count from the column's start, before the indentation.
  const int left = background.get_x() + start;
  // The right end is exclusive: a cell starting at 40 and 16 wide covers 40 to 55.
  return binX >= left && binX < left + width;
}

bool TaskTreeView::onTrackingMark(const Gtk::TreePath& path, double binX) {
  Gtk::TreeModel::iterator row = model_.store()->get_iter(path);
  if (!row || !isTracked(model_.idAt(row))) return false;
  Gdk::Rectangle cell;
  // The column's full width counts as the mark, which gives a larger target than the icon.
  get_background_area(path, trackingColumn_, cell);
  return binX >= cell.get_x() && binX < cell.get_x() + cell.get_width();
}

bool TaskTreeView::isTracked(std::int64_t taskId) const {
  return container_.read(activeTrackingProvider).taskId == taskId;
}

// --- Pointer --------------------------------------------------------------------------

std::optional<std::int64_t> TaskTreeView::taskAt(double binX, double binY, Gtk::TreePath* path) const {
  // Takes coordinates of the window that holds the rows, so callers with widget coordinates
  // convert first. `path` is optional and is written only when a row was found.
  Gtk::TreePath found;
  Gtk::TreeViewColumn* column = nullptr;
  int cellX = 0, cellY = 0;
  if (!const_cast<TaskTreeView*>(this)->get_path_at_pos(static_cast<int>(binX), static_cast<int>(binY), found, column,
                                                        cellX, cellY)) {
    return std::nullopt;
  }
  Gtk::TreeModel::iterator row = model_.store()->get_iter(found);
  if (!row) return std::nullopt;
  if (path) *path = found;
  return model_.idAt(row);
}

bool TaskTreeView::onExpander(const Gtk::TreePath& path, double binX) {
  Gtk::TreeModel::iterator row = model_.store()->get_iter(path);
  if (!row || row->children().empty()) return false;
  Gdk::Rectangle cell;
  get_cell_area(path, column_, cell);
  // The expander lies just left of the cell area, with 4 pixels of slack. For a cell starting at
  // 48 and a 14 pixel expander, x from 30 up to but not including 48 counts.
  return binX < cell.get_x() && binX >= cell.get_x() - expanderSize_ - 4;
}

bool TaskTreeView::on_button_press_event(GdkEventButton* event) {
  // The rows on screen belong to the store being replaced, so presses are swallowed.
  if (model_.rebuilding()) return true;
  Glib::RefPtr<Gdk::Window> bin = get_bin_window();
  if (!bin || event->window != bin->gobj()) return Gtk::TreeView::on_button_press_event(event);
  Gtk::TreePath path;
  std::optional<std::int64_t> id = taskAt(event->x, event->y, &path);
  if (!id) return Gtk::TreeView::on_button_press_event(event);
  if (event->button == GDK_BUTTON_SECONDARY) {
    // The menu acts on this row; the selection stays where it is.
    if (event->type == GDK_BUTTON_PRESS) showMenu(*id, path, event);
    // Swallowed for every kind of right press, since GTK's own handling would select the row.
    return true;
  }
  if (event->button != GDK_BUTTON_PRIMARY) return true;
  if (event->type == GDK_2BUTTON_PRESS) {
    // The first click of the pair may have started the tap timer on release; stopping it keeps the
    // rename from also counting as a tap.
    pendingTap_.disconnect();
    // Skipped on the expander, where a double click is just two toggles in quick succession, and
    // in a row already being renamed.
    if (!onExpander(path, event->x) && renaming_ != id) startRename_.emit(*id);
    return true;
  }
  if (event->type != GDK_BUTTON_PRESS) return true;

  if (onTrackingMark(path, event->x)) {
    // Cleared so that the release is not taken for a tap on the row.
    pressed_.reset();
    toggleTracking_.emit(*id);
    return true;
  }
  const bool chevron = onExpander(path, event->x);
  // Read before `select_` is emitted, since its handlers may end the rename.
  const bool renamingThis = renaming_ == id;
  select_.emit(*id);
  // A press outside the field being renamed gives the keyboard back to the editor; inside it the
  // field keeps the focus.
  if (!renamingThis) restoreEditorFocus(container_);
  if (chevron) {
    pressed_.reset();
    // Goes through the controller, and the view follows by the change it reports. Returning true
    // keeps GTK from toggling the same row again.
    controller_->toggleExpanded(*id);
    return true;
  }
  // From here the press may become a tap or a drag; the release handler and `on_drag_begin` both
  // read this id.
  pressed_ = id;
  Gdk::Rectangle row;
  get_background_area(path, column_, row);
  // The grab point within the row, used later to place the card and to work out the drop zone. A
  // press at y 130 on a row starting at 120 gives 10.
  grabX_ = event->x - row.get_x();
  grabY_ = event->y - row.get_y();
  // GTK's handler is still needed here, because it watches for the movement that starts a drag.
  return Gtk::TreeView::on_button_press_event(event);
}

bool TaskTreeView::on_button_release_event(GdkEventButton* event) {
  const bool handled = Gtk::TreeView::on_button_release_event(event);
  // Not a tap if a drag is under way or the row is in rename; with nobody connected to `tap_` no
  // timer is started.
  if (event->button == GDK_BUTTON_PRIMARY && pressed_ && !dragged_ && renaming_ != pressed_ && !tap_.empty()) {
    // A tap waits out the double-click time, which may turn it into a rename.
    int doubleClick = 250;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleClick, nullptr);
    pendingTap_.disconnect();
    // The id is copied, since `pressed_` may name another row or none when the timer fires.
    // Returning false makes it fire once.
    pendingTap_ = startTimer(std::chrono::milliseconds(doubleClick), [this, id = *pressed_] {
      tap_.emit(id);
      return false;
    });
  }
  return handled;
}

bool TaskTreeView::on_key_press_event(GdkEventKey* event) {
  // The outline has no keys of its own: no moving between rows, no
  // expanding, no type-ahead. Keys reach a row only through its rename field.
  if (renaming_) return Gtk::TreeView::on_key_press_event(event);
  // Returned unhandled without asking GTK's tree view, so the key can travel on to the window.
  return false;
}

void TaskTreeView::showMenu(std::int64_t taskId, const Gtk::TreePath& path, GdkEventButton* event) {
  // Kept in a member because the popup call returns while the menu is still open; a previous menu
  // is destroyed here. The callbacks hold the task's id and not its path, so they still mean the
  // same task if rows shift meanwhile.
  menu_ = makeTaskRowMenu({
      .rename = [this, taskId] { startRename_.emit(taskId); },
      .addChild = [this, taskId] { addChild_.emit(taskId); },
      .remove = [this, taskId] { delete_.emit(taskId); },
      .canMove = [this, taskId](TaskMove move) { return controller_->canMove(taskId, move); },
      .move = [this, taskId](TaskMove move) { move_.emit(taskId, move); },
      .toggleTracking = [this, taskId] { toggleTracking_.emit(taskId); },
      .tracked = isTracked(taskId),
  });
  menu_->attach_to_widget(*this);
  // The selection stays where it is, so the row the menu acts on is
  // outlined while the menu shows.
  menuTaskId_ = taskId;
  menu_->signal_deactivate().connect([this] {
    menuTaskId_.reset();
    queue_draw();
  });
  queue_draw();
  Gdk::Rectangle row;
  get_background_area(path, column_, row);
  // A single pixel at the middle of the row's right edge, to which the menu's top right corner is
  // pinned. A row at 0, 48 sized 300 by 24 gives the point 299, 60.
  Gdk::Rectangle anchor(row.get_x() + row.get_width() - 1, row.get_y() + row.get_height() / 2, 1, 1);
  menu_->popup_at_rect(get_bin_window(), anchor, Gdk::GRAVITY_EAST, Gdk::GRAVITY_NORTH_EAST,
                       reinterpret_cast<GdkEvent*>(event));
}

// --- Rename ------------------------------------------------------------------------------

void TaskTreeView::expectRename() {
  // Call this before the work that leads to a rename, so that keys typed in the meantime are held.
  // Each call is paid back by a rename that starts, by `dropRename` or by `abandonRename`. Outside
  // a window nothing is counted or held.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window) return;
  ++expectedRenames_;
  typedAhead_.hold(*window);
}

void TaskTreeView::dropRename() {
  // Gives up one announced rename. The held keys are released with the last one: with two
  // announced, the first drop leaves one and the keys stay held.
  if (expectedRenames_ > 0) --expectedRenames_;
  if (expectedRenames_ == 0) typedAhead_.release();
}

void TaskTreeView::abandonRename() {
  // Like `dropRename`, but for a rename that failed: once none is left the held keys are thrown
  // away.
  if (expectedRenames_ > 0) --expectedRenames_;
  if (expectedRenames_ != 0) return;
  typedAhead_.discard();
  // Keys still on their way (a failing write stalls the loop while the
  // user goes on typing) come after this: the outline takes them, and has
  // no keys of its own.
  grab_focus();
}

void TaskTreeView::beginRename(std::int64_t taskId) {
  // A rename of its own (a double click) holds too; one a command
  // announced holds already.
  if (expectedRenames_ == 0) expectRename();
  // A newer request replaces one still waiting, so a single field opens.
  pendingRename_.disconnect();
  // After the frame being prepared, and after a focus hand-back that the
  // same click asked for (same priority, asked earlier).
  pendingRename_ = connectIdle(
      [this, taskId] {
        startRenameNow(taskId);
        return false;
      },
      GDK_PRIORITY_REDRAW + 10);
}

void TaskTreeView::startRenameNow(std::int64_t taskId) {
  if (model_.rebuilding()) {
    // The count of expected renames is not lowered here, so the keys stay held until `attachStore`
    // starts the rename again.
    renameAfterRebuild_ = taskId;
    return;
  }
  std::optional<Gtk::TreePath> path = model_.pathFor(taskId);
  // The task may have been removed between the request and this turn; its announcement is then
  // given up.
  if (!path) {
    dropRename();
    return;
  }
  // Scrolled into view before the field is opened on the row.
  scrollToTask(taskId);
  grab_focus();
  // Editable just for this call. Left on, GTK would open the field by itself on ordinary clicks;
  // `set_cursor` needs it on to start editing, and `onEditingStarted` runs within that call.
  titleRenderer_.property_editable() = true;
  set_cursor(*path, column_, titleRenderer_, true);
  titleRenderer_.property_editable() = false;
  if (expectedRenames_ > 0) --expectedRenames_;
  // The field has the focus now; what follows its Enter is for the next
  // announced field, if any.
  if (renaming_ == taskId) {
    // `renaming_` holds this id only if the field really opened. With one rename announced the
    // count is now 0, so the argument is false; with a second one waiting it is true.
    typedAhead_.deliverToFocus(expectedRenames_ > 0);
  } else if (expectedRenames_ == 0) {
    typedAhead_.release();
  }
}

void TaskTreeView::onEditingStarted(Gtk::CellEditable* editable, const Glib::ustring& pathText) {
  Gtk::TreeModel::iterator row = model_.store()->get_iter(pathText);
  const TaskTreeNode* node = row ? controller_->nodeById(model_.idAt(row)) : nullptr;
  auto* entry = dynamic_cast<Gtk::Entry*>(editable);
  // Leaving `renaming_` unset tells `startRenameNow` that no field came up.
  if (!node || !entry) return;
  renaming_ = node->task.id;
  renameEscaped_ = false;
  renameEnded_ = false;
  renameText_ = node->task.title;
  // The field starts from the stored title and not from the text on screen, so an untitled task
  // opens empty rather than with "Untitled" in it.
  entry->set_text(renameText_);
  // Everything is selected, so the first key typed replaces the old title.
  entry->select_region(0, -1);
  // Keeps the latest text at hand, because the cancel signal, which also reports a lost focus,
  // carries none.
  entry->signal_changed().connect([this, entry] { renameText_ = entry->get_text(); });
  // Connected ahead of the entry's own handler, so Escape is noted before it ends the editing.
  // Returning false lets the entry handle the key as usual.
  entry->signal_key_press_event().connect(
      [this](GdkEventKey* key) {
        if (key->keyval == GDK_KEY_Escape) renameEscaped_ = true;
        return false;
      },
      false);
}

void TaskTreeView::finishRename(bool commit, bool restoreFocus) {
  // One end of editing can be reported more than once, for instance when a handler below moves the
  // focus. The state is cleared before the signals go out, so a repeated call stops here.
  if (!renaming_ || renameEnded_) return;
  renameEnded_ = true;
  const std::int64_t id = *renaming_;
  renaming_.reset();
  if (commit) {
    const std::string title = trimmed(renameText_);
    // Looked up again, because the task may have been removed while its field was open.
    const TaskTreeNode* node = controller_->nodeById(id);
    // An unchanged title is not reported: " Plan " for "Plan" trims to the same text. An emptied
    // title is a change like any other.
    if (node && title != node->task.title) rename_.emit(id, title);
  }
  // Sent for dropped renames too, and after `rename_`, so the owner can leave rename mode in
  // either case.
  endRename_.emit(id, restoreFocus);
}

// --- Drag and drop ---------------------------------------------------------------------------

Cairo::RefPtr<Cairo::ImageSurface> TaskTreeView::makeDragCard(const TaskTreeNode& node, int height) {
  Glib::RefPtr<Pango::Layout> layout =
      create_pango_layout(node.task.title.empty() ? kUntitledTitle : node.task.title);
  layout->set_font_description(Pango::FontDescription(fontDescription_));
  layout->set_ellipsize(Pango::ELLIPSIZE_END);
  // The 44 pixels are the 34 before the text (icon from 10 to 26, then a gap) and 10 after it.
  // Text 100 wide makes a card of 144, while a long title is cut at 316 to fit 360.
  layout->set_width((kCardMaxWidth - 44) * PANGO_SCALE);
  int textWidth = 0, textHeight = 0;
  layout->get_pixel_size(textWidth, textHeight);
  const int width = std::min(kCardMaxWidth, textWidth + 44);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  const double r = 6;
  // The corners are inset by 1 so that the border drawn along this path stays inside the surface.
  cr->begin_new_sub_path();
  cr->arc(width - r - 1, r + 1, r, -M_PI / 2, 0);
  cr->arc(width - r - 1, height - r - 1, r, 0, M_PI / 2);
  cr->arc(r + 1, height - r - 1, r, M_PI / 2, M_PI);
  cr->arc(r + 1, r + 1, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
  setSource(cr, themeColour(*this, "qiv_surface_container_high", "theme_bg_color"), 0.96);
  // The path is kept for the border stroked next.
  cr->fill_preserve();
  setSource(cr, themeColour(*this, "qiv_outline_variant", "borders"));
  cr->set_line_width(1);
  cr->stroke();
  try {
    Glib::RefPtr<Gdk::Pixbuf> icon =
        Gtk::IconTheme::get_default()->load_icon("text-x-generic-symbolic", 16, Gtk::ICON_LOOKUP_FORCE_SIZE);
    Gdk::Cairo::set_source_pixbuf(cr, icon, 10, (height - 16) / 2.0);
    cr->paint();
  } catch (const Glib::Error&) {
    // A card without its icon still shows what is dragged.
  }
  setSource(cr, themeColour(*this, "qiv_on_surface", "theme_fg_color"));
  cr->move_to(34, (height - textHeight) / 2.0);
  layout->show_in_cairo_context(cr);
  return surface;
}

void TaskTreeView::on_drag_begin(const Glib::RefPtr<Gdk::DragContext>& context) {
  // The press has become a drag, so it must not also count as a tap.
  pendingTap_.disconnect();
  // The row pressed is the row dragged. This id marks a drag in progress for the drawing, motion
  // and drop code until `on_drag_end`.
  dragged_ = pressed_;
  dropTarget_.reset();
  dropPosition_.reset();
  const TaskTreeNode* node = dragged_ ? controller_->nodeById(*dragged_) : nullptr;
  std::optional<Gtk::TreePath> path = dragged_ ? model_.pathFor(*dragged_) : std::nullopt;
  // Without a node or a row there is nothing to put on a card, and the drag goes on with GTK's
  // default icon.
  if (!node || !path) return;
  Gdk::Rectangle row;
  get_background_area(*path, column_, row);
  // At least 16 high, so the icon fits.
  Cairo::RefPtr<Cairo::ImageSurface> card = makeDragCard(*node, std::max(row.get_height(), 16));
  // The card keeps the offset at which the row was grabbed.
  card->set_device_offset(-grabX_, -grabY_);
  context->set_icon(card);
  queue_draw();
}

void TaskTreeView::on_drag_end(const Glib::RefPtr<Gdk::DragContext>&) {
  // Runs however the drag ended, so no dimmed row or drop mark is left behind.
  dragged_.reset();
  dropTarget_.reset();
  dropPosition_.reset();
  pressed_.reset();
  queue_draw();
}

bool TaskTreeView::on_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time) {
  // Refuses a drag that did not start from a row here; `followDrag` relies on `dragged_` being
  // set.
  if (!dragged_) return false;
  int bx = 0, by = 0;
  convert_widget_to_bin_window_coords(x, y, bx, by);
  followDrag(bx, by);
  // Accepted wherever the pointer is in the view; whether a drop there counts is decided at the
  // drop by `dropsAt`.
  context->drag_status(Gdk::ACTION_MOVE, time);
  return true;
}

void TaskTreeView::followDrag(int binX, int binY) {
  Gtk::TreePath path;
  std::optional<std::int64_t> id = taskAt(binX, binY, &path);
  // Over the dragged row or below the last one, the previous target and its mark stay.
  if (!id || *id == *dragged_) return;
  Gdk::Rectangle row;
  get_background_area(path, column_, row);
  // The zone follows the dragged card's top edge, not the pointer.
  const DropPosition zone = dropPositionFor(binY - row.get_y() - grabY_, row.get_height());
  // Redraws when the mark moves, not on each motion event.
  if (dropTarget_ != id || dropPosition_ != zone) {
    dropTarget_ = id;
    dropPosition_ = zone;
    queue_draw();
  }
}

bool TaskTreeView::dropsAt(int binX, int binY) const {
  // The row under the pointer decides only whether the drop counts; where it goes comes from the
  // target and zone last marked.
  std::optional<std::int64_t> under = taskAt(binX, binY);
  // A drop on the dragged row itself, or off every row, is a cancelled drag.
  return under && dragged_ && *under != *dragged_ && dropTarget_ && dropPosition_;
}

void TaskTreeView::on_drag_leave(const Glib::RefPtr<Gdk::DragContext>&, guint) {
  // Leaving a row keeps the last target: the drop goes where the line shows.
}

bool TaskTreeView::on_drag_drop(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time) {
  int bx = 0, by = 0;
  convert_widget_to_bin_window_coords(x, y, bx, by);
  if (!dropsAt(bx, by)) {
    context->drag_finish(false, false, time);
    return true;
  }
  // Copied before the drag is finished, because ending it clears these fields.
  const std::int64_t dragged = *dragged_, target = *dropTarget_;
  const DropPosition zone = *dropPosition_;
  // The second argument tells GTK not to delete the source row; the move is left to the handlers
  // of `drop_`.
  context->drag_finish(true, false, time);
  drop_.emit(dragged, target, zone);
  return true;
}

bool TaskTreeView::onDragFailed(const Glib::RefPtr<Gdk::DragContext>& context, Gtk::DragResult result) {
  // A busy loop gets the press, the moves and the release together; GTK
  // then ends the drag before this view has heard where the pointer went,
  // though the user let go over a row. The drop goes where it was let go.
  if (result != Gtk::DRAG_RESULT_NO_TARGET || !dragged_) return false;
  Glib::RefPtr<Gdk::Window> bin = get_bin_window();
  Glib::RefPtr<Gdk::Device> pointer = context->get_device();
  if (!bin || !pointer) return false;
  int bx = 0, by = 0;
  Gdk::ModifierType mask;
  bin->get_device_position(pointer, bx, by, mask);
  // A pointer outside the rows' window is a drag let go elsewhere and stays a failed one.
  if (bx < 0 || by < 0 || bx >= bin->get_width() || by >= bin->get_height()) return false;
  // The target is worked out first, since no motion may have been heard and `dropsAt` would then
  // find none.
  followDrag(bx, by);
  if (!dropsAt(bx, by)) return false;
  drop_.emit(*dragged_, *dropTarget_, *dropPosition_);
  // Counts the failure as handled, which spares the user the animation of the card flying back.
  return true;
}

void TaskTreeView::on_drag_data_get(const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
  // Supplied because GTK may ask for it; the drop handlers read `dragged_` and not this text.
  data.set(kRowTarget, dragged_ ? std::to_string(*dragged_) : std::string());
}

void TaskTreeView::on_drag_data_received(const Glib::RefPtr<Gdk::DragContext>&, int, int, const Gtk::SelectionData&,
                                         guint, guint) {
  // Drops are decided in on_drag_drop; the store is never rearranged by GTK.
}

// Left empty so that GTK does not remove the dragged row from the store. Rows leave when the
// controller reports the change.
void TaskTreeView::on_drag_data_delete(const Glib::RefPtr<Gdk::DragContext>&) {}

}  // namespace qiv
