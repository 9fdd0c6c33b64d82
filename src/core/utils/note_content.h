// Pure functions on a task's note. A note is a Delta document (a JSON list of
// operations: {"insert": text or embed, "attributes": {...}}) as the note
// editor saves it; older notes may hold HTML instead, and every function
// accepts both. Input that is not well-formed UTF-8 is read with U+FFFD in
// place of each bad sequence; no function throws except std::bad_alloc.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv {

// The plain text of a note. Empty for none or an empty note. A Delta
// document gives its text inserts joined as they stand (line breaks kept,
// not trimmed; embeds add nothing). Anything else (HTML, plain text, or a
// bracketed text that is not a JSON list) has every tag "<...>" replaced by
// a space, every run of white space collapsed to one space, and is trimmed.
std::string extractPlaintext(const std::optional<std::string>& content);

// Whether a note carries no formatting: true for none, blank text and a
// Delta document whose operations are all plain text inserts (no
// "attributes" other than null, no "retain" or "delete"), the empty list
// included; false for anything else, HTML and unparsable text included.
bool contentIsPlain(const std::optional<std::string>& content);

// A Delta document holding `text` as one insert, ending in a line break (one
// is appended unless the text already ends with "\n").
std::string plaintextToDelta(std::string_view text);

// A piece of `text` around the first occurrence of `query`, compared without
// letter case (each character case-folded on its own, so positions stay
// those of the original text): the match with up to 80 characters before
// and after it, line feeds turned into spaces, "..." in front when the piece
// does not start the text and "..." behind when it does not end it.
// Characters are counted in UTF-16 code units, never splitting a character:
// a margin that would end inside one stops before it. Empty when either
// argument is empty or the query does not occur.
std::string extractSnippet(std::string_view text, std::string_view query);

}  // namespace qiv
