#include "data/database/text_match.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/utils/case_fold.h"
#include "core/utils/note_content.h"
#include "core/utils/utf16.h"

namespace qiv {

namespace {

// A folded term with what the quick test on a note's stored bytes needs.
struct PreparedTerm {
  explicit PreparedTerm(std::string_view folded) : text(folded) {
    const std::u32string points = toCodePoints(folded);
    // Every blank of the plain text may stand for a tag, a run of blanks or
    // an escape ("\n"), and a bad byte for U+FFFD: such a term is looked
    // for in the plain text only.
    checkable = !points.empty() && std::none_of(points.begin(), points.end(), [](char32_t c) {
      return isUnicodeWhiteSpace(c) || c == kReplacementCharacter;
    });
    characters.assign(points.begin(), points.end());
    std::sort(characters.begin(), characters.end());
    for (std::size_t end = 1; end < text.size(); ++end) {
      if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) prefixEnds.push_back(end);
    }
  }

  bool holds(char32_t c) const { return std::binary_search(characters.begin(), characters.end(), c); }

  std::string text;
  bool checkable = false;
  std::vector<char32_t> characters;  // sorted
  // The byte lengths of the term's proper prefixes of whole characters.
  std::vector<std::size_t> prefixEnds;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The value of the four lower-case hex digits at `text[at]`, or -1.
long hexAt(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (!isHex(text[i])) return -1;
    value = value * 16 + (text[i] <= '9' ? text[i] - '0' : text[i] - 'a' + 10);
  }
  return value;
}

// Whether the plain text of a note whose stored form folds to `folded` may
// hold `term`; false only where it cannot, so that a "no" costs no parse.
//
// The plain text is either the stored text with tags and blank runs
// replaced (not a Delta list), where a term without blanks stands as it is,
// or the inserts of a Delta list joined. There an occurrence is made of
// characters of the stored text, and of escapes; when no escape of this
// note gives a character of the term, the occurrence is the stored text of
// the term itself, or it begins with a proper prefix of the term at the end
// of an insert: right before the quote that closes the insert's string.
bool noteMayHold(std::string_view folded, const PreparedTerm& term) {
  if (!term.checkable || folded.find(term.text) != std::string_view::npos) return true;

  // Backslashes are found left to right, each with the character it
  // escapes: in JSON none stands outside a string. Folding left them, and
  // every quote, where they were.
  bool escapedLetters = false;
  for (std::size_t at = folded.find('\\'); at != std::string_view::npos && at + 1 < folded.size();
       at = folded.find('\\', at)) {
    const char escaped = folded[at + 1];
    at += 2;
    char32_t shown = 0;
    switch (escaped) {
      case '"': case '\\': case '/': shown = static_cast<unsigned char>(escaped); break;
      case 'b': shown = 0x08; break;
      case 'u': {
        escapedLetters = true;
        const long unit = hexAt(folded, at);
        if (unit < 0) break;
        at += 4;
        shown = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && folded.substr(at, 2) == "\\u") {
          const long low = hexAt(folded, at + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            shown = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            at += 6;
          }
        }
        shown = foldCase(shown);
        break;
      }
      default: break;  // a blank, or no JSON
    }
    if (shown != 0 && term.holds(shown)) return true;
  }
  if (term.prefixEnds.empty()) return false;

  auto prefixEndsAt = [&](std::size_t quote) {
    return std::any_of(term.prefixEnds.begin(), term.prefixEnds.end(), [&](std::size_t length) {
      return length <= quote && std::memcmp(folded.data() + quote - length, term.text.data(), length) == 0;
    });
  };
  // A key spelled with escapes may be "insert": then any string may be one.
  if (escapedLetters) {
    for (std::size_t quote = folded.find('"'); quote != std::string_view::npos; quote = folded.find('"', quote + 1)) {
      if (prefixEndsAt(quote)) return true;
    }
    return false;
  }
  constexpr std::string_view kKey = "\"insert\"";
  auto skipBlanks = [&](std::size_t at) {
    while (at < folded.size() && (folded[at] == ' ' || folded[at] == '\t' || folded[at] == '\n' || folded[at] == '\r')) {
      ++at;
    }
    return at;
  };
  for (std::size_t key = folded.find(kKey); key != std::string_view::npos; key = folded.find(kKey, key + 1)) {
    std::size_t at = skipBlanks(key + kKey.size());
    if (at >= folded.size() || folded[at] != ':') continue;
    at = skipBlanks(at + 1);
    if (at >= folded.size() || folded[at] != '"') continue;
    // The string ends at the first quote after an even run of backslashes.
    std::size_t quote = at;
    for (;;) {
      quote = folded.find('"', quote + 1);
      if (quote == std::string_view::npos) break;
      std::size_t backslashes = 0;
      while (folded[quote - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
    }
    if (quote != std::string_view::npos && prefixEndsAt(quote)) return true;
  }
  return false;
}

bool allIn(std::string_view folded, std::span<const PreparedTerm* const> terms, std::vector<bool>& found) {
  bool all = true;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!found[i]) found[i] = folded.find(terms[i]->text) != std::string_view::npos;
    all = all && found[i];
  }
  return all;
}

bool preparedTermsMatch(std::string_view title, std::optional<std::string_view> content,
                        std::span<const PreparedTerm* const> terms) {
  std::vector<bool> found(terms.size(), false);
  // The title is short and often enough: the note is read only when needed.
  if (allIn(foldCase(title), terms, found)) return true;
  if (!content) return false;
  // Most notes hold none of a rare word: their stored bytes say so without
  // reading them as JSON.
  const std::string folded = foldCase(*content);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!found[i] && !noteMayHold(folded, *terms[i])) return false;
  }
  return allIn(foldCase(extractPlaintext(std::string(*content))), terms, found);
}

std::string_view textOf(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

void deletePreparedTerm(void* term) { delete static_cast<PreparedTerm*>(term); }

void matchesFunction(sqlite3_context* context, int count, sqlite3_value** values) {
  if (count < 2) {
    sqlite3_result_error(context, "qiv_task_matches needs a title and a content", -1);
    return;
  }
  // The terms are the same for every row of a statement: each is prepared
  // once and kept with its argument.
  std::vector<const PreparedTerm*> terms;
  terms.reserve(static_cast<std::size_t>(count - 2));
  for (int i = 2; i < count; ++i) {
    auto* term = static_cast<const PreparedTerm*>(sqlite3_get_auxdata(context, i));
    if (term == nullptr) {
      sqlite3_set_auxdata(context, i, new PreparedTerm(textOf(values[i])), deletePreparedTerm);
      term = static_cast<const PreparedTerm*>(sqlite3_get_auxdata(context, i));
      if (term == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
      }
    }
    terms.push_back(term);
  }
  std::optional<std::string_view> content;
  if (sqlite3_value_type(values[1]) != SQLITE_NULL) content = textOf(values[1]);
  sqlite3_result_int(context, preparedTermsMatch(textOf(values[0]), content, terms) ? 1 : 0);
}

}  // namespace

bool taskTextMatches(std::string_view title, std::optional<std::string_view> content,
                     std::span<const std::string_view> foldedTerms) {
  std::vector<std::unique_ptr<PreparedTerm>> owned;
  std::vector<const PreparedTerm*> terms;
  for (const std::string_view term : foldedTerms) terms.push_back(owned.emplace_back(new PreparedTerm(term)).get());
  return preparedTermsMatch(title, content, terms);
}

int registerTextMatch(sqlite3* db) {
  return sqlite3_create_function_v2(db, "qiv_task_matches", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    matchesFunction, nullptr, nullptr, nullptr);
}

}  // namespace qiv
