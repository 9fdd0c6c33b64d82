// The note editor of one task: toolbar and rich-text view over one note's
// Delta document. It builds the document from the stored body, reports
// every change as the document's Delta JSON, swaps the document when given
// other content, and installs the paste rules, key actions, context menu
// and the hooks of the image and voice-memo features. It saves nothing:
// its owner receives the changes. Main loop only.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "core/delta/delta.h"
#include "presentation/widgets/task_editor/editor_controller.h"
#include "presentation/widgets/task_editor/editor_toolbar.h"
#include "presentation/providers/paste_formatting.h"
#include "presentation/widgets/task_editor/rich_text_view.h"

namespace qiv {

class ProviderContainer;

struct QuillEditorWrapperConfig {
  std::optional<std::string> content;  // the note body as stored
  // The whole document as Delta JSON, after changes; changes made in one
  // turn of the main loop are reported once, after the next frame, or
  // earlier through deliverPendingChange().
  std::function<void(const std::string& json)> onChanged;
  std::string placeholder = "Start typing...";
  std::int64_t taskId = 0;
  std::int64_t attachmentTaskId = 0;

  // Settings read at the last build.
  int tabWidth = 4;
  bool tabAsSpaces = true;
  PasteFormatting pasteFormatting = PasteFormatting::keep;
  std::optional<std::string> fontFamily;  // the editor font; none: the theme's
  double fontSize = 14;
  bool compactLayout = false;

  // Neighbouring features; each may be empty.
  // Pastes the clipboard's images as attachments; true when it pasted any.
  std::function<Task<bool>(EditorController&, std::int64_t attachmentTaskId)> pasteImages;
  std::function<void(EditorController&, std::int64_t attachmentTaskId)> insertImagesFromPicker;
  std::function<void(EditorController&, std::int64_t attachmentTaskId)> toggleVoiceMemo;
  // Where the controller is published after the first frame; may be null.
  ProviderContainer* container = nullptr;
};

class QuillEditorWrapper : public Gtk::Box {
 public:
  explicit QuillEditorWrapper(QuillEditorWrapperConfig config);
  ~QuillEditorWrapper() override;

  // The owner's rebuild: takes the new settings; replaces the document
  // when the task changed (caret at the start) or when `content` differs
  // from the content it was last built from (the selection kept, clamped).
  // Never reports the replacement as a change; a change not yet reported
  // is dropped with the document it was made in.
  void update(QuillEditorWrapperConfig config);

  // Preferences changed while the note is open: takes the tab, paste and
  // font settings of `settings` (nothing else of it) and shows the font at
  // once; the document and the caret stay as they are.
  void followSettings(const QuillEditorWrapperConfig& settings);

  // Reports at once a change whose report is still queued, so that a save
  // reads what the editor holds even while busier idle work delays the
  // report; false when none was queued.
  bool deliverPendingChange();

  // The current document as note body text.
  std::string contentAsJson() const;

  PendingStyleQuillController& controller() { return controller_; }
  RichTextView& editor() { return view_; }
  EditorToolbar& toolbar() { return toolbar_; }
  // The task whose attachments the editor's features use.
  std::int64_t attachmentTaskId() const { return config_.attachmentTaskId; }
  // Puts `bar` (the voice memo bar) between the toolbar and the note.
  void setMemoBar(std::unique_ptr<Gtk::Widget> bar);
  bool hadFocus() const { return hadFocus_; }

  // Paste: the clipboard-paste hook (true: handled, the sequence runs), the
  // rich-text hook (the Delta to paste instead, or none), the plain-text
  // paste key (Ctrl+Shift+V), and the plain-text paste itself.
  [[nodiscard]] Task<bool> handleClipboardPaste();
  [[nodiscard]] Task<std::optional<Delta>> handleRichTextPaste(Delta delta, bool external);
  bool handlePastePlainKey(GdkEventKey* event);
  [[nodiscard]] Task<bool> pastePlainText();
  bool handleTabKey(GdkEventKey* event);
  // The view's paste (paste key, context menu).
  void pasteFromView();
  void buildContextMenu(Gtk::Menu& menu);

  // How many of our own calls of the built-in paste have not finished.
  int pasteDepthForTesting() const { return pasteDepth_; }

 private:
  [[nodiscard]] Task<void> pasteOffTurn();
  [[nodiscard]] Task<void> componentPaste();
  void replaceDocument(const std::optional<std::string>& content, bool taskChanged);
  void layOut();
  void applyFont();
  void scheduleChangeReport();
  void returnFocusToEditor();

  QuillEditorWrapperConfig config_;
  std::optional<std::string> lastContent_;
  PendingStyleQuillController controller_;
  RichTextView view_;
  Gtk::ScrolledWindow scroller_;
  EditorToolbar toolbar_;
  std::unique_ptr<Gtk::Widget> memoBar_;
  bool hadFocus_ = false;
  int pasteDepth_ = 0;
  bool published_ = false;
  ScopedConnection changeReport_;
  std::vector<sigc::connection> connections_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
