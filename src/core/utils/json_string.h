// JSON string literals written without building a document. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace qiv {

// Appends `text` to `out` as a JSON string, quotes included, written as
// nlohmann's compact dump writes it (two-character escapes where JSON has
// them, \u00xx for the other control characters, non-ASCII kept), so a
// hand-written document equals the library's. Invalid UTF-8 (a damaged
// title) becomes U+FFFD rather than failing.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace qiv
