// Text conversions between the UTF-8 used everywhere inside qiv and the
// UTF-16 code units (and code points) in which some lengths and positions are
// counted: password lengths, rich-text positions, snippet margins. This is
// the one place that decodes UTF-8 and counts UTF-16 units; nothing here
// throws on bad input.
//
// Invalid UTF-8 (stray continuation bytes, overlong forms, encoded
// surrogates, values above U+10FFFF, truncated sequences) decodes to U+FFFD,
// one replacement character per maximal ill-formed subsequence, the way
// browsers and GLib's validators agree on. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qiv {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// `text` with every ill-formed sequence replaced by U+FFFD (as UTF-8).
// Valid input comes back unchanged.
std::string sanitizeUtf8(std::string_view text);

// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// The code points of `text`; ill-formed sequences give U+FFFD.
std::u32string toCodePoints(std::string_view text);

// `codePoints` as UTF-8; surrogates and values above U+10FFFF give U+FFFD.
std::string fromCodePoints(std::u32string_view codePoints);

// Appends one code point as UTF-8 (U+FFFD for a surrogate or a value above
// U+10FFFF).
void appendUtf8(std::string& out, char32_t codePoint);

// `text` as UTF-16; ill-formed UTF-8 gives U+FFFD.
std::u16string toUtf16(std::string_view text);

// `units` as UTF-8; an unpaired surrogate gives U+FFFD.
std::string fromUtf16(std::u16string_view units);

// The number of UTF-16 code units of `text` (each ill-formed sequence counts
// as its one U+FFFD).
std::size_t utf16Length(std::string_view text);

// 2 for a code point above U+FFFF, else 1.
constexpr std::size_t utf16Units(char32_t codePoint) { return codePoint > 0xFFFF ? 2 : 1; }

// Unicode White_Space and the byte order mark: what trimming removes
// wherever the program trims text a person typed or pasted.
constexpr bool isUnicodeWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `text` without leading and trailing isUnicodeWhiteSpace characters; the
// rest comes back byte for byte.
std::string_view trimUnicodeWhiteSpace(std::string_view text);

}  // namespace qiv
