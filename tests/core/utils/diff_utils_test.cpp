#include "core/utils/diff_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "core/utils/dmp_oracle_client.h"
#include "core/utils/dmp_test_texts.h"
#include "core/utils/utf16.h"
#include "support/thread_cpu_clock.h"

namespace qiv {
namespace {

using nlohmann::json;

TEST(DiffUtilsTest, EqualTextsGiveNoPatch) {
  EXPECT_EQ(DiffUtils::computeDiff(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(DiffUtils::computeDiff(std::string(), ""), std::nullopt);
  EXPECT_EQ(DiffUtils::computeDiff(std::string("same 😀"), "same 😀"), std::nullopt);
  // Bad bytes read as U+FFFD on both sides: nothing left to record.
  EXPECT_EQ(DiffUtils::computeDiff(std::string("a\xFF"), "a\xFE"), std::nullopt);
}

TEST(DiffUtilsTest, DifferentTextsGivePatchesTheReferenceApplies) {
  struct Case {
    std::optional<std::string> oldText;
    std::string newText;
  };
  const Case cases[] = {
      {std::nullopt, "first title"},
      {std::string("a"), "ab"},
      {std::string("note"), ""},
      {std::string("Grüße 👋"), "Grüße 👋🏽 und tschüss"},
      {std::string("bad \xC3( byte"), "bad \xC3( bytes"},
      {testing::longNote(60), testing::longNote(61)},
  };
  json requests = json::array();
  for (const Case& c : cases) {
    const std::optional<std::string> patch = DiffUtils::computeDiff(c.oldText, c.newText);
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(patch->rfind("@@ -", 0), 0u) << *patch;
    EXPECT_TRUE(isValidUtf8(*patch));
    requests.push_back(testing::oracleApply(*patch, sanitizeUtf8(c.oldText.value_or(""))));
  }
  const json results = testing::askDmpOracle(requests);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["text"].get<std::string>(), sanitizeUtf8(cases[i].newText));
    for (const json& ok : results[i]["applied"]) EXPECT_TRUE(ok.get<bool>());
  }
}

// Edits of several runs, where the clean-ups of the two-text patch_make
// would merge or shift runs: the stored patch is the one made from the old
// text and the raw diff, character for character.
TEST(DiffUtilsTest, PatchIsMadeFromTheOldTextAndTheRawDiff) {
  const std::pair<std::string, std::string> cases[] = {
      {"The quick brown fox jumps over the lazy dog.", "That quick brown fox jumped over a lazy dog!"},
      {"abcdefghij", "a1c2e3g4i5"},
      {"one two three four five six", "one 2 three 4 five 6 seven"},
      {"Grüße aus Köln, 👋 bis bald", "Grüße aus Bonn, 👋🏽 bis morgen"},
      {testing::longNote(40), testing::longNote(40) + "\nsome more\n" + testing::longNote(3)},
  };
  json requests = json::array();
  for (const auto& [before, after] : cases) requests.push_back(testing::oracleMakeFromDiff(before, after));
  const json results = testing::askDmpOracle(requests);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].second);
    EXPECT_EQ(DiffUtils::computeDiff(cases[i].first, cases[i].second), results[i]["patch"].get<std::string>());
  }
}

// Two unrelated notes of 256 KB: the 1 second diff budget runs out and
// the whole call, clean-ups and patch text included, still ends soon after.
TEST(DiffUtilsTest, EditsOfDifferentPlacesMergeAndTouchingOnesDoNot) {
  struct Case {
    const char* base;
    const char* mine;
    const char* theirs;
    std::optional<std::string> merged;
  };
  const Case cases[] = {
      // Apart: both kept, whichever side comes first in the text.
      {"one two three", "one two three four", "zero one two three", std::string("zero one two three four")},
      {"one two three", "one 2 three", "one two three!", std::string("one 2 three!")},
      {"alpha beta gamma delta", "alpha BETA gamma delta", "alpha beta gamma DELTA",
       std::string("alpha BETA gamma DELTA")},
      {"Grüße 👋 da", "Grüße 👋🏽 da", "Grüße 👋 da und tschüss", std::string("Grüße 👋🏽 da und tschüss")},
      // One side unchanged gives the other; the same change on both is one.
      {"text", "text", "text by them", std::string("text by them")},
      {"text", "text typed", "text", std::string("text typed")},
      {"note", "note!", "note!", std::string("note!")},
      // Overlapping, touching, or two insertions at one place: no merge.
      {"X original", "X original typed", "X note by A", std::nullopt},
      {"abc def", "abc xyz", "abc dex", std::nullopt},
      {"note", "note AG1", "note typed", std::nullopt},
      {"start", "start", "", std::string("")},
      {"gone soon", "", "gone later", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiffUtils::mergeEdits(c.base, c.mine, c.theirs), c.merged)
        << c.base << " | " << c.mine << " | " << c.theirs;
  }
}

TEST(DiffUtilsTest, HugeInputRespectsTheDeadline) {
  std::mt19937 random(42);
  auto randomText = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back("abcdefgh \n"[random() % 10]);
    return s;
  };
  const std::string a = randomText(1 << 18);
  const std::string b = randomText(1 << 18);
  const auto started = test::ThreadCpuClock::now();
  const std::optional<std::string> patch = DiffUtils::computeDiff(a, b);
  const auto elapsed = test::ThreadCpuClock::now() - started;
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->rfind("@@ -", 0), 0u);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qiv
