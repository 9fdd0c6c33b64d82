// Substring search for the store's task search, as one SQL function:
// qiv_contains(text, needle) is 1 when `text` holds `needle`, letters
// A-Z matching a-z, every other byte only itself; `needle` comes already
// lower-cased. It finds what LIKE '%needle%' finds (with "%", "_" and "\"
// taken literally), without LIKE's byte-at-a-time scan. Any thread.
#pragma once

#include <string>
#include <string_view>

struct sqlite3;

namespace qiv {

// Whether `text` holds `loweredNeedle`, ASCII letters folded.
bool containsIgnoringAsciiCase(std::string_view text, std::string_view loweredNeedle);

// `text` with A-Z turned into a-z.
std::string lowerAscii(std::string_view text);

// Makes qiv_contains known to the connection; the engine's result code.
int registerTextMatch(sqlite3* db);

}  // namespace qiv
