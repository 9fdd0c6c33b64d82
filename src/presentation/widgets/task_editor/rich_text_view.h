// The note editor's text view: shows the controller's document, draws list
// markers and checkboxes in the margin, keeps the caret before the final
// line break, and routes keys, paste, copy and the context menu to the
// editor's hooks and commands. Main loop only.
#pragma once

#include <gtkmm/menu.h>
#include <gtkmm/textview.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/delta/delta.h"
#include "presentation/widgets/task_editor/attachment_image_view.h"
#include "presentation/widgets/task_editor/editor_controller.h"

namespace qiv {

class RichTextView : public Gtk::TextView {
 public:
  struct Hooks {
    // Asked first with every key press; true when it handled the key.
    std::function<bool(GdkEventKey*)> keyHandler;
    // Runs instead of the built-in paste.
    std::function<void()> paste;
    // Adds to or changes the context menu before it opens; it may hide
    // every item (the menu then does not open).
    std::function<void(Gtk::Menu&)> buildContextMenu;
    // Where inline images find their attachments.
    ImageViewHost images;
  };

  // What the last copy or cut in any note editor put on the clipboard, so
  // that pasting it back keeps its formatting.
  struct CopyBuffer {
    std::string text;
    Delta content;
  };
  static const std::optional<CopyBuffer>& copyBuffer();

  // `controller` outlives the view.
  RichTextView(EditorController& controller, Hooks hooks);
  ~RichTextView() override;

  // Where the last secondary-button press was (window coordinates of the
  // text), or none; a primary press clears it.
  std::optional<std::pair<double, double>> secondaryClickPosition() const { return secondaryClick_; }

  // The hint shown while the note is empty.
  void setPlaceholder(std::string text) {
    placeholder_ = std::move(text);
    queue_draw();
  }

  // Word moves forward (Ctrl+Right, with Shift, Ctrl+Delete): true when the
  // caret sat before trailing white space only and the move went to the
  // end of the text instead.
  bool moveWordForward(bool extend);
  bool deleteWordForward();

 protected:
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_populate_popup(Gtk::Menu* menu) override;
  void on_style_updated() override;

 private:
  // The sizes of list marks for the view's font, in pixels: the side of a
  // checklist box and the gutter before a list line's text.
  struct ListMarks {
    int box = 12;
    int gutter = 28;
  };
  ListMarks listMarks();
  // The theme's text colour, which the list marks are drawn in.
  Gdk::RGBA textColour();
  void addImageAt(GtkTextChildAnchor* anchor);
  void rememberCopy();
  bool handleReturn();
  std::optional<std::string> checklistAt(double bufferX, double bufferY, Gtk::TextIter& line) const;

  EditorController& controller_;
  Hooks hooks_;
  std::optional<std::pair<double, double>> secondaryClick_;
  std::string placeholder_;
  std::vector<sigc::connection> connections_;
};

}  // namespace qiv
