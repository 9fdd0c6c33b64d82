/*
 * Implements editing commands on top of the controller's selection, document and replace and
 * format calls. The table command chains three steps: it collects the selected lines, computes
 * aligned texts without touching the document, then writes the results back and restores a
 * selection over them. Offsets and lengths passed to the controller are counted in UTF-16 units,
 * not bytes, so lengths of arbitrary text go through utf16Length.
 */
#include "presentation/widgets/task_editor/editor_commands.h"

#include <algorithm>

#include "core/delta/note_document.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

std::string trimmed(const std::string& s) {
  const std::u32string c = toCodePoints(s);
  std::size_t from = 0, to = c.size();
  while (from < to && isUnicodeWhiteSpace(c[from])) ++from;
  while (to > from && isUnicodeWhiteSpace(c[to - 1])) --to;
  return fromCodePoints(std::u32string_view(c).substr(from, to - from));
}

std::string trimmedEnd(const std::string& s) {
  std::u32string c = toCodePoints(s);
  while (!c.empty() && isUnicodeWhiteSpace(c.back())) c.pop_back();
  return fromCodePoints(c);
}

}  // namespace

// Sets each style found on the selection to null, which takes the attribute off. Formatting does
// not change the text length, so the selection saved at the start still fits at the end.
void clearFormatting(EditorController& controller) {
  const TextSelection s = controller.selection();
  if (s.collapsed()) return;
  controller.beginGroup();
  for (const auto& [key, value] : controller.selectionStyles()) {
    controller.formatText(s.start(), s.end() - s.start(), key, nullptr);
  }
  controller.endGroup();
  controller.setSelection(s);
}

// Collects whole lines, even where the selection covers only part of them; a bare caret gives its
// own line. A line with an embed gets no text, which keeps later steps from rewriting it.
std::vector<DocumentLine> selectedLines(const EditorController& controller) {
  std::vector<DocumentLine> lines;
  const TextSelection s = controller.selection();
  const RichTextDocument& document = controller.document();
  const std::size_t length = document.length();
  std::size_t at = s.start();
  while (at < length) {
    const auto [start, end] = document.lineRangeAt(at);
    const Delta content = document.slice(start, end - start);
    std::optional<std::string> text;
    if (std::none_of(content.ops().begin(), content.ops().end(), [](const DeltaOp& op) { return op.isEmbed(); })) {
      text = deltaToPlainText(content);
    }
    lines.push_back({start, end - start, text});
    const std::size_t next = end + 1;
    // A selection that ends at the start of a line does not include that line: in "ab\ncd\n",
    // selecting 0 to 3 gives only "ab".
    if (next >= s.end() || next >= length) break;
    at = next;
  }
  return lines;
}

// Cuts each text at its colons and pads the cells so that the columns line up. "a: 1" and "long:
// 22" become "a:    1" and "long: 22". The result has one entry per input, in the same order, and
// the caller depends on that to match lines.
std::vector<std::optional<std::string>> alignColonColumns(const std::vector<std::optional<std::string>>& texts) {
  std::vector<std::optional<std::vector<std::string>>> rows;
  for (const std::optional<std::string>& text : texts) {
    // Lines without a colon, or ending in one like a heading, are left out. The colon test comes
    // before back(), which ensures that the trimmed text is not empty.
    if (!text || text->find(':') == std::string::npos || trimmedEnd(*text).back() == ':') {
      rows.emplace_back();
      continue;
    }
    std::vector<std::string> cells;
    std::size_t from = 0;
    while (true) {
      const std::size_t colon = text->find(':', from);
      cells.push_back(trimmed(text->substr(from, colon == std::string::npos ? std::string::npos : colon - from)));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    rows.emplace_back(std::move(cells));
  }
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (!row) continue;
    // The last cell of a row is neither measured nor padded, as nothing follows it.
    for (std::size_t k = 0; k + 1 < row->size(); ++k) {
      if (widths.size() <= k) widths.resize(k + 1, 0);
      // The 1 is for the colon, and the one added to the pad later is the gap. For "a" and "long"
      // the width is 5 and the pad 6.
      widths[k] = std::max(widths[k], utf16Length((*row)[k]) + 1);
    }
  }
  std::vector<std::optional<std::string>> out;
  for (const auto& row : rows) {
    if (!row) {
      out.emplace_back();
      continue;
    }
    std::string line;
    for (std::size_t k = 0; k < row->size(); ++k) {
      if (k + 1 == row->size()) {
        line += (*row)[k];
        break;
      }
      std::string cell = (*row)[k] + ":";
      const std::size_t pad = widths[k] + 1;
      for (std::size_t n = utf16Length(cell); n < pad; ++n) cell += ' ';
      line += cell;
    }
    out.emplace_back(trimmedEnd(line));
  }
  return out;
}

void formatSelectionAsTable(EditorController& controller, const std::string& monospaceFamily) {
  const std::vector<DocumentLine> lines = selectedLines(controller);
  if (lines.empty()) return;
  std::vector<std::optional<std::string>> texts;
  for (const DocumentLine& line : lines) texts.push_back(line.text);
  const std::vector<std::optional<std::string>> aligned = alignColonColumns(texts);
  controller.beginGroup();
  // Goes from the last line to the first: a replacement changes the line's length, and this way
  // the starts of the lines still to come remain right.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!aligned[i]) continue;
    // An unchanged line is not replaced, so the formatting inside it is kept.
    if (aligned[i] != lines[i].text) {
      controller.replaceText(lines[i].start, lines[i].length, Delta().insert(*aligned[i]), std::nullopt);
    }
    if (!aligned[i]->empty()) {
      controller.formatText(lines[i].start, utf16Length(*aligned[i]), "font", monospaceFamily);
    }
  }
  controller.endGroup();
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // One is added per line for its newline, and the last newline is taken off again below. New
    // lengths 7 and 8 give 8 + 9 = 17, so the selection spans 16.
    total += (aligned[i] ? utf16Length(*aligned[i]) : lines[i].length) + 1;
  }
  controller.setSelection({lines.front().start, lines.front().start + total - 1});
}

void insertPlainText(EditorController& controller, const std::string& text) {
  const TextSelection s = controller.selection();
  // The caret goes behind the new text; an emoji of four UTF-8 bytes, for instance, moves it by
  // two units.
  const std::size_t after = s.start() + utf16Length(text);
  controller.replaceText(s.start(), s.end() - s.start(), text, TextSelection{after, after});
}

// An offset at or past the end counts as true. Newlines are whitespace here, while an embed makes
// the answer false.
bool onlyWhitespaceAfter(const EditorController& controller, std::size_t offset) {
  const RichTextDocument& document = controller.document();
  const std::size_t length = document.length();
  if (offset >= length) return true;
  for (Gtk::TextIter it = document.iterAt(offset); !it.is_end(); it.forward_char()) {
    const gunichar c = it.get_char();
    if (it.get_child_anchor()) return false;
    if (!isUnicodeWhiteSpace(c)) return false;
  }
  return true;
}

// The position in front of the document's last character; the check keeps an empty document from
// wrapping below zero.
std::size_t endOfText(const EditorController& controller) {
  const std::size_t length = controller.document().length();
  return length > 0 ? length - 1 : 0;
}

// Returns false, with nothing changed, for a selection or a line in a list, so the caller can
// handle the key differently.
bool insertTab(EditorController& controller, int tabWidth, bool asSpaces) {
  const TextSelection s = controller.selection();
  if (!s.collapsed()) return false;
  const DeltaJson line = controller.document().lineAttributesAt(s.base);
  if (line.is_object() && line.contains("list")) return false;
  // The width is held to 1 to 8, so 0 inserts one space and 12 inserts eight. The text is plain
  // ASCII, so its byte size also serves as the caret offset.
  const std::string tab = asSpaces ? std::string(static_cast<std::size_t>(std::clamp(tabWidth, 1, 8)), ' ') : "\t";
  controller.replaceText(s.base, 0, tab, TextSelection{s.base + tab.size(), s.base + tab.size()});
  return true;
}

}  // namespace qiv
