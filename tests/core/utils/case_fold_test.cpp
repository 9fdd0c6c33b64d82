// Every search folds letter case the same way: Unicode simple folding, one
// code point to one, with positions mapped back to the original bytes.
#include "core/utils/case_fold.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(CaseFoldTest, FoldsPairsOfEveryScriptToOneForm) {
  const std::pair<const char*, const char*> pairs[] = {
      {"ÄPFEL", "äpfel"}, {"ÉCOLE", "école"}, {"ΣΟΦΊΑ", "σοφία"}, {"ς", "σ"},    {"ẞ", "ß"},
      {"ПРИВЕТ", "привет"}, {"K", "k"} /* Kelvin sign */, {"ſ", "s"}, {"ǅ", "ǆ"}, {"Ꭰ", "ꭰ"},
  };
  for (const auto& [upper, lower] : pairs) {
    EXPECT_EQ(foldCase(std::string(upper)), foldCase(std::string(lower))) << upper;
  }
  EXPECT_EQ(foldCase(std::string("Weekly REVIEW 50%")), "weekly review 50%");
  EXPECT_EQ(foldCase(std::string("ß")), "ß");  // simple folding: no "ss"
  EXPECT_EQ(foldCase(std::string("a\xC3")), "a\xEF\xBF\xBD");
}

TEST(CaseFoldTest, OccurrencesAreByteRangesOfTheOriginal) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(foldedOccurrences("Foo foo FOO", "foo"), (Ranges{{0, 3}, {4, 3}, {8, 3}}));
  EXPECT_EQ(foldedOccurrences("aaaa", "aa"), (Ranges{{0, 2}, {2, 2}}));  // not overlapping
  // The Kelvin sign is three bytes, its folded "k" one: the range covers it.
  EXPECT_EQ(foldedOccurrences("1 \u212Am", "km"), (Ranges{{2, 4}}));
  EXPECT_EQ(foldedOccurrences("x\xC3 ÄPFEL", "äpfel"), (Ranges{{3, 6}}));
  EXPECT_TRUE(foldedOccurrences("text", "").empty());
  EXPECT_TRUE(foldedOccurrences("", "a").empty());
}

}  // namespace
}  // namespace qiv
