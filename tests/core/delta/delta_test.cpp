/*
 * Covers the edit list at the heart of a note: how pushed operations merge and reorder, how
 * lengths and slices count, how one delta is composed over another, and what JSON is read and
 * written. Results are compared as compact JSON text, which makes the order of operations and of
 * attribute keys part of what is checked.
 */
#include "core/delta/delta.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

// A text that does not parse marks the test as failed but yields an empty delta, so a loop over
// cases goes on to the next one.
Delta parse(const char* json) {
  std::optional<Delta> delta = deltaFromJsonText(json);
  EXPECT_TRUE(delta) << json;
  return delta.value_or(Delta());
}

TEST(DeltaTest, PushMergesTextInsertsWithEqualAttributesWhateverTheirOrder) {
  Delta d;
  // The two attribute sets differ in key order alone, so the texts merge. The merged op is
  // expected with the keys in the order of the second insert, color before bold.
  d.insert("a", {{"bold", true}, {"color", "#f00"}}).insert("b", {{"color", "#f00"}, {"bold", true}});
  // An empty text adds no operation, and equal embeds stay apart where equal texts would merge.
  d.insert("c").insert("").insertEmbed({{"image", "x"}}).insertEmbed({{"image", "x"}});
  d.insert("d", DeltaJson::object());
  EXPECT_EQ(deltaToJsonText(d),
            R"([{"insert":"ab","attributes":{"color":"#f00","bold":true}},{"insert":"c"},)"
            R"({"insert":{"image":"x"}},{"insert":{"image":"x"}},{"insert":"d"}])");
}

TEST(DeltaTest, PushPutsInsertsBeforeATrailingDeleteAndMergesDeletes) {
  Delta d;
  // The deletes add up to 3, and the insert is placed before them, so the same edit has one form
  // whichever came first.
  d.retain(2).remove(1).remove(2).insert("x");
  EXPECT_EQ(deltaToJsonText(d), R"([{"retain":2},{"insert":"x"},{"delete":3}])");
  Delta front;
  front.remove(1).insert("y");
  EXPECT_EQ(deltaToJsonText(front), R"([{"insert":"y"},{"delete":1}])");
}

TEST(DeltaTest, LengthsCountUtf16UnitsAndEmbedsAsOne) {
  Delta d;
  d.insert("a\u00E9\U0001F600\n").insertEmbed({{"image", "x"}});
  EXPECT_EQ(d.length(), 6u);  // a, é, two units for the emoji, newline, embed
  // Offsets are a at 0, é at 1, the emoji at 2 and 3, newline at 4 and embed at 5; the end is
  // exclusive, so 1 to 4 takes é and the whole emoji.
  EXPECT_EQ(deltaToJsonText(d.slice(1, 4)), R"([{"insert":"é😀"}])");
  EXPECT_EQ(deltaToJsonText(d.slice(4, 6)), R"([{"insert":"\n"},{"insert":{"image":"x"}}])");
}

struct ComposeCase {
  const char* name;
  const char* document;
  const char* change;
  const char* expected;
};

TEST(DeltaTest, ComposeAppliesChanges) {
  // What a change does not reach is kept. In "delete across ops", retain 1 keeps "a", delete 2
  // takes "b" and "c" from two ops, and "d\n" remains. A null attribute vanishes once applied to
  // an insert but survives on a retain, which may still be composed over a document.
  const ComposeCase cases[] = {
      {"insert in the middle", R"([{"insert":"ac\n"}])", R"([{"retain":1},{"insert":"b"}])",
       R"([{"insert":"abc\n"}])"},
      {"delete across ops", R"([{"insert":"ab","attributes":{"bold":true}},{"insert":"cd\n"}])",
       R"([{"retain":1},{"delete":2}])", R"([{"insert":"a","attributes":{"bold":true}},{"insert":"d\n"}])"},
      {"format a range", R"([{"insert":"abc\n"}])", R"([{"retain":1},{"retain":1,"attributes":{"italic":true}}])",
       R"([{"insert":"a"},{"insert":"b","attributes":{"italic":true}},{"insert":"c\n"}])"},
      {"null removes an attribute and merges", R"([{"insert":"a"},{"insert":"b","attributes":{"bold":true}},{"insert":"\n"}])",
       R"([{"retain":1},{"retain":1,"attributes":{"bold":null}}])", R"([{"insert":"ab\n"}])"},
      {"new attribute goes first", R"([{"insert":"ab","attributes":{"bold":true}}])",
       R"([{"retain":2,"attributes":{"color":"red"}}])",
       R"([{"insert":"ab","attributes":{"color":"red","bold":true}}])"},
      {"retains compose keeping nulls", R"([{"retain":3,"attributes":{"bold":true}}])",
       R"([{"retain":3,"attributes":{"bold":null}}])", R"([{"retain":3,"attributes":{"bold":null}}])"},
      {"line attribute on an embed line", R"([{"insert":{"image":"a"}},{"insert":"\n"}])",
       R"([{"retain":1},{"retain":1,"attributes":{"header":1}}])",
       R"([{"insert":{"image":"a"}},{"insert":"\n","attributes":{"header":1}}])"},
      {"inside a surrogate pair stays whole", R"([{"insert":"😀x\n"}])", R"([{"retain":2},{"insert":"-"}])",
       R"([{"insert":"😀-x\n"}])"},
  };
  for (const ComposeCase& c : cases) {
    EXPECT_EQ(deltaToJsonText(parse(c.document).compose(parse(c.change))), c.expected) << c.name;
  }
}

TEST(DeltaTest, JsonRejectsWhatIsNoOperation) {
  // One bad operation rejects the whole text; counts must be positive integers, and an operation
  // has exactly one kind.
  const char* bad[] = {
      R"({"insert":"a"})",          R"([1])",
      R"([{"insert":""}])",         R"([{"insert":5}])",
      R"([{"insert":{}}])",         R"([{"retain":0}])",
      R"([{"retain":-1}])",         R"([{"delete":1.5}])",
      R"([{"insert":"a","retain":1}])", R"([{"insert":"a","attributes":"bold"}])",
      R"([{"insert":"a","extra":1}])",  R"([{"attributes":{}}])",
      R"([{"insert":"a"})",
  };
  for (const char* json : bad) EXPECT_FALSE(deltaFromJsonText(json)) << json;
}

TEST(DeltaTest, JsonIsCompactWithUnescapedUtf8) {
  Delta d = parse(R"([ {"insert" : "caf\u00e9 \"q\"\n", "attributes": {"bold": true, "x": null}} ])");
  EXPECT_EQ(deltaToJsonText(d), "[{\"insert\":\"café \\\"q\\\"\\n\",\"attributes\":{\"bold\":true,\"x\":null}}]");
  Delta bad;
  // The stray byte is held in the delta and replaced by U+FFFD when written, so the JSON is valid
  // UTF-8.
  bad.insert("a\xFF\n");
  EXPECT_EQ(deltaToJsonText(bad), "[{\"insert\":\"a\uFFFD\\n\"}]");
}

}  // namespace
}  // namespace qiv
