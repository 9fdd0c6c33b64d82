// How the store turns typed search text into LIKE patterns that the SQL
// engine always accepts. SQLite refuses a statement whose expression tree
// is deeper than 1000 and a LIKE pattern longer than 50,000 bytes; a
// lookup must answer, never fail, so the terms are bounded before they
// reach SQL. Bounding only ever widens a search: a term cut to its first
// code points, or a term dropped, matches a superset of the rows the whole
// query would. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

// Terms beyond this many distinct ones are ignored. Each term adds two
// levels to the WHERE tree, so this stays far below the engine's depth
// limit.
inline constexpr std::size_t kMaxSearchTerms = 64;
// Code points kept of one term (at most 4 bytes each, well inside the
// engine's pattern limit with the two "%" around it).
inline constexpr std::size_t kMaxSearchTermLength = 1000;

// The white-space separated terms of `query` (Unicode White_Space),
// duplicates dropped with the first kept, in order, at most kMaxSearchTerms,
// each cut to kMaxSearchTermLength code points. Empty for a blank query.
std::vector<std::string> boundedSearchTerms(std::string_view query);

// `text` trimmed of Unicode white space and cut to kMaxSearchTermLength
// code points: one search term that may hold blanks.
std::string boundedSearchPhrase(std::string_view text);

}  // namespace qiv
