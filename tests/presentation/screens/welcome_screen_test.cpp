/*
 * Drives the welcome screen with real clicks and keys and checks what it hands to its callback,
 * with no startup logic behind it. The fixture shows one screen in a window and stores the
 * callback's path and create flag in choice_, which the tests read after acting. The default
 * folder is removed before the screen is built, because the screen creates it while the main loop
 * resolves the default path. Tests that depend on that folder or path therefore wait for it first.
 * Quit is checked in a child process, since it ends the program.
 */
#include "presentation/screens/welcome_screen.h"

#include <gtest/gtest.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "presentation/widgets/root_window.h"
#include "data/services/database_manager.h"
#include "platform/app_directories.h"
#include "presentation/providers/database_providers.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::click;
using test::findButton;
using test::findLabel;
using test::findWindow;
using test::waitFor;

// What the callback received. create has three states: true for a new file, false for an existing
// one, and no value when the default card leaves the decision to the receiver.
struct Choice {
  std::string path;
  std::optional<bool> create;
};

class WelcomeScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }
  void SetUp() override {
    fs::remove_all(fs::path(documentsDirectory()) / "qiv");
    window_.set_default_size(900, 700);
    window_.move(0, 0);
    // The window owns the managed screen, so screen_ is a plain pointer. The callback writes to
    // the fixture, and choice_ stays empty until the screen has handed over a path.
    screen_ = Gtk::make_managed<WelcomeScreen>(container_, [this](std::string path, std::optional<bool> create) {
      choice_ = Choice{std::move(path), create};
    });
    window_.add(*screen_);
    screen_->show();
    window_.show();
    setRootWindow(&window_);
    ASSERT_TRUE(waitFor([&] { return window_.get_mapped(); }));
  }
  void TearDown() override {
    test::closeDialogs();  // one left open by a failed test would hold the next test's input
    setRootWindow(nullptr);
  }

  std::string defaultDirectory() { return (fs::path(documentsDirectory()) / "qiv").string(); }

  // The order of these members matters: they are destroyed from the bottom up, so the window and
  // the managed screen in it go before the container the screen was built with.
  ProviderContainer container_;
  Gtk::Window window_;
  WelcomeScreen* screen_ = nullptr;
  std::optional<Choice> choice_;
};

TEST_F(WelcomeScreenTest, TheDefaultCardWaitsForItsPathAndThenHandsItOverUndecided) {
  // Fresh screen, before the main loop resolved anything.
  WelcomeScreen early(container_, [this](std::string path, std::optional<bool> create) {
    choice_ = Choice{std::move(path), create};
  });
  // Not in a window yet, so looked up among all its widgets, shown or not.
  Gtk::Button* earlyCard = nullptr;
  bool resolving = false;
  // Takes the first button met in the walk and ignores later ones, so the check below depends on
  // the default card coming first. No main loop runs between building the screen and this walk,
  // which keeps the path unresolved.
  test::forEachWidget(early, [&](Gtk::Widget& widget) {
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button && !earlyCard) earlyCard = button;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_text() == "Resolving…") resolving = true;
  });
  ASSERT_NE(earlyCard, nullptr);
  EXPECT_FALSE(earlyCard->get_sensitive()) << "the first card is the default one";
  EXPECT_TRUE(resolving);

  const std::string expected = (fs::path(defaultDirectory()) / "database.qiv").string();
  Gtk::Button* card = findButton(*screen_, "Use default location");
  ASSERT_TRUE(waitFor([&] { return card->get_sensitive(); }));
  EXPECT_TRUE(fs::is_directory(defaultDirectory())) << "resolving creates the folder";
  Gtk::Label* subtitle = findLabel(*card, expected);
  ASSERT_NE(subtitle, nullptr);
  // The tooltip repeats the full path, so it can be read even where the label has no room for it.
  EXPECT_EQ(subtitle->get_tooltip_text(), expected);
  ASSERT_TRUE(click(*card));
  // Checked without waiting: the callback must have run by the time click() returns.
  ASSERT_TRUE(choice_);
  EXPECT_EQ(choice_->path, expected);
  EXPECT_EQ(choice_->create, std::nullopt);
  // Resolving made the folder, but choosing the card must not make the file; that is left to
  // whoever receives the choice.
  EXPECT_FALSE(fs::exists(expected));
}

TEST_F(WelcomeScreenTest, CreateNewDatabaseAsksForASavePathInTheDefaultFolderAndWritesNothing) {
  ASSERT_TRUE(waitFor([&] { return screen_->defaultPath().has_value(); }));
  ASSERT_TRUE(click(*findButton(*screen_, "Create new database…")));
  ASSERT_TRUE(waitFor([] { return findWindow<Gtk::FileChooserDialog>() != nullptr; }));
  Gtk::FileChooserDialog* chooser = findWindow<Gtk::FileChooserDialog>();
  // The keys typed below go to the window with the focus, so the chooser must be drawn and focused
  // first.
  ASSERT_TRUE(test::waitUntilDrawn(*chooser));
  ASSERT_TRUE(test::focusWindow(*chooser));
  // The name field takes the keys.
  ASSERT_TRUE(waitFor([&] { return dynamic_cast<Gtk::Entry*>(chooser->get_focus()) != nullptr; }));
  EXPECT_EQ(chooser->get_title(), "Create New Database");
  EXPECT_EQ(chooser->get_current_name(), "database.qiv");
  EXPECT_EQ(chooser->get_current_folder(), defaultDirectory());
  // Selects the whole suggested name, extension included, so that typing replaces it and the field
  // holds just "Work".
  test::pressKey("ctrl+a");
  test::typeText("Work");
  test::pressKey("Return");
  ASSERT_TRUE(waitFor([&] { return choice_.has_value(); }));
  // The typed name had no extension and the screen added one: "Work" becomes "Work.qiv". Neither
  // name may exist on disk afterwards.
  EXPECT_EQ(choice_->path, defaultDirectory() + "/Work.qiv");
  EXPECT_EQ(choice_->create, true);
  EXPECT_FALSE(fs::exists(defaultDirectory() + "/Work"));
  EXPECT_FALSE(fs::exists(defaultDirectory() + "/Work.qiv"));
}

TEST_F(WelcomeScreenTest, OpenExistingHandsOverTheChosenFileToOpen) {
  // Besides the path, this wait brings the default folder into being, and the file below is
  // created inside it.
  ASSERT_TRUE(waitFor([&] { return screen_->defaultPath().has_value(); }));
  const std::string file = defaultDirectory() + "/other.db";
  { std::ofstream touch(file); }
  ASSERT_TRUE(click(*findButton(*screen_, "Open existing database…")));
  ASSERT_TRUE(waitFor([] { return findWindow<Gtk::FileChooserDialog>() != nullptr; }));
  EXPECT_EQ(findWindow<Gtk::FileChooserDialog>()->get_title(), "Open Database");
  ASSERT_TRUE(test::answerFileChooser(file));
  ASSERT_TRUE(waitFor([&] { return choice_.has_value(); }));
  // The .db ending comes back unchanged; unlike a new name, an existing file's name gets no .qiv
  // added.
  EXPECT_EQ(choice_->path, file);
  // An optional without a value does not equal false, so this tells "open" apart from "undecided"
  // as well as from "create".
  EXPECT_EQ(choice_->create, false);
}

TEST_F(WelcomeScreenTest, QuitEndsTheProcessAtOnceWithStatusZero) {
  // In this style the child starts the test program afresh and runs this test up to the death
  // statement. It thus sets up GTK and its own display connection instead of sharing the parent's
  // after a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child alone. If Quit does not end it, the child leaves with status 3
  // after 30 seconds, which cannot be mistaken for the expected 0.
  EXPECT_EXIT(
      {
        click(*findButton(*screen_, "Quit"));
        // Ends at once on success; the pause only bounds a failure.
        test::runMainLoopFor(std::chrono::seconds(30));
        std::fprintf(stderr, "still running\n");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qiv
