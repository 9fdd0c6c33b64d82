// Letter case as every search of qiv ignores it: Unicode simple case
// folding, one code point to one, so a position in folded text is the
// position of the same character in the original. The store's task search,
// the agent's search tool, the search panel and note snippets all fold
// here, so what one of them finds the others find too. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv {

// The simple case folding of `c` ("Ä" and "ä" give "ä", "ẞ" gives "ß",
// final "ς" gives "σ"); a code point without one comes back unchanged.
char32_t foldCase(char32_t c);

// Every code point of `text` folded, as UTF-8; ill-formed sequences give
// U+FFFD.
std::string foldCase(std::string_view text);

// `codePoints` folded one by one.
std::u32string foldCase(std::u32string_view codePoints);

// The byte ranges (offset, length) in `text` of the occurrences of `query`
// compared folded, left to right and not overlapping; empty for an empty
// query. Each range covers whole characters of `text`, whose folded form
// may be longer or shorter in bytes than the query.
std::vector<std::pair<std::size_t, std::size_t>> foldedOccurrences(std::string_view text, std::string_view query);

}  // namespace qiv
