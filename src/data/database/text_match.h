// The store's task search, as one SQL function:
// qiv_task_matches(title, content, term, ...) is 1 when every term occurs
// in the task's title or in the plain text of its note (the text the
// editor shows, extractPlaintext), compared with letter case folded
// (foldCase); the terms come folded. The stored JSON of a note is never
// searched: quotes and backslashes match as typed, and the words of the
// storage format ("insert", "attributes") match nothing they do not show.
// A note is read as JSON only when its stored bytes leave a match possible.
// Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;

namespace qiv {

// Whether every one of `foldedTerms` occurs in the folded `title` or the
// folded plain text of `content`. True when there are no terms.
bool taskTextMatches(std::string_view title, std::optional<std::string_view> content,
                     std::span<const std::string_view> foldedTerms);

// Makes qiv_task_matches known to the connection; the engine's result code.
int registerTextMatch(sqlite3* db);

}  // namespace qiv
