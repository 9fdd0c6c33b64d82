#include "core/utils/utf16.h"

#include <cstdint>

namespace qiv {
namespace {

constexpr bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

constexpr bool isContinuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return b >= low && b <= high;
}

// Decodes the code point at `pos` and moves `pos` past it. An ill-formed
// sequence yields U+FFFD and consumes its maximal subpart: the lead byte and
// the continuation bytes that were still acceptable, so decoding resumes at
// the first byte that broke the sequence.
char32_t decodeNext(std::string_view s, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  ++pos;
  if (lead < 0x80) return lead;

  int needed = 0;
  char32_t value = 0;
  // Acceptable range of the second byte; later bytes are always 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacementCharacter;
  }

  for (int i = 0; i < needed; ++i) {
    if (pos >= s.size()) return kReplacementCharacter;
    const auto b = static_cast<unsigned char>(s[pos]);
    const bool ok = i == 0 ? isContinuation(b, low, high) : isContinuation(b);
    if (!ok) return kReplacementCharacter;
    value = (value << 6) | (b & 0x3F);
    ++pos;
  }
  return value;
}

template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) visit(decodeNext(text, pos));
}

}  // namespace

void appendUtf8(std::string& out, char32_t c) {
  if (isSurrogate(c) || c > 0x10FFFF) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // most text: cheap
      ++pos;
      continue;
    }
    const std::size_t before = pos;
    if (decodeNext(text, pos) == kReplacementCharacter) {
      // A literal U+FFFD (EF BF BD) is valid; a replacement is not.
      if (pos - before != 3 || text.substr(before, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  forEachCodePoint(text, [&](char32_t c) { appendUtf8(out, c); });
  return out;
}

std::u32string toCodePoints(std::string_view text) {
  // Never more code points than bytes: written in place, then cut to size,
  // which for a note of a megabyte is several times faster than appending.
  std::u32string out(text.size(), U'\0');
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out[count++] = byte;
      ++pos;
    } else {
      out[count++] = decodeNext(text, pos);
    }
  }
  out.resize(count);
  return out;
}

std::string fromCodePoints(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (char32_t c : codePoints) appendUtf8(out, c);
  return out;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](char32_t c) {
    if (c > 0xFFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  });
  return out;
}

std::string fromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUtf8(out, u);  // a lone surrogate becomes U+FFFD there
    }
  }
  return out;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t n = 0;
  forEachCodePoint(text, [&](char32_t c) { n += utf16Units(c); });
  return n;
}

std::string_view trimUnicodeWhiteSpace(std::string_view text) {
  // Decoding one code point at a time from either end keeps the untouched
  // middle as it came, ill-formed bytes included.
  auto leadingSpaceLength = [](std::string_view rest) -> std::size_t {
    const auto lead = static_cast<unsigned char>(rest[0]);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length > rest.size()) return 0;
    const std::u32string point = toCodePoints(rest.substr(0, length));
    return point.size() == 1 && isUnicodeWhiteSpace(point[0]) ? length : 0;
  };
  while (!text.empty()) {
    const std::size_t length = leadingSpaceLength(text);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::u32string point = toCodePoints(text.substr(start));
    if (point.size() != 1 || !isUnicodeWhiteSpace(point[0])) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace qiv
