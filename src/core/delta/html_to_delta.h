// HTML to a Delta document, for pasted clipboard HTML and notes stored as
// HTML by earlier versions. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/delta/delta.h"

namespace qiv {

// The document the HTML shows: paragraphs, headings, lists (numbered,
// bullet, checklists, nested as indents), quotes and preformatted blocks as
// lines; bold, italic, underline, strike, code, links, colours, fonts and
// sizes (from elements and inline CSS) as inline attributes; images as
// image embeds with their width as CSS. Clipboard HTML is cut to the part
// between its StartFragment and EndFragment markers when it has them.
// Scripts, styles and the head show nothing. An empty Delta when the HTML
// holds no text; nullopt only when it cannot be parsed at all. Ill-formed
// UTF-8 is read with U+FFFD.
std::optional<Delta> htmlToDelta(std::string_view html);

}  // namespace qiv
