/*
 * Checks how note bodies are stored and read back, and two helpers that work on the operations in
 * between. Writing normalises a delta into one canonical JSON text, while reading accepts such
 * JSON and treats whatever is not a document as HTML. The helpers remove appearance attributes
 * from a delta and extract its plain text.
 */
#include "core/delta/note_document.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

struct Case {
  const char* name;
  const char* input;
  const char* expected;
};

TEST(NoteDocumentTest, WrittenFormIsNormalised) {
  // The added newline joins plain text but stays separate after bold text or an embed, as it
  // carries no attributes itself. Null attributes are dropped before merging, so "a" with bold
  // null and a plain "b\n" become "ab\n". Known names come in a fixed order, bold before link and
  // list before indent, with the unknown "zeta" after them.
  const Case cases[] = {
      {"final newline added", R"([{"insert":"abc"}])", R"([{"insert":"abc\n"}])"},
      {"final newline not doubled", R"([{"insert":"abc\n"}])", R"([{"insert":"abc\n"}])"},
      {"newline after attributed text is its own op", R"([{"insert":"a","attributes":{"bold":true}}])",
       R"([{"insert":"a","attributes":{"bold":true}},{"insert":"\n"}])"},
      {"newline after an embed", R"([{"insert":{"image":"x"}}])", R"([{"insert":{"image":"x"}},{"insert":"\n"}])"},
      {"empty document", "[]", R"([{"insert":"\n"}])"},
      {"adjacent equal inserts merged", R"([{"insert":"a"},{"insert":"b","attributes":null},{"insert":"\n"}])",
       R"([{"insert":"ab\n"}])"},
      {"attributes in canonical order, nulls dropped",
       R"([{"insert":"a","attributes":{"zeta":1,"link":"u","bold":true,"gone":null}},{"insert":"\n","attributes":{"indent":1,"list":"bullet"}}])",
       R"([{"insert":"a","attributes":{"bold":true,"link":"u","zeta":1}},{"insert":"\n","attributes":{"list":"bullet","indent":1}}])"},
      {"attributes all null become none", R"([{"insert":"a","attributes":{"bold":null}},{"insert":"b\n"}])",
       R"([{"insert":"ab\n"}])"},
      {"non-ASCII written as it is", R"([{"insert":"\u00fcber \u2713\n"}])", R"([{"insert":"über ✓\n"}])"},
  };
  for (const Case& c : cases) {
    std::optional<Delta> d = deltaFromJsonText(c.input);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(documentToJson(*d), c.expected) << c.name;
  }
}

TEST(NoteDocumentTest, StoredBodiesAreReadAsJsonElseAsHtml) {
  // Reading does not normalise: "abc" keeps its missing newline, which documentToJson would add. A
  // list with a retain or delete parses as a delta but is no document, so its source is shown as
  // text. Content that converts to nothing still gives a single newline.
  const Case cases[] = {
      {"empty", "", R"([{"insert":"\n"}])"},
      {"json with white space around", "  \n[{\"insert\":\"abc\\n\"}]\t", R"([{"insert":"abc\n"}])"},
      {"json without final newline stays so", R"([{"insert":"abc"}])", R"([{"insert":"abc"}])"},
      {"bracketed but not json is html", "[not json]", R"([{"insert":"[not json]\n"}])"},
      {"a list of changes is no document", R"([{"insert":"abc"},{"retain":2},{"delete":1}])",
       R"([{"insert":"[{\"insert\":\"abc\"},{\"retain\":2},{\"delete\":1}]\n"}])"},
      {"a json object is html text", R"({"insert":"a"})", R"([{"insert":"{\"insert\":\"a\"}\n"}])"},
      {"plain text", "just text", R"([{"insert":"just text\n"}])"},
      {"html", "<p>Hello <b>world</b></p>",
       R"([{"insert":"Hello "},{"insert":"world","attributes":{"bold":true}},{"insert":"\n"}])"},
      {"html with nothing to show", "<p> </p>", R"([{"insert":"\n"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(deltaToJsonText(parseContentSync(c.input)), c.expected) << c.name;
  EXPECT_EQ(deltaToJsonText(parseContentDirect(std::nullopt)), R"([{"insert":"\n"}])");
  // "[]" is valid JSON without operations, yet the result has the newline an empty note needs.
  EXPECT_EQ(deltaToJsonText(parseContentDirect("[]")), R"([{"insert":"\n"}])");
}

TEST(NoteDocumentTest, StripsOnlyAppearanceAttributes) {
  Delta pasted = *deltaFromJsonText(
      R"([{"insert":"Big","attributes":{"bold":true,"color":"#e00","size":"20px"}},)"
      R"({"insert":"red","attributes":{"bold":true,"font":"Serif"}},)"
      R"({"insert":{"image":"x"},"attributes":{"style":"width: 20px","background":"#fff"}},)"
      R"({"retain":2,"attributes":{"background":"#fff"}},{"delete":1},)"
      R"({"insert":"\n","attributes":{"header":2,"color":"#000"}}])");
  EXPECT_TRUE(hasAppearanceAttribute(pasted));
  // Once color, size and font are gone, "Big" and "red" are both just bold and merge. The image
  // keeps its style, which holds its width. The final newline moves before the delete, because
  // rebuilding places inserts ahead of a trailing delete.
  EXPECT_EQ(deltaToJsonText(stripAppearanceAttributes(pasted)),
            R"([{"insert":"Bigred","attributes":{"bold":true}},)"
            R"({"insert":{"image":"x"},"attributes":{"style":"width: 20px"}},)"
            R"({"retain":2},{"insert":"\n","attributes":{"header":2}},{"delete":1}])");
  Delta plain = *deltaFromJsonText(R"([{"insert":"a","attributes":{"bold":true}},{"insert":"\n"}])");
  EXPECT_FALSE(hasAppearanceAttribute(plain));
  // With nothing to strip, the rebuilt delta must equal its input.
  EXPECT_EQ(stripAppearanceAttributes(plain), plain);
}

TEST(NoteDocumentTest, PlainTextJoinsTextInsertsOnly) {
  Delta d = *deltaFromJsonText(
      R"([{"insert":"a","attributes":{"bold":true}},{"insert":{"image":"x"}},{"retain":3},{"insert":"b\n"},{"delete":2}])");
  // Embeds, retains and deletes add no characters, not even a placeholder, so offsets in this text
  // differ from offsets in the delta.
  EXPECT_EQ(deltaToPlainText(d), "ab\n");
}

}  // namespace
}  // namespace qiv
