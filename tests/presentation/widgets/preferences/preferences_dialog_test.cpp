/*
 * Runs the preferences dialog against real settings and a preferences file, with a fake keyring in
 * place of the system's. Changes take effect and are stored while the dialog is open; OK keeps
 * them, while every other way out puts the earlier state back. Tests set the starting values, call
 * `open`, find controls by their row label, change them and wait until `now()` shows the result,
 * since storing is asynchronous. After leaving the dialog they call `waitClosed` before checking
 * what remained.
 */
#include "presentation/widgets/preferences/preferences_dialog.h"

#include <gtkmm/notebook.h>

#include <fstream>

#include "core/async/spawn.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/widgets/shell_command_fixture.h"
#include "support/fake_secure_storage.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::runMainLoopUntil;
using test::runTask;

// Binary mode keeps each byte as stored, which the byte-for-byte comparison relies on; a missing
// file reads as empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The step is added first and the sum then rounded to the nearest 0.05: 1.23 + 0.05 = 1.28 gives
// 1.30, and 1.23 - 0.05 = 1.18 gives 1.20. A step of zero still rounds, 1.07 to 1.05. At 0.8 and
// 1.5 a step outwards changes nothing. The comparison allows 1e-9 because such multiples are not
// exact in binary.
TEST(SteppedChromeScaleTest, LandsOnWholeMultiplesOfFivePercentWithinBounds) {
  struct Case {
    double scale, delta, expected;
  };
  for (const Case& c : {Case{1.23, 0.05, 1.30}, Case{1.23, -0.05, 1.20}, Case{1.5, 0.05, 1.5}, Case{0.8, -0.05, 0.8},
                        Case{1.0, 0.05, 1.05}, Case{1.07, 0.0, 1.05}}) {
    EXPECT_NEAR(steppedChromeScale(c.scale, c.delta), c.expected, 1e-9) << c.scale << " " << c.delta;
  }
}

// Adds the fake keyring and the dialog helpers to the shell fixture. A dialog runs as a spawned
// task, and `closed_` is how a test learns that the task has ended.
class PreferencesDialogTest : public test::ShellCommandTest {
 protected:
  void SetUp() override {
    test::ShellCommandTest::SetUp();
    // The provider deals in the interface type, hence the explicit conversion; `keyring_` points
    // to the same object, so tests can count its reads.
    container().overrideWith(secureStoragePluginProvider, std::shared_ptr<engine::SecureStorage>(keyring_));
    ASSERT_TRUE(runMainLoopUntil([&] { return settings().isLoaded(); }));
  }
  void TearDown() override {
    // A test that stopped halfway may leave its dialog open. It is closed before the base class
    // tears down, because the dialog was opened on that fixture's container.
    test::closeDialogs();
    test::ShellCommandTest::TearDown();
  }

  // Opens the dialog as the menu does; it is closed by the test.
  PreferencesDialog& open() {
    closed_ = false;
    // `show` finishes only when the dialog has closed, so the flag set after it marks the end of
    // the whole exchange, not just the button press.
    spawn([this]() -> Task<void> {
      co_await PreferencesDialog::show(container());
      closed_ = true;
    });
    auto* dialog = dynamic_cast<PreferencesDialog*>(waitForDialog("Preferences"));
    EXPECT_NE(dialog, nullptr);
    if (dialog) EXPECT_TRUE(test::waitUntilDrawn(*dialog));
    return *dialog;
  }
  void waitClosed() { ASSERT_TRUE(runMainLoopUntil([&] { return closed_; }, 20s)); }
  // Reads the current settings on every call, so a wait condition that uses it sees each change.
  const AppSettings& now() { return *settings().settings(); }
  // A notebook draws only its current page, and `field` skips rows that are not drawable, so the
  // page has to be drawn before its rows are looked up or clicked.
  void select(Gtk::Notebook& tabs, int page) {
    tabs.set_current_page(page);
    EXPECT_TRUE(test::waitUntilDrawn(*tabs.get_nth_page(page)));
  }
  template <typename T>
  T* find(Gtk::Widget& root, const std::function<bool(T&)>& match = {}) {
    return test::findWidget<T>(root, match);
  }
  ClassicCheckbox* checkbox(Gtk::Widget& root, const std::string& label) {
    return find<ClassicCheckbox>(root, [&](ClassicCheckbox& box) { return box.box().get_label() == label; });
  }
  // Finds the row whose label is `label` plus a colon. Several rows can share one, so `index`
  // picks among those that are drawable now: "Size" 0 is the editor's and "Size" 1 the tree's.
  // Hidden rows do not count, so an index can start or stop matching as rows appear and go. Null
  // when there are too few.
  ClassicField* field(Gtk::Widget& root, const std::string& label, int index = 0) {
    std::vector<ClassicField*> found;
    test::forEachWidget(root, [&](Gtk::Widget& w) {
      auto* f = dynamic_cast<ClassicField*>(&w);
      if (f && f->get_is_drawable() && test::findLabel(*f, label + ":")) found.push_back(f);
    });
    return index < static_cast<int>(found.size()) ? found[static_cast<std::size_t>(index)] : nullptr;
  }
  // Throws when the row is missing or its control has another type, since a reference cannot stand
  // for "none"; the test framework reports the exception as a failure of that test.
  template <typename T>
  T& controlOf(Gtk::Widget& root, const std::string& label, int index = 0) {
    ClassicField* row = field(root, label, index);
    EXPECT_NE(row, nullptr) << label;
    T* control = row ? dynamic_cast<T*>(&row->control()) : nullptr;
    if (control == nullptr) throw std::runtime_error("no control " + label);
    return *control;
  }

  std::shared_ptr<test::FakeSecureStorage> keyring_ = std::make_shared<test::FakeSecureStorage>();
  bool closed_ = false;
};

TEST_F(PreferencesDialogTest, EveryWayOutButOkPutsThePreferencesFileBackByteForByte) {
  // A user who has used the program: every key the test touches is stored.
  runTask(settings().setThemeMode(ThemeMode::light));
  runTask(settings().setFontSize(14));
  runTask(settings().setShowSeconds(false));
  runTask(settings().setEditorTabWidth(4));
  runTask(settings().setChromeFontScale(1.0));
  // Taken after the setters have finished, so it holds the values that every round has to come
  // back to.
  const std::string before = readFile(file("preferences.json"));
  ASSERT_FALSE(before.empty());

  // Each round starts from what the one before restored, so an incomplete restore also upsets the
  // rounds after it.
  for (const std::string way : {"Cancel", "Escape", "click outside"}) {
    SCOPED_TRACE(way);
    PreferencesDialog& dialog = open();
    Gtk::Notebook& tabs = dialog.tabsForTesting();
    EXPECT_EQ(tabs.get_current_page(), 0) << "Appearance first";
    auto& theme = controlOf<ClassicRadioGroup>(dialog, "Mode");
    ASSERT_TRUE(test::click(theme.radio(2)));
    ASSERT_TRUE(runMainLoopUntil([&] { return now().themeMode == ThemeMode::dark; }));
    auto& size = controlOf<ClassicSpinBox>(dialog, "Size");
    ASSERT_TRUE(test::click(size.upArrow()));
    ASSERT_TRUE(runMainLoopUntil([&] { return now().fontSize == 15; }));
    EXPECT_EQ(size.text(), "15");
    auto& scale = controlOf<ClassicSpinBox>(dialog, "Scale");
    scale.upArrow().clicked();  // scrolled out of sight at the page's end
    // Compares against 1.04 because the stored 1.05 is a floating-point sum; the box shows the
    // same value as a percentage.
    ASSERT_TRUE(runMainLoopUntil([&] { return now().chromeFontScale > 1.04; }));
    EXPECT_EQ(scale.text(), "105");
    select(tabs, 1);
    ASSERT_TRUE(test::click(checkbox(dialog, "Show seconds")->box()));
    ASSERT_TRUE(runMainLoopUntil([&] { return now().showSeconds; }));
    auto& tabWidth = controlOf<ClassicSpinBox>(dialog, "Tab width");
    ASSERT_TRUE(test::click(tabWidth.downArrow()));
    ASSERT_TRUE(runMainLoopUntil([&] { return now().editorTabWidth == 3; }));
    // The file must be seen to change before the dialog is left. Otherwise the equality check at
    // the end could pass without anything having been written or restored.
    EXPECT_TRUE(runMainLoopUntil([&] { return readFile(file("preferences.json")) != before; }))
        << "changes are stored at once";

    if (way == "Cancel") {
      ShellCommandTest::clickButton(dialog, "Cancel");
    } else if (way == "Escape") {
      // Key presses go to the focused window, so the dialog needs the focus before Escape is sent.
      test::focusWindow(dialog);
      test::pressKey("Escape");
    } else {
      test::clickAt({790, 590});  // the application window, outside the dialog
    }
    waitClosed();
    EXPECT_EQ(now().themeMode, ThemeMode::light);
    EXPECT_EQ(now().fontSize, 14);
    EXPECT_FALSE(now().showSeconds);
    // The file is written after the settings in memory have changed back, so this waits; on
    // failure it prints what the file holds.
    EXPECT_TRUE(runMainLoopUntil([&] { return readFile(file("preferences.json")) == before; }))
        << readFile(file("preferences.json"));
  }
}

// The dialog waits for the keyring's answer before it shows; a second
// request meanwhile (a second press of Ctrl+,) must not open a second one.
TEST_F(PreferencesDialogTest, ASecondRequestWhileTheKeyringAnswersOpensNoSecondDialog) {
  // Counted first, because the keyring may have been read before this test's own requests.
  const int readsBefore = keyring_->reads;
  // The test runs no main loop turn between the two calls, so the second request arrives while the
  // first is still under way.
  spawn(PreferencesDialog::show(container()));
  spawn(PreferencesDialog::show(container()));
  ASSERT_NE(waitForDialog("Preferences"), nullptr);
  // A second request that waited for the same answer would resume with the
  // first, one turn later at most.
  test::runWhatIsDue();
  EXPECT_GT(keyring_->reads, readsBefore) << "the keyring was not asked, so nothing was waited for";
  int shown = 0;
  // Counts actual top-level windows by title, because finding one dialog would not reveal a second
  // one.
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window->get_title() == "Preferences" && window->get_visible()) ++shown;
  }
  EXPECT_EQ(shown, 1);
}

TEST_F(PreferencesDialogTest, SizeBoxesTakeEightToFortyEightAndArrowsStayWithin) {
  runTask(settings().setFontSize(47));
  PreferencesDialog& dialog = open();
  auto& size = controlOf<ClassicSpinBox>(dialog, "Size");
  EXPECT_EQ(size.text(), "47");
  size.upArrow().clicked();
  // The first click goes from 47 to 48, and the second has to stay there.
  size.upArrow().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return now().fontSize == 48; }));
  EXPECT_EQ(size.text(), "48");
  // Refused entries leave the last accepted size, so the order of the rows matters: "60" and the
  // empty text come when 48 is stored, "7" when 8 is. Only "8" and the later "48" change the
  // setting.
  for (auto [typed, stored, shown] : {std::tuple{"60", 48.0, "48"}, std::tuple{"8", 8.0, "8"},
                                      std::tuple{"7", 8.0, "8"}, std::tuple{"48", 48.0, "48"},
                                      std::tuple{"", 48.0, "48"}}) {
    size.field()->set_text(typed);
    size.field()->activate();
    // For a refused entry the setting already matches, so the wait is really for the box to put
    // its earlier text back.
    runMainLoopUntil([&] { return now().fontSize == stored && size.text() == shown; });
    EXPECT_EQ(now().fontSize, stored) << typed;
    EXPECT_EQ(size.text(), shown) << typed;
  }
  // The tree's box is the second "Size" row; the editor's change left it alone.
  EXPECT_EQ(controlOf<ClassicSpinBox>(dialog, "Size", 1).text(), "14");
  ShellCommandTest::clickButton(dialog, "OK");
  waitClosed();
  EXPECT_EQ(now().fontSize, 48) << "OK keeps the changes";
}

// A size typed and never entered counts once the focus moves on, and on OK
// whatever took the click; a refused one says why under its box until a
// size is taken.
TEST_F(PreferencesDialogTest, ATypedSizeCountsWhenTheFocusMovesOnAndOnOkAndARefusedOneSaysWhy) {
  PreferencesDialog& dialog = open();
  // The rows are kept as well as their boxes, because the refusal message belongs to the row.
  ClassicField* editorRow = field(dialog, "Size", 0);
  ClassicField* treeRow = field(dialog, "Size", 1);
  ASSERT_TRUE(editorRow && treeRow);
  auto& editor = dynamic_cast<ClassicSpinBox&>(editorRow->control());
  auto& tree = dynamic_cast<ClassicSpinBox&>(treeRow->control());
  ASSERT_TRUE(test::focusWindow(dialog));
  // Takes the focus before setting the text and does not press Enter, so the text stays pending
  // until the focus leaves the box or OK is pressed.
  const auto typeInto = [](ClassicSpinBox& box, const char* text) {
    box.field()->grab_focus();
    box.field()->set_text(text);
  };

  typeInto(editor, "16");
  tree.field()->grab_focus();
  EXPECT_TRUE(runMainLoopUntil([&] { return now().fontSize == 16; })) << "the focus left the box";
  EXPECT_FALSE(editorRow->problem());

  struct Refused {
    const char* typed;
    const char* says;
  };
  // Each text should be refused with its own wording: a wrong entry is quoted, an empty one asks
  // for a size. The tree's size was not set in this test, so 14 is the value it started with, and
  // both box and setting keep it.
  for (const Refused& refused : {Refused{"60", "\u201c60\u201d is not a size from 8 to 48 pt; the size stays 14."},
                                 Refused{"", "Type a size from 8 to 48 pt; the size stays 14."}}) {
    typeInto(tree, refused.typed);
    editor.field()->grab_focus();
    ASSERT_TRUE(runMainLoopUntil([&] { return treeRow->problem().has_value(); })) << refused.typed;
    EXPECT_EQ(*treeRow->problem(), refused.says);
    EXPECT_EQ(tree.text(), "14");
    EXPECT_EQ(now().treeFontSize, 14);
  }

  // The box still has the focus when OK is clicked, so no focus change has taken the 18
  // beforehand.
  typeInto(tree, "18");
  ShellCommandTest::clickButton(dialog, "OK");
  waitClosed();
  EXPECT_EQ(now().treeFontSize, 18) << "OK takes what the focused box holds";
  EXPECT_EQ(now().fontSize, 16);
}

TEST_F(PreferencesDialogTest, CustomFamiliesOpenOnCustomAndTakeEffectOnlyOnEnter) {
  runTask(settings().setFontFamily(std::string("Consolas")));
  PreferencesDialog& dialog = open();
  // "Family" appears three times on the page: index 0 is the editor's, 1 the tree's and 2 the
  // chrome's.
  auto& editorFamily = controlOf<ClassicDropdown>(dialog, "Family", 0);
  EXPECT_EQ(editorFamily.list().get_active_id(), "__custom__");
  auto& editorName = controlOf<ClassicTextField>(dialog, "Custom name", 0);
  EXPECT_EQ(editorName.get_text(), "Consolas");
  auto& treeFamily = controlOf<ClassicDropdown>(dialog, "Family", 1);
  EXPECT_EQ(treeFamily.list().get_active_id(), "__system__") << "the tree has its own family";

  auto& chromeFamily = controlOf<ClassicDropdown>(dialog, "Family", 2);
  EXPECT_EQ(chromeFamily.list().get_active_id(), "__system__");
  EXPECT_EQ(field(dialog, "Custom name", 1), nullptr) << "only the editor's custom row shows";
  chromeFamily.list().set_active_id("__custom__");
  // Choosing Custom makes the chrome's name row drawable, so index 1, which found nothing a moment
  // ago, now finds it.
  ASSERT_NE(field(dialog, "Custom name", 1), nullptr);
  EXPECT_EQ(now().chromeFontFamily, std::nullopt) << "choosing Custom… changes nothing yet";

  editorFamily.list().set_active_id("Roboto");
  ASSERT_TRUE(runMainLoopUntil([&] { return now().fontFamily == std::optional<std::string>("Roboto"); }));
  EXPECT_EQ(field(dialog, "Custom name", 0)->control().get_parent() != nullptr, true);
  editorFamily.list().set_active_id("__custom__");
  auto& name = controlOf<ClassicTextField>(dialog, "Custom name", 0);
  // Having picked a listed family in between, the name starts empty; the earlier "Consolas" does
  // not come back.
  EXPECT_EQ(name.get_text(), "");
  // Spaces around the name are dropped before it is stored, which is why the expected value is
  // "Fira Code".
  name.set_text("  Fira Code ");
  name.activate();
  ASSERT_TRUE(runMainLoopUntil([&] { return now().fontFamily == std::optional<std::string>("Fira Code"); }));
  name.set_text("   ");
  name.activate();
  ASSERT_TRUE(runMainLoopUntil([&] { return !now().fontFamily; })) << "blank means no family";
  ShellCommandTest::clickButton(dialog, "OK");
  waitClosed();
}

TEST_F(PreferencesDialogTest, SwitchingRememberPasswordOffDeletesTheRememberedPasswordOnlyOnOk) {
  openPlain("notes.qiv");
  const std::string path = file("notes.qiv");
  // Asks the storage service anew on each call, so it reports what is stored at that moment and
  // not an earlier answer.
  auto remembered = [&] { return runTask(container().read(secureStorageServiceProvider)->getPassword(path)); };
  runTask(settings().setRememberPassword(true));
  runTask(container().read(secureStorageServiceProvider)->savePassword("secret", path));
  ASSERT_EQ(remembered(), std::optional<std::string>("secret"));

  struct Case {
    std::vector<bool> clicks;  // the states asked for, in order
    std::string button;
    bool deleted;
  };
  // The deleting case comes last because the password is saved only once, and each case needs it
  // to be there. Off and on again before OK keeps it, and so does off followed by Cancel; only off
  // followed by OK removes it.
  for (const Case& c : {Case{{false, true}, "OK", false}, Case{{false}, "Cancel", false}, Case{{false}, "OK", true}}) {
    SCOPED_TRACE(c.button + " after " + std::to_string(c.clicks.size()) + " clicks");
    PreferencesDialog& dialog = open();
    select(dialog.tabsForTesting(), 1);
    ClassicCheckbox* remember = checkbox(dialog, "Remember password");
    ASSERT_NE(remember, nullptr);
    for (bool state : c.clicks) {
      remember->box().clicked();
      // Waits for each click to reach the settings before the next one, so that the clicks are
      // applied one by one.
      ASSERT_TRUE(runMainLoopUntil([&] { return now().rememberPassword == state; }));
    }
    ShellCommandTest::clickButton(dialog, c.button);
    waitClosed();
    EXPECT_EQ(remembered().has_value(), !c.deleted);
    // Cancel brings back the setting that was on at the start; OK leaves whatever the last click
    // chose. For the three cases that gives on, on and off.
    EXPECT_EQ(now().rememberPassword, c.button == "Cancel" || c.clicks.back());
    // Each case assumes the setting is on when its dialog opens, so one that ends with it off
    // turns it on again.
    if (!now().rememberPassword) runTask(settings().setRememberPassword(true));
  }
}

TEST_F(PreferencesDialogTest, BehaviorArrowsStepWithinTheirBounds) {
  runTask(settings().setAutoSaveInterval(57));
  runTask(settings().setEditorTabWidth(8));
  PreferencesDialog& dialog = open();
  select(dialog.tabsForTesting(), 1);
  auto& autoSave = controlOf<ClassicSpinBox>(dialog, "Auto-save every");
  EXPECT_EQ(autoSave.text(), "57");
  EXPECT_EQ(autoSave.field(), nullptr) << "display only";
  // The arrows go to the neighbouring multiple of five instead of adding five: 57 goes up to 60,
  // not 62, and from there down to 55.
  autoSave.upArrow().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return now().autoSaveIntervalSeconds == 60; }));
  autoSave.downArrow().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return now().autoSaveIntervalSeconds == 55; }));
  EXPECT_EQ(autoSave.text(), "55");
  auto& tabWidth = controlOf<ClassicSpinBox>(dialog, "Tab width");
  tabWidth.upArrow().clicked();
  runMainLoopUntil([&] { return now().editorTabWidth == 8; });
  EXPECT_EQ(now().editorTabWidth, 8);
  auto& paste = controlOf<ClassicDropdown>(dialog, "Paste");
  paste.list().set_active_id("plainText");
  ASSERT_TRUE(runMainLoopUntil([&] { return now().pasteFormatting == PasteFormatting::plainText; }));
  ShellCommandTest::clickButton(dialog, "OK");
  waitClosed();
}

TEST_F(PreferencesDialogTest, ScreenshotsOfEveryTabWideAndCompact) {
  ThemeCssInstaller theme(Gdk::Screen::get_default());
  ASSERT_TRUE(theme.apply(*AppTheme::light()));
  // File names by page index, so their order has to follow the order of the tabs.
  const std::vector<std::string> names{"appearance", "behavior", "voice-memos", "sync", "mcp"};
  // The wide round comes first, because the compact one shrinks the window and nothing widens it
  // again.
  for (bool compact : {false, true}) {
    if (compact) {
      // Resized before the dialog opens, so that the dialog meets the narrow window from the
      // start.
      window_->resize(480, 720);
      ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_allocated_width() == 480; }));
    }
    PreferencesDialog& dialog = open();
    ASSERT_EQ(dialog.tabsForTesting().get_n_pages(), 5);
    std::vector<std::string> titles;
    for (int page = 0; page < 5; ++page) titles.push_back(dialog.tabsForTesting().get_tab_label_text(*dialog.tabsForTesting().get_nth_page(page)));
    EXPECT_EQ(titles, (std::vector<std::string>{"Appearance", "Behavior", "Voice memos", "Sync", "MCP"}));
    // The compact layout has an OK button with a tooltip and the wide one does not, so the search
    // comes back empty exactly when the layout is wide.
    EXPECT_EQ(test::findByTooltip(dialog, "OK").empty(), !compact);
    for (int page = 0; page < 5; ++page) {
      select(dialog.tabsForTesting(), page);
      test::saveScreenshot(dialog, std::string(QIV_SCREENSHOT_DIR) + "/preferences-" + names[static_cast<std::size_t>(page)] +
                                       (compact ? "-compact" : "-wide") + ".png");
    }
    if (compact) {
      // In the compact layout Cancel is found by its tooltip, whereas the wide layout's button is
      // found by its label.
      ASSERT_TRUE(test::click(*test::findByTooltip(dialog, "Cancel").front()));
    } else {
      ShellCommandTest::clickButton(dialog, "Cancel");
    }
    waitClosed();
  }
}

}  // namespace
}  // namespace qiv
