#include "core/utils/case_fold.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "core/utils/glib_ptr.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

// Built from GLib's full folding where that gives one character, else its
// lower case mapping (so U+0130 folds to "i" and U+1E9E to U+00DF). The
// final lower-casing makes the mapping idempotent where GLib's folding is
// not (Cherokee).
char32_t computeFold(char32_t c) {
  gchar utf8[8];
  const gint n = g_unichar_to_utf8(static_cast<gunichar>(c), utf8);
  GCharPtr folded(g_utf8_casefold(utf8, n));
  gunichar single = static_cast<gunichar>(c);
  if (folded && g_utf8_strlen(folded.get(), -1) == 1) single = g_utf8_get_char(folded.get());
  return g_unichar_tolower(single);
}

// Without an early exit, so that the compiler can check many bytes a step:
// searches fold whole notes.
bool isAscii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

char32_t foldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c > 0xFFFF) return computeFold(c);
  static const auto* const table = [] {
    auto* t = new std::array<std::uint16_t, 0x10000>;
    for (char32_t u = 0; u < 0x10000; ++u) {
      const bool surrogate = u >= 0xD800 && u <= 0xDFFF;
      const char32_t f = (u < 0x80 || surrogate) ? u : computeFold(u);
      (*t)[u] = static_cast<std::uint16_t>(f <= 0xFFFF ? f : u);
    }
    return t;
  }();
  return (*table)[c];
}

std::u32string foldCase(std::u32string_view codePoints) {
  std::u32string out(codePoints);
  for (char32_t& c : out) c = foldCase(c);
  return out;
}

std::string foldCase(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
    return out;
  }
  return fromCodePoints(foldCase(toCodePoints(text)));
}

std::vector<std::pair<std::size_t, std::size_t>> foldedOccurrences(std::string_view text, std::string_view query) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::u32string needle = foldCase(toCodePoints(query));
  if (needle.empty()) return out;
  // The folded code points of `text` with the byte offset each starts at;
  // a byte that starts no valid sequence stands for one U+FFFD.
  std::u32string haystack;
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < text.size();) {
    offsets.push_back(at);
    const gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      haystack.push_back(foldCase(kReplacementCharacter));
      ++at;
    } else {
      haystack.push_back(foldCase(static_cast<char32_t>(c)));
      at += static_cast<std::size_t>(g_utf8_next_char(text.data() + at) - (text.data() + at));
    }
  }
  offsets.push_back(text.size());
  for (std::size_t at = 0; (at = haystack.find(needle, at)) != std::u32string::npos; at += needle.size()) {
    out.emplace_back(offsets[at], offsets[at + needle.size()] - offsets[at]);
  }
  return out;
}

}  // namespace qiv
