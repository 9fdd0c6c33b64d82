// The search bar in a real window under Xvfb over a real store: the pause
// before a search, the panel's own filter of the store's word matches,
// paging past rows the filter drops, highlighting and navigation; what a
// search of a large plain file leaves resident.
#include "presentation/widgets/search/search_panel.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/utils/note_content.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "support/async_test.h"
#include "support/manual_clock.h"
#include "support/search_cases.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

// The resident size in KiB of this process's mappings of `file`, from
// /proc/self/smaps; 0 when the file is not mapped.
std::int64_t residentKibOfMapping(const fs::path& file) {
  std::ifstream smaps("/proc/self/smaps");
  const std::string target = fs::canonical(file).string();
  std::int64_t kib = 0;
  bool inFile = false;
  std::string line;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "Rss:") {
      std::int64_t value = 0;
      fields >> value;
      if (inFile) kib += value;
    } else if (first.find('-') != std::string::npos && first.back() != ':') {
      // A mapping's header line: range, perms, offset, device, inode, path.
      std::string perms, offset, device, inode, path;
      fields >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      inFile = path == target;
    }
  }
  return kib;
}

class SearchPanelTest : public test::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    loadSettings();
    openDatabase("search.qiv");
  }

  void TearDown() override {
    if (window_) window_->remove();
    panel_.reset();
    window_.reset();
    test::settle(50ms);
  }

  void open() {
    container_.controller(searchVisibleProvider).value(true);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(700, 400);
    panel_ = std::make_unique<SearchPanel>(container_);
    window_->add(*panel_);
    window_->show_all();
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_mapped(); }, 10s));
  }

  QivDatabase& db() { return *container_.read(databaseProvider); }
  std::int64_t add(const std::string& title, const std::string& note = "") {
    return db().createTask({.title = title, .worldId = generateUuidV4(),
                            .content = note.empty() ? std::nullopt : std::optional(plaintextToDelta(note))});
  }
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    for (const SearchResult& r : panel_->resultsForTesting()) out.push_back(r.taskId);
    return out;
  }
  void search(const std::string& text) {
    const int before = panel_->searchesStartedForTesting();
    panel_->entryForTesting().set_text(text);
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return panel_->searchesStartedForTesting() > before && !panel_->searchingForTesting(); }, 5s));
    test::runWhatIsDue();
  }

  // More tasks than one window of a scan holds, so a search of them
  // suspends between windows; the last one holds `word`.
  std::int64_t fillPastOneScanWindow(const std::string& word) {
    db().transaction([&] {
      for (int i = 0; i < 5200; ++i) add("row " + std::to_string(i), "a note of some length, as notes are");
    });
    return add("the last", "holds " + word);
  }

  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<SearchPanel> panel_;
};

TEST_F(SearchPanelTest, KeepsOnlyRowsHoldingTheWholeQueryAsTyped) {
  const std::int64_t phrase = add("Weekly", "notes: Foo Bar and more");
  add("Apart", "bar first, then foo");
  const std::int64_t titleOnly = add("foo bar in the title");
  const std::int64_t untitled = add("", "a foo bar b");
  const std::int64_t atEnd = add("End", "ends with foo bar");
  add("Markup", "insert");  // "attributes" lives only in stored JSON, if at all
  add("Percent", "100 percent");
  const std::int64_t literal = add("Rate", "grew 100% this year");
  const std::int64_t quoted = add("Quote", "she said \"hi\" in C:\\temp");
  const std::int64_t apples = add("ÉCOLE", "ÄPFEL und Birnen");
  open();
  struct Case {
    std::string query;
    std::vector<std::int64_t> found;
  };
  for (const Case& c : std::vector<Case>{
           {"foo bar", {phrase, titleOnly, untitled, atEnd}},
           {"FOO BAR ", {phrase, titleOnly, untitled}},  // the trailing blank must follow
           {"insert\"", {}},                  // only in the note's markup
           {"100%", {literal}},               // "%" is no wildcard
           {"\"hi\" in c:\\", {quoted}},      // quotes and backslashes as the note shows them
           {"äpfel", {apples}},               // letters outside ASCII fold as well
           {"école", {apples}},
       }) {
    search(c.query);
    EXPECT_EQ(ids(), c.found) << c.query;
  }
  search("foo bar");
  const std::vector<SearchResult>& r = panel_->resultsForTesting();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].snippet, "notes: Foo Bar and more ");  // the line break turns into a blank
  EXPECT_EQ(r[1].snippet, "") << "found by its title only";
  EXPECT_EQ(r[2].title, "(untitled)");
  EXPECT_EQ(panel_->countForTesting().get_text(), "4 results");
  EXPECT_EQ(highlightMarkup("Foo Bar & foo bar", "foo bar", "#fff"),
            "<span background=\"#fff\">Foo Bar</span> &amp; <span background=\"#fff\">foo bar</span>");
  EXPECT_EQ(highlightMarkup("Große ÄPFEL", "äpfel", "#fff"), "Große <span background=\"#fff\">ÄPFEL</span>");
}

TEST_F(SearchPanelTest, FindsTheQueryInTheTextNotesShow) {
  std::vector<std::int64_t> rows;
  for (const test::SearchCase& c : test::searchCases()) {
    rows.push_back(db().createTask({.title = c.title, .worldId = generateUuidV4(), .content = c.content}));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const test::SearchCase& c = test::searchCases()[i];
    const std::vector<SearchResult> found = runTask(TaskSearchService(db()).findTasks(c.query));
    const bool listed =
        std::any_of(found.begin(), found.end(), [&](const SearchResult& r) { return r.taskId == rows[i]; });
    EXPECT_EQ(listed, c.asPhrase) << c.name;
  }
}

TEST_F(SearchPanelTest, PagesPastRowsTheFilterDropsAndClearsAtOnce) {
  // 600 rows hold both words apart (the store matches them, the panel drops
  // them), then the one real match: a single capped query would miss it.
  db().transaction([&] {
    for (int i = 0; i < 600; ++i) add("row " + std::to_string(i), "alpha then beta");
  });
  const std::int64_t real = add("the one", "beta alpha");
  open();
  search("beta alpha");
  EXPECT_EQ(ids(), std::vector<std::int64_t>{real});

  // Typing in quick succession runs one search, a pause after the last key;
  // blanks clear at once.
  test::ManualClock clock;
  const auto pause = std::chrono::milliseconds(SearchPanel::kDebounceMilliseconds);
  const int before = panel_->searchesStartedForTesting();
  panel_->entryForTesting().set_text("b");
  clock.advance(pause - 1ms);
  panel_->entryForTesting().set_text("be");
  clock.advance(pause - 1ms);
  EXPECT_EQ(panel_->searchesStartedForTesting(), before);
  EXPECT_TRUE(panel_->searchWaitingForTesting());
  clock.advance(1ms);
  EXPECT_EQ(panel_->searchesStartedForTesting(), before + 1);
  ASSERT_TRUE(runMainLoopUntil([&] { return !panel_->searchingForTesting(); }));
  panel_->entryForTesting().set_text("   ");
  EXPECT_TRUE(panel_->resultsForTesting().empty());
  EXPECT_FALSE(panel_->searchWaitingForTesting()) << "blanks wait for no search";
  test::runWhatIsDue();
  EXPECT_EQ(panel_->searchesStartedForTesting(), before + 1);
}

TEST_F(SearchPanelTest, ARareWordSearchLetsTheLoopRunBetweenPiecesAndFindsEveryMatch) {
  // Thousands of notes, a word in a few of them: reading them all takes
  // far longer than a frame, so the search must give the loop turns.
  std::string filler;
  while (filler.size() < 1000) filler += "meeting budget review plan ";
  std::vector<std::int64_t> wanted;
  db().transaction([&] {
    for (int i = 0; i < 3000; ++i) {
      const bool rare = i % 1000 == 500;
      const std::int64_t id = add("row " + std::to_string(i), rare ? filler + "zephyrine" : filler);
      if (rare) wanted.push_back(id);
    }
  });
  std::optional<std::vector<SearchResult>> found;
  auto search = [](QivDatabase& database, std::optional<std::vector<SearchResult>>& out) -> Task<void> {
    TaskSearchService service(database);
    out = co_await service.findTasks("Zephyrine");
  }(db(), found);
  EXPECT_FALSE(found) << "the whole table was read in one turn";
  ASSERT_TRUE(runMainLoopUntil([&] { return found.has_value(); }, 60s));
  std::vector<std::int64_t> ids;
  for (const SearchResult& r : *found) ids.push_back(r.taskId);
  EXPECT_EQ(ids, wanted);

  // A search whose answer nobody waits for any more stops at its next piece.
  CancelSource source;
  bool stopped = false;
  auto superseded = [](QivDatabase& database, CancelToken cancel, bool& out) -> Task<void> {
    try {
      TaskSearchService service(database);
      (void)co_await service.findTasks("zephyrine", 500, cancel);
    } catch (const OperationCancelled&) {
      out = true;
    }
  }(db(), source.token(), stopped);
  source.cancel();
  ASSERT_TRUE(runMainLoopUntil([&] { return stopped; }, 10s));
}

TEST_F(SearchPanelTest, EnterSelectsTheFirstResultAndCloseClearsTheQuery) {
  const std::int64_t task = add("Groceries", "milk and eggs");
  open();
  search("eggs");
  panel_->entryForTesting().activate();
  EXPECT_EQ(container_.read(selectedTaskIdProvider), task);
  EXPECT_EQ(container_.read(searchQueryProvider), "eggs");
  panel_->close();
  EXPECT_FALSE(container_.read(searchVisibleProvider));
  EXPECT_EQ(container_.read(searchQueryProvider), "");
}

TEST_F(SearchPanelTest, APlainFileStaysUnmappedAfterLoadingAndSearchingIt) {
  const std::int64_t last = fillPastOneScanWindow("needle");
  const fs::path file = dir_ / "search.qiv";
  // Every page the outline's load and the search read would stay resident
  // while the file is open if the file were mapped.
  std::int64_t after = 0;
  for (std::vector<QivDatabase::TaskOutlineRow> page; !(page = db().getTaskOutlinePage(after, 1000)).empty();) {
    after = page.back().id;
  }
  const std::vector<SearchResult> found = runTask(TaskSearchService(db()).findTasks("needle"), 30s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].taskId, last);
  EXPECT_EQ(residentKibOfMapping(file), 0);
}

TEST_F(SearchPanelTest, ASearchSuspendedBetweenWindowsHoldsNoMappingAndSurvivesASwitchOfFiles) {
  fillPastOneScanWindow("needle");
  const fs::path first = dir_ / "search.qiv";
  // Runs its first window at once, then waits for the loop.
  TaskSearchService firstFile(db());
  Task<std::vector<SearchResult>> search = firstFile.findTasks("needle");
  EXPECT_EQ(residentKibOfMapping(first), 0) << "mapped across the suspension";

  // The search resumes on the closed store (the manager keeps it, closed).
  DatabaseManager& manager = container_.read(databaseManagerProvider);
  const fs::path second = dir_ / "other.qiv";
  ASSERT_TRUE(runTask(manager.openDatabase(second.string())));
  EXPECT_THROW(runTask(std::move(search), 30s), StateError);

  const std::int64_t there = add("in the other file", "needle");
  const std::vector<SearchResult> found = runTask(TaskSearchService(db()).findTasks("needle"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].taskId, there);
  EXPECT_EQ(residentKibOfMapping(second), 0);
}

}  // namespace
}  // namespace qiv
