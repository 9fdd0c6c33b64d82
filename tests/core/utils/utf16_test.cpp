/*
 * Checks the conversions between UTF-8, UTF-16 and code points, mainly how ill-formed input is
 * replaced, and the trimming of Unicode white space, which by contrast must leave ill-formed bytes
 * alone.
 */
#include "core/utils/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv {
namespace {

// `utf16Units` is the length after replacement, where each U+FFFD counts as one unit.
struct DecodeCase {
  const char* name;
  std::string input;
  std::string sanitized;
  std::size_t utf16Units;
};

// One U+FFFD per maximal ill-formed subsequence.
TEST(Utf16Test, DecodesAndReplacesIllFormedSequences) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A cut-off but so far valid start is replaced as a whole: F0 9F 98 gives one sign, so "ok" plus
  // it is 3 units. E0 cannot be followed by 80, so E0 80 AF falls apart into three.
  const DecodeCase cases[] = {
      {"ascii", "abc", "abc", 3},
      {"two-byte", "\xC3\xA9", "\xC3\xA9", 1},
      {"three-byte", "日本", "日本", 2},
      {"four-byte counts two units", "a😀", "a😀", 3},
      {"literal replacement character", r, r, 1},
      {"stray continuation", "a\x80" "b", "a" + r + "b", 3},
      {"invalid lead", "\xFF\xFE", r + r, 2},
      {"overlong", "\xC0\xAF", r + r, 2},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r, 3},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r, 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, 4},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + r, 3},
      {"truncated before ASCII", "\xE2\x82x", r + "x", 2},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeUtf8(c.input), c.sanitized);
    // Input is valid exactly when sanitizing leaves it unchanged, which includes a literal U+FFFD.
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.sanitized);
    EXPECT_EQ(utf16Length(c.input), c.utf16Units);
    // Both round trips must repair the input just as sanitizeUtf8 does.
    EXPECT_EQ(fromCodePoints(toCodePoints(c.input)), c.sanitized);
    EXPECT_EQ(fromUtf16(toUtf16(c.input)), c.sanitized);
  }
}

TEST(Utf16Test, ConvertsSurrogatePairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(toUtf16("a😀é"), (std::u16string{u'a', 0xD83D, 0xDE00, 0x00E9}));
  EXPECT_EQ(fromUtf16(std::u16string{0xD83D, 0xDE00}), "😀");
  // D83D is followed by a letter and DE00 ends the text, so neither has a partner and each is
  // replaced separately.
  EXPECT_EQ(fromUtf16(std::u16string{u'a', 0xD83D, u'b', 0xDE00}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // A surrogate is no code point of its own, and 0x110000 is one past the last.
  EXPECT_EQ(fromCodePoints(std::u32string{0xD800, 0x110000, U'x'}), "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

TEST(Utf16Test, TrimsUnicodeWhiteSpaceAndKeepsTheMiddleByteForByte) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  // Only complete encoded blanks are removed: E3 80 80 vanishes, but the cut-off E3 80 at an end
  // stays and stops the trimming there.
  for (const Case& c : std::vector<Case>{
           {" \t\n\r", ""},
           {"\u3000\u00a0a b\u2009\ufeff", "a b"},  // ideographic, no-break, thin space, BOM
           {"\u00e9", "\u00e9"},                      // a two-byte letter is not a blank
           {" \xff\x80 x\xe3\x80 ", "\xff\x80 x\xe3\x80"},  // ill-formed ends are kept as they are
           {"\xe3\x80\x80", ""},                      // U+3000 alone
       }) {
    EXPECT_EQ(trimUnicodeWhiteSpace(c.input), c.trimmed) << c.input;
  }
}

}  // namespace
}  // namespace qiv
