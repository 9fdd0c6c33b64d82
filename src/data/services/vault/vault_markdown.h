// The text conversions of a Markdown vault: notes (Delta documents or legacy
// HTML) to Markdown on export, Markdown to the HTML that imported notes are
// stored as. Each follows a small fixed rule set, not full Markdown. Pure
// functions (the image linker aside); any thread. Input that is not
// well-formed UTF-8 is read with U+FFFD in place of each bad sequence.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::vault {

// Answers the link to write for an image source, or none to leave the image
// out. May throw; deltaToMarkdown lets it pass.
using ImageLinker = std::function<std::optional<std::string>(const std::string& source)>;

// The Markdown of Delta `operations` (a JSON list): text inserts as they
// stand, wrapped for bold ("**"), italic ("*") and code ("`"); image embeds
// as a line "![](link)"; everything else dropped. Throws
// std::invalid_argument when an "attributes" member is neither null nor an
// object, and whatever `linkImage` throws.
std::string deltaToMarkdown(const nlohmann::json& operations, const ImageLinker& linkImage);

// The Markdown of an HTML note: headings, paragraphs, list items and code
// blocks become their Markdown forms with the tags inside them stripped;
// b/strong, i/em and code outside them become emphasis and code; every other
// tag goes; runs of blank lines shrink to one; trimmed.
std::string htmlToMarkdown(std::string_view html);

// `html` without its tags, with &amp; &lt; &gt; &quot; decoded in that order.
std::string stripTags(std::string_view html);

// A note's content as Markdown: a Delta document through deltaToMarkdown,
// anything else (or a Delta document whose conversion throws) through
// htmlToMarkdown of the trimmed text.
std::string contentToMarkdown(std::string_view content, const ImageLinker& linkImage);

// The HTML of a Markdown note body: "#" headings, "-"/"*"/"+" and numbered
// items (one flat list), fenced code blocks and paragraphs, with
// inlineMarkdown inside; everything else stays as escaped text.
std::string markdownToHtml(std::string_view markdown);

// "**x**"/"__x__" to <b>, "*x*"/"_x_" to <i>, "`x`" to <code>, in that order,
// on one line of already escaped text.
std::string inlineMarkdown(std::string_view text);

// & < > " as their entities (the ampersand first).
std::string escapeHtml(std::string_view text);

// `text` without Unicode white space at both ends.
std::string trimWhiteSpace(std::string_view text);

}  // namespace qiv::vault
