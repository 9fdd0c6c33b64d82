// The task search bar with its results, shown while searchVisibleProvider is
// true: after a pause in typing it lists the live tasks whose title or plain
// note text holds the typed text, highlighted, with a snippet of the note;
// choosing one selects the task. Main loop only.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/async/task.h"

namespace qiv {

class ProviderContainer;
class QivDatabase;

struct SearchResult {
  std::int64_t taskId = 0;
  std::string title;    // "(untitled)" for an empty title
  std::string snippet;  // empty when only the title matches
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// The tasks of `database` whose title or plain note text holds `query` as
// typed (blanks included), letter case folded (foldCase), in id order, at most
// `limit`. The store's word search finds the candidates, page after page,
// so rows dropped here never hide later matches. Yields to the main loop
// between pieces of the scan bounded in time, however rare the match, and
// tests `cancel` there (OperationCancelled).
[[nodiscard]] Task<std::vector<SearchResult>> findTasks(QivDatabase& database, std::string query, std::size_t limit = 500,
                                                       CancelToken cancel = {});

// Pango markup of `text` with every non-overlapping occurrence of `query`,
// compared with letter case folded, in a span with `background` (a colour
// text).
std::string highlightMarkup(const std::string& text, const std::string& query, const std::string& background);

class SearchPanel : public Gtk::Box {
 public:
  static constexpr unsigned kDebounceMilliseconds = 300;

  // `container` outlives the panel.
  explicit SearchPanel(ProviderContainer& container);
  ~SearchPanel() override;

  // A result was chosen (the task is selected already): the compact layout
  // opens its page.
  sigc::signal<void(std::int64_t)>& signalOpenTask() { return openTask_; }

  void navigateToResult(std::int64_t taskId);
  void close();

  Gtk::Entry& entryForTesting() { return entry_; }
  const std::vector<SearchResult>& resultsForTesting() const { return results_; }
  bool searchingForTesting() const { return searching_; }
  const Gtk::Label& countForTesting() const { return count_; }
  int searchesStartedForTesting() const { return searchesStarted_; }
  // True while a typed query waits for the pause before its search.
  bool searchWaitingForTesting() const { return debounce_.connected(); }

 private:
  void onQueryChanged();
  [[nodiscard]] Task<void> performSearch(std::string query);
  void showResults();
  bool onKey(GdkEventKey* event);

  ProviderContainer& container_;
  Gtk::Box bar_;
  Gtk::Image icon_;
  Gtk::Entry entry_;
  Gtk::Spinner spinner_;
  Gtk::Label count_;
  Gtk::Button closeButton_;
  Gtk::ScrolledWindow scroller_;
  Gtk::ListBox list_;
  std::vector<SearchResult> results_;
  bool searching_ = false;
  std::int64_t generation_ = 0;
  // Stops the scan of a search whose answer would be ignored.
  CancelSource running_;
  int searchesStarted_ = 0;
  ScopedConnection debounce_;
  ScopedConnection firstFrame_;
  sigc::signal<void(std::int64_t)> openTask_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
