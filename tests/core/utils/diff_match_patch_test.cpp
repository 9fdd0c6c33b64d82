/*
 * Compares our diffs and patches with those of a reference implementation, and checks the
 * properties that must hold without it. The oracle tests work in three steps: compute our results
 * while queuing matching requests, send the whole queue in one call, then pair the answers with
 * our results by position. Requests must therefore be queued in the order in which the answers are
 * read. The remaining tests cover code point counting, the time budget and the half-match shortcut
 * with fixed expectations.
 */
#include "core/utils/diff_match_patch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/utils/dmp_oracle_client.h"
#include "core/utils/dmp_test_texts.h"
#include "core/utils/utf16.h"
#include "support/thread_cpu_clock.h"

namespace qiv {
namespace {

using nlohmann::json;
using testing::askDmpOracle;
using testing::oracleApply;
using testing::oracleDiff;
using testing::oracleMake;

// Takes the two-text form of `patchMake`, which does its own diff. The UTF-8 input is converted
// first because the library works on code points.
std::string patchText(const std::string& oldText, const std::string& newText) {
  const DiffMatchPatch dmp;
  return DiffMatchPatch::patchToText(dmp.patchMake(toCodePoints(oldText), toCodePoints(newText)));
}

// Gives each run as a pair such as `[-1, "old"]`, with -1 for removed, 0 for equal and 1 for
// inserted, so that it can be compared directly with the reference's answer.
json diffsAsJson(const std::vector<Diff>& diffs) {
  json out = json::array();
  for (const Diff& d : diffs) {
    const int op = d.operation == Diff::Operation::remove ? -1 : d.operation == Diff::Operation::insert ? 1 : 0;
    out.push_back(json::array({op, fromCodePoints(d.text)}));
  }
  return out;
}

struct Edit {
  const char* name;
  std::string oldText;
  std::string newText;
};

std::vector<Edit> namedEdits() {
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += "abc";
  std::string repeatedEdited = repeated;
  // Positions in these strings are bytes. 60 is a multiple of three, so the X lands between two
  // copies of `abc`, amid 120 bytes of repeats where many alignments look alike.
  repeatedEdited.insert(60, "X");
  std::string lorem;
  for (int i = 0; i < 400; ++i) lorem += "lorem ipsum ";
  std::string loremEdited = lorem;
  // 2400 is 200 copies of the 12-byte phrase, so the word goes in at the exact middle, between two
  // copies.
  loremEdited.insert(2400, "dolor ");

  const std::string note = testing::longNote(120);
  std::string noteEdited = note;
  // These edits rely on `longNote` containing each text looked for. `find` gives npos otherwise,
  // and `replace` and `erase` then throw.
  noteEdited.replace(noteEdited.find("quarterly"), 9, "yearly");
  // Each of these characters takes three bytes in UTF-8, so the offset of 3 puts the insertion
  // between the two.
  noteEdited.insert(noteEdited.find("会議") + 3, "重要な");
  // The emoji takes four bytes, and all four must go or the text is no longer valid UTF-8.
  noteEdited.replace(noteEdited.rfind("🎂"), 4, "🍰");
  noteEdited.erase(noteEdited.find("TODO"), 40);
  noteEdited += "A last line with 🚀\n";

  return {
      {"ascii", "The quick brown fox jumps over the lazy dog.", "The quick red fox jumped over the lazy dog!"},
      {"accents", "Crème brûlée à la française", "Crème brûlée à l'italienne"},
      {"cjk", "日本語のテキストを編集する", "日本語の文章を編集した"},
      {"emoji", "I ❤️ pizza 🍕 and 🍣", "I ❤️ sushi 🍣 and 🍕🍕"},
      {"emoji next to an insertion", "a😀b", "a😀c😀b"},
      {"emoji only", "😀😀😀😀😀😀😀x😀😀😀😀😀😀", "😀😀😀😀😀😀😀y😀😀😀😀😀😀"},
      {"mixed", "Ünïcödé ✓ 😀 – test\n第二行 ok", "Unicode ✓ 😃 — test\n第三行 ok!"},
      {"insert at start", "world, as it is", "Hello world, as it is"},
      {"insert at end", "Hello world", "Hello world and everyone in it"},
      {"delete all", "something to forget", ""},
      {"from empty", "", "fresh text"},
      {"one character", "a", "b"},
      {"repeated text", repeated, repeatedEdited},
      {"long repeated text", lorem, loremEdited},
      {"escaped characters", "100% <b>bold</b> & \"quotes\" 'single' \t tab [x]{y}|z^`\\",
       "100% <i>bold</i> & \"quoted\" 'single'\ttab [x]{y}|z^`\\ ~!*()"},
      {"delta json", R"([{"insert":"Hello\n"}])",
       R"([{"insert":"Hello world\n"},{"insert":"x","attributes":{"bold":true}}])"},
      {"line endings", "one\r\ntwo\r\nthree\r\n", "one\ntwo\nthree\n"},
      {"long note", note, noteEdited},
      {"long note rewritten", note, testing::longNote(90) + "tail"},
  };
}

// Every patch we write must be read and applied by the reference
// implementation, and match the patch text it makes itself.
TEST(DiffMatchPatchOracleTest, NamedEditsMatchTheReferenceAndApply) {
  const std::vector<Edit> edits = namedEdits();
  json cases = json::array();
  std::vector<std::string> ours;
  for (const Edit& e : edits) {
    ours.push_back(patchText(e.oldText, e.newText));
    cases.push_back(oracleMake(e.oldText, e.newText));
    // Two requests for each edit: the reference's own patch at `2 * i`, and at `2 * i + 1` our
    // patch applied by the reference to the old text.
    cases.push_back(oracleApply(ours.back(), e.oldText));
  }
  const json results = askDmpOracle(cases);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(edits[i].name);
    EXPECT_EQ(ours[i], results[2 * i]["patch"].get<std::string>());
    const json& applied = results[2 * i + 1];
    // The message reads the `error` key only when the assertion fails, that is, when the key
    // exists.
    ASSERT_FALSE(applied.contains("error")) << applied["error"];
    EXPECT_EQ(applied["text"].get<std::string>(), edits[i].newText);
    // The right text is not enough: each hunk must also be reported as applied.
    for (const json& ok : applied["applied"]) EXPECT_TRUE(ok.get<bool>());
  }
}

TEST(DiffMatchPatchOracleTest, RandomEditsMatchTheReferenceDiffsAndPatches) {
  const auto pairs = testing::randomEdits(20240305, 300, 40);
  const DiffMatchPatch dmp;
  json cases = json::array();
  struct Ours {
    json semantic, efficiency, lineMode;
    std::string patch;
  };
  std::vector<Ours> ours;
  for (const auto& [a, b] : pairs) {
    const std::u32string t1 = toCodePoints(a);
    const std::u32string t2 = toCodePoints(b);
    std::vector<Diff> semantic = dmp.diffMain(t1, t2, false);
    dmp.diffCleanupSemantic(semantic);
    // The clean-ups change the diff in place, so the second one needs a fresh diff rather than the
    // result of the first.
    std::vector<Diff> efficiency = dmp.diffMain(t1, t2, false);
    dmp.diffCleanupEfficiency(efficiency);
    const std::string patch = DiffMatchPatch::patchToText(dmp.patchMake(t1, t2));
    ours.push_back({diffsAsJson(semantic), diffsAsJson(efficiency), diffsAsJson(dmp.diffMain(t1, t2, true)), patch});
    // Five requests for each pair, in the order of the indices `r[0]` to `r[4]` read below. Adding
    // or moving one means changing the factor 5 and those indices.
    cases.push_back(oracleDiff(a, b, false, "semantic"));
    cases.push_back(oracleDiff(a, b, false, "efficiency"));
    cases.push_back(oracleDiff(a, b, true, "none"));
    cases.push_back(oracleMake(a, b));
    // Our patch goes to the reference here, not its own, so this tests whether others can apply
    // what we write.
    cases.push_back(oracleApply(patch, a));
  }
  const json results = askDmpOracle(cases);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(pairs[i]));
    const json* r = &results[5 * i];
    EXPECT_EQ(ours[i].semantic, r[0]["diffs"]);
    EXPECT_EQ(ours[i].efficiency, r[1]["diffs"]);
    EXPECT_EQ(ours[i].lineMode, r[2]["diffs"]);
    EXPECT_EQ(ours[i].patch, r[3]["patch"].get<std::string>());
    ASSERT_FALSE(r[4].contains("error")) << r[4]["error"];
    EXPECT_EQ(r[4]["text"].get<std::string>(), pairs[i].second);
    for (const json& ok : r[4]["applied"]) EXPECT_TRUE(ok.get<bool>());
  }
}

// Long multi-line texts take the line-level pre-pass.
TEST(DiffMatchPatchOracleTest, RandomLongTextsMatchTheReference) {
  const auto pairs = testing::randomEdits(7, 40, 400);
  const DiffMatchPatch dmp;
  json cases = json::array();
  std::vector<std::string> ours;
  for (const auto& [a, b] : pairs) {
    ours.push_back(DiffMatchPatch::patchToText(dmp.patchMake(toCodePoints(a), toCodePoints(b))));
    cases.push_back(oracleMake(a, b));
    cases.push_back(oracleApply(ours.back(), a));
  }
  const json results = askDmpOracle(cases);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ours[i], results[2 * i]["patch"].get<std::string>());
    // The reference applied our patch to the old text, so this holds even where an equal patch
    // text has already been shown.
    EXPECT_EQ(results[2 * i + 1]["text"].get<std::string>(), pairs[i].second);
  }
}

// A short text against a long one, both ways round: the shape of a short
// note replaced by a long one, where most rounds of the bisection repeat
// the one before. Diffs and patches must stay the reference's.
TEST(DiffMatchPatchOracleTest, ShortTextAgainstALongOneMatchesTheReference) {
  // The fixed seed makes a failing pair come back on the next run.
  std::mt19937 random(53);
  const auto& pieces = testing::textPieces();
  auto randomText = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    return text;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 24; ++i) {
    // The count can be 0, so an empty text against a long one may occur as well.
    const std::string shortText = randomText(random() % 12);
    std::string longText = randomText(300 + random() % 2500);
    // Now and then the short text sits in the long one, a piece added.
    if (i % 3 == 0) longText = randomText(200) + shortText + randomText(1) + longText;
    // Both directions are queued, since swapping the texts turns insertions into removals and need
    // not give a mirrored diff.
    pairs.emplace_back(shortText, longText);
    pairs.emplace_back(longText, shortText);
  }
  // Both sides share the JSON frame, so the change sits between a common start and a common end.
  // The random text is not escaped, as the diff treats all of it as plain characters.
  pairs.emplace_back(R"([{"insert":"a short note\n"}])", R"([{"insert":")" + randomText(3000) + R"(\n"}])");
  const DiffMatchPatch dmp;
  json cases = json::array();
  std::vector<std::pair<json, std::string>> ours;
  for (const auto& [a, b] : pairs) {
    const std::u32string t1 = toCodePoints(a);
    // The line mode argument is left at its default, which has to match the `true` passed to the
    // oracle.
    const std::vector<Diff> diffs = dmp.diffMain(t1, toCodePoints(b));
    // The patch is made from the old text and this very diff, so the clean-ups of the two-text
    // form do not come in; the request has to be the one for that form too.
    ours.emplace_back(diffsAsJson(diffs), DiffMatchPatch::patchToText(dmp.patchMake(t1, diffs)));
    cases.push_back(oracleDiff(a, b, true, "none"));
    cases.push_back(testing::oracleMakeFromDiff(a, b));
  }
  const json results = askDmpOracle(cases);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(pairs[i]));
    EXPECT_EQ(ours[i].first, results[2 * i]["diffs"]);
    EXPECT_EQ(ours[i].second, results[2 * i + 1]["patch"].get<std::string>());
  }
}

// Positions count code points, so a character outside the BMP is one unit
// and is always encoded whole.
TEST(DiffMatchPatchTest, CountsCodePointsAndEncodesWholeCharacters) {
  // The header counts 3 and 5 code points; in UTF-16 units it would be 4 and 7. The emoji appears
  // as the escapes of its four UTF-8 bytes, never split between two runs.
  EXPECT_EQ(patchText("a😀b", "a😀c😀b"), "@@ -1,3 +1,5 @@\n a%F0%9F%98%80\n+c%F0%9F%98%80\n b\n");
  // A length of 1 is left out of the header, so the old side reads `-1` and the new one `+1,3`.
  EXPECT_EQ(patchText("x", "x y"), "@@ -1 +1,3 @@\n x\n+ y\n");
  EXPECT_EQ(patchText("", ""), "");
}

TEST(DiffMatchPatchTest, PatchMakeFromDiffsOfEmptyListIsEmpty) {
  const DiffMatchPatch dmp;
  // The old text alone makes no patch: without runs there is nothing to change, and the result is
  // an empty list.
  EXPECT_TRUE(dmp.patchMake(U"abc", std::vector<Diff>{}).empty());
}

// Past the time budget the diff is coarse but still turns one text into the
// other, and the call returns soon after the budget.
TEST(DiffMatchPatchTest, DiffStopsAtItsDeadlineWithACorrectDiff) {
  std::mt19937 random(1);
  auto randomText = [&](std::size_t n) {
    std::u32string s;
    // With only four letters, chance matches are everywhere, and two unrelated texts of this
    // length give the search far more work than the budget allows.
    for (std::size_t i = 0; i < n; ++i) s.push_back(U"abcd"[random() % 4]);
    return s;
  };
  const std::u32string a = randomText(200000);
  const std::u32string b = randomText(200000);
  const DiffMatchPatch dmp(DiffMatchPatch::Settings{.diffTimeout = std::chrono::milliseconds(300)});
  const auto started = test::ThreadCpuClock::now();
  const std::vector<Diff> diffs = dmp.diffMain(a, b);
  const auto elapsed = test::ThreadCpuClock::now() - started;
  // The limit is well above the 300 ms budget because work may remain once the search has been cut
  // off.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  // Rebuilding both texts from the runs proves the diff correct however coarse it is; its size is
  // left unchecked.
  EXPECT_EQ(DiffMatchPatch::diffText1(diffs), a);
  EXPECT_EQ(DiffMatchPatch::diffText2(diffs), b);
}

// The half-match shortcut may miss the minimal diff, so it runs only under
// a time budget; without one the diff is minimal.
TEST(DiffMatchPatchTest, HalfMatchOnlyUnderATimeBudget) {
  auto editedLength = [](const DiffMatchPatch& dmp) {
    std::size_t edited = 0;
    for (const Diff& d : dmp.diffMain(U"qHilloHelloHew", U"xHelloHeHulloy", false)) {
      // Removed and inserted characters both count, so a smaller sum means a closer diff.
      if (d.operation != Diff::Operation::equal) edited += d.text.size();
    }
    return edited;
  };
  // A timeout of 0 means no budget. Of the 28 characters in both texts, 10 are edited, which
  // leaves 9 in common.
  EXPECT_EQ(editedLength(DiffMatchPatch(DiffMatchPatch::Settings{.diffTimeout = std::chrono::seconds(0)})), 10u);
  // The shortcut fixes on the shared `HelloHe`, 7 of 14 characters. The rest, `qHillo` against `x`
  // and `w` against `Hulloy`, has nothing in common, so 6 + 1 + 1 + 6 = 14 are edited.
  EXPECT_EQ(editedLength(DiffMatchPatch()), 14u);
}

}  // namespace
}  // namespace qiv
