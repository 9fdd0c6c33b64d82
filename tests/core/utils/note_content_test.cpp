/*
 * Table tests for turning stored note content into plain text, building a document from plain
 * text, and cutting a snippet around a search match. Content comes as a JSON list of inserts or as
 * markup, and many rows exist to pin down which of the two readings applies. The functions meet in
 * a round trip, where text turned into a document must be extracted unchanged but for its closing
 * line break.
 */
#include "core/utils/note_content.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qiv {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// `plain` is the expected answer of contentIsPlain, which is separate from the extracted text: a
// document can yield text and still not be plain.
struct ContentCase {
  const char* name;
  std::optional<std::string> content;
  std::string plaintext;
  bool plain;
};

TEST(NoteContentTest, ExtractsPlaintextAndTellsPlainNotes) {
  // Plain means absent or blank content, or a document made only of text inserts without
  // attributes; a null "attributes" counts as none. Documents keep their white space, while other
  // content has tags turned into spaces, runs collapsed and ends trimmed, so "[<b>x</b>]" gives "[
  // x ]". A tag runs from "<" to the first ">", hence "<a<b>c>d" leaves "c>d", and a "<" that is
  // never closed stays as text.
  const ContentCase cases[] = {
      {"none", std::nullopt, "", true},
      {"empty", "", "", true},
      {"blank", " \n\t", "", true},
      {"empty document", "[]", "", true},
      {"plain document keeps its line breaks",
       R"([{"insert":"  Hello\n"},{"insert":"second line\n","attributes":null}])", "  Hello\nsecond line\n", true},
      {"document padded by white space", "  [{\"insert\":\"a\"}]\n", "a", true},
      {"embed adds nothing and is not plain",
       R"([{"insert":"Hello "},{"insert":{"image":"qiv-attachment://x"}},{"insert":"world\n"}])",
       "Hello world\n", false},
      {"bold word", R"([{"insert":"a "},{"insert":"b","attributes":{"bold":true}},{"insert":"\n"}])", "a b\n",
       false},
      {"retain", R"([{"retain":3},{"insert":"x"}])", "x", false},
      {"delete", R"([{"insert":"x","delete":1}])", "x", false},
      {"list of non-objects", R"(["a", 1])", "", false},
      {"html paragraph", "<p>Hello <b>bold</b>\n\n  world</p>", "Hello bold world", false},
      {"plain text", "just some\ttext  ", "just some text", false},
      {"bracketed but not json", "[not json]", "[not json]", false},
      {"bracketed markup", "[<b>x</b>]", "[ x ]", false},
      {"unclosed tag", "a < b and c", "a < b and c", false},
      {"tag up to the first closing sign", "<a<b>c>d", "c>d", false},
      {"unicode spaces collapse", "a\u00A0\u2003b\u3000", "a b", false},
      {"bad bytes in a document", "[{\"insert\":\"a\xFF\"}]", "a\uFFFD", true},
      {"bad bytes in markup", "<i>\xC3</i>", "\uFFFD", false},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractPlaintext(c.content), c.plaintext);
    EXPECT_EQ(contentIsPlain(c.content), c.plain);
  }
}

TEST(NoteContentTest, PlaintextToDeltaEndsWithOneLineBreak) {
  EXPECT_EQ(plaintextToDelta(""), R"([{"insert":"\n"}])");
  EXPECT_EQ(plaintextToDelta("a\n"), R"([{"insert":"a\n"}])");
  EXPECT_EQ(plaintextToDelta("say \"hi\"\t😀"), R"([{"insert":"say \"hi\"\t😀\n"}])");
  EXPECT_EQ(plaintextToDelta("bad \xFF"), "[{\"insert\":\"bad \uFFFD\\n\"}]");
  // Every character the JSON writer escapes, escaped as it does.
  std::string controls;
  // Covers 0x01 to 0x1F; the zero byte is left out.
  for (char c = 1; c < 0x20; ++c) controls.push_back(c);
  for (const std::string& odd : {controls, std::string("\\ / \x7F \"\\\"\n"), std::string("\r\n\r")}) {
    // The expected document gets a line break only when the text lacks one at its end, so "\r\n\r"
    // gains one because a carriage return does not count.
    nlohmann::json op;
    op["insert"] = odd.back() == '\n' ? odd : odd + "\n";
    // Comparing with the library's own dump holds the output to the same bytes, not merely to
    // equivalent JSON.
    EXPECT_EQ(plaintextToDelta(odd), nlohmann::json::array({op}).dump()) << odd;
  }
  // The "<b>" must survive literally, because text inside a document is not read as markup.
  const std::string text = "line one\nline two <b>";
  EXPECT_EQ(extractPlaintext(plaintextToDelta(text)), text + "\n");
  EXPECT_TRUE(contentIsPlain(plaintextToDelta(text)));
}

// `snippet` is empty when nothing is to be shown, whether for an empty text, an empty query or no
// match.
struct SnippetCase {
  const char* name;
  std::string text;
  std::string query;
  std::string snippet;
};

TEST(NoteContentTest, ExtractsSnippetsAroundTheFirstMatch) {
  const std::string x80 = repeat("x", 80);
  // Up to 80 units are kept on each side, with "..." only on a side that was cut, and the match
  // keeps the case it has in the text. In the emoji row the left margin holds "a" (1 unit) and 39
  // emoji (78), making 79; another would make 81. On the right, 40 emoji fill exactly 80.
  const SnippetCase cases[] = {
      {"empty text", "", "a", ""},
      {"empty query", "abc", "", ""},
      {"no match", "abc", "d", ""},
      {"match near the start", repeat("a", 10) + "NEEDLE" + repeat("b", 484), "needle",
       repeat("a", 10) + "NEEDLE" + repeat("b", 80) + "..."},
      {"match in the middle", repeat("a", 100) + "needle" + repeat("b", 100), "NEEDLE",
       "..." + repeat("a", 80) + "needle" + repeat("b", 80) + "..."},
      {"whole text, line feeds as spaces", "one\ntwo needle\nthree", "needle", "one two needle three"},
      {"first of several matches", repeat("b", 85) + "needle" + repeat("a", 85) + "needle", "needle",
       "..." + repeat("b", 80) + "needle" + repeat("a", 80) + "..."},
      {"greek with final sigma", "ο ΟΔΥΣΣΕΥΣ ήρθε", "οδυσσευς", "ο ΟΔΥΣΣΕΥΣ ήρθε"},
      {"cyrillic", "x" + x80 + "ПРИВЕТ мир", "привет", "..." + x80 + "ПРИВЕТ мир"},
      // Lower-casing U+0130 gives two characters; folding keeps positions.
      {"dotted capital I", repeat("İ", 100) + "needle" + repeat("a", 100), "NEEDLE",
       "..." + repeat("İ", 80) + "needle" + repeat("a", 80) + "..."},
      // Margins count UTF-16 units and stop before a pair they cannot take.
      {"emoji margins", repeat("😀", 50) + "a" + "needle" + repeat("🎉", 50), "needle",
       "..." + repeat("😀", 39) + "a" + "needle" + repeat("🎉", 40) + "..."},
      {"bad bytes", "\xFF needle", "needle", "\uFFFD needle"},
  };
  for (const SnippetCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractSnippet(c.text, c.query), c.snippet);
  }
}

}  // namespace
}  // namespace qiv
