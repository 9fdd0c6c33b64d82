// The pending-changes card over a button in a window, with the pointer moved
// by xdotool as a user moves it, over a reader the test answers; the show
// and hide delays run on a manual clock.
#include "presentation/widgets/sync/pending_sync_preview.h"

#include <gtkmm/button.h>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "presentation/providers/database_providers.h"
#include "support/manual_clock.h"
#include "support/manual_event.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "presentation/widgets/shell_command_fixture.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using domain::HistoryEntityType;
using test::runMainLoopUntil;

// Cut to microseconds, the precision of the expected type.
Instant now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

TEST(PendingSyncPreviewTextsTest, FieldsAgesAndHeadlines) {
  struct Fields {
    std::vector<std::string> fields;
    const char* text;
  };
  // Two fields with the same label give it once: taskId and parentId both mean "moved", so the
  // fifth case reads "moved, deleted". A field with no label of its own, like "colour", is shown
  // as it is.
  for (const Fields& c : {Fields{{"title", "content"}, "title, content"}, Fields{{"parentId", "orderId"}, "moved, reordered"},
                          Fields{{"filename"}, "name"}, Fields{{"startTime", "endTime"}, "start time, end time"},
                          Fields{{"taskId", "parentId", "removed"}, "moved, deleted"}, Fields{{"colour"}, "colour"}}) {
    EXPECT_EQ(pendingFieldsLabel(c.fields), c.text);
  }
  const Instant t = now();
  struct Ago {
    std::chrono::seconds before;
    const char* text;
  };
  // Ages are cut down, not rounded: 3599 seconds are 59 full minutes, and 23 h 59 min is still "23
  // h ago". The -5 s case is a change dated after the current time, which must not give a negative
  // age.
  for (const Ago& c : {Ago{-5s, "just now"}, Ago{59s, "just now"}, Ago{60s, "1 min ago"}, Ago{3599s, "59 min ago"},
                       Ago{3600s, "1 h ago"}, Ago{23h + 59min, "23 h ago"}, Ago{24h, "1 d ago"}}) {
    EXPECT_EQ(pendingAgo(t - c.before, t), c.text) << c.before.count();
  }
  EXPECT_EQ(pendingHeadline({.entityCount = 1, .entryCount = 1}), "Waiting to sync: 1 item, 1 change");
  EXPECT_EQ(pendingHeadline({.entityCount = 2, .entryCount = 5}), "Waiting to sync: 2 items, 5 changes");
}

// Combines real pointer events, which need the main loop to arrive, with delays that pass only
// when a test advances the clock. The two must be stepped in turn: first wait for the hover, then
// advance.
class PendingSyncPreviewTest : public test::ShellCommandTest {
 protected:
  void SetUp() override {
    test::ShellCommandTest::SetUp();
    // The lookup gives a reader, and an empty reader stands for no service. Both lambdas look at
    // the fixture's members when called, so a test can change the answer after SetUp.
    container().overrideWith(pendingChangesSourceProvider, PendingPreviewLookup([this](ProviderContainer&) {
                               if (!serviceExists_) return PendingPreviewReader();
                               return PendingPreviewReader([this](std::int64_t limit) -> Task<PendingPreview> {
                                 // Counted before the hold, so a test can see that a read has
                                 // started while it is still unanswered.
                                 ++reads_;
                                 limits_.push_back(limit);
                                 // A held read is suspended here and takes answer_ only after its
                                 // release.
                                 if (holdRead_) co_await release_;
                                 co_return answer_;
                               });
                             }));
    button_.set_label("sync");
    button_.set_tooltip_text("All changes synced");
    // Built after the button has its tooltip, which the tests expect to go while the card shows
    // and to come back afterwards.
    preview_.emplace(container(), button_);
    content_.pack_end(*preview_, Gtk::PACK_SHRINK);
    preview_->set_halign(Gtk::ALIGN_END);
    content_.show_all();
    ASSERT_TRUE(test::waitUntilDrawn(button_));
    test::xdotool("mousemove 700 20");
    // Comes after the waits above; from here the preview's delays move only through advance().
    clock_.emplace();
  }
  void TearDown() override {
    // The preview may be absent if SetUp stopped early. It leaves its parent before it is
    // destroyed, and is gone before the clock its delays run on.
    if (preview_) {
      preview_->remove();
      content_.remove(*preview_);
      preview_.reset();
    }
    clock_.reset();
    test::ShellCommandTest::TearDown();
  }
  // The count may exceed the listed items, which stop at 8: items(10, 14) lists 8 and leaves 2 for
  // the "+2 more" line. An age of 90 seconds shows as "1 min ago".
  static PendingPreview items(int count, std::int64_t entries) {
    PendingPreview preview{.entityCount = count, .entryCount = entries};
    for (int i = 0; i < count && i < 8; ++i) {
      preview.items.push_back({HistoryEntityType::task, "Task " + std::to_string(i), {"title", "content"}, now() - 90s});
    }
    return preview;
  }
  // True once the preview has seen the pointer come onto `widget`.
  bool pointAt(Gtk::Widget& widget) {
    // Fails early when the widget has no place on screen or the pointer could not be moved,
    // instead of waiting for a hover that cannot come.
    auto at = test::screenCentre(widget);
    if (!at || !test::xdotool("mousemove " + std::to_string(at->first) + " " + std::to_string(at->second))) {
      return false;
    }
    return runMainLoopUntil(
        [&] { return &widget == &button_ ? preview_->iconHoveredForTesting() : preview_->cardHoveredForTesting(); });
  }
  // True once the preview has seen the pointer leave the button and the card.
  bool leave() {
    // Waits for both flags to clear, so that the hide delay is running before a test advances the
    // clock.
    return test::xdotool("mousemove 20 400") &&
           runMainLoopUntil([&] { return !preview_->iconHoveredForTesting() && !preview_->cardHoveredForTesting(); });
  }
  // Rests the pointer for the whole delay: the card shows once the read
  // answered, which the test's reader does at once unless held.
  bool cardShows() {
    // Needs the pointer on the button already. The advance starts the read, and the loop then lets
    // its answer reach the card.
    clock_->advance(std::chrono::milliseconds(PendingSyncPreview::kShowDelayMs));
    return runMainLoopUntil([&] { return preview_->cardShownForTesting(); });
  }
  void hideDelayPasses() { clock_->advance(std::chrono::milliseconds(PendingSyncPreview::kHideDelayMs)); }

  Gtk::Button button_;
  std::optional<PendingSyncPreview> preview_;
  PendingPreview answer_ = items(10, 14);
  bool serviceExists_ = true;
  bool holdRead_ = false;
  test::ManualEvent release_;  // answers a held read
  int reads_ = 0;
  std::vector<std::int64_t> limits_;
  std::optional<test::ManualClock> clock_;
};

TEST_F(PendingSyncPreviewTest, RestingThreeSecondsShowsTheCardWhichFollowsThePointer) {
  // A pass shorter than the wait reads nothing.
  ASSERT_TRUE(pointAt(button_));
  // One millisecond short of the delay; leaving must cancel the wait, or the ten seconds below
  // would complete it.
  clock_->advance(std::chrono::milliseconds(PendingSyncPreview::kShowDelayMs) - 1ms);
  ASSERT_TRUE(leave());
  clock_->advance(10s);
  EXPECT_EQ(reads_, 0);
  EXPECT_FALSE(preview_->cardShownForTesting());

  ASSERT_TRUE(pointAt(button_));
  // If the first visit's time were kept, this advance would already cause a read.
  clock_->advance(std::chrono::milliseconds(PendingSyncPreview::kShowDelayMs) - 1ms);
  EXPECT_EQ(reads_, 0) << "the wait starts again with each visit";
  clock_->advance(1ms);
  // The read starts within advance() itself, while the card needs turns of the main loop to
  // appear.
  EXPECT_EQ(reads_, 1);
  ASSERT_TRUE(runMainLoopUntil([&] { return preview_->cardShownForTesting(); }));
  // The limit equals the number of items the card lists; the rest are only counted.
  EXPECT_EQ(limits_, std::vector<std::int64_t>{8});
  const std::string text = preview_->cardTextForTesting();
  EXPECT_EQ(text.substr(0, text.find('\n')), "Waiting to sync: 10 items, 14 changes");
  EXPECT_NE(text.find("Task 0\ntitle, content \u00b7 1 min ago\nTask 1"), std::string::npos) << text;
  // 10 pending items less the 8 listed.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "+2 more");
  EXPECT_FALSE(button_.get_has_tooltip()) << "the card replaces the tooltip";

  // Onto the card and back keeps it; leaving both hides it after the hide
  // delay, not before.
  ASSERT_TRUE(test::waitUntilDrawn(*preview_->cardForTesting().get_child()));
  ASSERT_TRUE(pointAt(*preview_->cardForTesting().get_child()));
  // The pointer rests on the card, so no hide may be pending however much time passes.
  clock_->advance(10s);
  EXPECT_TRUE(preview_->cardShownForTesting());
  ASSERT_TRUE(leave());
  clock_->advance(std::chrono::milliseconds(PendingSyncPreview::kHideDelayMs) - 1ms);
  EXPECT_TRUE(preview_->cardShownForTesting());
  // The tooltip stays off until the card is gone, so the two never show together.
  EXPECT_FALSE(button_.get_has_tooltip());
  clock_->advance(1ms);
  EXPECT_FALSE(preview_->cardShownForTesting());
  EXPECT_TRUE(button_.get_has_tooltip());

  // Exactly eight items: no "more" line.
  answer_ = items(8, 8);
  ASSERT_TRUE(pointAt(button_));
  ASSERT_TRUE(cardShows());
  EXPECT_EQ(preview_->cardTextForTesting().find("more"), std::string::npos);
}

// While the card shows, a change stored by anyone (an edit, a sync that
// sent what was pending) is on it at once, with nobody asking; the card
// goes once nothing is pending.
TEST_F(PendingSyncPreviewTest, TheShownCardFollowsTheStoresChangeHistory) {
  // Opens a store, whose writes are what makes the shown card read again.
  openPlain("pending.qiv");
  ASSERT_TRUE(pointAt(button_));
  ASSERT_TRUE(cardShows());
  const auto headline = [&] {
    const std::string text = preview_->cardTextForTesting();
    return text.substr(0, text.find('\n'));
  };
  ASSERT_EQ(headline(), "Waiting to sync: 10 items, 14 changes");

  QivDatabase& store = *container().read(databaseProvider);
  // Set before the write, because the write causes the new read. The numbers come from this answer
  // and not from the store, so the new headline proves that a read took place.
  answer_ = items(11, 15);
  const std::int64_t task = store.createTask({.title = "New", .worldId = generateUuidV4()});
  EXPECT_TRUE(runMainLoopUntil([&] { return headline() == "Waiting to sync: 11 items, 15 changes"; })) << headline();

  answer_ = items(0, 0);
  // Any stored change would do here; the empty answer closes the card although the pointer has not
  // left the button.
  ASSERT_TRUE(store.updateTask(task, {.title = "Sent"}));
  EXPECT_TRUE(runMainLoopUntil([&] { return !preview_->cardShownForTesting(); }));
  EXPECT_TRUE(button_.get_has_tooltip());
}

TEST_F(PendingSyncPreviewTest, NoCardWithoutAServiceWithNothingPendingOrAfterLeavingDuringTheLoad) {
  serviceExists_ = false;
  ASSERT_TRUE(pointAt(button_));
  clock_->advance(10s);
  EXPECT_EQ(reads_, 0);
  EXPECT_FALSE(preview_->cardShownForTesting());
  ASSERT_TRUE(leave());

  serviceExists_ = true;
  answer_ = items(0, 0);
  ASSERT_TRUE(pointAt(button_));
  clock_->advance(std::chrono::milliseconds(PendingSyncPreview::kShowDelayMs));
  EXPECT_EQ(reads_, 1);
  // Lets the answered read finish first, otherwise the card could be absent only because its turn
  // had not come.
  test::runWhatIsDue();
  EXPECT_FALSE(preview_->cardShownForTesting()) << "never an empty card";
  ASSERT_TRUE(leave());
  // Ends this visit fully, so the next one starts with no delay left over.
  hideDelayPasses();

  answer_ = items(3, 3);
  holdRead_ = true;
  ASSERT_TRUE(pointAt(button_));
  clock_->advance(std::chrono::milliseconds(PendingSyncPreview::kShowDelayMs));
  EXPECT_EQ(reads_, 2);
  ASSERT_TRUE(leave());
  // The visit is over before the read is answered, so the late answer, with three items to show,
  // must not open the card.
  hideDelayPasses();
  release_.set();
  test::runWhatIsDue();
  EXPECT_FALSE(preview_->cardShownForTesting()) << "a load the pointer left counts for nothing";
}

TEST_F(PendingSyncPreviewTest, ScreenshotsLightAndDark) {
  answer_ = items(10, 14);
  // Replaces two of the listed items to show other kinds, a name too long for the card, and the
  // ages "3 h ago" and "1 d ago".
  answer_.items[1] = {HistoryEntityType::file, "holiday photo with a rather long file name that is cut.png",
                      {"filename"}, now() - 3h};
  answer_.items[2] = {HistoryEntityType::timeline, "Time on \"Write report\"", {"startTime", "endTime"}, now() - 26h};
  ThemeCssInstaller theme(Gdk::Screen::get_default());
  for (bool dark : {false, true}) {
    // Applied while no card shows, so each card is opened under the theme it is pictured in.
    ASSERT_TRUE(theme.apply(dark ? *AppTheme::dark() : *AppTheme::light()));
    ASSERT_TRUE(pointAt(button_));
    ASSERT_TRUE(cardShows());
    test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/pending-sync-preview-" +
                                       (dark ? "dark" : "light") + ".png");
    // The card must be hidden again before the next round, or cardShows() would pass on the old
    // one.
    ASSERT_TRUE(leave());
    hideDelayPasses();
    ASSERT_FALSE(preview_->cardShownForTesting());
  }
  ASSERT_TRUE(theme.apply(*AppTheme::light()));
}

}  // namespace
}  // namespace qiv
