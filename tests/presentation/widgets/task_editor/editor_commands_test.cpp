/*
 * Runs the editor's text commands against a controller without a window, then through the context
 * menu of a whole editor widget. Notes are loaded from JSON, a selection is set, the command runs,
 * and the document is read back as JSON, so text and attributes are checked together. Positions in
 * the selections count characters, with an embed or a line break as one.
 */
#include "presentation/widgets/task_editor/editor_commands.h"

#include <gtest/gtest.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>

#include "core/delta/note_document.h"
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

using Texts = std::vector<std::optional<std::string>>;

// An empty result means the row is left as it is. In the first case "Occupation:" takes 11
// characters, so values start at column 12 and "Name:" gets seven spaces. In the third, each colon
// opens a column of its own: "http:" is wider than "10:", so 30 is padded to stand under //x.
TEST(AlignColonColumnsTest, AlignsLabelsAndLeavesOtherRowsAlone) {
  struct Case {
    const char* name;
    Texts in;
    Texts out;
  } cases[] = {
      {"two rows", {"Name: Alice", "Occupation: Engineer"}, {"Name:       Alice", "Occupation: Engineer"}},
      {"indent goes, no colon and trailing colon stay none",
       {"  a:1", "no colon", "ends with:  ", std::nullopt, "bbb : 2"},
       {"a:   1", std::nullopt, std::nullopt, std::nullopt, "bbb: 2"}},
      {"a colon inside a value is a separator", {"url: http://x", "t: 10:30"},
       {"url: http: //x", "t:   10:   30"}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(alignColonColumns(c.in), c.out) << c.name;
}

class EditorCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()); }
  void load(const char* json) { controller_.loadDocument(*documentFromJson(json)); }
  std::string json() { return documentToJson(controller_.document().toDelta()); }
  PendingStyleQuillController controller_;
};

TEST_F(EditorCommandsTest, FormatAsTableAlignsTheSelectedLinesOnly) {
  // The first line takes 0 to 8, the picture 9, its break 10, "Role: Dev" with its break 11 to 20,
  // and the last line starts at 21.
  load(R"([{"insert":"Name: Al\n"},{"insert":{"image":"x"}},{"insert":"\nRole: Dev\nlast: no\n"}])");
  // From inside the first line to the start of the last: the last is out.
  controller_.setSelection({2, 21});
  formatSelectionAsTable(controller_, "JetBrains Mono");
  EXPECT_EQ(json(),
            R"([{"insert":"Name: Al","attributes":{"font":"JetBrains Mono"}},{"insert":"\n"},{"insert":{"image":"x"}},)"
            R"({"insert":"\n"},{"insert":"Role: Dev","attributes":{"font":"JetBrains Mono"}},{"insert":"\nlast: no\n"}])");
  // The selection grows to whole lines, ending before the break at 20. Both labels have four
  // letters, so no spaces were added and only the font changed.
  EXPECT_EQ(controller_.selection(), (TextSelection{0, 20}));
  // Text and font over several lines are one undo step.
  controller_.undo();
  EXPECT_EQ(json(), R"([{"insert":"Name: Al\n"},{"insert":{"image":"x"}},{"insert":"\nRole: Dev\nlast: no\n"}])");
}

TEST_F(EditorCommandsTest, FormatAsTableWorksInsideAList) {
  load(R"([{"insert":"ab: 1"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"c:2"},{"insert":"\n","attributes":{"list":"bullet"}}])");
  // Position 9 is the last break, and "c:2" gets two spaces to match "ab: ". The list attribute
  // sits on the breaks, so rewriting the text must leave those in place.
  controller_.setSelection({0, 9});
  formatSelectionAsTable(controller_, "Inconsolata");
  EXPECT_EQ(json(), R"([{"insert":"ab: 1","attributes":{"font":"Inconsolata"}},{"insert":"\n","attributes":{"list":"bullet"}},)"
                    R"({"insert":"c:  2","attributes":{"font":"Inconsolata"}},{"insert":"\n","attributes":{"list":"bullet"}}])");
}

TEST_F(EditorCommandsTest, RemoveFormattingClearsInlineAndLineAttributes) {
  load(R"([{"insert":"a","attributes":{"bold":true,"color":"#f00"}},{"insert":"b","attributes":{"link":"https://x"}},)"
       R"({"insert":"\n","attributes":{"header":1}},{"insert":"keep","attributes":{"italic":true}},{"insert":"\n"}])");
  // The range ends before the break at 2, yet the header stored on that break goes too, while the
  // next line keeps its italic.
  controller_.setSelection({0, 2});
  clearFormatting(controller_);
  EXPECT_EQ(json(), R"([{"insert":"ab\n"},{"insert":"keep","attributes":{"italic":true}},{"insert":"\n"}])");
}

TEST_F(EditorCommandsTest, TabInsertsSpacesOrATabOutsideLists) {
  load(R"([{"insert":"p\nli"},{"insert":"\n","attributes":{"list":"bullet"}}])");
  controller_.setSelection({1, 1});
  EXPECT_TRUE(insertTab(controller_, 4, true));
  controller_.setSelection({0, 0});
  EXPECT_TRUE(insertTab(controller_, 4, false));
  // The two inserts have added five characters, so 8 now lies between "l" and "i" in the list
  // line.
  controller_.setSelection({8, 8});
  EXPECT_FALSE(insertTab(controller_, 4, true)) << "lists indent instead";
  controller_.setSelection({0, 2});
  EXPECT_FALSE(insertTab(controller_, 4, true)) << "a selection is not replaced";
  EXPECT_EQ(json(), R"([{"insert":"\tp    \nli"},{"insert":"\n","attributes":{"list":"bullet"}}])");
}

TEST_F(EditorCommandsTest, ContextMenuOffersTheCommandsOnlyForASelection) {
  QuillEditorWrapperConfig config;
  config.content = R"([{"insert":"x: 1\nyy: 2\n"}])";
  QuillEditorWrapper editor(config);
  // Entries without a label, such as separators, are left out of the comparison.
  auto labels = [](Gtk::Menu& menu) {
    std::vector<std::string> out;
    for (Gtk::Widget* child : menu.get_children()) {
      if (auto* item = dynamic_cast<Gtk::MenuItem*>(child); item != nullptr && !item->get_label().empty()) {
        out.push_back(item->get_label());
      }
    }
    return out;
  };
  // Plays the entries already in the popup before the editor adapts it; Gtk::manage hands each
  // item to the menu.
  auto defaults = [](Gtk::Menu& menu) {
    for (const char* label : {"Cu_t", "_Copy", "_Paste"}) menu.append(*Gtk::manage(new Gtk::MenuItem(label, true)));
  };
  Gtk::Menu collapsed;
  defaults(collapsed);
  editor.buildContextMenu(collapsed);
  EXPECT_EQ(labels(collapsed), (std::vector<std::string>{"_Paste"}));
  // Position 9 lies inside the second line, just before its "2"; the command still formats that
  // line whole.
  editor.controller().setSelection({0, 9});
  Gtk::Menu selected;
  defaults(selected);
  editor.buildContextMenu(selected);
  EXPECT_EQ(labels(selected),
            (std::vector<std::string>{"Cu_t", "_Copy", "_Paste", "Remove formatting", "Format as table"}));
  // Activating the item runs its handler as a click would. The config names no font, so the one
  // expected below is the editor's own choice.
  for (Gtk::Widget* child : selected.get_children()) {
    if (auto* item = dynamic_cast<Gtk::MenuItem*>(child); item && item->get_label() == "Format as table") item->activate();
  }
  EXPECT_EQ(editor.contentAsJson(),
            R"([{"insert":"x:  1","attributes":{"font":"JetBrains Mono"}},{"insert":"\n"},)"
            R"({"insert":"yy: 2","attributes":{"font":"JetBrains Mono"}},{"insert":"\n"}])");
}

}  // namespace
}  // namespace qiv
