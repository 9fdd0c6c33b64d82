// The Sync page in a window and inside the preferences dialog, over the real
// keyring plug-in in a private gnome-keyring, against the relay stand-in and
// a plain web server that is no relay; the engine's storage side is a fake.
#include "presentation/widgets/dialogs/sync_settings_form.h"

#include <atkmm/object.h>
#include <gtkmm/scrolledwindow.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/async/sleep_for.h"
#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/widgets/preferences/preferences_dialog.h"
#include "presentation/widgets/preferences/settings_page_providers.h"
#include "presentation/widgets/shell_command_fixture.h"
#include "support/plain_web_server.h"
#include "support/relay_stand_in.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "qiv/plugins/secure_storage_plugin.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

// Asks the secret-tool program instead of the app's own settings, so a test sees what really
// reached the keyring. The key is pasted between single quotes and must hold none itself. The
// error output is dropped, so a missing entry and a tool that cannot run both give an empty text.
std::string lookup(const std::string& key) {
  std::string out;
  const std::string command = "secret-tool lookup key '" + key + "' 2>/dev/null";
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    // A secret longer than 256 bytes arrives in several reads. The bytes are appended by count
    // because fread adds no terminating zero, and a read of 0 ends the loop.
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Accepts lower-case hex only. The third group must start with the version digit 4 and the fourth
// with 8, 9, a or b, the four digits whose top bits are the variant 10. The pattern is static, so
// it is compiled once.
bool isUuidV4(const std::string& text) {
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(text, pattern);
}

// The engine's side of the storage actions, answering what the test sets.
class FakeRelayAccount : public RelayAccountService {
 public:
  // Read afresh on each call, so a test can take the relay away between two presses of Refresh
  // while the settings still name an account.
  bool hasRelayClient() const override { return relay; }
  // The throw sits inside a coroutine body, so the failure travels through the task to whoever
  // awaits it, as a failed request would.
  Task<RelayUsage> fetchRelayUsage() override {
    ++usageReads;
    if (usageFailure) throw std::runtime_error(*usageFailure);
    co_return usage;
  }
  Task<LocalPacketStorage> localPacketStorage() override { co_return local; }
  // Reports a step, records it, then waits at gate(). With `open` false it therefore stands still
  // with the first step already on the page. The count goes up before anything else, so a count of
  // 0 proves that the page never started a compaction.
  Task<CompactionResult> compactRelay(std::function<void(const std::string&)> onProgress) override {
    ++compactions;
    for (const char* step : {"Syncing before compaction", "Uploading the snapshot"}) {
      onProgress(step);
      steps.push_back(step);
      co_await gate();
    }
    co_return compaction;
  }
  std::optional<std::int64_t> divergenceCounter() const override { return divergence; }
  // Follows a fixed order: note the counter, perhaps fail, make the id, have it stored, answer. A
  // refusal comes before the id is made, so `newId` stays empty and setDeviceId is not called. The
  // callback is awaited, so the caller gets its result only after the id has been handed over.
  Task<ForkRecovery> recoverFromFork(std::optional<std::int64_t> counter,
                                     std::function<Task<void>(std::string)> setDeviceId) override {
    recoveredAt = counter;
    if (resetFailure) throw std::runtime_error(*resetFailure);
    newId = generateUuidV4();
    co_await setDeviceId(newId);
    co_return ForkRecovery{.discarded = discarded};
  }

  // Suspends until the test lets the step pass.
  Task<void> gate() {
    // Checks every 20 ms and gives up after 500 rounds, about 10 seconds, so a test that forgets
    // to open the gate does not hang here. With `open` true it returns without sleeping.
    for (int i = 0; i < 500 && !open; ++i) co_await sleepFor(std::chrono::milliseconds(20));
  }

  bool relay = true;
  bool open = true;
  RelayUsage usage;
  LocalPacketStorage local;
  // A text set here makes the matching call throw it. While empty, the call answers normally.
  std::optional<std::string> usageFailure, resetFailure;
  CompactionResult compaction;
  std::optional<std::int64_t> divergence;
  // Stays empty until a recovery is asked for, and is filled even when that recovery is then
  // refused.
  std::optional<std::int64_t> recoveredAt;
  std::int64_t discarded = 0;
  // Empty until a reset gets past the refusal check, which lets a test wait for it.
  std::string newId;
  std::vector<std::string> steps;
  int usageReads = 0, compactions = 0;
};

class SyncSettingsFormTest : public test::ShellCommandTest {
 protected:
  // The base class goes first because it provides the container. The overrides are in place before
  // this body touches settings(), and the final wait matters because now() dereferences the loaded
  // settings.
  void SetUp() override {
    test::ShellCommandTest::SetUp();
    auto registrar = registry_.registrarFor(engine::kSecureStoragePluginName);
    qiv_secure_storage_plugin_register_with_registrar(registrar.get());
    container().overrideWith(secureStoragePluginProvider,
                             registry_.find<engine::SecureStorage>(engine::kSecureStoragePluginName));
    // The lookup reads `engine_` when it is called, not when it is registered. The cast gives both
    // branches of the conditional one type, since nullptr alone names none.
    container().overrideWith(relayAccountServiceProvider, RelayAccountServiceLookup([this](ProviderContainer&) {
                               return engine_ ? std::shared_ptr<RelayAccountService>(engine_) : nullptr;
                             }));
    // Gives the preferences dialog the real form as its Sync page. The widget is managed, so the
    // container it is put into owns it.
    container().overrideWith(syncSettingsPageProvider,
                             SettingsPageFactory([](ProviderContainer& c, const ClassicMetrics& m) -> Gtk::Widget* {
                               return Gtk::make_managed<SyncSettingsForm>(c, m);
                             }));
    ASSERT_TRUE(runMainLoopUntil([&] { return settings().isLoaded(); }));
  }
  // Dialogs close first. `form_` is cleared before the children go, because removing a managed
  // widget from its parent can destroy it and would leave the pointer dangling. The short run of
  // the main loop lets pending work finish while the container still exists.
  void TearDown() override {
    test::closeDialogs();
    form_ = nullptr;
    for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
    test::runMainLoopFor(100ms);
    test::ShellCommandTest::TearDown();
  }
  // Builds the form on the first call and returns the same one afterwards, so settings that it
  // should start from must be stored before that call.
  SyncSettingsForm& form() {
    if (!form_) {
      form_ = Gtk::make_managed<SyncSettingsForm>(container(), ClassicMetrics{});
      content_.add(*form_);
      content_.show_all();
      EXPECT_TRUE(test::waitUntilDrawn(*form_));
    }
    return *form_;
  }
  // A form whose settings name a complete relay account.
  SyncSettingsForm& configuredForm() {
    runTask(settings().setSyncEnabled(true));
    runTask(settings().setSyncDeviceId("dev-1"));
    runTask(settings().setSyncUsername("ann"));
    // This address only has to make the account complete. The storage figures come from the fake
    // engine, and tests that need a live server type its URL into the page.
    runTask(settings().setSyncServerUrl("http://127.0.0.1:9"));
    runTask(settings().setSyncPassword("secret"));
    return form();
  }
  // Call it again after each change instead of keeping the reference, since a change may put new
  // settings in place of the old.
  const AppSettings& now() { return *settings().settings(); }
  // Reads the disk on each call, so it shows what was saved and not what is held in memory. A
  // missing or broken file makes the parser throw, which fails the test.
  nlohmann::json preferencesFile() {
    std::ifstream in(scratch_ / "preferences.json");
    return nlohmann::json::parse(in);
  }
  // rfind with position 0 can match only at the very start, so this is a prefix test. The long
  // limit leaves room for real network requests.
  bool waitStatus(const std::string& start) {
    return runMainLoopUntil([&] { return form().accountStatusForTesting().rfind(start, 0) == 0; }, 30s);
  }
  bool waitStorage(const std::string& part) {
    return runMainLoopUntil(
        [&] { return form().storageTextForTesting().find(part) != std::string::npos; }, 10s);
  }
  // Answers the shown confirmation titled `title` with `button`.
  void answer(const std::string& title, const std::string& button) {
    Gtk::Dialog* dialog = waitForDialog(title);
    // ASSERT leaves only this helper, not the test that called it, so the title is printed to show
    // which question never came.
    ASSERT_NE(dialog, nullptr) << title;
    clickButton(*dialog, button);
    // Waits until the dialog is gone. Otherwise a second question with the same title, as in the
    // compaction and reset tests, could be mistaken for the first.
    EXPECT_TRUE(runMainLoopUntil([&] { return !test::dialogShown(title); })) << title << " stayed";
  }

  engine::PluginRegistry registry_{nullptr};
  std::shared_ptr<FakeRelayAccount> engine_ = std::make_shared<FakeRelayAccount>();
  // Not owned: `content_` holds the widget. Null means that the next form() builds a new one.
  SyncSettingsForm* form_ = nullptr;
};

TEST_F(SyncSettingsFormTest, EnablingMakesOneUuidV4DeviceIdAndTheWarningGoesWithAUserName) {
  EXPECT_FALSE(form().usernameField().get_sensitive());
  EXPECT_EQ(form().identityTextForTesting().find("Enter a user name"), std::string::npos);
  form().enableBox().box().clicked();
  // Only the id is waited for. The checks below do not wait, so by then the switch, the file and
  // the field's sensitivity must have followed.
  ASSERT_TRUE(runMainLoopUntil([&] { return now().syncDeviceId.has_value(); }));
  const std::string id = *now().syncDeviceId;
  EXPECT_TRUE(isUuidV4(id)) << id;
  EXPECT_TRUE(now().syncEnabled);
  EXPECT_EQ(preferencesFile()["sync_device_id"], id);
  EXPECT_TRUE(form().usernameField().get_sensitive());
  EXPECT_NE(form().identityTextForTesting().find("Enter a user name to start syncing."), std::string::npos);

  // The wait for "off" has to come before the next click. Without it the wait for "on" could be
  // met by the old value, and the second switching would go untested.
  form().enableBox().box().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return !now().syncEnabled; }));
  form().enableBox().box().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return now().syncEnabled; }));
  EXPECT_EQ(*now().syncDeviceId, id) << "switching off and on keeps the identity";

  // Typing a user name and moving on with Tab, as a user does.
  ASSERT_TRUE(test::focusWindow(*window_));
  // Key events go to the focused widget, so the typing starts only once the field has the focus.
  // Nothing calls commit() here: leaving the field with Tab is what must store the name.
  ASSERT_TRUE(test::click(form().usernameField()));
  ASSERT_TRUE(runMainLoopUntil([&] { return form().usernameField().has_focus(); }));
  ASSERT_TRUE(test::typeText("ann"));
  ASSERT_TRUE(test::pressKey("Tab"));
  ASSERT_TRUE(runMainLoopUntil([&] { return now().syncUsername == "ann"; }));
  EXPECT_EQ(form().identityTextForTesting().find("Enter a user name"), std::string::npos);
}

TEST_F(SyncSettingsFormTest, CommitStoresEveryFieldTrimmedAndThePasswordOnlyInTheKeyring) {
  runTask(settings().setSyncEnabled(true));
  SyncSettingsForm& page = form();
  EXPECT_EQ(page.deviceNameField().get_text(), g_get_host_name()) << "no stored name: the host name";
  // Trimming takes the outer white space only: the slash at the end of the URL and the blank
  // inside the password must survive.
  page.serverUrlField().set_text("  http://127.0.0.1:1/ ");
  page.usernameField().set_text(" ann ");
  page.passwordField().set_text("  pass word\t");
  runTask(page.commit());
  EXPECT_EQ(now().syncServerUrl, "http://127.0.0.1:1/");
  EXPECT_EQ(now().syncUsername, "ann");
  EXPECT_EQ(now().syncPassword, "pass word");
  EXPECT_EQ(lookup("sync_server_password"), "pass word");
  // The whole document is searched as text, so the password would be found under any key. The name
  // and the interval were not touched, yet commit() writes them too: the host name shown and 0.
  const nlohmann::json stored = preferencesFile();
  EXPECT_EQ(stored["sync_device_name"], g_get_host_name());
  EXPECT_EQ(stored["sync_auto_interval"], 0);
  EXPECT_EQ(stored.dump().find("pass word"), std::string::npos) << "no password in the preferences file";

  // Emptied fields store empty texts, and an empty password deletes the entry.
  page.serverUrlField().set_text("");
  // A blank name is stored as an empty text and does not fall back to the host name. A missing key
  // would read as null, which is not equal to "", so these checks also prove that the keys are
  // there.
  page.deviceNameField().set_text(" ");
  page.passwordField().set_text("   ");
  runTask(page.commit());
  EXPECT_EQ(preferencesFile()["sync_server_url"], "");
  EXPECT_EQ(preferencesFile()["sync_device_name"], "");
  EXPECT_EQ(lookup("sync_server_password"), "");
}

// The arrows move by 5 and stay within 0 to 1440, the minutes of a day: 12 goes up to 17, 3 goes
// down to 0, and 5000 going up lands on 1440. Typed numbers have no such limit. An empty text and
// a number too large for 64 bits are both stored as 0, while the box keeps what was typed.
TEST_F(SyncSettingsFormTest, TypedIntervalsAreStoredAsTypedAndTheArrowsStepWithinADay) {
  SyncSettingsForm& page = configuredForm();
  ASSERT_TRUE(page.intervalBox().get_sensitive());
  struct Case {
    const char* typed;
    int arrow;  // +1 up, -1 down, 0 none
    std::int64_t stored;
    const char* shown;
  };
  for (const Case& c : {Case{"5000", 0, 5000, "5000"}, Case{"5000", +1, 1440, "1440"}, Case{"3", -1, 0, "0"},
                        Case{"", 0, 0, ""}, Case{"99999999999999999999", 0, 0, "99999999999999999999"},
                        Case{"12", +1, 17, "17"}}) {
    page.intervalBox().setText(c.typed);
    if (c.arrow > 0) page.intervalBox().upArrow().clicked();
    if (c.arrow < 0) page.intervalBox().downArrow().clicked();
    // Only typed text needs commit(). A click on an arrow must store the new value by itself, so
    // calling commit() there would hide a failure.
    if (c.arrow == 0) runTask(page.commit());
    ASSERT_TRUE(runMainLoopUntil([&] { return now().syncAutoInterval == c.stored; })) << c.typed;
    EXPECT_EQ(page.intervalBox().text(), c.shown) << c.typed;
    EXPECT_EQ(preferencesFile()["sync_auto_interval"], c.stored) << c.typed;
  }
}

TEST_F(SyncSettingsFormTest, WithoutARelayTheScheduleIsOffAndTheStorageGroupHasNoButtons) {
  // The identity is complete but there is neither a server URL nor a password, and that alone must
  // switch the schedule off.
  runTask(settings().setSyncEnabled(true));
  runTask(settings().setSyncDeviceId("dev-1"));
  runTask(settings().setSyncUsername("ann"));
  SyncSettingsForm& page = form();
  EXPECT_FALSE(page.intervalBox().get_sensitive());
  EXPECT_FALSE(page.onStartBox().get_sensitive());
  EXPECT_FALSE(page.onExitBox().get_sensitive());
  EXPECT_NE(page.scheduleTextForTesting().find("from Tools \u2192 Sync P2P..."), std::string::npos);
  EXPECT_EQ(page.storageTextForTesting(),
            "Nothing is stored on a server in this setup. Peer-to-peer sync keeps every packet on the devices "
            "themselves.");
  // Null means that the button does not exist at all, not that it is greyed out.
  EXPECT_EQ(page.storageButtonForTesting("Refresh"), nullptr);

  // A server URL and a password make the relay: the page follows the settings.
  runTask(settings().setSyncServerUrl("http://127.0.0.1:9"));
  runTask(settings().setSyncPassword("pw"));
  // The result is ignored on purpose: the separate checks below tell which of the two widgets did
  // not follow.
  runMainLoopUntil([&] { return page.intervalBox().get_sensitive() && page.onStartBox().get_sensitive(); });
  EXPECT_TRUE(page.intervalBox().get_sensitive());
  EXPECT_TRUE(page.onStartBox().get_sensitive());
  EXPECT_EQ(page.scheduleTextForTesting().find("Scheduled sync needs a server"), std::string::npos);
  EXPECT_NE(page.storageTextForTesting().find("Press Refresh to read the current usage."), std::string::npos);
  ASSERT_NE(page.storageButtonForTesting("Refresh"), nullptr);
  page.onStartBox().box().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return !now().syncOnStart; }));
  EXPECT_EQ(preferencesFile()["sync_on_start"], false);
}

// The stored settings keep the unreachable address and the user "ann" throughout. The requests can
// succeed only if the page takes the URL, name and password from its fields, trimmed.
TEST_F(SyncSettingsFormTest, TestConnectionAndRegisterUseWhatIsTypedAgainstRealServers) {
  test::RelayStandIn relay;
  SyncSettingsForm& page = configuredForm();
  page.serverUrlField().set_text(" " + relay.url() + " ");
  page.testButton().clicked();
  // No main loop runs between the click and this check, so the handler itself must disable the
  // button before it returns.
  EXPECT_FALSE(page.testButton().get_sensitive()) << "busy while it runs";
  ASSERT_TRUE(waitStatus("Success: Server is reachable")) << page.accountStatusForTesting();
  EXPECT_TRUE(page.testButton().get_sensitive());

  // A web server that is no relay answers /health with 404.
  {
    test::PlainWebServer web(scratch_.string());
    ASSERT_TRUE(web.ready());
    page.serverUrlField().set_text(web.url());
    page.testButton().clicked();
    EXPECT_TRUE(waitStatus("Error: Server not reachable")) << page.accountStatusForTesting();
  }

  // Register sends the trimmed password, so the account logs in with what
  // the page stores; registering nothing sends nothing.
  page.serverUrlField().set_text(relay.url());
  page.usernameField().set_text("bob");
  page.passwordField().set_text("");
  page.registerButton().clicked();
  // Checked without waiting: the empty password must be refused inside the click handler, before
  // any request starts.
  EXPECT_EQ(page.accountStatusForTesting(), "Error: Username and password required");
  page.passwordField().set_text(" hunter2 ");
  page.registerButton().clicked();
  ASSERT_TRUE(waitStatus("Success: Account registered")) << page.accountStatusForTesting();
  // Logging in with "hunter2" after " hunter2 " was typed proves which password the relay
  // received.
  SyncConfig login;
  login.enabled = true;
  login.serverUrl = relay.url();
  login.username = "bob";
  login.password = "hunter2";
  SyncApiClient client(login);
  EXPECT_NO_THROW(runTask(client.login()));
  client.dispose();
  EXPECT_EQ(now().syncUsername, "ann") << "registering stores nothing";

  // The name is taken now. The status shown before begins with "Success", so the prefix "Error: "
  // can come only from this second answer.
  page.registerButton().clicked();
  ASSERT_TRUE(waitStatus("Error: ")) << page.accountStatusForTesting();
  EXPECT_EQ(page.accountStatusForTesting(),
            "Error: SyncApiException(400): Registration failed: {\"detail\": \"user exists\"}");
}

TEST_F(SyncSettingsFormTest, UsageBlockShowsTheRelaysFiguresAndFailures) {
  struct Case {
    RelayUsage usage;
    std::string expected;
  };
  // Sizes divide by 1024, so 1536 bytes read 1.5 KB and 500 bytes stay 500 B. A device without a
  // name is shown by its id, a count of 1 takes the singular, and the attachment line appears only
  // when there are blobs.
  const std::vector<Case> cases{
      {RelayUsage{.packets = 1, .bytes = 1536, .devices = {{.deviceId = "d-1", .packets = 1, .bytes = 1536}}},
       "1.5 KB in 1 packet\nd-1\n1 \u00b7 1.5 KB\nThis device holds 3 of them locally (500 B)."},
      {RelayUsage{.packets = 0}, "Nothing stored on the server yet.\nThis device holds 3 of them locally (500 B)."},
      {RelayUsage{.packets = 7,
                  .bytes = 2048,
                  .devices = {{.deviceId = "d-2", .deviceName = "Laptop", .packets = 7, .bytes = 2048}},
                  .blobs = 1,
                  .blobBytes = 100},
       "2.0 KB in 7 packets\nLaptop\n7 \u00b7 2.0 KB\nPlus 1 attachment (100 B), stored once and shared by every "
       "packet that references them.\nThis device holds 3 of them locally (500 B)."},
  };
  SyncSettingsForm& page = configuredForm();
  engine_->local = {.packets = 3, .bytes = 500};
  for (const Case& c : cases) {
    engine_->usage = c.usage;
    page.storageButtonForTesting("Refresh")->clicked();
    ASSERT_TRUE(runMainLoopUntil([&] { return !page.stateForTesting().usageLoading; }));
    const std::string shown = page.storageTextForTesting();
    // The introduction ends with these words. The comparison starts right behind them and covers
    // only the length of the expected text, so whatever the page shows further down does not
    // matter.
    const std::string head = "with the size of your outline.\n";
    EXPECT_EQ(shown.substr(shown.find(head) + head.size(), c.expected.size()), c.expected) << shown;
  }

  engine_->usageFailure = "SyncApiException(503): API error: down";
  page.storageButtonForTesting("Refresh")->clicked();
  ASSERT_TRUE(waitStorage("Could not read server storage: SyncApiException(503): API error: down"));
  EXPECT_EQ(page.storageTextForTesting().find("in 7 packets"), std::string::npos) << "the error replaces the figures";

  // `usageFailure` is still set. Getting this text instead of the 503 shows that the page asks for
  // the relay client before it reads the usage.
  engine_->relay = false;
  page.storageButtonForTesting("Refresh")->clicked();
  EXPECT_TRUE(waitStorage("Sync is not configured on this device."));
}

TEST_F(SyncSettingsFormTest, CompactionAsksFirstShowsItsStepsAndItsOutcome) {
  SyncSettingsForm& page = configuredForm();
  for (const char* name : {"Refresh", "Compact data on server", "Reset device identity"}) {
    EXPECT_EQ(page.storageButtonForTesting(name)->get_accessible()->get_name(), name) << "a screen reader's name";
  }
  page.storageButtonForTesting("Compact data on server")->clicked();
  answer("Compact data on server", "Cancel");
  EXPECT_EQ(engine_->compactions, 0) << "Cancel changes nothing";

  // The gate is closed before the click, so the compaction is held at its first step and the busy
  // state can be checked without a race.
  engine_->open = false;
  // `relayPackets` and `relayBytes` are what the server dropped: 10240 bytes read 10.0 KB. The
  // engine's own `usage` stays at its defaults, so the line "2.0 KB in 1 packet" can come only
  // from the `relayUsage` carried in this result.
  engine_->compaction = CompactionResult{.success = true,
                                         .snapshotCounter = 12,
                                         .snapshotBytes = 2048,
                                         .relayPackets = 40,
                                         .relayBytes = 10240,
                                         .relaySupported = true,
                                         .localPackets = 1,
                                         .localBytes = 512,
                                         .relayUsage = RelayUsage{.packets = 1, .bytes = 2048}};
  engine_->local = {.packets = 1, .bytes = 2048};
  page.storageButtonForTesting("Compact data on server")->clicked();
  answer("Compact data on server", "Compact");
  ASSERT_TRUE(waitStorage("Syncing before compaction\u2026"));
  EXPECT_FALSE(page.storageButtonForTesting("Refresh")->get_sensitive());
  EXPECT_FALSE(page.storageButtonForTesting("Reset device identity")->get_sensitive());
  engine_->open = true;
  ASSERT_TRUE(waitStorage("Freed 10.0 KB on the server (40 packets). This device freed 512 B (1 packet). The snapshot "
                          "itself is 2.0 KB."));
  EXPECT_TRUE(waitStorage("2.0 KB in 1 packet\nThis device holds 1 of them locally (2.0 KB)."))
      << page.storageTextForTesting();
  EXPECT_TRUE(page.storageButtonForTesting("Refresh")->get_sensitive());
}

TEST(DescribeCompactionTest, EveryOutcomeHasItsText) {
  struct Case {
    CompactionResult result;
    const char* text;
  };
  // A failure shows its own error, or a general text when it has none. A counter of 0 means that
  // no snapshot was made, which outranks the remaining figures. The sentence about this device
  // appears only when local packets were freed, as with 1024 bytes in 2 packets.
  for (const Case& c : {
           Case{{.success = false, .error = "A sync is already in progress."}, "A sync is already in progress."},
           Case{{.success = false}, "Compaction failed."},
           Case{{.success = true, .snapshotCounter = 0}, "Nothing to compact yet."},
           Case{{.success = true, .snapshotCounter = 3, .snapshotBytes = 100, .relaySupported = true},
                "Snapshot uploaded; the server had nothing left to drop. The snapshot itself is 100 B."},
           Case{{.success = true, .snapshotCounter = 3, .snapshotBytes = 100, .relaySupported = false,
                 .localPackets = 2, .localBytes = 1024},
                "Snapshot uploaded, but this server does not support compaction yet, so it kept its copies. This "
                "device freed 1.0 KB (2 packets). The snapshot itself is 100 B."},
       }) {
    EXPECT_EQ(describeCompaction(c.result), c.text);
  }
}

TEST_F(SyncSettingsFormTest, AnIdentityResetSurvivesCancellingThePreferences) {
  runTask(settings().setSyncEnabled(true));
  runTask(settings().setSyncDeviceId("old-device"));
  runTask(settings().setSyncUsername("ann"));
  engine_->divergence = 17;
  engine_->discarded = 2;
  bool closed = false;
  // show() completes only when the dialog closes, so it runs as a spawned task while the test
  // works the dialog. `closed` turns true after show() has finished completely.
  spawn([&]() -> Task<void> {
    co_await PreferencesDialog::show(container());
    closed = true;
  });
  auto* dialog = dynamic_cast<PreferencesDialog*>(waitForDialog("Preferences"));
  ASSERT_NE(dialog, nullptr);
  // Pages count from 0, so this is the fourth tab.
  dialog->tabsForTesting().set_current_page(3);
  auto* page = test::findWidget<SyncSettingsForm>(*dialog);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(test::waitUntilDrawn(*page));
  // The relay is not configured, but a reset needs only the identity.
  Gtk::Button* reset = nullptr;
  // Both values are stored while the dialog is open, so Cancel must take them back at the end,
  // unlike the new device id.
  runTask(settings().setSyncServerUrl("http://127.0.0.1:9"));
  runTask(settings().setSyncPassword("pw"));
  // The assignment inside the condition is intended: the wait ends when the button exists, and
  // `reset` then points to it.
  ASSERT_TRUE(runMainLoopUntil([&] { return (reset = page->storageButtonForTesting("Reset device identity")); }));

  // A refused reset leaves the identity.
  engine_->resetFailure = "Cannot reset the device identity during a sync";
  reset->clicked();
  answer("Reset device identity", "Reset");
  ASSERT_TRUE(runMainLoopUntil([&] { return page->stateForTesting().resetMessage.has_value(); }));
  EXPECT_EQ(*page->stateForTesting().resetMessage,
            "Could not reset the device identity: Cannot reset the device identity during a sync");
  EXPECT_TRUE(page->stateForTesting().resetError);
  // The refusal came before the engine called setDeviceId, so the old id must still be stored.
  EXPECT_EQ(now().syncDeviceId, "old-device");

  engine_->resetFailure.reset();
  // Looked up again, so the test does not depend on the first button outliving the refused reset.
  page->storageButtonForTesting("Reset device identity")->clicked();
  answer("Reset device identity", "Reset");
  // Both parts are needed. `newId` is filled before the id has been stored, and `resetting` may
  // still be false from the refused attempt.
  ASSERT_TRUE(runMainLoopUntil([&] { return !engine_->newId.empty() && !page->stateForTesting().resetting; }));
  EXPECT_EQ(engine_->recoveredAt, 17);
  EXPECT_EQ(*page->stateForTesting().resetMessage,
            "This device now syncs under a new identity. Its next sync publishes a full copy of the current database, "
            "which every other device merges normally. 2 unusable packets were discarded.");
  EXPECT_NE(page->storageTextForTesting().find("2 unusable packets were discarded."), std::string::npos);

  clickButton(*dialog, "Cancel");
  ASSERT_TRUE(runMainLoopUntil([&] { return closed; }));
  EXPECT_EQ(now().syncDeviceId, engine_->newId) << "Cancel must not bring the given-up identity back";
  EXPECT_EQ(preferencesFile()["sync_device_id"], engine_->newId);
  EXPECT_EQ(now().syncServerUrl, std::nullopt) << "the rest goes back as usual";
}

TEST_F(SyncSettingsFormTest, ScreenshotsWideAndCompactLightAndDark) {
  // Called for the settings it stores. The form itself is taken out again below, since each dialog
  // builds its own page.
  configuredForm();
  // One device has a name and one has none, so both kinds of row are drawn. Their figures add up
  // to the totals: 8 + 4 = 12 packets and 30000 + 10960 = 40960 bytes.
  engine_->usage = RelayUsage{.packets = 12,
                              .bytes = 40960,
                              .devices = {{.deviceId = "3f0c", .deviceName = "Laptop", .packets = 8, .bytes = 30000},
                                          {.deviceId = "77aa", .packets = 4, .bytes = 10960}},
                              .blobs = 2,
                              .blobBytes = 204800};
  engine_->local = {.packets = 12, .bytes = 40960};
  for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
  form_ = nullptr;

  ThemeCssInstaller theme(Gdk::Screen::get_default());
  for (bool dark : {false, true}) {
    ASSERT_TRUE(theme.apply(dark ? *AppTheme::dark() : *AppTheme::light()));
    for (bool compact : {false, true}) {
      window_->resize(compact ? 480 : 800, compact ? 800 : 600);
      // resize() is only a request, so the width is awaited before the dialog opens over the
      // window.
      ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_allocated_width() == (compact ? 480 : 800); }));
      bool closed = false;
      spawn([&]() -> Task<void> {
        co_await PreferencesDialog::show(container());
        closed = true;
      });
      auto* dialog = dynamic_cast<PreferencesDialog*>(waitForDialog("Preferences"));
      ASSERT_NE(dialog, nullptr);
      dialog->tabsForTesting().set_current_page(3);
      auto* page = test::findWidget<SyncSettingsForm>(*dialog);
      ASSERT_NE(page, nullptr);
      page->storageButtonForTesting("Refresh")->clicked();
      // Every pass has a new page, so this text proves that its own Refresh has been answered
      // before the picture is taken.
      ASSERT_TRUE(runMainLoopUntil(
          [&] { return page->storageTextForTesting().find("in 12 packets") != std::string::npos; }));
      // Gives each of the four passes its own file name, for instance "compact-dark.png" for the
      // last one.
      const std::string suffix = std::string(compact ? "compact" : "wide") + (dark ? "-dark" : "-light") + ".png";
      test::saveScreenshot(*dialog, std::string(QIV_SCREENSHOT_DIR) + "/sync-settings-" + suffix);
      // And scrolled to the end, where the relay's storage shows.
      auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(Glib::wrap(
          gtk_widget_get_ancestor(GTK_WIDGET(page->gobj()), GTK_TYPE_SCROLLED_WINDOW)));
      ASSERT_NE(scroller, nullptr);
      auto adjustment = scroller->get_vadjustment();
      // The largest value an adjustment can take is its upper bound less one page: with 1400 and a
      // page of 500 the view ends at 900.
      adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
      test::saveScreenshot(*dialog, std::string(QIV_SCREENSHOT_DIR) + "/sync-settings-storage-" + suffix);
      dialog->response(Gtk::RESPONSE_OK);
      // The dialog must be gone before the next pass: `closed` belongs to this one, and the next
      // wait looks for the same title.
      ASSERT_TRUE(runMainLoopUntil([&] { return closed; }));
    }
  }
  // The style applies to the whole screen, so the light theme is put back for tests that run later
  // in the same process.
  ASSERT_TRUE(theme.apply(*AppTheme::light()));
}

}  // namespace
}  // namespace qiv
