/*
 * Cuts typed text into search terms by code points rather than bytes, so a cut never splits a
 * UTF-8 sequence.
 */
#include "data/database/search_terms.h"

#include <algorithm>

#include "core/utils/utf16.h"

namespace qiv {

namespace {

std::string boundedTerm(std::u32string_view points) {
  return fromCodePoints(points.substr(0, std::min(points.size(), kMaxSearchTermLength)));
}

}  // namespace

std::vector<std::string> boundedSearchTerms(std::string_view query) {
  std::vector<std::string> terms;
  const std::u32string points = toCodePoints(query);
  std::size_t begin = 0;
  while (begin < points.size() && terms.size() < kMaxSearchTerms) {
    if (isUnicodeWhiteSpace(points[begin])) {
      ++begin;
      continue;
    }
    std::size_t end = begin;
    while (end < points.size() && !isUnicodeWhiteSpace(points[end])) ++end;
    std::string term = boundedTerm(std::u32string_view(points).substr(begin, end - begin));
    // Compared after the cut, so words differing only past the length limit count as one. Repeats
    // use up no place: "a b a" gives "a", "b".
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    begin = end;
  }
  return terms;
}

// Trimming first keeps leading blanks from using up the length.
std::string boundedSearchPhrase(std::string_view text) {
  return boundedTerm(toCodePoints(trimUnicodeWhiteSpace(text)));
}

}  // namespace qiv
