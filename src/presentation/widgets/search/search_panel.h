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
#include "data/services/task_search_service.h"

namespace qiv {

class ProviderContainer;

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
