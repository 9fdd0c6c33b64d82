// The note editor's own commands: "Remove formatting", "Format as table",
// Tab, the word moves that reach the end of the text, plain-text insertion.
// They work on the editor's controller. Main loop only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "presentation/widgets/task_editor/editor_controller.h"

namespace qiv {

// Removes every attribute found in the selection (inline and line alike)
// from the whole selection; the text stays.
void clearFormatting(EditorController& controller);

// One line of the document: where it starts, its text without the line
// break (none when it holds an embed) and its length without the break.
struct DocumentLine {
  std::size_t start;
  std::size_t length;
  std::optional<std::string> text;
};

// Every line from the one holding the selection start through the last
// one starting before the selection end.
std::vector<DocumentLine> selectedLines(const EditorController& controller);

// Rows of "label: value" aligned into columns: each text split at every
// colon, cells trimmed, every cell but the last followed by ":" and padded
// to its column's width; none for none, a text without a colon or one
// ending in a colon. Same length and order as `texts`.
std::vector<std::optional<std::string>> alignColonColumns(const std::vector<std::optional<std::string>>& texts);

// Aligns the selected lines with alignColonColumns, sets `monospaceFamily`
// as their font and selects them. One undo step.
void formatSelectionAsTable(EditorController& controller, const std::string& monospaceFamily);

// Replaces the selection by `text` and puts the caret after it.
void insertPlainText(EditorController& controller, const std::string& text);

// Whether nothing but white space (or nothing) follows `offset` in the
// document's text; an image counts as text. True outside the text.
bool onlyWhitespaceAfter(const EditorController& controller, std::size_t offset);
// The last caret position: the document length minus one.
std::size_t endOfText(const EditorController& controller);

// Tab in a line outside lists with a collapsed selection: inserts
// `tabWidth` spaces or one tab character at the caret. False (not handled)
// otherwise.
bool insertTab(EditorController& controller, int tabWidth, bool asSpaces);

}  // namespace qiv
