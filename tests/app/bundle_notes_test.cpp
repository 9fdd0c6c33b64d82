// Notes as a user meets them in the real bundle: a note typed into the
// editor is written by the auto-save once typing pauses, survives a task
// switch and a restart with its history rows, and the search bar finds it
// and selects its task. The sqlcipher tool reads the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BundleNotesTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    file_ = test::freshDatabase("notes.qiv");
  }

  // Clicks into the note editor (the largest text area), types at its end,
  // and waits until the editor shows what was typed.
  void typeInNote(GPid pid, const std::string& text) {
    std::optional<Accessible> editor;
    ASSERT_TRUE(waitFor([&] { return (editor = largestAccessible(pid, "text")).has_value(); })) << "no editor";
    clickShown(*editor);
    pressKey("ctrl+End");
    typeText(text);
    ASSERT_TRUE(waitFor([&] {
      editor = largestAccessible(pid, "text");
      return editor && editor->name.find(text) != std::string::npos;
    })) << "the editor never showed " << text;
  }
  // Offers `data` on the CLIPBOARD selection as `type`, as a file manager
  // or a browser would; xclip serves a few requests and ends.
  void offer(const std::string& type, const std::string& data) {
    const fs::path file = scratchDir() / "clipboard";
    std::ofstream(file, std::ios::binary) << data;
    ASSERT_TRUE(offerOnClipboard(x_, type, file, 12)) << "xclip never took the clipboard";
  }
  // Pastes with Ctrl+V and waits until the note has changed from what it
  // showed before (an odd paste may also bring nothing, after 10 s).
  void paste(GPid pid) {
    std::optional<Accessible> before = largestAccessible(pid, "text");
    pressKey("ctrl+v");
    waitFor(
        [&] {
          std::optional<Accessible> now = largestAccessible(pid, "text");
          return now && (!before || now->name != before->name);
        },
        10s);
  }
  std::string note(const std::string& title) {
    return sqlcipher(file_, "SELECT content FROM tasks WHERE title = '" + title + "';");
  }

  fs::path file_;
};

TEST_F(BundleNotesTest, ANoteIsAutoSavedKeptAcrossSwitchAndRestartAndFoundBySearch) {
  std::optional<Qiv> qiv;
  Window window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  GPid pid = qiv->pid();
  addTaskByKeys("Alpha");
  addTaskByKeys("Beta");

  clickRow(pid, "Alpha");
  typeInNote(pid, "hello quokka");
  // The store is locked while the program runs: the status bar tells when
  // the note was written, the file is read after the exit. How long the
  // auto-save waits for typing to pause is the editor panel's test.
  ASSERT_TRUE(waitForAccessible(pid, "Modified", "label")) << "the status bar tells of unsaved text";
  ASSERT_TRUE(waitFor([&] { return !largestAccessible(pid, "label", "Modified"); }, 20s))
      << "the auto-save did not write the note";

  // A switch writes at once, and coming back shows the note.
  typeInNote(pid, " again");
  clickRow(pid, "Beta");
  EXPECT_TRUE(waitFor([&] { return !largestAccessible(pid, "label", "Modified"); }, 5s));
  clickRow(pid, "Alpha");

  // Search opens with Ctrl+Shift+F; Enter selects the first result.
  clickRow(pid, "Beta");
  pressKey("ctrl+shift+f");
  // The search field: a focused text field other than the note editor.
  ASSERT_TRUE(waitFor([&] {
    const std::optional<Accessible> editor = largestAccessible(pid, "text");
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.role == "text" && object.focused && editor && object.height < editor->height) return true;
    }
    return false;
  })) << "the search field never took the keyboard";
  typeText("quokka");
  ASSERT_TRUE(waitForAccessible(pid, "1 result", "label")) << "the search found no note";
  pressKey("Return");
  ASSERT_TRUE(waitForAccessible(pid, "Alpha", "label")) << "the status bar shows the found task";
  ASSERT_TRUE(waitFor([&] { return test::clickAccessible(pid, "Close", "push button"); }, 5s));
  EXPECT_TRUE(waitFor([&] { return !largestAccessible(pid, "label", "1 result"); }, 5s)) << "the search bar stays";
  test::quitWithCtrlQ(qiv, window);

  EXPECT_NE(note("Alpha").find("hello quokka again"), std::string::npos) << note("Alpha");
  EXPECT_GE(std::stoi(sqlcipher(file_, "SELECT count(*) FROM history_task h JOIN tasks t ON t.id = h.task_id "
                                       "WHERE t.title = 'Alpha' AND h.field = 'content';")),
            2);
  // After a restart the note is there for the editor again.
  window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  clickRow(qiv->pid(), "Alpha");
  typeInNote(qiv->pid(), "!");
  test::quitWithCtrlQ(qiv, window);
  EXPECT_NE(note("Alpha").find("hello quokka again!"), std::string::npos) << note("Alpha");
}

// Two small inputs that brought the program down: a Markdown file whose
// link md4c ends without beginning it, copied as a file, and HTML naming an
// image 10^23 pixels wide. Pasted into a note, the program stays up and the
// note holds what a reader of each shows: the link and the image whose
// source is "[" (md4c reports no text after it, where cmark shows "]()"),
// and the wide image at the widest width a note keeps.
TEST_F(BundleNotesTest, PastedMarkdownAndHtmlThatUnsettledTheConvertersArePasted) {
  std::optional<Qiv> qiv;
  Window window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  GPid pid = qiv->pid();
  addTaskByKeys("Pasted");
  addTaskByKeys("Other");
  clickRow(pid, "Pasted");
  typeInNote(pid, "a");
  const fs::path markdown = scratchDir() / "unbalanced.md";
  std::ofstream(markdown) << "[x](y) ![]([)]()";
  offer("text/uri-list", "file://" + markdown.string() + "\r\n");
  paste(pid);
  offer("text/html", "<p>b<img src=\"wide.png\" width=99999999999999999999999>c</p>");
  paste(pid);
  ASSERT_FALSE(qiv->status().has_value()) << "the paste brought the program down";
  clickRow(pid, "Other");  // a switch writes the note at once
  EXPECT_TRUE(waitFor([&] { return !largestAccessible(pid, "label", "Modified"); }, 5s));
  test::quitWithCtrlQ(qiv, window);
  EXPECT_EQ(note("Pasted"),
            R"([{"insert":"a"},{"insert":"x","attributes":{"link":"y"}},{"insert":" "},{"insert":{"image":"["}},)"
            R"({"insert":"b"},{"insert":{"image":"wide.png"},"attributes":{"style":"width: 16384px"}},)"
            R"({"insert":"c\n"}])" "\n");
}

}  // namespace
}  // namespace qiv::test
