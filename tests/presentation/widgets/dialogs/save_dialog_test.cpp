/*
 * Checks how a save location is chosen: the file filter, the conversion of a URI to a local path,
 * and the picker run against a real folder. pick() starts the picker in a coroutine, types a name
 * and presses Enter, but does not wait for the result, since a question about replacing a file may
 * come first. Tests answer that question, wait for `done_` and then read `answer_`, which is empty
 * after a refusal. The picker answers with a path and leaves the files alone.
 */
#include "presentation/widgets/dialogs/save_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::findButton;
using test::findWindow;
using test::waitFor;

TEST(ExtensionFilterTest, IsNamedAfterItsKindAndMatchesTheExtensionsInAnyCase) {
  Glib::RefPtr<Gtk::FileFilter> filter = extensionFilter("Databases", {"qiv", "sqlite", "db"});
  EXPECT_EQ(filter->get_name(), "Databases (.qiv, .sqlite, .db)");
  struct Case {
    const char* name;
    bool shown;
  };
  // The extension must stand at the end, behind a dot: "notes.qiv.bak" ends in another one and
  // "qiv" has no dot.
  for (const Case& c : {Case{"notes.qiv", true}, Case{"NOTES.QIV", true}, Case{"a.Sqlite", true}, Case{"b.dB", true},
                        Case{"notes.qiv.bak", false}, Case{"qiv", false}, Case{"c.txt", false}}) {
    GtkFileFilterInfo info{};
    // Tells GTK which fields of the structure are filled in; the filter has to decide by the
    // display name alone.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(filter->gobj(), &info) != FALSE, c.shown) << c.name;
  }
}

TEST(SavedFilePathTest, AnswersLocalPathsOfFileUrisOnly) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  // Escapes are decoded, so %20 becomes a space and %C3%A9 the two UTF-8 bytes of é. The scheme
  // matches in any case, and the host may be empty or localhost. A bare path is no URI and gives
  // no result.
  const Case cases[] = {
      {"file:///home/me/My%20Notes.qiv", "/home/me/My Notes.qiv"},
      {"FILE:///tmp/x.qiv", "/tmp/x.qiv"},
      {"file://localhost/tmp/x.qiv", "/tmp/x.qiv"},
      {"file:///tmp/%C3%A9t%C3%A9.qiv", "/tmp/\u00e9t\u00e9.qiv"},
      {"file://otherhost/tmp/x.qiv", std::nullopt},
      {"https://example.org/x.qiv", std::nullopt},
      {"content://documents/42", std::nullopt},
      {"/tmp/x.qiv", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(savedFilePath(c.uri), c.path) << c.uri;
}

class PickSavePathTest : public ::testing::Test {
 protected:
  // GTK must be ready before SetUp(), because `window_` is a member and is constructed with the
  // fixture.
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }
  void SetUp() override {
    folder_ = fs::path(std::getenv("QIV_TEST_SCRATCH")) / "saves";
    // Emptied for each test, since a file left by another one would bring up the question about
    // replacing it. QIV_TEST_SCRATCH must be set for the run.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    window_.set_default_size(900, 700);
    window_.move(0, 0);
    window_.show();
    setRootWindow(&window_);
    ASSERT_TRUE(waitFor([&] { return window_.get_mapped(); }));
  }
  // `window_` dies with the fixture, so it is withdrawn as the root window first.
  void TearDown() override { setRootWindow(nullptr); }

  // Opens the picker in the test folder and types `name` into it.
  void pick(const std::string& name) {
    done_ = false;
    answer_.reset();
    spawn([this]() -> Task<void> {
      answer_ = co_await pickSavePath("Save Report", "report.qiv", ".qiv", folder_.string());
      done_ = true;
    });
    ASSERT_TRUE(waitFor([] { return findWindow<Gtk::FileChooserDialog>() != nullptr; }));
    Gtk::FileChooserDialog* chooser = findWindow<Gtk::FileChooserDialog>();
    ASSERT_TRUE(test::waitUntilDrawn(*chooser));
    ASSERT_TRUE(test::focusWindow(*chooser));
    // The name field takes the keys.
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<Gtk::Entry*>(chooser->get_focus()) != nullptr; }));
    EXPECT_EQ(findWindow<Gtk::FileChooserDialog>()->get_current_folder(), folder_.string());
    // Selects the suggested "report.qiv", so the typed name replaces it and is not added to it.
    test::pressKey("ctrl+a");
    test::typeText(name);
    test::pressKey("Return");
  }
  // The shown question whether to replace a file: ours about the completed
  // name, or another (the chooser's own).
  static Gtk::MessageDialog* questionAbout(bool completedName) {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      auto* dialog = dynamic_cast<Gtk::MessageDialog*>(window);
      if (dialog == nullptr || !dialog->get_mapped()) continue;
      const bool ours = test::findLabel(*dialog, "A file named \u201cdiary.qiv\u201d already exists. Do you want to "
                                                 "replace it?") != nullptr;
      // With `completedName` false this accepts any other message dialog on screen. The text
      // looked for is fixed to "diary.qiv", so it suits tests that type "diary".
      if (ours == completedName) return dialog;
    }
    return nullptr;
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // picker looks.
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
  Gtk::Window window_;
  std::optional<std::string> answer_;
  bool done_ = false;
};

TEST_F(PickSavePathTest, KeepsANameWithTheExtensionInAnyCaseAndAppendsItOtherwiseWritingNothing) {
  pick("Notes.QIV");
  ASSERT_TRUE(waitFor([&] { return done_; }));
  EXPECT_EQ(answer_, (folder_ / "Notes.QIV").string());

  pick("plain");
  ASSERT_TRUE(waitFor([&] { return done_; }));
  EXPECT_EQ(answer_, (folder_ / "plain.qiv").string());
  EXPECT_TRUE(fs::is_empty(folder_)) << "the picker neither writes nor deletes a file";
}

TEST_F(PickSavePathTest, AFileAtTheCompletedPathIsUsedOnlyWithConsent) {
  write(folder_ / "diary.qiv", "an older database");
  // Both rounds start from the same file, because the picker does not replace it even after
  // consent.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    pick("diary");
    ASSERT_TRUE(waitFor([] { return questionAbout(true) != nullptr; }));
    // No file is called "diary" here, so the question comes from the completed name "diary.qiv".
    ASSERT_TRUE(test::click(*findButton(*questionAbout(true), replace ? "Replace" : "Cancel")));
    ASSERT_TRUE(waitFor([&] { return done_; }));
    EXPECT_EQ(answer_, replace ? std::optional<std::string>((folder_ / "diary.qiv").string()) : std::nullopt);
    EXPECT_FALSE(fs::exists(folder_ / "diary"));
    EXPECT_EQ(read(folder_ / "diary.qiv"), "an older database") << "the caller replaces it, not the picker";
  }
}

TEST_F(PickSavePathTest, ConfirmingTheChoosersOwnQuestionAboutTheTypedNameTouchesNoFile) {
  // The chooser asks about "diary"; the path answered is "diary.qiv", so
  // the file the user confirmed replacing is not the one used at all.
  write(folder_ / "diary", "a real diary");
  // The chooser runs its question in a loop of its own, entered from the
  // key press: the answer must come from a source that loop runs.
  struct Answer {
    int polls = 0;
    bool given = false;
    guint source = 0;
    ~Answer() {
      // The callback holds a pointer to this stack object, so a source still pending must go with
      // it. After an answer or the 150th poll the source has removed itself, and its id is no
      // longer valid.
      if (!given && polls < 150) g_source_remove(source);
    }
  } answer;
  // Installed before pick(), whose Enter key leads into the chooser's own loop. At 100 ms a poll,
  // it gives up after about 15 s.
  answer.source = g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        auto* state = static_cast<Answer*>(data);
        Gtk::MessageDialog* question = questionAbout(false);
        Gtk::Button* replace = question ? findButton(*question, "Replace") : nullptr;
        if (replace != nullptr) {
          replace->clicked();
          state->given = true;
          return G_SOURCE_REMOVE;
        }
        // The 150th poll raises the count to 150 and ends the source, which is the limit the
        // destructor tests.
        return ++state->polls < 150 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &answer);
  pick("diary");
  ASSERT_TRUE(waitFor([&] { return done_; }));
  EXPECT_TRUE(answer.given) << "the chooser asked nothing";
  EXPECT_EQ(answer_, (folder_ / "diary.qiv").string());
  EXPECT_EQ(read(folder_ / "diary"), "a real diary");
  EXPECT_FALSE(fs::exists(folder_ / "diary.qiv")) << "the picker writes nothing";
}

}  // namespace
}  // namespace qiv
