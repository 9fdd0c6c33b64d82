// The sync progress dialog in a window, over a progress feed the test moves
// through the states a relay run passes.
#include "presentation/widgets/dialogs/sync_progress_dialog.h"

#include <gtkmm/progressbar.h>

#include "core/async/spawn.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "presentation/widgets/shell_command_fixture.h"
#include "support/manual_clock.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;

// The feed keeps one report and a signal. The dialog reads the report through report() and learns
// of a new one through the signal, so a case drives the dialog by publishing reports. Calls in the
// other direction, to run or to cancel, are counted for the cases to check.
class FakeFeed : public SyncProgressFeed {
 public:
  SyncProgressReport report() const override { return snapshot; }
  sigc::signal<void()>& signalChanged() override { return changed; }
  // The run is only counted and ends at once. The report stays as it was, so a case has to publish
  // what the run should show.
  Task<void> runSync() override {
    ++runs;
    co_return;
  }
  // As in a real run, cancelling is a state of its own: the report stays running until the case
  // publishes an end. Without a run the call is counted but changes nothing.
  void cancelSync() override {
    ++cancels;
    if (snapshot.running) {
      snapshot.cancelling = true;
      changed.emit();
    }
  }
  // The report is replaced before the signal goes out, because listeners read it back through
  // report() while being notified.
  void publish(SyncProgressReport next) {
    snapshot = std::move(next);
    changed.emit();
  }

  SyncProgressReport snapshot;
  sigc::signal<void()> changed;
  int runs = 0, cancels = 0;
};

// The label showing exactly `text` under `widget`; null when none does.
const Gtk::Label* findLabel(const Gtk::Widget& widget, const std::string& text) {
  // A label ends the search on its branch, matching or not. Other containers are searched depth
  // first, so the first match in child order is returned.
  if (const auto* found = dynamic_cast<const Gtk::Label*>(&widget)) return found->get_text() == text ? found : nullptr;
  if (const auto* box = dynamic_cast<const Gtk::Container*>(&widget)) {
    for (const Gtk::Widget* child : const_cast<Gtk::Container*>(box)->get_children()) {
      if (const Gtk::Label* found = findLabel(*child, text)) return found;
    }
  }
  return nullptr;
}

// Stages that are left out of the maps stay out of the report. The dialog has to cope with a
// missing state, a missing detail and a missing fraction.
SyncProgressReport running(std::map<SyncStage, SyncStageState> states, std::map<SyncStage, std::string> details = {},
                             std::map<SyncStage, double> fractions = {}) {
  SyncProgressReport report;
  report.running = true;
  report.stageStates = std::move(states);
  report.stageDetails = std::move(details);
  report.stageFractions = std::move(fractions);
  return report;
}

// The stages are those of a run that went through, whatever the result says. Cases about failed or
// cancelled runs overwrite the stages they need.
SyncProgressReport finished(SyncResult result) {
  SyncProgressReport report;
  report.stageStates = {{SyncStage::preparing, SyncStageState::done},
                        {SyncStage::authenticating, SyncStageState::skipped},
                        {SyncStage::pushing, SyncStageState::done},
                        {SyncStage::applying, SyncStageState::done}};
  // The message is read before the result is moved into the report; the other way round it could
  // be empty. A cancelled run has a message too, but it is not an error and so is not copied.
  if (!result.success && !result.cancelled) report.errorMessage = result.message;
  report.result = std::move(result);
  return report;
}

TEST(SyncProgressTextsTest, SkewsTitlesAndTheListCap) {
  struct Skew {
    std::chrono::microseconds ahead;
    const char* text;
  };
  // The cases sit on the edges between units: 59 s and 60 s, 59 min 59 s and hours, just under 48
  // hours and beyond. Values are cut, not rounded, so 1.5 s reads "1 s" and 50 hours read "2
  // days". Two units are shown up to two days, then only days.
  for (const Skew& c : {Skew{0us, "same timestamp"}, Skew{59s, "local 59 s ahead"}, Skew{60s, "local 1 min 0 s ahead"},
                        Skew{3599s, "local 59 min 59 s ahead"}, Skew{2h + 5min, "local 2 h 5 min ahead"},
                        Skew{47h + 59min, "local 47 h 59 min ahead"}, Skew{50h, "local 2 days ahead"},
                        Skew{1500ms, "local 1 s ahead"}}) {
    EXPECT_EQ(syncSkewText(c.ahead), c.text);
  }

  SyncResult ok{.success = true};
  SyncResult cancelled{.message = "Sync cancelled", .cancelled = true};
  SyncResult failed{.message = "boom"};
  SyncProgressReport cancelling = running({});
  cancelling.cancelling = true;
  struct Title {
    SyncProgressReport report;
    const char* title;
    std::optional<std::string> button;
  };
  // A default report is the idle state before any run. "Retry" is offered only after a failure,
  // and there is no button while running or after success.
  for (const Title& c : {Title{{}, "Sync", "Sync Now"}, Title{running({}), "Synchronizing\u2026", std::nullopt},
                         Title{cancelling, "Cancelling\u2026", std::nullopt},
                         Title{finished(cancelled), "Sync cancelled", "Sync Now"},
                         Title{finished(failed), "Sync failed", "Retry"},
                         Title{finished(ok), "Sync complete", std::nullopt}}) {
    EXPECT_EQ(syncProgressTitle(c.report), c.title);
    EXPECT_EQ(syncRunButtonLabel(c.report), c.button) << c.title;
  }

  // The hint appears from the first item beyond 200 and counts only what is left out: 201 - 200 =
  // 1.
  EXPECT_EQ(syncCappedHint(200), std::nullopt);
  EXPECT_EQ(syncCappedHint(201), "\u2026and 1 more \u2014 see Show Full Log");
}

class SyncProgressDialogTest : public test::ShellCommandTest {
 protected:
  void SetUp() override {
    test::ShellCommandTest::SetUp();
    // The dialog takes its feed from the container, so the override has to be in place before it
    // is opened. Both sides share the same object, which lets a case publish to an open dialog.
    container().overrideWith(syncProgressFeedProvider, std::shared_ptr<SyncProgressFeed>(feed_));
  }
  // The main loop runs a little after closing so that work still queued by the dialogs ends before
  // the window and the container are taken down.
  void TearDown() override {
    test::closeDialogs();
    test::runMainLoopFor(100ms);
    test::ShellCommandTest::TearDown();
  }
  // The dialog is opened the way the application does it, through the opener function, and then
  // found among the windows. Cases that need a certain state at opening publish it before this
  // call.
  SyncProgressDialog& open(bool autoClose = false,
                           std::chrono::milliseconds autoCloseDelay = SyncProgressDialog::kAutoCloseDelay) {
    syncProgressDialogOpener(autoCloseDelay)(ViewContext(content_), container(), autoClose);
    SyncProgressDialog* dialog = nullptr;
    EXPECT_TRUE(runMainLoopUntil([&] { return (dialog = test::findWindow<SyncProgressDialog>()) != nullptr; }));
    // The fatal assertions of GoogleTest only work in functions returning void, so an exception
    // ends the case here. Going on would dereference null.
    if (!dialog) throw std::runtime_error("no progress dialog");
    test::settle(50ms);
    return *dialog;
  }
  // The body is searched for a part of its text and polled for up to three seconds, since a
  // published report reaches the labels through the main loop.
  bool shows(SyncProgressDialog& dialog, const std::string& text) {
    return runMainLoopUntil([&] { return dialog.bodyTextForTesting().find(text) != std::string::npos; }, 3s);
  }
  bool buttonsAre(SyncProgressDialog& dialog, const std::string& buttons) {
    return runMainLoopUntil([&] { return dialog.buttonsForTesting() == buttons; }, 3s);
  }
  static bool stillOpen() { return test::findWindow<SyncProgressDialog>() != nullptr; }

  std::shared_ptr<FakeFeed> feed_ = std::make_shared<FakeFeed>();
};

TEST_F(SyncProgressDialogTest, BeforeAnyRunItIsIdleAndOffersSyncNow) {
  SyncProgressDialog& dialog = open();
  EXPECT_EQ(dialog.get_title(), "Sync");
  // The body text is the texts of the labels joined by line breaks. The section's name,
  // "Progress", comes after its content, and other expectations rely on the same order.
  EXPECT_EQ(dialog.bodyTextForTesting(),
            "No sync has run yet. Use \u201cSync Now\u201d to synchronize; the details of the last sync will appear "
            "here.\nProgress");
  EXPECT_EQ(dialog.buttonsForTesting(), "Show Full Log | Sync Now | Close");
  dialog.buttonForTesting("Sync Now")->clicked();
  // The run starts as a coroutine, so its count is awaited and not read right after the click.
  EXPECT_TRUE(runMainLoopUntil([&] { return feed_->runs == 1; }));
  dialog.buttonForTesting("Show Full Log")->clicked();
  EXPECT_EQ(dialogs_->opened, std::vector<std::string>{"sync log"});
  EXPECT_TRUE(stillOpen()) << "the log opens over it";

  // A second opening while one is shown brings that one forward.
  syncProgressDialogOpener()(ViewContext(content_), container(), false);
  // The pause gives a wrongly opened second dialog time to appear. Counting at once could pass
  // without proving anything.
  test::settle(50ms);
  int shown = 0;
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) shown += dynamic_cast<SyncProgressDialog*>(window) ? 1 : 0;
  EXPECT_EQ(shown, 1);
  dialog.buttonForTesting("Close")->clicked();
  EXPECT_TRUE(runMainLoopUntil([] { return !stillOpen(); }));
}

TEST_F(SyncProgressDialogTest, ARunShowsItsStagesAndACancelEndsInTheCancelledHint) {
  // The report is published before the dialog exists, so no signal reaches it. What it shows has
  // to come from reading the report at opening.
  feed_->publish(running({{SyncStage::preparing, SyncStageState::done},
                          {SyncStage::authenticating, SyncStageState::skipped},
                          {SyncStage::pushing, SyncStageState::done},
                          {SyncStage::applying, SyncStageState::active}},
                         {{SyncStage::preparing, "Deriving encryption key"},
                          {SyncStage::authenticating, "Already signed in"},
                          {SyncStage::pushing, "1 change pushed"},
                          {SyncStage::applying, "120 of 400 changes"}},
                         {{SyncStage::applying, 0.3}}));
  SyncProgressDialog& dialog = open();
  EXPECT_EQ(dialog.get_title(), "Synchronizing\u2026");
  // Done and skipped stages have a mark, a tick or a dash. The active one has no mark in the text.
  EXPECT_EQ(dialog.bodyTextForTesting(),
            "Preparing:\n\u2713\nDeriving encryption key\nValidating credentials:\n\u2013\nAlready signed in\nPushing "
            "changes:\n\u2713\n1 change pushed\nApplying changes:\n120 of 400 changes\nProgress");
  EXPECT_NE(test::findWidget<Gtk::ProgressBar>(dialog), nullptr) << "the active stage's fraction";
  EXPECT_EQ(dialog.buttonsForTesting(), "Show Full Log | Cancel | Hide");

  dialog.buttonForTesting("Cancel")->clicked();
  // The cancel request reaches the feed within the click, so no wait is needed. The new title does
  // need one.
  EXPECT_EQ(feed_->cancels, 1);
  ASSERT_TRUE(runMainLoopUntil([&] { return dialog.get_title() == "Cancelling\u2026"; }));
  ASSERT_NE(dialog.buttonForTesting("Cancelling\u2026"), nullptr);
  // The button stays in place with a new text but is disabled, so a second cancel cannot be sent.
  EXPECT_FALSE(dialog.buttonForTesting("Cancelling\u2026")->get_sensitive());

  // The helper reports the last stage as done. It is changed to skipped here, as a cancel during
  // applying would leave it.
  SyncProgressReport ended = finished(SyncResult{.message = "Sync cancelled", .cancelled = true});
  ended.stageStates[SyncStage::applying] = SyncStageState::skipped;
  ended.stageDetails[SyncStage::applying] = "Cancelled";
  feed_->publish(ended);
  ASSERT_TRUE(runMainLoopUntil([&] { return dialog.get_title() == "Sync cancelled"; }));
  EXPECT_TRUE(shows(dialog, "Cancelled\nProgress\nStopped at your request. Everything synchronized up to that point is "
                            "kept; the next sync continues from there."));
  EXPECT_TRUE(buttonsAre(dialog, "Show Full Log | Sync Now | Close"));
}

TEST_F(SyncProgressDialogTest, AFailedRunShowsTheFailedStageTheErrorAndRetry) {
  SyncProgressReport report = finished(SyncResult{.message = "SyncApiException(503): API error: down"});
  report.stageStates[SyncStage::pushing] = SyncStageState::failed;
  report.stageDetails[SyncStage::pushing] = "Uploading to server";
  // A stage without any state is one the run did not reach. The dialog lists it as "Pending" with
  // an open circle instead of leaving it out.
  report.stageStates.erase(SyncStage::applying);
  feed_->publish(report);
  SyncProgressDialog& dialog = open();
  EXPECT_EQ(dialog.get_title(), "Sync failed");
  EXPECT_TRUE(shows(dialog, "Pushing changes:\n\u2715\nUploading to server\nApplying changes:\n\u25cb\nPending\nProgress\n"
                            "SyncApiException(503): API error: down\nError"));
  EXPECT_EQ(dialog.buttonsForTesting(), "Show Full Log | Retry | Close");
  // Retry goes through the same call as "Sync Now" and is counted the same way.
  dialog.buttonForTesting("Retry")->clicked();
  EXPECT_TRUE(runMainLoopUntil([&] { return feed_->runs == 1; }));
}

TEST_F(SyncProgressDialogTest, TheOutcomeListsChangesSkipsAndUnreadablePacketsWithinTheCap) {
  SyncResult result{.success = true, .pushed = 1, .applied = 201};
  // One more than the cap of 200, so the last item, n200, has to give way to the hint.
  for (int i = 0; i < 201; ++i) {
    result.appliedChanges.push_back({SyncEntityChangeKind::created, "Node \"n" + std::to_string(i) + "\"", {}});
  }
  result.pushedChanges = {{SyncEntityChangeKind::updated, "Node \"Plan\"", "renamed to \"Plan B\", content edited"},
                          {SyncEntityChangeKind::removed, "File \"a.png\"", {}}};
  const Instant at = Instant(std::chrono::seconds(1'700'000'000));
  // The first skip has equal stamps and no name, the second a local stamp 90 seconds later and a
  // name. They cover both forms of the skew and both ways to name an item.
  result.lwwSkips = {{"task", "w-1", "title", at, at, std::nullopt}, {"task", "w-2", "content", at, at + 90s, "Notes"}};
  result.skippedPackets = {{"dev-a", 7, "apply", "bad row"}, {"dev-b", 3, "decrypt", "tag mismatch"}};
  feed_->publish(finished(result));
  SyncProgressDialog& dialog = open();
  EXPECT_EQ(dialog.get_title(), "Sync finished with warnings") << "this device is behind";
  EXPECT_EQ(dialog.buttonsForTesting(), "Show Full Log | Close");
  const std::string body = dialog.bodyTextForTesting();
  EXPECT_NE(body.find("Changes pushed:\n1\nChanges applied:\n201\nPackets not read:\n2\nSummary"), std::string::npos)
      << body;

  // Counting starts at n0, so n199 is the 200th and last row shown. The hint follows it, and the
  // section's name comes after both.
  EXPECT_NE(body.find("Node \"n199\"\n  (new)\n\u2026and 1 more \u2014 see Show Full Log\nApplied \u2014 from other devices"),
            std::string::npos);
  EXPECT_EQ(body.find("Node \"n200\""), std::string::npos) << "201 items show 200 rows";
  EXPECT_NE(body.find("Node \"Plan\"\n  \u00b7  renamed to \"Plan B\", content edited\nFile \"a.png\"\n  (removed)\nPushed "
                      "\u2014 from this device"),
            std::string::npos);
  // The expected stamp is made by the dialog's own function, so the comparison holds in any time
  // zone.
  const std::string stamp = syncLocalStamp(at);
  // Without a name the item is shown as its type and id, "task w-1"; with one, the name alone
  // stands there. 90 seconds become "1 min 30 s".
  EXPECT_NE(body.find("task w-1\n  \u00b7  title\nincoming " + stamp + " \u00b7 local " + stamp +
                      " (same timestamp)\nNotes\n  \u00b7  content\nincoming " + stamp + " \u00b7 local " +
                      syncLocalStamp(at + 90s) + " (local 1 min 30 s ahead)\nTimestamps that match exactly"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("dev-a:7  \u00b7  apply failed  \u00b7  bad row\ndev-b:3  \u00b7  decrypt failed  \u00b7  tag "
                      "mismatch\nThese packets could not be decrypted"),
            std::string::npos);

  // Nothing moved: the summary alone.
  feed_->publish(finished(SyncResult{.success = true}));
  // The dialog stays open and is given one result after another. Each has to replace the previous
  // body completely, so the sections of the first result must be gone.
  ASSERT_TRUE(shows(dialog, "Changes pushed:\n0\nChanges applied:\n0\nSummary"));
  EXPECT_EQ(dialog.bodyTextForTesting().find("Applied"), std::string::npos);
  EXPECT_EQ(dialog.get_title(), "Sync complete");

  // Packets packaged earlier and uploaded now are counted as such.
  feed_->publish(finished(SyncResult{.success = true, .uploaded = 2}));
  // The line for uploads appears only with a number to show: the bodies before, with none
  // uploaded, do not have it.
  EXPECT_TRUE(shows(dialog, "Changes pushed:\n0\nPackets uploaded:\n2\nChanges applied:\n0\nSummary"));

  // Bytes still missing say so, and why when a download failed.
  SyncResult stalled{.success = true, .applied = 1};
  // A reason given for missing attachments makes the result a warning. The same shortage without a
  // reason, as with the three attachments below, is a normal end and keeps the title "Sync
  // complete".
  stalled.attachmentsMissing = 1;
  stalled.attachmentsMissingWhy = "the relay stopped sending";
  feed_->publish(finished(stalled));
  EXPECT_TRUE(shows(dialog, "Changes applied:\n1\nAttachments to download:\n1\n1 attachment still to download: the "
                            "relay stopped sending. The next sync tries again.\nSummary"))
      << dialog.bodyTextForTesting();
  EXPECT_EQ(dialog.get_title(), "Sync finished with warnings");
  SyncResult budget{.success = true};
  budget.attachmentsMissing = 3;
  feed_->publish(finished(budget));
  EXPECT_TRUE(shows(dialog, "3 attachments still to download; the next sync goes on with them.\nSummary"))
      << dialog.bodyTextForTesting();
  EXPECT_EQ(dialog.get_title(), "Sync complete");
}

TEST_F(SyncProgressDialogTest, AStartUpRunClosesItsDialogAfterSuccessUnlessTheLogIsOverIt) {
  feed_->publish(running({{SyncStage::preparing, SyncStageState::active}}));
  open(true);
  // Time stands still from here unless the case moves it, so the delay can be checked to the
  // millisecond without waiting for it.
  test::ManualClock clock;
  feed_->publish(finished(SyncResult{.success = true}));
  // The dialog has to take in the result and start its delay before the clock moves. Otherwise the
  // time advanced would not count towards it.
  test::runWhatIsDue();
  // One millisecond short of the delay the dialog must be open, and the next one closes it.
  clock.advance(SyncProgressDialog::kAutoCloseDelay - 1ms);
  EXPECT_TRUE(stillOpen()) << "the result stays to be seen";
  clock.advance(1ms);
  ASSERT_TRUE(runMainLoopUntil([] { return !stillOpen(); }));

  // Opened to stay longer, it keeps to that.
  feed_->publish(running({{SyncStage::preparing, SyncStageState::active}}));
  open(true, 20s);
  feed_->publish(finished(SyncResult{.success = true}));
  test::runWhatIsDue();
  clock.advance(20s - 1ms);
  EXPECT_TRUE(stillOpen());
  clock.advance(1ms);
  ASSERT_TRUE(runMainLoopUntil([] { return !stillOpen(); }));

  // A failure keeps it open, with Retry.
  feed_->publish(running({{SyncStage::preparing, SyncStageState::active}}));
  SyncProgressDialog& failing = open(true);
  feed_->publish(finished(SyncResult{.message = "No sync server is configured."}));
  test::runWhatIsDue();
  // Ten times the delay, so that a timer started in spite of the failure would have run out.
  clock.advance(SyncProgressDialog::kAutoCloseDelay * 10);
  ASSERT_TRUE(stillOpen());
  EXPECT_EQ(failing.buttonsForTesting(), "Show Full Log | Retry | Close");
  failing.buttonForTesting("Close")->clicked();
  ASSERT_TRUE(runMainLoopUntil([] { return !stillOpen(); }));

  // Another modal dialog over it (the sync log) keeps it open.
  feed_->publish(running({{SyncStage::preparing, SyncStageState::active}}));
  open(true);
  // The second dialog is modal and shown before the result arrives, so it is already on top when
  // the delay would end.
  Gtk::Dialog over("Sync Log", true);
  over.show();
  feed_->publish(finished(SyncResult{.success = true}));
  test::runWhatIsDue();
  clock.advance(SyncProgressDialog::kAutoCloseDelay * 10);
  EXPECT_TRUE(stillOpen());
  over.hide();

  // Opened from the menu, it stays open after success.
  test::closeDialogs();
  // The old dialog must be gone before the next one is opened, as the lookup in open() would
  // otherwise return the one still closing.
  ASSERT_TRUE(runMainLoopUntil([] { return !stillOpen(); }));
  feed_->publish(running({{SyncStage::preparing, SyncStageState::active}}));
  SyncProgressDialog& manual = open(false);
  feed_->publish(finished(SyncResult{.success = true}));
  test::runWhatIsDue();
  clock.advance(SyncProgressDialog::kAutoCloseDelay * 10);
  EXPECT_TRUE(stillOpen());
  EXPECT_EQ(manual.get_title(), "Sync complete");
}

TEST_F(SyncProgressDialogTest, ScreenshotsWideAndCompactLightAndDark) {
  // The numbers need not match the lists: the summary shows the counts of the result, while the
  // sections show the listed changes. The four digits serve the width check further down.
  SyncResult result{.success = true, .pushed = 26, .applied = 1234};
  result.appliedChanges = {{SyncEntityChangeKind::created, "Node \"Groceries\"", {}},
                           {SyncEntityChangeKind::updated, "Node \"Plan\"", "content edited, moved"},
                           {SyncEntityChangeKind::removed, "Time chunk", {}}};
  result.pushedChanges = {{SyncEntityChangeKind::updated, "File \"photo.png\"", "renamed"}};
  const Instant at = Instant(std::chrono::seconds(1'700'000'000));
  result.lwwSkips = {{"task", "w-2", "content", at, at + 2h + 5min, "Notes"}};
  result.skippedPackets = {{"3f0c9a", 12, "apply", "no such parent"}};
  SyncProgressReport live = running({{SyncStage::preparing, SyncStageState::done},
                                       {SyncStage::authenticating, SyncStageState::done},
                                       {SyncStage::pushing, SyncStageState::done},
                                       {SyncStage::applying, SyncStageState::active}},
                                      {{SyncStage::preparing, "Deriving encryption key"},
                                       {SyncStage::authenticating, "Validating credentials"},
                                       {SyncStage::pushing, "2 changes pushed"},
                                       {SyncStage::applying, "1,200 of 4,000 changes \u00b7 about 12 s left"}},
                                      {{SyncStage::applying, 0.3}});
  ThemeCssInstaller theme(Gdk::Screen::get_default());
  for (bool dark : {false, true}) {
    ASSERT_TRUE(theme.apply(dark ? *AppTheme::dark() : *AppTheme::light()));
    for (bool compact : {false, true}) {
      window_->resize(compact ? 480 : 800, compact ? 800 : 700);
      // The allocation follows the resize later. The dialog is opened once the width is real, so
      // each image shows the layout for its width.
      ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_allocated_width() == (compact ? 480 : 800); }));
      const std::string suffix = std::string(compact ? "compact" : "wide") + (dark ? "-dark" : "-light") + ".png";
      // The report left from the previous round is a finished one, so the running state is
      // published before the dialog opens.
      feed_->publish(live);
      SyncProgressDialog& dialog = open();
      test::saveScreenshot(dialog, std::string(QIV_SCREENSHOT_DIR) + "/sync-progress-running-" + suffix);
      feed_->publish(finished(result));
      ASSERT_TRUE(shows(dialog, "Summary"));
      test::saveScreenshot(dialog, std::string(QIV_SCREENSHOT_DIR) + "/sync-progress-summary-" + suffix);
      // A count is drawn on one line, not a digit per line.
      const Gtk::Label* count = findLabel(dialog, "1234");
      // The caption beside the count serves as the measure of one line, which avoids a fixed pixel
      // height that would depend on font and theme.
      const Gtk::Label* name = findLabel(dialog, "Changes applied:");
      ASSERT_TRUE(count && name);
      // With a caption of 20 pixels the count must stay below 40. Wrapped to a digit per line,
      // "1234" would need about 80.
      EXPECT_LT(count->get_allocated_height(), 2 * name->get_allocated_height()) << suffix;
      dialog.response(Gtk::RESPONSE_CLOSE);
      // Each round needs a new dialog, since opening while one is shown only brings that one
      // forward.
      ASSERT_TRUE(runMainLoopUntil([] { return !stillOpen(); }));
    }
  }
  // The style is installed for the whole screen, so it is set back to light for what runs after
  // this case.
  ASSERT_TRUE(theme.apply(*AppTheme::light()));
}

}  // namespace
}  // namespace qiv
