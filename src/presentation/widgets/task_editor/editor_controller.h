// The note editor's controller: the document, the selection, the edit
// operations that the toolbar, the commands, paste and the hooks of other
// views use, the pending style, and undo and redo. Positions are UTF-16
// code units (an image counts one); the document's length includes its
// final line break. Main loop only; owned by the editor view.
#pragma once

#include <sigc++/signal.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/lifetime.h"
#include "core/delta/delta.h"
#include "presentation/widgets/task_editor/rich_text_document.h"

namespace qiv {

struct TextSelection {
  std::size_t base = 0;
  std::size_t extent = 0;
  std::size_t start() const { return std::min(base, extent); }
  std::size_t end() const { return std::max(base, extent); }
  bool collapsed() const { return base == extent; }
  friend bool operator==(const TextSelection&, const TextSelection&) = default;
};

class EditorController {
 public:
  EditorController();
  virtual ~EditorController();
  EditorController(const EditorController&) = delete;
  EditorController& operator=(const EditorController&) = delete;

  RichTextDocument& document() { return document_; }
  const RichTextDocument& document() const { return document_; }

  // Replaces the document without recording or reporting a change; the
  // history is cleared and the caret goes to the start.
  void loadDocument(const Delta& document);

  TextSelection selection() const;
  // Clamped into the document (0 .. length - 1).
  void setSelection(TextSelection selection);

  // Replaces [index, index + length) by `data` (text takes the attributes
  // of the text before it and the pending style; a Delta keeps its own),
  // then selects `selection` when given. One undo step.
  using ReplaceData = std::variant<std::string, Delta>;
  virtual void replaceText(std::size_t index, std::size_t length, const ReplaceData& data,
                           std::optional<TextSelection> selection, bool ignoreFocus = false);

  // Sets (a value) or removes (null) `key` over the range: a line attribute
  // on every line touched, an inline one on the text. One undo step.
  void formatText(std::size_t index, std::size_t length, const std::string& key, const DeltaJson& value);
  // formatText over the selection; at a collapsed caret an inline attribute
  // becomes part of the pending style instead.
  void formatSelection(const std::string& key, const DeltaJson& value);
  // Bold and the like: removed when the whole selection (or the caret's
  // style) has it, else set.
  void toggleInline(const std::string& key);
  // Lists, quotes, code blocks, headings: removed when every selected line
  // has this value, else set.
  void toggleLine(const std::string& key, const DeltaJson& value);
  // Indents (+1) or outdents (-1) every selected line, within 0..8.
  void indentSelection(int step);

  // The attributes in effect over the selection: at a caret the style the
  // next typed text gets plus the line's attributes; over a range the
  // attributes common to all of it.
  DeltaJson selectionStyle() const;
  // Every distinct attribute found anywhere in the selection, inline and
  // line alike, as (key, value) pairs.
  std::vector<std::pair<std::string, DeltaJson>> selectionStyles() const;

  const DeltaJson& pendingStyle() const { return pending_; }
  void forcePendingStyle(DeltaJson style);

  bool canUndo() const { return !undo_.empty(); }
  bool canRedo() const { return !redo_.empty(); }
  void undo();
  void redo();

  // Groups every change until the matching end into one undo step.
  void beginGroup();
  void endGroup();

  // Alive while the controller exists: for work that comes back to it
  // after a dialog or a store call.
  LifetimeToken lifetime() const { return lifetime_.token(); }

  // Any change of the document, after it happened (not loads).
  sigc::signal<void()>& signalChanged() { return document_.signalChanged(); }
  // The selection or the pending style changed.
  sigc::signal<void()>& signalSelectionChanged() { return selectionChanged_; }

 protected:
  // The inline attributes text typed or replaced at `index` gets.
  DeltaJson typingStyleAt(std::size_t index) const;

 private:
  struct Step {
    std::vector<RichTextDocument::Edit> edits;
    TextSelection before;
    TextSelection after;
    std::chrono::steady_clock::time_point at;
    bool typed = false;  // one typed insert, which the next one may join
  };
  void record(const RichTextDocument::Edit& edit);
  void replay(const Step& step, bool backwards);

  RichTextDocument document_;
  DeltaJson pending_;  // object or null; a null value switches an attribute off
  std::optional<std::size_t> pendingAt_;
  std::vector<Step> undo_;
  std::vector<Step> redo_;
  int groupDepth_ = 0;
  bool groupStarted_ = false;
  bool replaying_ = false;
  TextSelection lastSelection_;
  sigc::signal<void()> selectionChanged_;
  std::vector<sigc::connection> connections_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

// The note controller: new lines keep the pending inline style (except a
// link), so bold switched on at an empty line survives Enter.
class PendingStyleQuillController : public EditorController {
 public:
  void replaceText(std::size_t index, std::size_t length, const ReplaceData& data,
                   std::optional<TextSelection> selection, bool ignoreFocus = false) override;
};

}  // namespace qiv
