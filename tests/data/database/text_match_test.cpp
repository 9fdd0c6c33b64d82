// The store's substring match: ASCII letters fold, nothing else does, and a
// match is found wherever it lies in a long text.
#include "data/database/text_match.h"

#include <gtest/gtest.h>

#include <string>

namespace qiv {
namespace {

TEST(TextMatchTest, FoldsAsciiLettersOnly) {
  struct Case {
    std::string text, needle;
    bool found;
  };
  for (const Case& c : std::vector<Case>{
           {"Weekly REVIEW", "review", true},
           {"50% done", "50% done", true},
           {"a\\b", "a\\b", true},
           {"[{\"insert\":\"x\"}]", "insert", true},
           {"\xC3\x89" "clair", "\xC3\xA9" "clair", false},  // É and é are other letters here
           {"caf\xC3\xA9", "caf\xC3\xA9", true},
           {"revie", "review", false},
           {"", "a", false},
           {"anything", "", true},
           {"[\\]^_`", "[\\]^_`", true},  // the bytes between Z and a stay themselves
           {"@", "`", false},
       }) {
    EXPECT_EQ(containsIgnoringAsciiCase(c.text, c.needle), c.found) << c.text << " / " << c.needle;
  }
  EXPECT_EQ(lowerAscii("AZaz@[\xC3\x89"), "azaz@[\xC3\x89");
}

TEST(TextMatchTest, FindsAMatchAcrossTheBlocksItFoldsAtATime) {
  for (std::size_t at : {std::size_t{0}, std::size_t{65530}, std::size_t{65536}, std::size_t{65536 * 3 - 2},
                         std::size_t{300000 - 8}}) {
    std::string text(300000, 'x');
    text.replace(at, 8, "MaRmAlAd");
    EXPECT_TRUE(containsIgnoringAsciiCase(text, "marmalad")) << at;
    text[at + 7] = 'x';
    EXPECT_FALSE(containsIgnoringAsciiCase(text, "marmalad")) << at;
  }
}

}  // namespace
}  // namespace qiv
