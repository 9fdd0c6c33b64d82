/*
 * Loads the task outline into a plain state object, shows it as an indented list of tick boxes
 * and, once confirmed, writes back the flags the user changed. Clicks edit only the tick and
 * expansion sets in McpExcludedBranchesState; the list widgets are then dropped and built again
 * from visibleRows() on an idle turn. No flag reaches the service until
 * showMcpExcludedBranchesDialog() gets the OK answer and calls accept(), so cancelling has nothing
 * to undo. load() comes first, because the other state methods read the maps it fills. A provider
 * next to the dialog lists the hidden branches for other widgets.
 */
#include "presentation/widgets/dialogs/mcp_excluded_branches_dialog.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <glibmm/main.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>

#include "core/async/next_idle.h"
#include "core/async/scoped_connection.h"
#include "presentation/providers/mcp_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/classic/classic_metrics.h"
#include "presentation/widgets/dialogs/compact_dialog_bar.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/root_window.h"

namespace qiv {

namespace {

// Deeper than any outline a person keeps; bounds the walk up a parent
// chain that loops.
constexpr int kMaxAncestors = 64;

}  // namespace

// The family key is unused: the lambda leaves that parameter unnamed, so each key yields the same
// list. The settings form passes 0.
const FamilyProvider<std::vector<McpExcludedBranch>> mcpExcludedBranchesProvider(
    "mcpExcludedBranchesProvider", true, [](ProviderRef ref, std::int64_t) -> Task<std::vector<McpExcludedBranch>> {
      // The flags and the titles live in the tasks: follow their commits,
      // this dialog's, a sync's or another window's.
      ref.watch(taskCommitsProvider);
      // Watched rather than read once, so that a change of database also reloads the list. A null
      // service gives an empty list, not an error.
      std::shared_ptr<McpExcludedBranchesService> branches = ref.watch(mcpExcludedBranchesServiceProvider);
      co_return branches ? branches->listBranches() : std::vector<McpExcludedBranch>{};
    });

// --- Dialog state --------------------------------------------------------------

void McpExcludedBranchesState::load(std::shared_ptr<McpExcludedBranchesService> branches) {
  // Fills rows_ and the maps by appending, without clearing them first, so it is meant for one
  // call on a fresh object.
  branches_ = std::move(branches);
  if (!branches_) return;
  // The index is taken before the push, so it is the row's own position in rows_. Tasks without a
  // parent are filed under the nullopt key, and siblings keep the order in which they were read.
  for (const OutlineRow& row : branches_->outline()) {
    indexById_[row.id] = rows_.size();
    rows_.push_back(row);
    childrenByParent_[row.parentId].push_back(row);
    if (McpExcludedBranchesService::isHidden(row)) ticked_.insert(row.id);
  }
  // The snapshot that changed() and accept() compare with. Ticking a task and unticking it again
  // therefore counts as no change.
  initiallyTicked_ = ticked_;
  // Every ticked task is visible when the dialog opens.
  for (std::int64_t id : ticked_) {
    // Ids in ticked_ come from the loop above, so the [] lookup finds an entry and does not insert
    // one.
    std::optional<std::int64_t> parent = rows_[indexById_[id]].parentId;
    // With C under B under A and only C ticked, B and then A are expanded while C itself stays
    // collapsed. A parent id that is not among the rows ends the walk.
    for (int steps = 0; parent && steps < kMaxAncestors; ++steps) {
      expanded_.insert(*parent);
      auto it = indexById_.find(*parent);
      if (it == indexById_.end()) break;
      parent = rows_[it->second].parentId;
    }
  }
}

// The walk starts at tasks without a parent and goes below a row only when that row is expanded,
// so a collapsed task leaves out its whole subtree.
std::vector<McpExcludedBranchesState::VisibleRow> McpExcludedBranchesState::visibleRows() const {
  std::vector<VisibleRow> out;
  // Depth first with an explicit stack; a row met twice (links that loop)
  // is shown once.
  struct Frame {
    // Points into childrenByParent_, which does not change during the walk, so the pointer stays
    // valid while the stack grows.
    const OutlineRow* row;
    int depth;
    // True when some ancestor is ticked; the row's own tick does not count.
    bool hiddenWithParent;
  };
  std::vector<Frame> stack;
  auto pushLevel = [&](std::optional<std::int64_t> parent, int depth, bool hidden) {
    auto it = childrenByParent_.find(parent);
    if (it == childrenByParent_.end()) return;
    // Pushed in reverse because the stack pops the last entry first: siblings A, B, C go in as C,
    // B, A and come out as A, B, C.
    for (auto row = it->second.rbegin(); row != it->second.rend(); ++row) stack.push_back({&*row, depth, hidden});
  };
  pushLevel(std::nullopt, 0, false);
  std::set<std::int64_t> shown;
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    if (!shown.insert(frame.row->id).second) continue;
    out.push_back({*frame.row, frame.depth, frame.hiddenWithParent});
    if (isExpanded(frame.row->id)) {
      // Once set, the hidden mark is passed down. A ticked root at depth 0 gives its children
      // depth 1 and the mark, and their children depth 2 and the mark, even where the child in
      // between has no tick of its own.
      pushLevel(frame.row->id, frame.depth + 1, frame.hiddenWithParent || isTicked(frame.row->id));
    }
  }
  return out;
}

// Looks for tasks without a parent instead of testing rows_, because visibleRows() starts from
// those and shows nothing when there are none.
std::optional<std::string> McpExcludedBranchesState::emptyText() const {
  if (childrenByParent_.count(std::nullopt) != 0) return std::nullopt;
  return branches_ ? "This outline has no tasks yet." : "No database is open.";
}

bool McpExcludedBranchesState::hasChildren(std::int64_t id) const { return childrenByParent_.count(id) != 0; }

// Changes this id alone. A child with its own tick keeps it while the parent is ticked, so
// unticking the parent later shows the child as it was before.
void McpExcludedBranchesState::toggle(std::int64_t id, bool value) {
  if (value) {
    ticked_.insert(id);
    // The subtree shows at once as hidden with its parent.
    if (hasChildren(id)) expanded_.insert(id);
  } else {
    ticked_.erase(id);
  }
}

// Descendants keep their own entries in expanded_, so opening a collapsed branch again restores
// the shape it had.
void McpExcludedBranchesState::setExpanded(std::int64_t id, bool expanded) {
  if (expanded) {
    expanded_.insert(id);
  } else {
    expanded_.erase(id);
  }
}

// initiallyTicked_ stays as loaded after the writes, so this is meant to be called once, when the
// dialog ends.
bool McpExcludedBranchesState::accept() {
  if (!branches_ || !changed()) return false;
  // Only the rows whose tick the user changed: a flag set elsewhere
  // meanwhile on another task is not undone.
  for (const OutlineRow& row : rows_) {
    const bool now = isTicked(row.id);
    // With tasks 1 and 2 ticked at first and 2 and 3 ticked now, this writes false for 1 and true
    // for 3 and does not touch 2.
    if (now != (initiallyTicked_.count(row.id) != 0)) branches_->setHidden(row.id, now);
  }
  return true;
}

// --- Dialog --------------------------------------------------------------------

namespace {

class McpExcludedBranchesDialog : public Gtk::Dialog {
 public:
  // The state is loaded before rebuild() reads it. Both layouts offer the same two response ids,
  // so the caller need not know which one was used.
  McpExcludedBranchesDialog(std::shared_ptr<McpExcludedBranchesService> branches, bool compact) {
    set_title("Excluded branches");
    const double scale = classicUiScale(14);
    state_.load(std::move(branches));
    Gtk::Box* content = get_content_area();
    if (compact) {
      auto* bar = Gtk::make_managed<CompactDialogBar>(*this, "Excluded branches", "Cancel", Gtk::RESPONSE_CANCEL);
      // This icon is not made by add_button(), so it has to send the response itself.
      bar->addIconAction("object-select-symbolic", "OK").signal_clicked().connect([this] { response(Gtk::RESPONSE_OK); });
      bar->install(rootWindow());
    } else {
      set_default_size(static_cast<int>(480 * scale), static_cast<int>(460 * scale));
      add_button("Cancel", Gtk::RESPONSE_CANCEL);
      Gtk::Button* ok = add_button("OK", Gtk::RESPONSE_OK);
      ok->get_style_context()->add_class("suggested-action");
    }
    sentence_.set_text(
        "A ticked task is hidden from the MCP server together with everything under it \u2014 agents cannot read "
        "it, change it, or delete anything that contains it.");
    sentence_.set_line_wrap(true);
    sentence_.set_xalign(0);
    // A tiny natural width together with wrapping and expansion lets the sentence fill the width
    // it is given instead of stretching the dialog to one long line.
    sentence_.set_max_width_chars(1);
    sentence_.set_hexpand(true);
    sentence_.set_margin_start(12);
    sentence_.set_margin_end(12);
    sentence_.set_margin_top(8);
    content->pack_start(sentence_, Gtk::PACK_SHRINK);
    scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller_.set_vexpand(true);
    scroller_.add(list_);
    list_.set_selection_mode(Gtk::SELECTION_NONE);
    list_.set_activate_on_single_click(true);
    list_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
      const int index = row->get_index();
      // List positions match rows_ because rebuild() appends one list row per entry. When the
      // placeholder label is shown rows_ is empty, so activating it ends here.
      if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return;
      const auto& visible = rows_[static_cast<std::size_t>(index)];
      if (visible.hiddenWithParent) return;
      state_.toggle(visible.row.id, !state_.isTicked(visible.row.id));
      schedule();
    });
    content->pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
    rebuild();
    content->show_all();
  }

  McpExcludedBranchesState& state() { return state_; }

 private:
  // Rebuilt from an idle turn: the click that asked for it comes from a row
  // that the rebuild destroys.
  void schedule() {
    // Several clicks before the idle turn share one rebuild, which reads the state only when it
    // runs.
    if (pending_.connected()) return;
    pending_ = connectIdle([this] {
      rebuild();
      return false;
    });
  }

  void rebuild() {
    // Managed rows are destroyed as they are removed.
    for (Gtk::Widget* child : list_.get_children()) list_.remove(*child);
    // Replaced in the same pass as the list rows, because the activation handler uses a row's
    // position as an index into this vector.
    rows_ = state_.visibleRows();
    if (std::optional<std::string> empty = state_.emptyText()) {
      auto* label = Gtk::make_managed<Gtk::Label>(*empty);
      label->set_margin_top(24);
      list_.append(*label);
    }
    for (const auto& visible : rows_) {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
      // The indent grows by 16 pixels a level: 12 at depth 0, 28 at depth 1, 44 at depth 2.
      box->set_margin_start(12 + 16 * visible.depth);
      box->set_margin_end(12);
      // The handlers below capture this copy, not a reference into rows_, whose contents the next
      // rebuild replaces.
      const std::int64_t id = visible.row.id;
      if (state_.hasChildren(id)) {
        auto* expander = Gtk::make_managed<Gtk::Button>();
        const bool expanded = state_.isExpanded(id);
        expander->set_image_from_icon_name(expanded ? "pan-down-symbolic" : "pan-end-symbolic",
                                           Gtk::ICON_SIZE_BUTTON);
        expander->set_tooltip_text(expanded ? "Collapse" : "Expand");
        expander->set_relief(Gtk::RELIEF_NONE);
        // Uses the expansion as it was when the row was built, so a second click before the
        // rebuild asks for the same change again.
        expander->signal_clicked().connect([this, id, expanded] {
          state_.setExpanded(id, !expanded);
          schedule();
        });
        box->pack_start(*expander, Gtk::PACK_SHRINK);
      } else {
        auto* spacer = Gtk::make_managed<Gtk::Box>();
        // Fills the expander's place on tasks without children, to keep the tick boxes of one
        // depth in a column.
        spacer->set_size_request(28, -1);
        box->pack_start(*spacer, Gtk::PACK_SHRINK);
      }
      auto* check = Gtk::make_managed<Gtk::CheckButton>();
      // Under a ticked ancestor the box looks ticked although the task may not be in ticked_. It
      // is made insensitive so that this borrowed tick cannot be edited as the task's own.
      check->set_active(state_.isTicked(id) || visible.hiddenWithParent);
      check->set_sensitive(!visible.hiddenWithParent);
      // Connected after set_active(), so that filling in the initial value is not taken for a
      // click.
      check->signal_toggled().connect([this, id, check] {
        state_.toggle(id, check->get_active());
        schedule();
      });
      box->pack_start(*check, Gtk::PACK_SHRINK);
      auto* title = Gtk::make_managed<Gtk::Label>();
      if (visible.row.title.empty()) {
        title->set_markup("<i>(untitled)</i>");
      } else {
        // Stored titles go in as plain text, so characters such as & and < appear literally. Only
        // the fixed placeholder above is parsed as markup.
        title->set_text(visible.row.title);
      }
      title->set_ellipsize(Pango::ELLIPSIZE_END);
      title->set_xalign(0);
      title->set_hexpand(true);
      box->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
      auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
      row->add(*box);
      if (visible.hiddenWithParent) {
        auto* note = Gtk::make_managed<Gtk::Label>("hidden with parent");
        note->set_opacity(0.5);
        box->pack_start(*note, Gtk::PACK_SHRINK);
        title->set_opacity(0.5);
        row->set_activatable(false);
      }
      list_.append(*row);
    }
    // Widgets made by a later rebuild miss the constructor's show_all(), and GTK 3 widgets start
    // out hidden.
    list_.show_all();
  }

  McpExcludedBranchesState state_;
  std::vector<McpExcludedBranchesState::VisibleRow> rows_;
  Gtk::Label sentence_;
  Gtk::ScrolledWindow scroller_;
  Gtk::ListBox list_;
  // Declared last and so destroyed first, before the list and state that a queued rebuild would
  // use.
  ScopedConnection pending_;
};

}  // namespace

// The dialog lives in the coroutine's frame, so its state can still be read after the await.
// `container` is held by reference and used again then, so it must outlive the coroutine.
Task<bool> showMcpExcludedBranchesDialog(ProviderContainer& container, bool compact) {
  std::shared_ptr<McpExcludedBranchesService> branches = container.read(mcpExcludedBranchesServiceProvider);
  McpExcludedBranchesDialog dialog(branches, compact);
  const int answer = co_await runDialog(dialog);
  // Cancel, Escape and a click outside all end here, and the edits go away with the dialog.
  if (answer != Gtk::RESPONSE_OK) co_return false;
  // Another file was opened meanwhile: the service read belongs to the old one.
  if (container.read(mcpExcludedBranchesServiceProvider) != branches) co_return false;
  // The outline follows the flags written here on its own.
  co_return dialog.state().accept();
}

}  // namespace qiv
