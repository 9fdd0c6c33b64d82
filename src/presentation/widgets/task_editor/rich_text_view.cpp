/*
 * Turns key presses, clicks and paste into calls on the controller, and paints list marks beside
 * the text instead of storing them in it. A line's formatting is read back from buffer tags, which
 * drawing and checkbox clicks both use, so that a click is tested against the same margin the box
 * was drawn from. Copy and cut also fill one slot shared by the views, which keeps the formatted
 * content next to its plain text. Handlers on the document and the buffer are connected in the
 * constructor and cut in the destructor, because they reach into the view or its buffer.
 */
#include "presentation/widgets/task_editor/rich_text_view.h"

#include <gdk/gdkkeysyms.h>
#include <gdkmm/pixbufloader.h>
#include <glibmm/base64.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <cmath>

#include "core/delta/note_document.h"
#include "presentation/widgets/task_editor/attachment_image_view.h"
#include "presentation/widgets/task_editor/editor_commands.h"
#include "presentation/widgets/task_editor/gtk_clipboard_service.h"

namespace qiv {
namespace {

// Serves as the view's left margin and is added again wherever list marks are drawn or clicked, so
// those places must go on using the same value.
constexpr int kTextMargin = 8;


// Line attributes live in tags named "l:key=value" that cover the line's end. A tag "l:indent=2"
// has its equals sign at position 8, so the key is the 6 characters from position 2 and the value
// is the JSON number 2.
DeltaJson lineAttributesOf(const Gtk::TextIter& inLine) {
  Gtk::TextIter end = inLine;
  // On an iterator that is already at a line end, forward_to_line_end() jumps to the end of the
  // next line, so an empty line would report its neighbour's attributes without this test.
  if (!end.ends_line()) end.forward_to_line_end();
  DeltaJson out = DeltaJson::object();
  for (const Glib::RefPtr<Gtk::TextTag>& tag : end.get_tags()) {
    const std::string name = tag->property_name().get_value().raw();
    if (name.size() > 2 && name[0] == 'l' && name[1] == ':') {
      const std::size_t equals = name.find('=');
      // Parsing runs with exceptions off: a malformed value comes back as a discarded JSON value,
      // which is why callers test the type before they read it.
      out[name.substr(2, equals - 2)] = DeltaJson::parse(name.substr(equals + 1), nullptr, false);
    }
  }
  return out;
}

// A missing or non-numeric indent counts as level 0, so plain items can be compared with indented
// ones when they are numbered.
int indentOf(const DeltaJson& line) {
  return line.contains("indent") && line["indent"].is_number() ? line["indent"].get<int>() : 0;
}

// Built on first use and empty until the first copy. Callers in this file may write to it;
// copyBuffer() hands it out read-only.
std::optional<RichTextView::CopyBuffer>& copySlot() {
  static std::optional<RichTextView::CopyBuffer> slot;
  return slot;
}

}  // namespace

const std::optional<RichTextView::CopyBuffer>& RichTextView::copyBuffer() { return copySlot(); }

RichTextView::RichTextView(EditorController& controller, Hooks hooks)
    : Gtk::TextView(controller.document().buffer()), controller_(controller), hooks_(std::move(hooks)) {
  set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  set_left_margin(kTextMargin);
  set_right_margin(kTextMargin);
  set_top_margin(6);
  set_bottom_margin(12);
  set_pixels_above_lines(6);
  set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
  get_style_context()->add_class("qiv-note-editor");

  connections_.push_back(controller_.document().signalLoadingChanged().connect(
      [this](bool loading) { set_editable(!loading); }));
  // The signal tells only of later changes, so a document that is already loading has to be
  // handled here.
  set_editable(!controller_.document().loading());
  connections_.push_back(controller_.document().signalAnchorAdded().connect(
      sigc::mem_fun(*this, &RichTextView::addImageAt)));
  // The caret never goes past the final line break.
  Glib::RefPtr<Gtk::TextBuffer> buffer = get_buffer();
  connections_.push_back(buffer->signal_mark_set().connect(
      [buffer](const Gtk::TextIter& at, const Glib::RefPtr<Gtk::TextMark>& mark) {
        // In "ab\n" the end is offset 3, so the caret goes back to 2, just before the break.
        // Moving the mark emits the signal again, but the position is then no longer the end and
        // the nested call returns here.
        if (!at.is_end() || buffer->get_char_count() == 0) return;
        Gtk::TextIter last = buffer->end();
        last.backward_char();
        if (last.get_char() != '\n') return;
        // Just the two selection marks are held back; other marks may rest at the very end of the
        // buffer.
        if (mark == buffer->get_insert()) {
          buffer->move_mark(mark, last);
        } else if (mark == buffer->get_selection_bound()) {
          buffer->move_mark(mark, last);
        }
      }));
  // The key-binding signals have no C++ wrappers.
  g_signal_connect(gobj(), "paste-clipboard", G_CALLBACK(+[](GtkTextView* view, gpointer self) {
                     auto* me = static_cast<RichTextView*>(self);
                     // Without a hook the toolkit's own paste goes on. With one, the emission is
                     // stopped first, or the clipboard would be inserted a second time by the
                     // default handler.
                     if (!me->hooks_.paste) return;
                     g_signal_stop_emission_by_name(view, "paste-clipboard");
                     me->hooks_.paste();
                   }),
                   this);
  // Connected handlers run before the default action of these signals, so on a cut the selected
  // text is still in the document when it is remembered.
  auto remember = +[](GtkTextView*, gpointer self) { static_cast<RichTextView*>(self)->rememberCopy(); };
  g_signal_connect(gobj(), "copy-clipboard", G_CALLBACK(remember), this);
  g_signal_connect(gobj(), "cut-clipboard", G_CALLBACK(remember), this);
}

void RichTextView::rememberCopy() {
  const TextSelection s = controller_.selection();
  // Copying with nothing selected leaves the clipboard as it was, so the remembered content stays
  // too.
  if (s.collapsed()) return;
  Delta content = controller_.document().slice(s.start(), s.end() - s.start());
  // Braced initialisers are evaluated from left to right, so the plain text is taken from the
  // content before the content is moved away. Swapping the two fields of CopyBuffer would break
  // this.
  copySlot() = CopyBuffer{deltaToPlainText(content), std::move(content)};
}

RichTextView::~RichTextView() {
  // The controller and its document outlive the view, so handlers left connected would call into a
  // destroyed object.
  for (sigc::connection& c : connections_) c.disconnect();
}

void RichTextView::addImageAt(GtkTextChildAnchor* anchor) {
  // The signal lends a bare pointer. Passing true takes a reference for the wrapper, which the
  // RefPtr later gives back without touching the lender's.
  Glib::RefPtr<Gtk::TextChildAnchor> held = Glib::wrap(anchor, true);
  auto* shown = Gtk::make_managed<AttachmentImageView>(controller_, *this, held, hooks_.images);
  shown->show_all();
  add_child_at_anchor(*shown, held);
}

// Stands in for the toolkit's line break and reports the key as handled on both paths. Each path
// groups its edits, so that the line break and the formatting that goes with it belong together.
bool RichTextView::handleReturn() {
  const TextSelection s = controller_.selection();
  const DeltaJson line = controller_.document().lineAttributesAt(s.start());
  const auto [start, end] = controller_.document().lineRangeAt(s.start());
  if (s.collapsed() && start == end && line.is_object() && line.contains("list")) {
    // Return on an empty list item ends the list.
    controller_.beginGroup();
    controller_.formatText(start, 0, "list", nullptr);
    controller_.formatText(start, 0, "indent", nullptr);
    controller_.endGroup();
    return true;
  }
  // The inline style at the caret goes on on the new line, except code and
  // links.
  DeltaJson carried = controller_.selectionStyle();
  if (carried.is_object()) {
    for (auto it = carried.begin(); it != carried.end();) {
      // erase() returns the entry after the removed one, so the loop steps forward by itself only
      // when it keeps an entry.
      it = (isLineAttribute(it.key()) || it.key() == "code" || it.key() == "link") ? carried.erase(it) : std::next(it);
    }
  }
  controller_.beginGroup();
  // Replaces any selection too: with 4 to 7 selected, the break goes in at 4 and the caret lands
  // at 5. The carried style was read before this, while the old selection was still in place.
  controller_.replaceText(s.start(), s.end() - s.start(), std::string("\n"), TextSelection{s.start() + 1, s.start() + 1});
  const auto [nextStart, nextEnd] = controller_.document().lineRangeAt(s.start() + 1);
  // The new line is empty only if Return was pressed at the end of the heading, and then it starts
  // as ordinary text. Splitting a heading in the middle leaves both halves headings.
  if (nextStart == nextEnd && line.is_object() && line.contains("header")) {
    controller_.formatText(nextStart, 0, "header", nullptr);
  }
  controller_.endGroup();
  if (carried.is_object() && !carried.empty()) controller_.forcePendingStyle(carried);
  scroll_to(get_buffer()->get_insert());
  return true;
}

bool RichTextView::moveWordForward(bool extend) {
  const TextSelection s = controller_.selection();
  if (!onlyWhitespaceAfter(controller_, s.extent)) return false;
  const std::size_t end = endOfText(controller_);
  if (!extend) {
    controller_.setSelection({end, end});
  } else if ((static_cast<long long>(end) - static_cast<long long>(s.base)) *
                 (static_cast<long long>(s.extent) - static_cast<long long>(s.base)) < 0) {
    // A negative product means that the end of the text and the moving edge lie on opposite sides
    // of the base, and the selection collapses instead of flipping over. Base 10, edge 4 and end
    // 12 give 2 * -6 = -12. The casts matter because unsigned differences would wrap around.
    controller_.setSelection({s.base, s.base});
  } else {
    controller_.setSelection({s.base, end});
  }
  return true;
}

bool RichTextView::deleteWordForward() {
  const TextSelection s = controller_.selection();
  // With a selection the key is left to the base class, as false lets the key handler go on.
  if (!s.collapsed() || !onlyWhitespaceAfter(controller_, s.base)) return false;
  const std::size_t end = endOfText(controller_);
  // If nothing follows the caret there is nothing to delete, yet the key still counts as handled.
  if (end > s.base) controller_.replaceText(s.base, end - s.base, std::string(), TextSelection{s.base, s.base});
  return true;
}

// The order decides who gets a key: the hook, the shortcuts, list indenting, Return, and last the
// base class.
bool RichTextView::on_key_press_event(GdkEventKey* event) {
  if (hooks_.keyHandler && hooks_.keyHandler(event)) return true;
  // Lock keys also set bits in the state. Keeping just these four lets the exact comparisons below
  // match with Caps Lock or Num Lock on.
  const guint mods = event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_META_MASK);
  // With Shift held the key arrives as a capital, so one lower-case value serves Ctrl+Z and
  // Ctrl+Shift+Z alike.
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (mods == GDK_CONTROL_MASK) {
    switch (key) {
      case GDK_KEY_b: controller_.toggleInline("bold"); return true;
      case GDK_KEY_i: controller_.toggleInline("italic"); return true;
      case GDK_KEY_u: controller_.toggleInline("underline"); return true;
      case GDK_KEY_z: controller_.undo(); scroll_to(get_buffer()->get_insert()); return true;
      case GDK_KEY_y: controller_.redo(); scroll_to(get_buffer()->get_insert()); return true;
      case GDK_KEY_Right: case GDK_KEY_KP_Right:
        if (moveWordForward(false)) return true;
        break;
      case GDK_KEY_Delete: case GDK_KEY_KP_Delete:
        if (deleteWordForward()) return true;
        break;
      default: break;
    }
  }
  if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
    if (key == GDK_KEY_z) {
      controller_.redo();
      return true;
    }
    if ((key == GDK_KEY_Right || key == GDK_KEY_KP_Right) && moveWordForward(true)) return true;
  }
  const TextSelection s = controller_.selection();
  const DeltaJson line = controller_.document().lineAttributesAt(s.start());
  const bool inList = line.is_object() && line.contains("list");
  // Tab indents inside a list or with text selected. A bare Tab elsewhere falls through to the
  // base class.
  if (event->keyval == GDK_KEY_Tab && mods == 0 && (inList || !s.collapsed())) {
    controller_.indentSelection(+1);
    return true;
  }
  // Shift+Tab may arrive as a key of its own, ISO_Left_Tab, or as Tab with the Shift bit, so both
  // forms are accepted.
  if (event->keyval == GDK_KEY_ISO_Left_Tab || (event->keyval == GDK_KEY_Tab && mods == GDK_SHIFT_MASK)) {
    controller_.indentSelection(-1);
    return true;
  }
  if ((event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) && (mods & ~GDK_SHIFT_MASK) == 0) {
    // The input method sees Return first: a press that confirms a composition must not break the
    // line as well.
    if (im_context_filter_keypress(event)) return true;
    return handleReturn();
  }
  return Gtk::TextView::on_key_press_event(event);
}

// Sets the line even when it returns none. The clickable strip is the gutter left of the text:
// with a line margin of 28 and a gutter of 28 the text starts at 36 and x from 10 to 36 counts,
// which takes in a 12 pixel box drawn from 18 to 30.
std::optional<std::string> RichTextView::checklistAt(double bufferX, double bufferY, Gtk::TextIter& line) const {
  int top = 0;
  get_line_at_y(line, static_cast<int>(bufferY), top);
  const DeltaJson attributes = lineAttributesOf(line);
  if (!attributes.contains("list") || !attributes["list"].is_string()) return std::nullopt;
  const std::string kind = attributes["list"].get<std::string>();
  if (kind != "checked" && kind != "unchecked") return std::nullopt;
  const int margin = kTextMargin + controller_.document().lineMargin(attributes);
  if (bufferX < margin - controller_.document().listGutter() + 2 || bufferX > margin) return std::nullopt;
  return kind;
}

bool RichTextView::on_button_press_event(GdkEventButton* event) {
  if (event->type == GDK_BUTTON_PRESS && event->window == get_window(Gtk::TEXT_WINDOW_TEXT)->gobj()) {
    int bx = 0, by = 0;
    // The event is in window coordinates, while lines are looked up in buffer coordinates, which
    // include the scrolling.
    window_to_buffer_coords(Gtk::TEXT_WINDOW_TEXT, static_cast<int>(event->x), static_cast<int>(event->y), bx, by);
    if (event->button == GDK_BUTTON_SECONDARY) {
      secondaryClick_ = std::make_pair(event->x, event->y);
    } else if (event->button == GDK_BUTTON_PRIMARY) {
      secondaryClick_.reset();
      Gtk::TextIter line;
      if (std::optional<std::string> kind = checklistAt(bx, by, line)) {
        const std::size_t index = controller_.document().indexOf(line);
        controller_.formatText(index, 0, "list", *kind == "checked" ? "unchecked" : "checked");
        // Stopping here keeps the base class from moving the caret or starting a selection on a
        // checkbox click.
        return true;
      }
      if (!has_focus() && get_can_focus()) grab_focus();
    }
  }
  return Gtk::TextView::on_button_press_event(event);
}

bool RichTextView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The text is painted first, and the marks then go on top of it.
  const bool result = Gtk::TextView::on_draw(cr);
  Gdk::Rectangle visible;
  get_visible_rect(visible);
  Gtk::TextIter line;
  int top = 0;
  get_line_at_y(line, visible.get_y(), top);
  const Gdk::RGBA colour = textColour();
  const ListMarks marks = listMarks();
  cr->save();
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  Glib::RefPtr<Pango::Layout> layout = create_pango_layout("");
  // An empty note still holds its final line break, so one character counts as empty.
  if (!placeholder_.empty() && get_buffer()->get_char_count() <= 1) {
    int wx = 0, wy = 0;
    buffer_to_window_coords(Gtk::TEXT_WINDOW_WIDGET, kTextMargin, 0, wx, wy);
    layout->set_text(placeholder_);
    cr->save();
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), 0.45);
    cr->move_to(wx, wy + get_top_margin() + get_pixels_above_lines());
    layout->show_in_cairo_context(cr);
    cr->restore();
  }
  Gtk::TextIter lastLine;
  int lastTop = 0;
  get_line_at_y(lastLine, visible.get_y() + visible.get_height(), lastTop);
  // Only the lines on screen: asking where a line lies lays it out.
  while (line.get_line() <= lastLine.get_line()) {
    const DeltaJson attributes = lineAttributesOf(line);
    if (attributes.contains("list") && attributes["list"].is_string()) {
      const std::string kind = attributes["list"].get<std::string>();
      const int margin = kTextMargin + controller_.document().lineMargin(attributes);
      Gdk::Rectangle caret;
      get_iter_location(line, caret);
      // wx: where the line's text begins; the mark ends a little before it.
      int wx = 0, wy = 0;
      buffer_to_window_coords(Gtk::TEXT_WINDOW_WIDGET, margin, caret.get_y(), wx, wy);
      // Falls back to 16 pixels when the caret rectangle has no height, so that marks can still be
      // centred on the line.
      const double lineHeight = caret.get_height() > 0 ? caret.get_height() : 16;
      if (kind == "checked" || kind == "unchecked") {
        // The tick's points are given on a grid of 12 by 12. With a box of 18 pixels a unit is
        // 1.5, so the line width becomes 1.8 and the tick keeps its shape.
        const double box = marks.box, unit = box / 12;
        const double bx = wx - 6 - box, by = wy + (lineHeight - box) / 2;
        cr->set_line_width(1.2 * unit);
        cr->rectangle(bx, by, box, box);
        cr->stroke();
        if (kind == "checked") {
          cr->move_to(bx + 2.5 * unit, by + 6 * unit);
          cr->line_to(bx + 5 * unit, by + 9 * unit);
          cr->line_to(bx + 9.5 * unit, by + 3 * unit);
          cr->stroke();
        }
      } else {
        std::string marker = "\u2022";
        if (kind == "ordered") {
          // Its number among the ordered items right above it at its level.
          int number = 1;
          const int indent = indentOf(attributes);
          Gtk::TextIter previous = line;
          // Walks up past the visible area, so numbers stay right while scrolled. For "a", an
          // indented "b" and then "c", the walk from "c" skips the deeper "b", counts "a" and
          // gives 2. An ordinary line, a shallower item or another kind of list at the same level
          // ends the run.
          while (previous.backward_line()) {
            const DeltaJson p = lineAttributesOf(previous);
            if (!p.contains("list") || indentOf(p) < indent) break;
            if (indentOf(p) == indent) {
              if (p["list"] != "ordered") break;
              ++number;
            }
          }
          marker = std::to_string(number) + ".";
        }
        layout->set_text(marker);
        int tw = 0, th = 0;
        layout->get_pixel_size(tw, th);
        // Marks are right-aligned 4 pixels before the text, so the dots of "9." and "10." line up.
        cr->move_to(wx - 4 - tw, wy + (lineHeight - th) / 2);
        layout->show_in_cairo_context(cr);
      }
    }
    // forward_line() fails on the last line, where the line number would stop growing and the loop
    // would not end.
    if (!line.forward_line()) break;
  }
  cr->restore();
  return result;
}

Gdk::RGBA RichTextView::textColour() {
  // The text node carries the theme's text colour; the view's own node
  // keeps the toolkit's default, black even on the dark theme.
  Gdk::RGBA colour;
  Glib::RefPtr<Gtk::StyleContext> style = get_style_context();
  // The application's colour is tried first, then the toolkit theme's. Neither lookup depends on
  // the widget's state, so an insensitive view is dimmed by hand; the fallback below is already
  // asked for by state.
  if (style->lookup_color("qiv_on_surface", colour) || style->lookup_color("theme_text_color", colour)) {
    if (!is_sensitive()) colour.set_alpha(colour.get_alpha() * 0.38);
    return colour;
  }
  return style->get_color(get_state_flags());
}

// Everything scales from one measured text, "00.". At a height of 30 pixels the box is 18 and
// needs a gutter of at least 32; at 17 the rounded 10 is raised to 12.
RichTextView::ListMarks RichTextView::listMarks() {
  int digitsWidth = 0, height = 0;
  create_pango_layout("00.")->get_pixel_size(digitsWidth, height);
  ListMarks marks;
  // 12 pixels at the default size, growing with the text.
  marks.box = std::max(12, static_cast<int>(std::lround(height * 0.6)));
  // Two-digit numbers, and the box, fit with room to spare on their left.
  marks.gutter = std::max({RichTextDocument::kMinListGutter, digitsWidth + 12, marks.box + 14});
  return marks;
}

void RichTextView::on_style_updated() {
  // The base class goes first, so that the text measured below already uses the new font.
  Gtk::TextView::on_style_updated();
  // The font decides the gutter; a new one lays the list lines out again.
  controller_.document().setListGutter(listMarks().gutter);
}

void RichTextView::on_populate_popup(Gtk::Menu* menu) {
  Gtk::TextView::on_populate_popup(menu);
  // The hook comes last and finds the toolkit's own entries in the menu, which it can then change
  // or hide.
  if (hooks_.buildContextMenu && menu != nullptr) hooks_.buildContextMenu(*menu);
}

}  // namespace qiv
