// Markdown (CommonMark with the common extensions: tables, strikethrough,
// task lists, autolinks) to a Delta document, for pasted Markdown files.
// Any thread.
#pragma once

#include <string_view>

#include "core/delta/delta.h"

namespace qiv {

// Headings, lists (task lists as checklists, nesting as indents), quotes
// and code blocks become lines with line attributes; emphasis, strong,
// strikethrough, code spans and links inline attributes; images image
// embeds; table cells are separated by tabs, one row a line; raw HTML
// blocks are converted as HTML. Empty for text without content.
Delta markdownToDelta(std::string_view markdown);

}  // namespace qiv
