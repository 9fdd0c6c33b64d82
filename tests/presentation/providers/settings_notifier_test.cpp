/*
 * Checks how settings travel between the preferences file, the keyring and the record the notifier
 * publishes. A notifier loads the file, a setter updates the record and the matching store, and a
 * second notifier on the same file shows what was kept. Secrets take another way than the other
 * fields: they sit in the keyring and are read when start-up or loadSecrets needs them. Loading
 * and setters are asynchronous, so the tests run the main loop until they finish. The last tests
 * cover the settings record by itself: copying with changes and its description.
 */
#include "presentation/providers/settings_notifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/async/spawn.h"
#include "platform/json_preferences_store.h"
#include "support/async_test.h"
#include "support/fake_secure_storage.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeSecureStorage;
using test::runTask;

// Gives a test its own directory and one keyring that outlasts the notifiers, so a second notifier
// finds what the first one stored there. A test with several cases can pass a file name per case
// to keep them apart.
class SettingsNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // QIV_TEST_SCRATCH must be set in the environment. The test's name becomes the directory, so
    // two tests do not share a preferences file.
    dir_ = fs::path(std::getenv("QIV_TEST_SCRATCH")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  std::string prefsPath(const std::string& name = "preferences.json") { return (dir_ / name).string(); }
  void writePrefs(const std::string& text, const std::string& name = "preferences.json") {
    std::ofstream(prefsPath(name)) << text;
  }
  json readPrefs(const std::string& name = "preferences.json") {
    std::ifstream in(prefsPath(name));
    // Throws on text that is not valid JSON, so the broken-file test reads the raw text instead.
    return json::parse(in);
  }
  // Returns a notifier in its settled state: preferences loaded and the keyring asked. Tests about
  // the start itself build the notifier by hand, because this helper would hide when the keyring
  // is read.
  std::unique_ptr<SettingsNotifier> loaded(const std::string& name = "preferences.json") {
    auto notifier = std::make_unique<SettingsNotifier>(std::make_shared<JsonPreferencesStore>(prefsPath(name)), keyring_);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return notifier->isLoaded(); }));
    runTask(notifier->loadSecrets());  // as the preferences dialog does before it shows
    return notifier;
  }

  fs::path dir_;
  std::shared_ptr<FakeSecureStorage> keyring_ = std::make_shared<FakeSecureStorage>();
};

TEST_F(SettingsNotifierTest, TheStoredValuesAreThereAtOnceAndTheKeyringIsReadOnlyWhenNeeded) {
  // The keyring holds both secrets in every case; the file alone decides whether start-up reads
  // it.
  struct StartCase {
    const char* name;
    const char* file;
    bool keyringAtStart;  // read by start-up itself, before anyone asks
  };
  const std::vector<StartCase> cases = {
      {"nothing needs it", R"({"theme_mode": 2})", false},
      {"sync on", R"({"theme_mode": 2, "sync_enabled": true})", true},
      {"agent server on", R"({"theme_mode": 2, "mcp_enabled": true})", true},
      {"password left in the preferences", R"({"theme_mode": 2, "sync_password": "old"})", true},
  };
  int index = 0;
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "start" + std::to_string(index++) + ".json";
    keyring_->entries = {{"sync_server_password", "relay-pw"}, {"mcp_token", "tok"}};
    keyring_->reads = 0;
    writePrefs(c.file, name);
    auto notifier = std::make_unique<SettingsNotifier>(std::make_shared<JsonPreferencesStore>(prefsPath(name)), keyring_);
    // The first frame is drawn with the stored theme.
    EXPECT_EQ(notifier->settings()->themeMode, ThemeMode::dark);
    int changes = 0;
    // Connected before the loop runs, so the change made by a keyring read at start-up is counted.
    notifier->signalChanged().connect([&] { ++changes; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return notifier->isLoaded(); }));
    EXPECT_EQ(keyring_->reads > 0, c.keyringAtStart);
    EXPECT_EQ(notifier->settings()->syncPassword.has_value(), c.keyringAtStart);
    EXPECT_EQ(changes, c.keyringAtStart ? 1 : 0);

    // Asked for, the values come in as one change, and only once.
    runTask(notifier->loadSecrets());
    // In the last case the file said old, but the keyring's password wins.
    EXPECT_EQ(notifier->settings()->syncPassword, "relay-pw");
    EXPECT_EQ(notifier->settings()->mcpToken, "tok");
    EXPECT_EQ(notifier->settings()->themeMode, ThemeMode::dark);
    // One in total for every case: either start-up made it, and loadSecrets adds none, or
    // loadSecrets made it here.
    EXPECT_EQ(changes, 1);
    const int reads = keyring_->reads;
    runTask(notifier->loadSecrets());
    EXPECT_EQ(keyring_->reads, reads);
  }
}

TEST_F(SettingsNotifierTest, AValueSetWhileTheKeyringIsReadIsKept) {
  keyring_->entries = {{"sync_server_password", "old"}, {"mcp_token", "old-tok"}};
  auto notifier = std::make_unique<SettingsNotifier>(std::make_shared<JsonPreferencesStore>(prefsPath()), keyring_);
  bool read = false;
  // The lambda has no captures and takes its objects as parameters, because the closure is a
  // temporary that is gone while the coroutine may still wait. The notifier and the flag outlive
  // the coroutine's use of them, as the test pumps until the flag is set.
  spawn([](SettingsNotifier& n, bool& done) -> Task<void> {
    co_await n.loadSecrets();
    done = true;
  }(*notifier, read));
  // Runs while the read started above may still be under way; the typed password must not be
  // overwritten by the old one the read brings back.
  runTask(notifier->setSyncPassword("typed"));
  ASSERT_TRUE(test::runMainLoopUntil([&] { return read; }));
  EXPECT_EQ(notifier->settings()->syncPassword, "typed");
  EXPECT_EQ(notifier->settings()->mcpToken, "old-tok");
  EXPECT_EQ(keyring_->entries["sync_server_password"], "typed");
}

// One row per field: a change away from the default, made as the program
// makes it, and what a later load must give back.
struct FieldCase {
  const char* field;
  const char* key;  // its literal name in the preferences file; null for a keyring value
  std::function<void(SettingsNotifier&, json&)> change;  // through the setter, or in the file
  std::function<bool(const AppSettings&)> loadedBack;
};

TEST_F(SettingsNotifierTest, EveryFieldRoundTripsThroughThePreferencesFile) {
  // Turns a setter and a value into a row's change. The file argument stays untouched, which later
  // marks the row as one made through a setter.
  auto set = [](auto member, auto value) {
    return [member, value](SettingsNotifier& n, json&) { runTask((n.*member)(value)); };
  };
  using S = SettingsNotifier;
  // Values differ from the defaults, otherwise a change that got lost would pass unseen. The rows
  // for the last database path, biometric unlock and blocked screenshots edit the file instead of
  // calling a setter. The outline rows also check that the editor's font kept its default.
  const std::vector<FieldCase> cases = {
      {"themeMode", "theme_mode", set(&S::setThemeMode, ThemeMode::dark), [](auto& s) { return s.themeMode == ThemeMode::dark; }},
      {"lastDatabasePath", "last_database_path", [](S&, json& f) { f["last_database_path"] = "/d/x.qiv"; },
       [](auto& s) { return s.lastDatabasePath == "/d/x.qiv"; }},
      {"showSeconds", "show_seconds", set(&S::setShowSeconds, true), [](auto& s) { return s.showSeconds; }},
      {"autoSaveIntervalSeconds", "auto_save_interval", set(&S::setAutoSaveInterval, std::int64_t{0}),
       [](auto& s) { return s.autoSaveIntervalSeconds == 0; }},
      {"rememberPassword", "remember_password", set(&S::setRememberPassword, true), [](auto& s) { return s.rememberPassword; }},
      {"singleInstance", "single_instance", set(&S::setSingleInstance, true), [](auto& s) { return s.singleInstance; }},
      {"syncEnabled", "sync_enabled", set(&S::setSyncEnabled, true), [](auto& s) { return s.syncEnabled; }},
      {"syncServerUrl", "sync_server_url", set(&S::setSyncServerUrl, std::string("https://relay")),
       [](auto& s) { return s.syncServerUrl == "https://relay"; }},
      {"syncUsername", "sync_username", set(&S::setSyncUsername, std::string("me")), [](auto& s) { return s.syncUsername == "me"; }},
      {"syncPassword", nullptr, set(&S::setSyncPassword, std::string("relay-pw")),
       [](auto& s) { return s.syncPassword == "relay-pw"; }},
      {"syncDeviceId", "sync_device_id", set(&S::setSyncDeviceId, std::string("dev-1")), [](auto& s) { return s.syncDeviceId == "dev-1"; }},
      {"syncDeviceName", "sync_device_name", set(&S::setSyncDeviceName, std::string("Laptop")),
       [](auto& s) { return s.syncDeviceName == "Laptop"; }},
      {"syncAutoInterval", "sync_auto_interval", set(&S::setSyncAutoInterval, std::int64_t{15}),
       [](auto& s) { return s.syncAutoInterval == 15; }},
      {"syncOnExit", "sync_on_exit", set(&S::setSyncOnExit, false), [](auto& s) { return !s.syncOnExit; }},
      {"syncOnStart", "sync_on_start", set(&S::setSyncOnStart, false), [](auto& s) { return !s.syncOnStart; }},
      {"fontFamily", "font_family", set(&S::setFontFamily, std::optional<std::string>("Inter")),
       [](auto& s) { return s.fontFamily == "Inter"; }},
      {"fontSize", "font_size", set(&S::setFontSize, 18.5), [](auto& s) { return s.fontSize == 18.5; }},
      {"fontBold", "font_bold", set(&S::setFontBold, true), [](auto& s) { return s.fontBold; }},
      {"fontItalic", "font_italic", set(&S::setFontItalic, true), [](auto& s) { return s.fontItalic; }},
      {"monospaceFontsOnly", "monospace_fonts_only", set(&S::setMonospaceFontsOnly, true), [](auto& s) { return s.monospaceFontsOnly; }},
      {"treeFontFamily", "tree_font_family", set(&S::setTreeFontFamily, std::optional<std::string>("Mono")),
       [](auto& s) { return s.treeFontFamily == "Mono" && !s.fontFamily; }},
      {"treeFontSize", "tree_font_size", set(&S::setTreeFontSize, 9.0), [](auto& s) { return s.treeFontSize == 9.0 && s.fontSize == 14.0; }},
      {"treeFontBold", "tree_font_bold", set(&S::setTreeFontBold, true), [](auto& s) { return s.treeFontBold && !s.fontBold; }},
      {"treeFontItalic", "tree_font_italic", set(&S::setTreeFontItalic, true), [](auto& s) { return s.treeFontItalic && !s.fontItalic; }},
      {"chromeFontFamily", "chrome_font_family", set(&S::setChromeFontFamily, std::optional<std::string>("Sans")),
       [](auto& s) { return s.chromeFontFamily == "Sans"; }},
      {"chromeFontScale", "chrome_font_scale", set(&S::setChromeFontScale, 1.25), [](auto& s) { return s.chromeFontScale == 1.25; }},
      {"editorTabWidth", "editor_tab_width", set(&S::setEditorTabWidth, std::int64_t{2}), [](auto& s) { return s.editorTabWidth == 2; }},
      {"editorTabAsSpaces", "editor_tab_as_spaces", set(&S::setEditorTabAsSpaces, false), [](auto& s) { return !s.editorTabAsSpaces; }},
      {"pasteFormatting", "editor_paste_formatting", set(&S::setPasteFormatting, PasteFormatting::stripStyling),
       [](auto& s) { return s.pasteFormatting == PasteFormatting::stripStyling; }},
      {"biometricUnlock", "biometric_unlock", [](S&, json& f) { f["biometric_unlock"] = true; }, [](auto& s) { return s.biometricUnlock; }},
      {"blockScreenshots", "block_screenshots", [](S&, json& f) { f["block_screenshots"] = true; },
       [](auto& s) { return s.blockScreenshots; }},
      {"voiceMemoModel", "voice_memo_model", set(&S::setVoiceMemoModel, domain::VoiceMemoModel::small),
       [](auto& s) { return s.voiceMemoModel == domain::VoiceMemoModel::small; }},
      {"voiceMemoTranscribe", "voice_memo_transcribe", set(&S::setVoiceMemoTranscribe, false), [](auto& s) { return !s.voiceMemoTranscribe; }},
      {"voiceMemoLanguage", "voice_memo_language", set(&S::setVoiceMemoLanguage, std::string("de")),
       [](auto& s) { return s.voiceMemoLanguage == "de"; }},
      {"voiceMemoInputDevice", "voice_memo_input_device", set(&S::setVoiceMemoInputDevice, std::string("mic 2")),
       [](auto& s) { return s.voiceMemoInputDevice == "mic 2"; }},
      {"voiceMemoOutputDevice", "voice_memo_output_device", set(&S::setVoiceMemoOutputDevice, std::string("hdmi")),
       [](auto& s) { return s.voiceMemoOutputDevice == "hdmi"; }},
      {"mcpEnabled", "mcp_enabled", set(&S::setMcpEnabled, true), [](auto& s) { return s.mcpEnabled; }},
      {"mcpPort", "mcp_port", set(&S::setMcpPort, std::int64_t{9100}), [](auto& s) { return s.mcpPort == 9100; }},
      {"mcpReadOnly", "mcp_read_only", set(&S::setMcpReadOnly, true), [](auto& s) { return s.mcpReadOnly; }},
      {"mcpToken", nullptr, [](S& n, json&) { EXPECT_TRUE(runTask(n.setMcpToken("tok"))); },
       [](auto& s) { return s.mcpToken == "tok"; }},
  };
  // A dropped row would otherwise go unnoticed; adding a field means adding a row and raising this
  // number.
  ASSERT_EQ(cases.size(), 40u);
  int index = 0;
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string name = "case" + std::to_string(index++) + ".json";
    // A secret left by an earlier row would otherwise be loaded into this one.
    keyring_->entries.clear();
    json fileEdits = json::object();
    {
      // This notifier goes out of scope before the file is edited and loaded again, so the second
      // one can know the change only from the file or the keyring.
      auto notifier = loaded(name);
      c.change(*notifier, fileEdits);
      if (fileEdits.empty()) {
        EXPECT_TRUE(c.loadedBack(*notifier->settings())) << "the record follows the setter";
        // The setter wrote its own key under its literal name and no other;
        // an editor font setter also pins the outline's font, which until
        // then only fell back to the editor's keys.
        json written = fs::exists(prefsPath(name)) ? readPrefs(name) : json::object();
        // The JSON object iterates in sorted key order, so the expected list has to be sorted as
        // well.
        std::vector<std::string> keys;
        for (const auto& [key, value] : written.items()) keys.push_back(key);
        // A keyring row expects no key at all: the secret must not reach the preferences file.
        std::vector<std::string> expectedKeys = c.key ? std::vector<std::string>{c.key} : std::vector<std::string>{};
        // The prefix matches the editor's family, size, bold and italic keys, and not the
        // tree_font_ or chrome_font_ ones. For font_size the list becomes font_size followed by
        // the four outline keys, already in order.
        if (c.key && std::string_view(c.key).starts_with("font_")) {
          expectedKeys.insert(expectedKeys.end(),
                              {"tree_font_bold", "tree_font_family", "tree_font_italic", "tree_font_size"});
        }
        EXPECT_EQ(keys, expectedKeys);
      }
    }
    if (!fileEdits.empty()) writePrefs(fileEdits.dump(), name);
    auto reloaded = loaded(name);
    const AppSettings& s = *reloaded->settings();
    EXPECT_TRUE(c.loadedBack(s)) << s.describe();
    // Nothing else moved away from its default.
    AppSettings expected = AppSettings::defaults();
    EXPECT_FALSE(s.sameValues(expected));
  }
}

TEST_F(SettingsNotifierTest, StoredValuesAreClampedAndUnknownNamesFallBack) {
  struct LoadCase {
    const char* file;
    std::function<bool(const AppSettings&)> expect;
  };
  // Numbers are pulled to the nearest limit: font sizes to 8 and 48, the chrome scale to 0.8 and
  // 1.5, the tab width to 1 and 8, the port to 1024 and 65535. Theme number 7 becomes dark and -3
  // becomes system. The two intervals pass unchanged, even -5. Unknown names give keep for pasting
  // and none for the memo model.
  const std::vector<LoadCase> cases = {
      {R"({"theme_mode": 7})", [](auto& s) { return s.themeMode == ThemeMode::dark; }},
      {R"({"theme_mode": -3})", [](auto& s) { return s.themeMode == ThemeMode::system; }},
      {R"({"font_size": 100.0})", [](auto& s) { return s.fontSize == 48.0 && s.treeFontSize == 48.0; }},
      {R"({"font_size": 2.0, "tree_font_size": 60.0})", [](auto& s) { return s.fontSize == 8.0 && s.treeFontSize == 48.0; }},
      {R"({"chrome_font_scale": 3.0})", [](auto& s) { return s.chromeFontScale == 1.5; }},
      {R"({"chrome_font_scale": 0.1})", [](auto& s) { return s.chromeFontScale == 0.8; }},
      {R"({"editor_tab_width": 0})", [](auto& s) { return s.editorTabWidth == 1; }},
      {R"({"editor_tab_width": 20})", [](auto& s) { return s.editorTabWidth == 8; }},
      {R"({"mcp_port": 80})", [](auto& s) { return s.mcpPort == 1024; }},
      {R"({"mcp_port": 70000})", [](auto& s) { return s.mcpPort == 65535; }},
      {R"({"auto_save_interval": -5, "sync_auto_interval": 100000})",
       [](auto& s) { return s.autoSaveIntervalSeconds == -5 && s.syncAutoInterval == 100000; }},
      {R"({"editor_paste_formatting": "fancy"})", [](auto& s) { return s.pasteFormatting == PasteFormatting::keep; }},
      {R"({"editor_paste_formatting": "plainText"})",
       [](auto& s) { return s.pasteFormatting == PasteFormatting::plainText; }},
      {R"({"voice_memo_model": "large"})", [](auto& s) { return s.voiceMemoModel == domain::VoiceMemoModel::none; }},
      {R"({"font_family": "Inconsolata", "font_size": 16.0, "font_bold": true, "font_italic": true})",
       [](auto& s) {
         // With no outline keys in the file, all four outline values come from the editor's. The
         // row after this one has an outline family stored, so the editor's is not used for it.
         return s.treeFontFamily == "Inconsolata" && s.treeFontSize == 16.0 && s.treeFontBold && s.treeFontItalic;
       }},
      {R"({"font_family": "Inconsolata", "tree_font_family": ""})",
       [](auto& s) { return s.fontFamily == "Inconsolata" && !s.treeFontFamily; }},
  };
  int index = 0;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = "load" + std::to_string(index++) + ".json";
    writePrefs(c.file, name);
    auto notifier = loaded(name);
    EXPECT_TRUE(c.expect(*notifier->settings())) << notifier->settings()->describe();
  }
}

TEST_F(SettingsNotifierTest, SettersClampWhatTheyStore) {
  auto notifier = loaded();
  // Each value lies beyond a limit: 5 becomes 8, 99 becomes 48, 2.0 becomes 1.5, 0 becomes 1 and
  // 70000 becomes 65535.
  runTask(notifier->setFontSize(5.0));
  runTask(notifier->setTreeFontSize(99.0));
  runTask(notifier->setChromeFontScale(2.0));
  runTask(notifier->setEditorTabWidth(0));
  runTask(notifier->setMcpPort(70000));
  const AppSettings& s = *notifier->settings();
  EXPECT_EQ(s.fontSize, 8.0);
  EXPECT_EQ(s.treeFontSize, 48.0);
  EXPECT_EQ(s.chromeFontScale, 1.5);
  EXPECT_EQ(s.editorTabWidth, 1);
  EXPECT_EQ(s.mcpPort, 65535);
  // Clamping comes before writing: the file holds the same numbers as the record.
  json file = readPrefs();
  EXPECT_EQ(file["font_size"], 8.0);
  EXPECT_EQ(file["tree_font_size"], 48.0);
  EXPECT_EQ(file["chrome_font_scale"], 1.5);
  EXPECT_EQ(file["editor_tab_width"], 1);
  EXPECT_EQ(file["mcp_port"], 65535);

  // None removes the family keys; the tree's none is the empty text.
  runTask(notifier->setFontFamily("A"));
  runTask(notifier->setFontFamily(std::nullopt));
  // The key stays in the file because a missing one would make the outline fall back to the
  // editor's family at the next load.
  runTask(notifier->setTreeFontFamily(std::nullopt));
  file = readPrefs();
  EXPECT_FALSE(file.contains("font_family"));
  EXPECT_EQ(file["tree_font_family"], "");
  // Indexing a missing key of this non-const object adds a null to the local copy, so equality
  // with null shows that no setter above wrote the key.
  EXPECT_EQ(file["editor_paste_formatting"], nullptr);
  runTask(notifier->setPasteFormatting(PasteFormatting::plainText));
  runTask(notifier->setThemeMode(ThemeMode::light));
  file = readPrefs();
  EXPECT_EQ(file["editor_paste_formatting"], "plainText");
  EXPECT_EQ(file["theme_mode"], 1);
}

// The tree's keys fall back to the editor's only while the user never
// changed the editor's font: after a change the outline keeps what it showed.
TEST_F(SettingsNotifierTest, ChangingTheEditorFontLeavesTheOutlineItsOwnFontAtTheNextStart) {
  // The second case, traced: the outline has no keys and shows Inconsolata at 16 through the
  // fallback. The editor then changes to Fira Code at 22, yet after a restart the outline must
  // still be Inconsolata at 16, and neither bold nor italic.
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> treeFamily;
    double treeSize;
  };
  const std::vector<Case> cases = {
      {"fresh", "{}", std::nullopt, 14.0},
      {"editor font from before the tree had one", R"({"font_family": "Inconsolata", "font_size": 16.0})", "Inconsolata",
       16.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePrefs(c.file);
    {
      auto notifier = loaded();
      // The first setter already has to pin all four outline values; pinned later, they would copy
      // an editor font that has changed.
      runTask(notifier->setFontFamily("Fira Code"));
      runTask(notifier->setFontSize(22.0));
      runTask(notifier->setFontBold(true));
      runTask(notifier->setFontItalic(true));
    }
    auto again = loaded();
    const AppSettings& s = *again->settings();
    EXPECT_EQ(s.fontFamily, "Fira Code");
    EXPECT_EQ(s.fontSize, 22.0);
    EXPECT_EQ(s.treeFontFamily, c.treeFamily);
    EXPECT_EQ(s.treeFontSize, c.treeSize);
    // False although the editor is bold now: the outline kept the value it showed before the
    // change.
    EXPECT_FALSE(s.treeFontBold);
    EXPECT_FALSE(s.treeFontItalic);
  }
}

TEST_F(SettingsNotifierTest, AFileWithWrongTypesLoadsWhatItCanAndCancelLosesNothing) {
  keyring_->entries["sync_server_password"] = "relay-pw";
  keyring_->entries["mcp_token"] = "tok";
  keyring_->unreachable = true;  // the keyring cannot be read at load
  // The theme, the seconds flag and the server address have the wrong type. They load as their
  // defaults, and the other keys in the file must still be taken.
  writePrefs(R"({"theme_mode": "dark", "show_seconds": 1, "sync_on_exit": false, "mcp_port": 9000,
                 "sync_server_url": 5, "font_size": 20.0, "last_database_path": "/d/a.qiv"})");
  auto notifier = loaded();
  // The shared record is constant and keeps its values while setters run, which is what lets it
  // serve as the state to go back to.
  std::shared_ptr<const AppSettings> snapshot = notifier->settings();
  EXPECT_EQ(snapshot->themeMode, ThemeMode::system);
  EXPECT_FALSE(snapshot->showSeconds);
  EXPECT_FALSE(snapshot->syncOnExit);
  EXPECT_EQ(snapshot->mcpPort, 9000);
  EXPECT_EQ(snapshot->fontSize, 20.0);
  EXPECT_EQ(snapshot->syncPassword, std::nullopt);
  // Reachable again from here, so a wrong removal on restore would hit the entries and be counted.
  keyring_->unreachable = false;

  // The dialog changes two settings, then the user cancels.
  runTask(notifier->setFontSize(30.0));
  runTask(notifier->setSyncServerUrl("https://new"));
  runTask(notifier->restorePreferences(snapshot));

  EXPECT_TRUE(notifier->settings()->sameValues(*snapshot));
  json file = readPrefs();
  EXPECT_EQ(file["font_size"], 20.0);
  EXPECT_FALSE(file.contains("sync_server_url"));  // restored to none
  EXPECT_EQ(file["theme_mode"], "dark");           // untouched values stay as the user had them
  EXPECT_EQ(file["show_seconds"], 1);
  EXPECT_EQ(file["sync_on_exit"], false);
  EXPECT_EQ(file["mcp_port"], 9000);
  EXPECT_EQ(file["last_database_path"], "/d/a.qiv");
  // The snapshot has no secrets because the keyring could not be read, not because there were
  // none. Restoring it must therefore leave both entries alone.
  EXPECT_EQ(keyring_->entries["sync_server_password"], "relay-pw");
  EXPECT_EQ(keyring_->entries["mcp_token"], "tok");
  EXPECT_EQ(keyring_->removals, 0);
}

TEST_F(SettingsNotifierTest, BrokenJsonLoadsTheDefaultsAndCancelWritesNothing) {
  writePrefs("{\"font_size\": 20.0,");
  auto notifier = loaded();
  EXPECT_TRUE(notifier->settings()->sameValues(AppSettings::defaults()));
  // Restoring the record already in force changes nothing, so there is nothing to write. A write
  // here would replace the user's broken text, which could still be repaired by hand.
  runTask(notifier->restorePreferences(notifier->settings()));
  std::ifstream in(prefsPath());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"font_size\": 20.0,");
}

TEST_F(SettingsNotifierTest, RestoreGivesBackSecretsAndKeepsTheCurrentDatabasePath) {
  keyring_->entries["sync_server_password"] = "old-relay";
  auto notifier = loaded();
  std::shared_ptr<const AppSettings> snapshot = notifier->settings();
  runTask(notifier->setSyncPassword("new-relay"));
  EXPECT_TRUE(runTask(notifier->setMcpToken("tok")));
  runTask(notifier->setThemeMode(ThemeMode::dark));
  // A database opened meanwhile is remembered by the manager, not the dialog.
  notifier.reset();
  // Written by a store of its own after the first notifier is gone, then picked up by the next
  // load.
  JsonPreferencesStore(prefsPath()).setString("last_database_path", "/d/new.qiv");
  auto reloaded = loaded();
  std::shared_ptr<const AppSettings> current = reloaded->settings();
  AppSettings old = *snapshot;
  runTask(reloaded->restorePreferences(std::make_shared<const AppSettings>(old)));
  // The path comes from the current record and not from the snapshot, which was made before that
  // database was opened.
  EXPECT_EQ(reloaded->settings()->lastDatabasePath, "/d/new.qiv");
  EXPECT_EQ(reloaded->settings()->themeMode, ThemeMode::system);
  EXPECT_EQ(keyring_->entries["sync_server_password"], "old-relay");
  // The token was added after the snapshot, so restoring removes it. In the wrong-types test above
  // the entries stay, because there the keyring could not be read.
  EXPECT_EQ(keyring_->entries.count("mcp_token"), 0u);
  EXPECT_EQ(readPrefs()["theme_mode"], 0);
  EXPECT_EQ(readPrefs()["last_database_path"], "/d/new.qiv");
}

TEST_F(SettingsNotifierTest, TheLegacyRelayPasswordLeavesThePreferencesOnlyOnceTheKeyringHoldsIt) {
  // The cases differ in what the keyring holds and whether it accepts writes. An old password
  // moves into the keyring and leaves the file. A newer keyring password wins and the file's is
  // dropped. With writes refused the password is still loaded, and it stays in the file, as that
  // is then its sole copy.
  struct LegacyCase {
    const char* name;
    const char* file;
    bool refuse;
    std::optional<std::string> keyringBefore;
    std::optional<std::string> loadedPassword;
    bool preferenceStays;
    std::optional<std::string> keyringAfter;
  };
  const std::vector<LegacyCase> cases = {
      {"empty legacy", R"({"sync_password": ""})", false, std::nullopt, std::nullopt, false, std::nullopt},
      {"moved", R"({"sync_password": "old"})", false, std::nullopt, "old", false, "old"},
      {"keyring wins", R"({"sync_password": "old"})", false, "newer", "newer", false, "newer"},
      {"refused copy", R"({"sync_password": "old"})", true, std::nullopt, "old", true, std::nullopt},
  };
  int index = 0;
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "legacy" + std::to_string(index++) + ".json";
    keyring_->entries.clear();
    keyring_->writes = 0;
    if (c.keyringBefore) keyring_->entries["sync_server_password"] = *c.keyringBefore;
    // Set before loading, since the move happens during the load.
    keyring_->refuseWrites = c.refuse;
    writePrefs(c.file, name);
    auto notifier = loaded(name);
    EXPECT_EQ(notifier->settings()->syncPassword, c.loadedPassword);
    EXPECT_EQ(readPrefs(name).contains("sync_password"), c.preferenceStays);
    auto it = keyring_->entries.find("sync_server_password");
    EXPECT_EQ(it == keyring_->entries.end() ? std::nullopt : std::optional<std::string>(it->second), c.keyringAfter);
    // An empty old password is dropped from the file without creating an entry.
    if (std::string(c.name) == "empty legacy") EXPECT_EQ(keyring_->writes, 0);
  }
}

TEST_F(SettingsNotifierTest, TheTokenAnswerTellsWhetherTheKeyringTookIt) {
  auto notifier = loaded();
  keyring_->refuseWrites = true;
  EXPECT_FALSE(runTask(notifier->setMcpToken("tok")));
  EXPECT_EQ(notifier->settings()->mcpToken, "tok");  // the record follows anyway
  keyring_->refuseWrites = false;
  EXPECT_TRUE(runTask(notifier->setMcpToken("tok")));
  // An empty token removes the entry and counts as success; the check below would fail if it were
  // stored as text.
  EXPECT_TRUE(runTask(notifier->setMcpToken("")));
  EXPECT_TRUE(keyring_->entries.empty());
}

TEST(AppSettingsTest, CopyWithClearsOnlyTheFourClearableFields) {
  // The four clearable fields get a value first, so clearing has something to remove; the server
  // address is the control.
  AppSettings s = AppSettings::defaults().copyWith({.syncServerUrl = "u",
                                                    .fontFamily = "F",
                                                    .treeFontFamily = "T",
                                                    .chromeFontFamily = "C",
                                                    .mcpToken = "tok"});
  // A field left out has to differ from a field given as none: the first keeps the value, the
  // second clears it for the three font families and the token.
  AppSettings kept = s.copyWith({});
  EXPECT_TRUE(kept.sameValues(s));
  AppSettings cleared = s.copyWith({.syncServerUrl = std::nullopt,
                                    .fontFamily = std::nullopt,
                                    .treeFontFamily = std::nullopt,
                                    .chromeFontFamily = std::nullopt,
                                    .mcpToken = std::nullopt});
  EXPECT_EQ(cleared.syncServerUrl, "u");  // an explicit none keeps the others
  EXPECT_EQ(cleared.fontFamily, std::nullopt);
  EXPECT_EQ(cleared.treeFontFamily, std::nullopt);
  EXPECT_EQ(cleared.chromeFontFamily, std::nullopt);
  EXPECT_EQ(cleared.mcpToken, std::nullopt);
}

TEST(AppSettingsTest, TheDescriptionNeverShowsTheSecrets) {
  AppSettings s = AppSettings::defaults().copyWith({.syncPassword = "hunter2-relay", .mcpToken = "tok-secret-9"});
  const std::string text = s.describe();
  EXPECT_EQ(text.find("hunter2-relay"), std::string::npos);
  EXPECT_EQ(text.find("tok-secret-9"), std::string::npos);
  // The description still tells that a password is there, which keeps it useful without the value.
  EXPECT_NE(text.find("syncPassword=set"), std::string::npos);
}

}  // namespace
}  // namespace qiv
