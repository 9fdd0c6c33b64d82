/*
 * Applies edits to document_ and keeps the selection, the style waiting for the next typed text
 * and the undo history in step with them. The text, format and indent operations run inside
 * beginGroup() and endGroup(); the document reports the resulting edits to record(), which files
 * them under one Step, so history is built from what the document did and not from the calls. The
 * pending style counts only at pendingAt_ and is dropped once the selection leaves that place.
 * Undo and redo pass a Step between the two stacks through replay(), and record() ignores the
 * edits reported meanwhile.
 */
#include "presentation/widgets/task_editor/editor_controller.h"

#include <algorithm>

#include "core/delta/note_document.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

// Measured from the latest insert that joined the step, not from its first, so steady typing can
// go on joining for longer than this.
constexpr auto kTypingGroupWindow = std::chrono::milliseconds(1000);
constexpr int kMaxIndent = 8;

// Attributes that belong to the embed they sit on and never spread to text.
bool isEmbedAttribute(const std::string& key) { return key == "style" || key == "width"; }

// Lays `over` on `base`: a null value erases the key, another value replaces it. {bold: true}
// under {bold: null, italic: true} gives {italic: true}. An `over` that is no object leaves `base`
// as it is.
void overlay(DeltaJson& base, const DeltaJson& over) {
  if (!over.is_object()) return;
  if (!base.is_object()) base = DeltaJson::object();
  for (auto it = over.begin(); it != over.end(); ++it) {
    if (it->is_null()) {
      base.erase(it.key());
    } else {
      base[it.key()] = *it;
    }
  }
  // "No attributes" is held as null, not as an empty object, so callers can test with is_object()
  // alone.
  if (base.empty()) base = nullptr;
}

}  // namespace

EditorController::EditorController() {
  document_.setTypingAttributes([this](std::size_t index, const std::string& text) {
    DeltaJson style = typingStyleAt(index);
    // What the user typed used the pending style up; a line break keeps it
    // for the new line (see PendingStyleQuillController).
    if (text == "\n" && pending_.is_object()) {
      // The link is left out so that it does not run on into the new line. The rest moves to index
      // + 1, the position just after the break.
      DeltaJson kept = pending_;
      kept.erase("link");
      pending_ = kept.empty() ? DeltaJson() : kept;
      pendingAt_ = index + 1;
    } else {
      pending_ = nullptr;
      pendingAt_.reset();
    }
    return style;
  });
  connections_.push_back(document_.signalEdit().connect(sigc::mem_fun(*this, &EditorController::record)));
  connections_.push_back(document_.buffer()->signal_mark_set().connect(
      [this](const Gtk::TextIter&, const Glib::RefPtr<Gtk::TextMark>& mark) {
        // The buffer emits this signal for any mark; only the caret and the other end of the
        // selection matter here.
        if (mark != document_.buffer()->get_insert() && mark != document_.buffer()->get_selection_bound()) return;
        const TextSelection now = selection();
        // Setting a selection can move two marks and signal twice; comparing with the last known
        // selection reports one real change once.
        if (now == lastSelection_) return;
        lastSelection_ = now;
        // The pending style belongs to one caret position. Moving away or selecting a range gives
        // it up, so it can't surface later at an unrelated place.
        if (pendingAt_ && (!now.collapsed() || now.base != *pendingAt_)) {
          pending_ = nullptr;
          pendingAt_.reset();
        }
        selectionChanged_.emit();
      }));
}

// The handlers capture this object, so they are cut off before its members are destroyed.
EditorController::~EditorController() {
  for (sigc::connection& c : connections_) c.disconnect();
}

// Steps hold positions in the old text, so both stacks have to go along with it.
void EditorController::loadDocument(const Delta& document) {
  document_.load(document);
  undo_.clear();
  redo_.clear();
  pending_ = nullptr;
  pendingAt_.reset();
  setSelection({0, 0});
}

// The fixed end (selection_bound) is the base and the caret (insert) is the extent; setSelection()
// passes them back in the same roles.
TextSelection EditorController::selection() const {
  const auto& buffer = document_.buffer();
  return {document_.indexOf(buffer->get_iter_at_mark(buffer->get_selection_bound())),
          document_.indexOf(buffer->get_iter_at_mark(buffer->get_insert()))};
}

void EditorController::setSelection(TextSelection selection) {
  // While a large note arrives, the caret may go anywhere in what is there.
  const std::size_t length = document_.loading() ? document_.loadedLength() : document_.length();
  // The last valid position lies before the final line break: with length 6 it is 5. A length of 0
  // gives 0 instead of wrapping around.
  const std::size_t last = length > 0 ? length - 1 : 0;
  selection.base = std::min(selection.base, last);
  selection.extent = std::min(selection.extent, last);
  document_.buffer()->select_range(document_.iterAt(selection.extent), document_.iterAt(selection.base));
}

// Text continues the style of the character before it. At the start of the document or of a line
// there is none to continue, so only the pending style applies.
DeltaJson EditorController::typingStyleAt(std::size_t index) const {
  DeltaJson style;
  if (index > 0) {
    Gtk::TextIter before = document_.iterAt(index - 1);
    if (before.get_char() != '\n') {
      style = document_.inlineAttributesAt(index - 1);
      if (style.is_object()) {
        for (auto it = style.begin(); it != style.end();) {
          it = isEmbedAttribute(it.key()) ? style.erase(it) : std::next(it);
        }
        if (style.empty()) style = nullptr;
      }
    }
  }
  // Laid on last, so a pending null can switch off an inherited attribute, as when bold is turned
  // off in the middle of a bold word.
  if (pendingAt_ && *pendingAt_ == index) overlay(style, pending_);
  return style;
}

void EditorController::replaceText(std::size_t index, std::size_t length, const ReplaceData& data,
                                   std::optional<TextSelection> selectionAfter, bool) {
  beginGroup();
  Delta content;
  if (const auto* text = std::get_if<std::string>(&data)) {
    // Read before the removal below, while the pending style still stands as the caller left it.
    const DeltaJson style = typingStyleAt(index);
    // Line breaks inside the text take the attributes of the line they split.
    content.insert(*text, style);
  } else {
    content = std::get<Delta>(data);
  }
  if (length > 0) document_.remove(index, length);
  if (!content.empty()) {
    // Read after the removal, so if that joined two lines this describes the joined line.
    const DeltaJson line = document_.lineAttributesAt(index);
    Delta placed;
    for (const DeltaOp& op : content.ops()) {
      if (std::holds_alternative<std::string>(data) && op.isTextInsert() && op.text.find('\n') != std::string::npos) {
        // Cuts the text at its breaks so that text and breaks get different attributes: "one\ntwo"
        // becomes "one" with the typing style, "\n" with the line's attributes, then "two" with
        // the typing style. A Delta skips this and is placed as it came.
        std::string_view rest = op.text;
        while (!rest.empty()) {
          const std::size_t lineEnd = rest.find('\n');
          placed.insert(rest.substr(0, lineEnd), op.attributes);
          if (lineEnd == std::string_view::npos) break;
          placed.insert("\n", line);
          rest.remove_prefix(lineEnd + 1);
        }
      } else {
        placed.push(op);
      }
    }
    document_.insert(index, placed);
  }
  endGroup();
  if (selectionAfter) setSelection(*selectionAfter);
}

void EditorController::formatText(std::size_t index, std::size_t length, const std::string& key,
                                  const DeltaJson& value) {
  beginGroup();
  if (isLineAttribute(key)) {
    document_.formatLines(index, length, key, value);
  } else {
    document_.formatInline(index, length, key, value);
  }
  endGroup();
  // The selection has not moved, but the style under it may have, and listeners read both on this
  // signal.
  selectionChanged_.emit();
}

void EditorController::formatSelection(const std::string& key, const DeltaJson& value) {
  const TextSelection s = selection();
  if (s.collapsed() && !isLineAttribute(key)) {
    // A pending style left from another position must not mix with the new one.
    if (!pendingAt_ || *pendingAt_ != s.base) pending_ = nullptr;
    if (!pending_.is_object()) pending_ = DeltaJson::object();
    // A null is stored, not dropped: overlay() needs it to switch off what the text before the
    // caret would pass on.
    pending_[key] = value;
    pendingAt_ = s.base;
    selectionChanged_.emit();
    return;
  }
  formatText(s.start(), s.end() - s.start(), key, value);
}

// Ties the style to the caret as it is now, so move the caret first and call this after.
void EditorController::forcePendingStyle(DeltaJson style) {
  pending_ = std::move(style);
  pendingAt_ = selection().base;
  selectionChanged_.emit();
}

DeltaJson EditorController::selectionStyle() const {
  const TextSelection s = selection();
  DeltaJson style;
  if (s.collapsed()) {
    style = typingStyleAt(s.base);
    if (pendingAt_ && *pendingAt_ == s.base && pending_.is_object()) {
      // Keep switched-off attributes visible as off.
    }
    overlay(style, document_.lineAttributesAt(s.base));
    return style;
  }
  const Delta range = document_.slice(s.start(), s.end() - s.start());
  bool first = true;
  DeltaJson common;
  for (const DeltaOp& op : range.ops()) {
    DeltaJson attributes = op.attributes.is_object() ? op.attributes : DeltaJson::object();
    // Breaks are left out because they needn't carry the inline style of the text around them, and
    // would make two bold lines look not bold.
    if (op.isTextInsert() && op.text.find_first_not_of('\n') == std::string::npos) continue;  // breaks only
    if (first) {
      common = attributes;
      first = false;
      continue;
    }
    for (auto it = common.begin(); it != common.end();) {
      auto found = attributes.find(it.key());
      // Keeps a key only if this run has it with the same value: {bold, red} and then {bold, blue}
      // leave {bold}.
      it = (found == attributes.end() || *found != *it) ? common.erase(it) : std::next(it);
    }
  }
  if (common.is_object() && common.empty()) common = nullptr;
  // Line attributes shared by every selected line.
  DeltaJson lines;
  bool firstLine = true;
  std::size_t at = s.start();
  while (true) {
    const auto [start, end] = document_.lineRangeAt(at);
    DeltaJson line = document_.lineAttributesAt(start);
    if (!line.is_object()) line = DeltaJson::object();
    if (firstLine) {
      lines = line;
      firstLine = false;
    } else {
      for (auto it = lines.begin(); it != lines.end();) {
        auto found = line.find(it.key());
        it = (found == line.end() || *found != *it) ? lines.erase(it) : std::next(it);
      }
    }
    // `end` is the position of the line's break. A line that starts right at the selection end is
    // not part of it: in "ab\ncd\n" with 0..3 selected, end + 1 is 3 and the loop stops after
    // "ab".
    if (end + 1 >= s.end() || end + 1 >= document_.length()) break;
    at = end + 1;
  }
  overlay(common, lines);
  return common;
}

std::vector<std::pair<std::string, DeltaJson>> EditorController::selectionStyles() const {
  std::vector<std::pair<std::string, DeltaJson>> found;
  const TextSelection s = selection();
  auto add = [&](const DeltaJson& attributes) {
    if (!attributes.is_object()) return;
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
      std::pair<std::string, DeltaJson> entry{it.key(), *it};
      // Compares key and value together, so two colours give two entries, while a repeated one is
      // listed once, in the order first met.
      if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(std::move(entry));
    }
  };
  const Delta range = document_.slice(s.start(), s.end() - s.start());
  for (const DeltaOp& op : range.ops()) add(op.attributes);
  // The line attributes of every line touched, the last included.
  add(document_.lineAttributesAt(s.end() > s.start() ? s.end() - 1 : s.start()));
  return found;
}

// A partly bold selection has no common bold, so the first call makes all of it bold and the next
// removes it.
void EditorController::toggleInline(const std::string& key) {
  const DeltaJson style = selectionStyle();
  const bool on = style.is_object() && style.contains(key) && style[key] == true;
  formatSelection(key, on ? DeltaJson() : DeltaJson(true));
}

void EditorController::toggleLine(const std::string& key, const DeltaJson& value) {
  const DeltaJson style = selectionStyle();
  // Compares the value as well as the key, so choosing a bullet list on a numbered one switches
  // the kind instead of removing the list.
  const bool on = style.is_object() && style.contains(key) && style[key] == value;
  const TextSelection s = selection();
  formatText(s.start(), s.end() - s.start(), key, on ? DeltaJson() : value);
}

// Steps each line from its own indent, so lines keep their differences until one meets a limit: 7
// and 2 become 8 and 3, then 8 and 4.
void EditorController::indentSelection(int step) {
  const TextSelection s = selection();
  beginGroup();
  std::size_t at = s.start();
  while (true) {
    const auto [start, end] = document_.lineRangeAt(at);
    const DeltaJson line = document_.lineAttributesAt(start);
    int indent = line.is_object() && line.contains("indent") && line["indent"].is_number() ? line["indent"].get<int>() : 0;
    indent = std::clamp(indent + step, 0, kMaxIndent);
    // Level 0 is stored as no attribute at all. Only attributes change here, so the positions used
    // by the loop stay valid.
    document_.formatLines(start, 0, "indent", indent > 0 ? DeltaJson(indent) : DeltaJson());
    if (end + 1 >= s.end() || end + 1 >= document_.length()) break;
    at = end + 1;
  }
  endGroup();
  selectionChanged_.emit();
}

void EditorController::beginGroup() {
  // Groups nest, and only the outermost one starts afresh. The Step itself is created by the first
  // edit in record(), so a group without edits leaves no undo step.
  if (groupDepth_++ == 0) groupStarted_ = false;
}

void EditorController::endGroup() {
  if (groupDepth_ > 0 && --groupDepth_ == 0 && groupStarted_ && !undo_.empty()) {
    // The Step was created at the first edit; its closing selection is known only now.
    undo_.back().after = selection();
  }
}

void EditorController::record(const RichTextDocument::Edit& edit) {
  // Without this, undoing would record its own edits and clear the redo stack.
  if (replaying_) return;
  redo_.clear();
  const auto now = std::chrono::steady_clock::now();
  if (groupDepth_ > 0 && groupStarted_) {
    undo_.back().edits.push_back(edit);
    return;
  }
  // Typing one character after another is one step.
  if (groupDepth_ == 0 && !undo_.empty() && edit.kind == RichTextDocument::Edit::Kind::insert &&
      now - undo_.back().at < kTypingGroupWindow) {
    // Joins an insert that starts where the last one ended: "h" at 4 and then "i" at 5 become
    // "hi", as 4 + 1 = 5. A space or break on either side prevents it, so "cat dog" typed quickly
    // makes three steps: "cat", the space and "dog". `before` stays untouched, so undo returns to
    // the caret ahead of the first letter.
    Step& last = undo_.back();
    RichTextDocument::Edit& previous = last.edits.back();
    const std::string text = deltaToPlainText(edit.content);
    const std::string before = deltaToPlainText(previous.content);
    if (last.typed && last.edits.size() == 1 && previous.kind == RichTextDocument::Edit::Kind::insert &&
        before.find('\n') == std::string::npos && before.find(' ') == std::string::npos &&
        previous.index + previous.content.length() == edit.index && text.find('\n') == std::string::npos &&
        text.find(' ') == std::string::npos) {
      previous.content.append(edit.content);
      last.at = now;
      last.after = selection();
      return;
    }
  }
  // `before` comes from lastSelection_, what the mark handler last saw, and `after` from the marks
  // as they are now. Grouped edits never count as typed, so later typing can't join them.
  Step step{{edit}, lastSelection_, selection(), now, groupDepth_ == 0 && edit.kind == RichTextDocument::Edit::Kind::insert};
  undo_.push_back(std::move(step));
  if (groupDepth_ > 0) groupStarted_ = true;
}

void EditorController::replay(const Step& step, bool backwards) {
  replaying_ = true;
  if (backwards) {
    // Last edit first, since each position holds only in the text as the edits before it left it.
    // For a format edit, `content` brings back the earlier attributes and `after` the new ones.
    for (auto it = step.edits.rbegin(); it != step.edits.rend(); ++it) {
      switch (it->kind) {
        case RichTextDocument::Edit::Kind::insert: document_.remove(it->index, it->content.length()); break;
        case RichTextDocument::Edit::Kind::remove: document_.insert(it->index, it->content); break;
        case RichTextDocument::Edit::Kind::format: document_.applyAttributes(it->index, it->content); break;
      }
    }
  } else {
    for (const RichTextDocument::Edit& edit : step.edits) {
      switch (edit.kind) {
        case RichTextDocument::Edit::Kind::insert: document_.insert(edit.index, edit.content); break;
        case RichTextDocument::Edit::Kind::remove: document_.remove(edit.index, edit.content.length()); break;
        case RichTextDocument::Edit::Kind::format: document_.applyAttributes(edit.index, edit.after); break;
      }
    }
  }
  replaying_ = false;
  // Set once the text is back, because positions are clamped to the current length.
  setSelection(backwards ? step.before : step.after);
}

void EditorController::undo() {
  if (undo_.empty()) return;
  Step step = std::move(undo_.back());
  undo_.pop_back();
  replay(step, true);
  redo_.push_back(std::move(step));
  selectionChanged_.emit();
}

void EditorController::redo() {
  if (redo_.empty()) return;
  Step step = std::move(redo_.back());
  redo_.pop_back();
  replay(step, false);
  undo_.push_back(std::move(step));
  selectionChanged_.emit();
}

void PendingStyleQuillController::replaceText(std::size_t index, std::size_t length, const ReplaceData& data,
                                              std::optional<TextSelection> selection, bool ignoreFocus) {
  // Copied before the base call, which may move the caret and so clear the pending style.
  // Switched-off attributes are copied too, as nulls.
  DeltaJson remembered;
  if (const auto* text = std::get_if<std::string>(&data); text != nullptr && *text == "\n") {
    if (pendingStyle().is_object()) {
      remembered = DeltaJson::object();
      for (auto it = pendingStyle().begin(); it != pendingStyle().end(); ++it) {
        if (!isLineAttribute(it.key()) && it.key() != "link") remembered[it.key()] = *it;
      }
    }
  }
  EditorController::replaceText(index, length, data, selection, ignoreFocus);
  if (remembered.is_object() && !remembered.empty()) {
    DeltaJson style = pendingStyle().is_object() ? pendingStyle() : DeltaJson::object();
    for (auto it = remembered.begin(); it != remembered.end(); ++it) style[it.key()] = *it;
    // Runs after the base call, so the style is tied to the caret's new place. When nothing
    // differs, no signal is sent.
    if (style != pendingStyle()) forcePendingStyle(style);
  }
}

}  // namespace qiv
