/*
 * Turns typing into a debounced, cancellable search and its answer into list rows. A change of the
 * entry stores the text in searchQueryProvider and restarts a timer; the timer spawns
 * performSearch, which fills results_ and has showResults rebuild the spinner, count and rows.
 * generation_ marks the newest search, so that an older answer is dropped, and a lifetime token
 * tells a resumed coroutine whether the panel still exists. A row is matched to its task by
 * position alone, so the rows and results_ must keep the same order.
 */
#include "presentation/widgets/search/search_panel.h"
#include "presentation/widgets/shown_by_state.h"

#include <glibmm/markup.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/utils/case_fold.h"
#include "core/utils/note_content.h"
#include "data/services/task_search_service.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/providers/task_tree_controller.h"

namespace qiv {

namespace {

// An empty string counts as blank too. The unsigned char parameter matters: isspace is undefined
// for the negative values that UTF-8 bytes can have as plain char.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// The offsets count bytes of the raw text, so each piece is cut first and escaped afterwards;
// escaping the whole text beforehand would shift them. With "a<b" and a match of size 1 at 2, the
// result is "a&lt;" followed by "b" in its span. The matches must come in ascending order, or at -
// from would wrap around.
std::string highlightMarkup(const std::string& text, const std::string& query, const std::string& background) {
  std::string markup;
  std::size_t from = 0;
  for (const auto& [at, size] : foldedOccurrences(text, query)) {
    markup += Glib::Markup::escape_text(text.substr(from, at - from));
    markup += "<span background=\"" + background + "\">" + Glib::Markup::escape_text(text.substr(at, size)) + "</span>";
    from = at + size;
  }
  return markup + Glib::Markup::escape_text(text.substr(from));
}

SearchPanel::SearchPanel(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container), bar_(Gtk::ORIENTATION_HORIZONTAL, 6) {
  get_style_context()->add_class("qiv-search-panel");
  icon_.set_from_icon_name("edit-find-symbolic", Gtk::ICON_SIZE_BUTTON);
  entry_.set_placeholder_text("Search tasks...");
  entry_.set_has_frame(false);
  spinner_.set_size_request(16, 16);
  closeButton_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  closeButton_.set_relief(Gtk::RELIEF_NONE);
  closeButton_.set_tooltip_text("Close");
  bar_.set_border_width(4);
  bar_.pack_start(icon_, Gtk::PACK_SHRINK);
  bar_.pack_start(entry_, Gtk::PACK_EXPAND_WIDGET);
  bar_.pack_start(spinner_, Gtk::PACK_SHRINK);
  bar_.pack_start(count_, Gtk::PACK_SHRINK);
  bar_.pack_start(closeButton_, Gtk::PACK_SHRINK);
  pack_start(bar_, Gtk::PACK_SHRINK);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // The list grows with its rows up to 300 pixels and scrolls beyond that.
  scroller_.set_propagate_natural_height(true);
  scroller_.set_max_content_height(300);
  list_.set_selection_mode(Gtk::SELECTION_NONE);
  list_.set_activate_on_single_click(true);
  scroller_.add(list_);
  pack_start(scroller_, Gtk::PACK_SHRINK);
  show_all_children();
  // Must follow show_all_children, which has just made these three visible.
  showWhen(spinner_, false);
  showWhen(count_, false);
  showWhen(scroller_, false);

  entry_.signal_changed().connect(sigc::mem_fun(*this, &SearchPanel::onQueryChanged));
  entry_.signal_activate().connect([this] {
    if (!results_.empty()) navigateToResult(results_.front().taskId);
  });
  // Connected ahead of the entry's default handler, so Escape is seen before the entry handles the
  // key.
  entry_.signal_key_press_event().connect(sigc::mem_fun(*this, &SearchPanel::onKey), false);
  closeButton_.signal_clicked().connect([this] { close(); });
  list_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    const int index = row->get_index();
    if (index >= 0 && static_cast<std::size_t>(index) < results_.size()) navigateToResult(results_[index].taskId);
  });

  // A query kept across a rebuild (the window crossing into the compact
  // layout) is searched again at once.
  const std::string kept = container_.read(searchQueryProvider);
  if (!kept.empty()) {
    entry_.set_text(kept);  // starts the debounce; replaced right away
    // set_text has already run onQueryChanged, so without this the kept query would be searched a
    // second time 300 ms later.
    debounce_.disconnect();
    spawn(performSearch(kept));
  }
  // Focus waits for an idle pass because the panel has no parent window while it is being
  // constructed.
  LifetimeToken alive = lifetime_.token();
  firstFrame_ = connectIdle([this, alive] {
    if (alive.alive()) entry_.grab_focus();
    return false;
  });
}

SearchPanel::~SearchPanel() {
  running_.cancel();
  debounce_.disconnect();
  firstFrame_.disconnect();
}

bool SearchPanel::onKey(GdkEventKey* event) {
  if (event->keyval != GDK_KEY_Escape) return false;
  close();
  return true;
}

// Typing alone leaves the shown results and a running search as they are; the next performSearch
// replaces them. Keys at 0, 100 and 200 ms restart the timer each time and give one search at
// about 500 ms.
void SearchPanel::onQueryChanged() {
  const std::string text = entry_.get_text();
  container_.controller(searchQueryProvider).value(text);
  debounce_.disconnect();
  if (!isBlank(text)) {
    LifetimeToken alive = lifetime_.token();
    debounce_ = startTimer(std::chrono::milliseconds(kDebounceMilliseconds), [this, alive, text] {
      if (alive.alive()) spawn(performSearch(text));
      return false;
    });
    return;
  }
  // The new generation makes a search still in flight discard its answer, which would otherwise
  // refill the list just cleared.
  ++generation_;
  running_.cancel();
  results_.clear();
  searching_ = false;
  showResults();
}

// The query is taken by value because the coroutine needs it beyond the caller's own copy. Without
// a search service it returns before changing any state.
Task<void> SearchPanel::performSearch(std::string query) {
  std::shared_ptr<TaskSearchService> search = container_.read(taskSearchServiceProvider);
  if (!search) co_return;
  LifetimeToken alive = lifetime_.token();
  searching_ = true;
  const std::int64_t generation = ++generation_;
  // Each search has its own source, so cancelling the previous one does not touch the token of
  // this one.
  running_.cancel();
  running_ = CancelSource();
  const CancelToken cancel = running_.token();
  ++searchesStarted_;
  showResults();
  std::vector<SearchResult> found;
  std::string failure;
  try {
    found = co_await search->findTasks(query, 500, cancel);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The token is asked first, since generation_ cannot be read once the panel is gone. A
  // superseded search (say number 3 when 4 has started) also leaves searching_ alone, because the
  // spinner now belongs to the newer one.
  if (!alive.alive() || generation != generation_) co_return;
  searching_ = false;
  if (!failure.empty()) {
    // The previous results stay; the bar says why nothing new came.
    showResults();
    // Has to come after showResults, which rewrites the label and hides it when there are no
    // results.
    count_.set_text("Search failed: " + failure);
    count_.show();
    co_return;
  }
  results_ = std::move(found);
  showResults();
}

void SearchPanel::showResults() {
  showWhen(spinner_, searching_);
  if (searching_) spinner_.start(); else spinner_.stop();
  const std::size_t n = results_.size();
  count_.set_text(std::to_string(n) + " result" + (n == 1 ? "" : "s"));
  showWhen(count_, !searching_ && n > 0);

  // The rows are made with plain new, so removing one does not free it; its managed contents go
  // with it.
  for (Gtk::Widget* child : list_.get_children()) {
    list_.remove(*child);
    delete child;
  }
  Gdk::RGBA highlight;
  if (!get_style_context()->lookup_color("qiv_primary_container", highlight)) highlight.set("#d3e3fd");
  // Holds exactly "#rrggbb" and the closing zero. Channels run from 0 to 1 and are truncated, so
  // 0.5 becomes 127, written 7f.
  char colour[8];
  g_snprintf(colour, sizeof colour, "#%02x%02x%02x", static_cast<int>(highlight.get_red() * 255),
             static_cast<int>(highlight.get_green() * 255), static_cast<int>(highlight.get_blue() * 255));
  const std::string query = entry_.get_text();
  for (const SearchResult& result : results_) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    column->set_border_width(6);
    auto* title = Gtk::make_managed<Gtk::Label>();
    title->set_markup(highlightMarkup(result.title, query, colour));
    title->set_xalign(0);
    title->set_ellipsize(Pango::ELLIPSIZE_END);
    column->pack_start(*title, Gtk::PACK_SHRINK);
    if (!result.snippet.empty()) {
      auto* snippet = Gtk::make_managed<Gtk::Label>();
      snippet->set_markup("<small>" + highlightMarkup(result.snippet, query, colour) + "</small>");
      snippet->set_xalign(0);
      snippet->set_line_wrap(true);
      snippet->set_lines(2);
      snippet->set_ellipsize(Pango::ELLIPSIZE_END);
      snippet->get_style_context()->add_class("dim-label");
      column->pack_start(*snippet, Gtk::PACK_SHRINK);
    }
    auto* row = new Gtk::ListBoxRow();
    row->add(*column);
    row->show_all();
    list_.append(*row);
  }
  showWhen(scroller_, n > 0);
}

// The task is selected before the signal goes out, so its handlers find the selection in place.
void SearchPanel::navigateToResult(std::int64_t taskId) {
  if (const std::shared_ptr<TaskTreeController>& tree = container_.read(taskTreeControllerProvider)) tree->revealNode(taskId);
  container_.controller(selectedTaskIdProvider).value(taskId);
  openTask_.emit(taskId);
}

// The timer is stopped first so that a query still waiting is not searched after closing. Emptying
// the query keeps the next panel from taking it up in its constructor.
void SearchPanel::close() {
  debounce_.disconnect();
  container_.controller(searchVisibleProvider).value(false);
  container_.controller(searchQueryProvider).value("");
  restoreEditorFocus(container_);
}

}  // namespace qiv
