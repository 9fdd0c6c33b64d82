// The editor's document and controller on a real GtkTextBuffer: stored
// notes go in and come back byte for byte, edits are undone and redone.
#include "presentation/widgets/task_editor/editor_controller.h"

#include <gtest/gtest.h>

#include "core/delta/note_document.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

// GTK is started once for the suite, before any test constructs its controller and thereby a text
// buffer. Each test has its own controller, so no undo history carries over.
class EditorControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()); }

  void load(const std::string& json) { controller_.loadDocument(*documentFromJson(json)); }
  std::string json() const { return documentToJson(controller_.document().toDelta()); }

  PendingStyleQuillController controller_;
};

// The comparison is of strings, so the order of keys and the split into runs must survive as well
// as the meaning. The notes include a literal U+FFFC, the character GTK uses to stand for an
// embed, and attributes the editor has no style for.
TEST_F(EditorControllerTest, StoredNotesRoundTripByteForByte) {
  const char* notes[] = {
      R"([{"insert":"plain\n"}])",
      R"([{"insert":"b","attributes":{"bold":true}},{"insert":"i","attributes":{"italic":true}},{"insert":"u","attributes":{"underline":true}},{"insert":"s","attributes":{"strike":true}},{"insert":"c","attributes":{"code":true}},{"insert":"\n"}])",
      R"([{"insert":"all","attributes":{"bold":true,"italic":true,"underline":true,"strike":true,"color":"#e53935","background":"#ffee58","font":"JetBrains Mono","size":"20","link":"https://example.org/a?b=1"}},{"insert":"\n"}])",
      R"([{"insert":"Title"},{"insert":"\n","attributes":{"header":1}},{"insert":"two"},{"insert":"\n","attributes":{"header":2}},{"insert":"three"},{"insert":"\n","attributes":{"header":3}}])",
      R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"b"},{"insert":"\n","attributes":{"list":"bullet","indent":1}},{"insert":"c"},{"insert":"\n","attributes":{"list":"ordered"}},{"insert":"d"},{"insert":"\n","attributes":{"list":"checked"}},{"insert":"e"},{"insert":"\n","attributes":{"list":"unchecked"}}])",
      R"([{"insert":"code"},{"insert":"\n\n","attributes":{"code-block":true}},{"insert":"quote"},{"insert":"\n","attributes":{"blockquote":true}},{"insert":"in"},{"insert":"\n","attributes":{"indent":2}}])",
      R"([{"insert":"x"},{"insert":{"image":"qiv-attachment://0b9ab8a2-8f5c-4f2a-9d35-2f1f1e0e7a11"},"attributes":{"style":"width: 320px"}},{"insert":{"image":"data:image/png;base64,iVBORw0KGgo="}},{"insert":"\n"},{"insert":{"image":"a.png"},"attributes":{"width":"200"}},{"insert":"\n"}])",
      R"([{"insert":"über 😀 ✓ ￼ text"},{"insert":"\n","attributes":{"header":2}},{"insert":"\n\n"}])",
      R"([{"insert":"odd","attributes":{"custom-thing":{"nested":[1,2]}}},{"insert":"\n","attributes":{"align":"center"}}])",
  };
  for (const char* note : notes) {
    load(note);
    EXPECT_EQ(json(), note);
    // Both sides must count in the same unit, which the emoji and embeds put to the test.
    EXPECT_EQ(controller_.document().length(), documentFromJson(note)->length()) << note;
  }
}

TEST_F(EditorControllerTest, FormatsTextAndLinesAndUndoesEachStep) {
  load(R"([{"insert":"one two\nthree\n"}])");
  controller_.setSelection({4, 7});
  controller_.toggleInline("bold");
  // "three" starts at 8, so the range touches both lines and each break takes the list attribute,
  // although the second break at 13 lies outside it.
  controller_.formatText(0, 9, "list", "bullet");
  controller_.replaceText(0, 3, std::string("1"), TextSelection{1, 1});
  const std::string done =
      R"([{"insert":"1 "},{"insert":"two","attributes":{"bold":true}},{"insert":"\n","attributes":{"list":"bullet"}},)"
      R"({"insert":"three"},{"insert":"\n","attributes":{"list":"bullet"}}])";
  EXPECT_EQ(json(), done);
  // The first two undos take back the replacement and the list, the third below the bold, so each
  // call was one step.
  controller_.undo();
  controller_.undo();
  EXPECT_EQ(json(), R"([{"insert":"one "},{"insert":"two","attributes":{"bold":true}},{"insert":"\nthree\n"}])");
  controller_.undo();
  EXPECT_EQ(json(), R"([{"insert":"one two\nthree\n"}])");
  EXPECT_FALSE(controller_.canUndo());
  controller_.redo();
  controller_.redo();
  controller_.redo();
  EXPECT_EQ(json(), done);
  // The note now has 12 characters, so the selection runs past its end and covers all of it. Only
  // "two" is bold, and a mixed selection turns bold as a whole.
  controller_.setSelection({0, 20});
  controller_.toggleInline("bold");
  EXPECT_EQ(json(), R"([{"insert":"1 two","attributes":{"bold":true}},{"insert":"\n","attributes":{"list":"bullet"}},)"
                    R"({"insert":"three","attributes":{"bold":true}},{"insert":"\n","attributes":{"list":"bullet"}}])")
      << "the line breaks stay free of inline attributes";
  // Now all the selected text is bold, so the same call removes it.
  controller_.toggleInline("bold");
  EXPECT_EQ(json(), R"([{"insert":"1 two"},{"insert":"\n","attributes":{"list":"bullet"}},)"
                    R"({"insert":"three"},{"insert":"\n","attributes":{"list":"bullet"}}])");
}

TEST_F(EditorControllerTest, PendingStyleAppliesToTypedTextAndSurvivesANewLine) {
  load(R"([{"insert":"\n"}])");
  controller_.setSelection({0, 0});
  // With nothing selected the style is kept for the text typed next.
  controller_.formatSelection("bold", true);
  controller_.formatSelection("link", "https://x.org");
  // The caret moves with the edit itself, which keeps the pending bold. The link does not reach
  // the letter typed afterwards.
  controller_.replaceText(0, 0, std::string("\n"), TextSelection{1, 1});
  auto buffer = controller_.document().buffer();
  buffer->insert_interactive_at_cursor("b", true);  // as typed
  EXPECT_EQ(json(), R"([{"insert":"\n"},{"insert":"b","attributes":{"bold":true}},{"insert":"\n"}])");
  // Placing the caret elsewhere drops the pending style, so "plain" comes out without bold.
  controller_.setSelection({0, 0});
  buffer->insert_interactive_at_cursor("plain", true);
  EXPECT_EQ(json(), R"([{"insert":"plain\n"},{"insert":"b","attributes":{"bold":true}},{"insert":"\n"}])");
}

TEST_F(EditorControllerTest, TypedTextJoinsItsNeighboursAndIsOneUndoStep) {
  load(R"([{"insert":"ab","attributes":{"italic":true}},{"insert":"\n","attributes":{"header":1}}])");
  controller_.setSelection({2, 2});
  auto buffer = controller_.document().buffer();
  // Three separate inserts take the italic of the text before them and merge into one undo step.
  // The break is a second step, hence two undos below, and both halves of the split line keep the
  // header.
  for (const char* c : {"c", "d", "e"}) buffer->insert_interactive_at_cursor(c, true);
  buffer->insert_interactive_at_cursor("\n", true);
  EXPECT_EQ(json(), R"([{"insert":"abcde","attributes":{"italic":true}},{"insert":"\n\n","attributes":{"header":1}}])");
  controller_.undo();
  controller_.undo();
  EXPECT_EQ(json(), R"([{"insert":"ab","attributes":{"italic":true}},{"insert":"\n","attributes":{"header":1}}])");
  // The iterators are fetched only now, because an edit of the buffer invalidates those taken
  // before it.
  Gtk::TextIter from = controller_.document().iterAt(0), to = controller_.document().iterAt(1);
  buffer->erase_interactive(from, to, true);
  EXPECT_EQ(json(), R"([{"insert":"b","attributes":{"italic":true}},{"insert":"\n","attributes":{"header":1}}])");
  // The erased letter has to come back with its italic, not as bare text.
  controller_.undo();
  EXPECT_EQ(json(), R"([{"insert":"ab","attributes":{"italic":true}},{"insert":"\n","attributes":{"header":1}}])");
}

TEST_F(EditorControllerTest, LargeNotesArriveInPiecesAndReadBackWhole) {
  // Every line adds at least four operations, so 3000 lines exceed the piece limit counted in
  // operations. Embeds, list lines and multi-byte text are mixed in so that a piece may end next
  // to any of them.
  Delta runs;
  for (int i = 0; i < 3000; ++i) {
    runs.insert("line " + std::to_string(i) + " ");
    runs.insert("bold", {{"bold", true}});
    if (i % 700 == 0) runs.insertEmbed({{"image", "data:image/png;base64,AA"}}, {{"style", "width: 20px"}});
    runs.insert(i % 3 == 0 ? "\u00e9 \U0001F600" : "x");
    runs.insert("\n", i % 2 ? DeltaJson{{"list", "bullet"}} : DeltaJson());
  }
  ASSERT_GT(runs.ops().size(), 2 * RichTextDocument::kLoadPieceOps);
  // One insert of many lines, as an agent writes a note, and one line with
  // no break at all, of characters of two and four bytes.
  std::string lines;
  while (lines.size() < 3 * RichTextDocument::kLoadPieceBytes) {
    lines += "a line of plain text " + std::to_string(lines.size()) + "\n";
  }
  std::string wide;
  while (wide.size() < 3 * RichTextDocument::kLoadPieceBytes) wide += "\u00e9\U0001F600";
  // These two notes have hardly any operations, so only the limit in bytes can divide them. In the
  // second there is no line break to cut at, and the cut must not fall inside a character.
  const Delta oneInsert = Delta().insert(lines, {{"italic", true}}).insert("\n");
  const Delta oneLine = Delta().insert(wide + "\n");

  // Pointers keep the large notes from being copied into the list.
  for (const Delta* note : std::initializer_list<const Delta*>{&runs, &oneInsert, &oneLine}) {
    const std::string whole = documentToJson(*note);
    // Read at once: the rest is taken in first.
    controller_.loadDocument(*note);
    EXPECT_TRUE(controller_.document().loading());
    // Reading the document completes the load without the main loop, which is why loading() is
    // asked before and after this line and not in between.
    EXPECT_EQ(json(), whole);
    EXPECT_FALSE(controller_.document().loading());

    // Left to the main loop: it arrives piece by piece.
    controller_.loadDocument(*note);
    EXPECT_TRUE(controller_.document().loading());
    // No more than one piece may be in before the main loop has had a turn.
    EXPECT_LE(controller_.document().loadedLength(), RichTextDocument::kLoadPieceBytes);
    // waitFor lets the main loop run, and with it the remaining pieces.
    EXPECT_TRUE(test::waitFor([&] { return !controller_.document().loading(); }));
    EXPECT_EQ(json(), whole);
    EXPECT_FALSE(controller_.canUndo()) << "a load is no edit";
  }
}

}  // namespace
}  // namespace qiv
