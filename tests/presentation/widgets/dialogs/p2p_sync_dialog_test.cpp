// "Sync P2P" in a window over a peer session the test moves through what a
// coordinator reports.
#include "presentation/widgets/dialogs/p2p_sync_dialog.h"

#include <gtkmm/scrolledwindow.h>

#include "core/async/sleep_for.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "presentation/widgets/shell_command_fixture.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;

// Stands in for the peer session and reports nothing by itself: a test sets the fields below
// before opening the dialog, emits `statuses` by hand and reads the counters to see which calls
// the dialog made.
class FakeSession : public PeerSyncSession {
 public:
  Task<void> startSession() override {
    ++starts;
    // Keeps the start pending while the main loop runs, so a test can look at the dialog before
    // the session is up. The 300 rounds of 20 ms cap the hold at about 6 s, so a test that leaves
    // `holdStart` set still ends.
    for (int i = 0; i < 300 && holdStart; ++i) co_await sleepFor(20ms);
    // Thrown inside the coroutine, so the error reaches whoever awaits the start and not the code
    // that called it.
    if (failure) throw std::runtime_error(*failure);
  }
  Task<void> stopSession() override {
    ++stops;
    co_return;
  }
  void syncAgain() override { ++again; }
  // The caller owns the end of the subscription through the returned connection. The signal keeps
  // no past value: a listener connected after an emission does not receive it.
  sigc::connection watchStatuses(std::function<void(const std::vector<PeerSyncStatus>&)> listener) override {
    return statuses.connect(std::move(listener));
  }

  sigc::signal<void(const std::vector<PeerSyncStatus>&)> statuses;
  // Unset lets the start succeed; a text makes it throw with that text.
  std::optional<std::string> failure;
  bool holdStart = false;
  int starts = 0, stops = 0, again = 0;
};

TEST(PeerStatusTextTest, EveryStateHasItsLine) {
  struct Case {
    PeerSyncStatus status;
    const char* text;
  };
  // The synced line depends on the count: none reads "already up to date", 1 takes the singular
  // and 3 the plural. A failure that carries no error text still gets a readable line.
  for (const Case& c : {Case{{.state = PeerSyncState::found}, "Found \u2014 waiting to sync"},
                        Case{{.state = PeerSyncState::syncing}, "Syncing..."},
                        Case{{.state = PeerSyncState::synced}, "Synced \u2014 already up to date"},
                        Case{{.state = PeerSyncState::synced, .changesApplied = 1}, "Synced \u2014 1 change received"},
                        Case{{.state = PeerSyncState::synced, .changesApplied = 3}, "Synced \u2014 3 changes received"},
                        Case{{.state = PeerSyncState::failed, .error = "timed out"}, "Failed \u2014 timed out"},
                        Case{{.state = PeerSyncState::failed}, "Failed \u2014 unknown error"}}) {
    EXPECT_EQ(peerStatusText(c.status), c.text);
  }
  // The label is the trimmed device name. A name of blanks trims to nothing, and the device id
  // takes its place, so a row has something to show.
  EXPECT_EQ((PeerSyncStatus{.deviceId = "d-1", .deviceName = "  "}).label(), "d-1");
  EXPECT_EQ((PeerSyncStatus{.deviceId = "d-1", .deviceName = " Laptop "}).label(), "Laptop");
}

class P2pSyncDialogTest : public test::ShellCommandTest {
 protected:
  void SetUp() override {
    test::ShellCommandTest::SetUp();
    // The lookup reads `withSession_` when it is called, not here, so a test can flip the flag
    // between two openings. It hands out the same `session_` each time, which is why the counters
    // add up across openings.
    container().overrideWith(peerSyncSessionProvider, PeerSyncSessionLookup([this](ProviderContainer&) {
                               return withSession_ ? std::shared_ptr<PeerSyncSession>(session_) : nullptr;
                             }));
  }
  void TearDown() override {
    test::closeDialogs();
    // Closing leaves work for the main loop, such as the coroutine that stops the session. It gets
    // 100 ms to run before the base fixture takes its own state down.
    test::runMainLoopFor(100ms);
    test::ShellCommandTest::TearDown();
  }
  P2pSyncDialog& open() {
    p2pSyncDialogOpener()(ViewContext(content_), container());
    P2pSyncDialog* dialog = nullptr;
    // The opener returns no dialog, so it is looked up among the windows. EXPECT is used because
    // ASSERT returns void and cannot stand in a function with a result; the throw below stops the
    // test instead.
    EXPECT_TRUE(runMainLoopUntil([&] { return (dialog = test::findWindow<P2pSyncDialog>()) != nullptr; }));
    if (!dialog) throw std::runtime_error("no dialog");
    EXPECT_TRUE(test::waitUntilDrawn(*dialog));
    return *dialog;
  }
  // Polls for up to 3 s while the main loop runs, because the dialog's text follows the session's
  // coroutines and signals. It looks for a part of the whole text, so a text spanning several
  // lines also checks their order.
  bool shows(P2pSyncDialog& dialog, const std::string& text) {
    return runMainLoopUntil([&] { return dialog.textForTesting().find(text) != std::string::npos; }, 3s);
  }
  void closeWith(P2pSyncDialog& dialog) {
    ShellCommandTest::clickButton(dialog, "Close");
    // Waiting for the window to go matters before another open(), which would otherwise find the
    // old dialog. The reference passed in must not be used afterwards.
    ASSERT_TRUE(runMainLoopUntil([] { return test::findWindow<P2pSyncDialog>() == nullptr; }));
  }

  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  bool withSession_ = true;
};

TEST_F(P2pSyncDialogTest, ASessionRunsWhileTheDialogIsOpenAndShowsEachPeer) {
  // Must be set before open(), since the start runs as the dialog opens.
  session_->holdStart = true;
  P2pSyncDialog& dialog = open();
  EXPECT_EQ(dialog.get_title(), "Sync P2P");
  EXPECT_EQ(session_->starts, 1);
  EXPECT_TRUE(shows(dialog, "Starting..."));
  EXPECT_FALSE(dialog.syncAgainForTesting().get_sensitive()) << "no peer yet";
  // The sleeping start sees this at its next 20 ms round and completes, which moves the dialog
  // from "Starting..." to the search hint.
  session_->holdStart = false;
  ASSERT_TRUE(shows(dialog, "Looking for devices on this network...\nOpen Sync P2P... on the other device too."));

  session_->statuses.emit({{.deviceId = "d-2", .deviceName = "Laptop", .address = "192.168.1.20"},
                           {.deviceId = "d-3", .state = PeerSyncState::syncing}});
  ASSERT_TRUE(shows(dialog, "Laptop (192.168.1.20)\nFound \u2014 waiting to sync\nd-3\nSyncing..."));
  EXPECT_FALSE(dialog.syncAgainForTesting().get_sensitive()) << "a peer is syncing";
  // Neither peer is syncing now, one being done and the other failed, so the button becomes
  // available.
  session_->statuses.emit({{.deviceId = "d-2", .deviceName = "Laptop", .address = "192.168.1.20",
                            .state = PeerSyncState::synced, .changesApplied = 1},
                           {.deviceId = "d-3", .state = PeerSyncState::failed, .error = "Peer refused the handshake"}});
  ASSERT_TRUE(shows(dialog, "Synced \u2014 1 change received\nd-3\nFailed \u2014 Peer refused the handshake"));
  EXPECT_TRUE(dialog.syncAgainForTesting().get_sensitive());
  dialog.syncAgainForTesting().clicked();
  EXPECT_EQ(session_->again, 1);

  closeWith(dialog);
  // The window can be gone before the stop has run, so the counter is waited for and not read at
  // once.
  EXPECT_TRUE(runMainLoopUntil([&] { return session_->stops == 1; })) << "closing ends the session";
  session_->statuses.emit({});  // nothing listens any more

  // A new opening starts a new session with an empty list.
  P2pSyncDialog& again = open();
  // The fake is the same object as before, so a second start shows as 2.
  EXPECT_EQ(session_->starts, 2);
  EXPECT_TRUE(shows(again, "Looking for devices"));
  EXPECT_EQ(again.textForTesting().find("Laptop"), std::string::npos);
  again.response(Gtk::RESPONSE_DELETE_EVENT);  // Escape or a click outside
  EXPECT_TRUE(runMainLoopUntil([&] { return session_->stops == 2; }));
}

// A screen reader hears a new status as the same line renamed only when the
// row and its labels stay the same widgets; rows come and go with devices.
TEST_F(P2pSyncDialogTest, AStatusChangeUpdatesThePeersRowInPlace) {
  P2pSyncDialog& dialog = open();
  ASSERT_TRUE(shows(dialog, "Looking for devices"));
  session_->statuses.emit({{.deviceId = "d-2"}});
  ASSERT_TRUE(shows(dialog, "d-2\nFound \u2014 waiting to sync"));
  // These addresses are the reference for the whole test: equal text in a rebuilt row would pass a
  // text check, but not a comparison of pointers.
  const PeerRow* row = dialog.rowForTesting("d-2");
  ASSERT_NE(row, nullptr);
  const Gtk::Label* title = &row->titleForTesting();
  const Gtk::Label* status = &row->statusForTesting();
  EXPECT_EQ(row->markForTesting(), "alarm-symbolic");

  struct Step {
    PeerSyncStatus status;
    const char *title, *line, *mark;
  };
  for (const Step& step :
       {Step{{.deviceId = "d-2", .deviceName = "Laptop", .state = PeerSyncState::syncing}, "Laptop", "Syncing...", ""},
        Step{{.deviceId = "d-2", .deviceName = "Laptop", .address = "10.0.0.7", .state = PeerSyncState::synced,
              .changesApplied = 2},
             "Laptop (10.0.0.7)", "Synced \u2014 2 changes received", "emblem-ok-symbolic"},
        Step{{.deviceId = "d-2", .deviceName = "Laptop", .state = PeerSyncState::failed, .error = "reset"}, "Laptop",
             "Failed \u2014 reset", "dialog-error-symbolic"}}) {
    session_->statuses.emit({step.status});
    EXPECT_EQ(dialog.rowForTesting("d-2"), row) << step.line;
    EXPECT_EQ(&row->titleForTesting(), title);
    EXPECT_EQ(&row->statusForTesting(), status);
    EXPECT_EQ(title->get_text(), step.title);
    EXPECT_EQ(status->get_text(), step.line);
    EXPECT_EQ(row->markForTesting(), step.mark);
    // The title changes with name and address, while the tooltip keeps the id that identifies the
    // device.
    EXPECT_EQ(title->get_tooltip_text(), "d-2");
  }

  // A second device gets its row below the first, which keeps its widgets.
  session_->statuses.emit({{.deviceId = "d-2", .deviceName = "Laptop"}, {.deviceId = "d-3"}});
  EXPECT_EQ(dialog.rowForTesting("d-2"), row);
  // Compares the complete text, so a leftover or repeated row would fail. With its state left out,
  // the first device goes from failed back to found.
  EXPECT_EQ(dialog.textForTesting(), "Looking for devices on this network...\n"
                                     "Open Sync P2P... on the other device too. Devices sync as soon as they find "
                                     "each other; they stop being visible when this window is closed.\n"
                                     "Laptop\nFound \u2014 waiting to sync\nd-3\nFound \u2014 waiting to sync");
  // A new session starts with an empty list: the rows go.
  session_->statuses.emit({});
  // The rows are gone from the dialog, so `row`, `title` and `status` must not be read from here
  // on.
  EXPECT_EQ(dialog.rowForTesting("d-2"), nullptr);
  EXPECT_EQ(dialog.rowForTesting("d-3"), nullptr);
  EXPECT_EQ(dialog.textForTesting().find("Found"), std::string::npos);
  closeWith(dialog);
}

// Anyone who copies the account fingerprint can announce devices: 150 of
// them, each failing, scroll in a list of bounded height, so the dialog
// keeps its size and its buttons stay in reach; the same device twice is one
// row.
// A few devices show whole, each with its status line: the list grows with
// them up to its cap before it scrolls.
TEST_F(P2pSyncDialogTest, AFewPeersShowWholeWithoutScrolling) {
  P2pSyncDialog& dialog = open();
  ASSERT_TRUE(shows(dialog, "Looking for devices on this network..."));
  std::vector<PeerSyncStatus> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back({.deviceId = "d-" + std::to_string(i), .deviceName = "Laptop " + std::to_string(i),
                     .state = PeerSyncState::synced, .changesApplied = 3});
    // Each emission carries the full list so far, so the layout is checked with one, two and three
    // rows.
    session_->statuses.emit(peers);
    ASSERT_TRUE(shows(dialog, "Laptop " + std::to_string(i)));
    ASSERT_TRUE(test::waitUntilDrawn(dialog));
    // Sizes settle over several turns of the main loop, so the geometry is measured again until it
    // fits or 5 s pass.
    ASSERT_TRUE(runMainLoopUntil([&] {
      for (const PeerSyncStatus& peer : peers) {
        auto* row = const_cast<PeerRow*>(dialog.rowForTesting(peer.deviceId));
        Gtk::Widget* scroller = row ? row->get_parent() : nullptr;
        while (scroller && !dynamic_cast<Gtk::ScrolledWindow*>(scroller)) scroller = scroller->get_parent();
        int x = 0, y = 0;
        if (!scroller || !row->translate_coordinates(*scroller, 0, 0, x, y)) return false;
        // Both edges are in the scroller's coordinates. A row 60 high at y 130 ends at 190 and
        // fails in a scroller 180 high, because its status line would be cut.
        if (y < 0 || y + row->get_allocated_height() > scroller->get_allocated_height()) return false;
      }
      return true;
    }, 5s)) << peers.size() << " rows do not all show";
  }
  closeWith(dialog);
}

TEST_F(P2pSyncDialogTest, ManyPeersScrollInAListOfBoundedHeight) {
  P2pSyncDialog& dialog = open();
  ASSERT_TRUE(shows(dialog, "Looking for devices on this network..."));
  session_->statuses.emit({{.deviceId = "d-1"}});
  ASSERT_TRUE(shows(dialog, "Found \u2014 waiting to sync"));
  ASSERT_TRUE(test::waitUntilDrawn(dialog));
  // The height with one row is the baseline, which keeps the check independent of font and theme.
  const int oneRow = dialog.get_height();
  std::vector<PeerSyncStatus> many;
  for (int i = 0; i < 150; ++i) {
    many.push_back({.deviceId = "forged-" + std::to_string(i), .address = "10.0.0.9", .state = PeerSyncState::failed,
                    .error = "The peer 10.0.0.9:1 could not be reached: Connection refused"});
  }
  // Repeats "forged-0", so 151 statuses name 150 devices.
  many.push_back(many.front());
  session_->statuses.emit(many);
  ASSERT_TRUE(shows(dialog, "forged-149 (10.0.0.9)"));
  ASSERT_TRUE(test::waitUntilDrawn(dialog));
  // Without a cap the list would far exceed this margin: even at 10 pixels a row, 149 more rows
  // would add 1490.
  EXPECT_LT(dialog.get_height(), oneRow + 400) << "the dialog grew from " << oneRow;
  EXPECT_NE(dialog.rowForTesting("forged-149"), nullptr);
  // The buttons lie inside the dialog.
  for (Gtk::Button* button : {&dialog.syncAgainForTesting()}) {
    int x = 0, y = 0;
    ASSERT_TRUE(button->translate_coordinates(dialog, 0, 0, x, y));
    EXPECT_LE(y + button->get_allocated_height(), dialog.get_height());
    // A button with no height would pass the check above while being impossible to use.
    EXPECT_GT(button->get_allocated_height(), 0);
  }
  closeWith(dialog);
}

TEST_F(P2pSyncDialogTest, WithoutASessionOrWhenItCannotStartOnlyCloseIsOffered) {
  withSession_ = false;
  P2pSyncDialog& none = open();
  EXPECT_EQ(none.textForTesting(), "Sync is not configured. Set a user name in Preferences \u2192 Sync first.");
  EXPECT_FALSE(none.syncAgainForTesting().get_visible());
  // Has to be closed before the next open(), which looks for a dialog by its type.
  closeWith(none);

  withSession_ = true;
  // The start throws this text, and the dialog shows it behind its own prefix.
  session_->failure =
      "Database password is not available; cannot derive the sync key. Sync requires a password-protected database.";
  P2pSyncDialog& failed = open();
  EXPECT_TRUE(shows(failed, "Could not start peer-to-peer sync: Database password is not available;"));
  EXPECT_FALSE(failed.syncAgainForTesting().get_visible());
  closeWith(failed);
}

TEST_F(P2pSyncDialogTest, ScreenshotsLightAndDark) {
  ThemeCssInstaller theme(Gdk::Screen::get_default());
  for (bool dark : {false, true}) {
    ASSERT_TRUE(theme.apply(dark ? *AppTheme::dark() : *AppTheme::light()));
    P2pSyncDialog& dialog = open();
    session_->statuses.emit({{.deviceId = "3f0c9a", .deviceName = "Laptop", .address = "192.168.1.20",
                              .state = PeerSyncState::synced, .changesApplied = 12},
                             {.deviceId = "77aa01", .deviceName = "Desk", .state = PeerSyncState::syncing},
                             {.deviceId = "b1c2d3", .state = PeerSyncState::found}});
    // "Found" belongs to the last of the three peers, so the picture is taken once the whole list
    // is in.
    ASSERT_TRUE(shows(dialog, "Found"));
    test::saveScreenshot(dialog, std::string(QIV_SCREENSHOT_DIR) + "/p2p-sync-dialog-" + (dark ? "dark" : "light") +
                                     ".png");
    closeWith(dialog);
  }
  // The style applies to the screen and not to one dialog, so the light theme is put back for
  // whatever draws next.
  ASSERT_TRUE(theme.apply(*AppTheme::light()));
}

}  // namespace
}  // namespace qiv
