// A note's Delta document held in a GtkTextBuffer, for the note editor.
// Inline attributes are tags on the characters, line attributes tags on the
// line break ending the line (as in Delta), images child anchors of one
// position each; display tags derived from line attributes lay lines out
// and are never read back. Positions are UTF-16 code units as in Delta.
// Every change made through this class or typed into a view of the buffer
// is reported through signalChanged() and, unless it is a load, recorded
// into the edit history given by signalEdit(). Main loop only.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/textbuffer.h>

#include <cstddef>
#include <functional>
#include <deque>
#include <map>
#include <vector>
#include <optional>
#include <string>

#include "core/async/scoped_connection.h"
#include "core/delta/delta.h"

namespace qiv {

class RichTextDocument {
 public:
  // One recorded change: an insert of `content` at `index`, a removal of
  // `content` from there, or a change of attributes over `content`'s range
  // from `content` to `after`.
  struct Edit {
    enum class Kind { insert, remove, format };
    Kind kind;
    std::size_t index;
    Delta content;
    Delta after;
  };

  RichTextDocument();
  ~RichTextDocument();
  RichTextDocument(const RichTextDocument&) = delete;
  RichTextDocument& operator=(const RichTextDocument&) = delete;

  const Glib::RefPtr<Gtk::TextBuffer>& buffer() const { return buffer_; }

  // Replaces everything by `document` without reporting or recording. A
  // large document arrives in pieces on the main loop (loading() until
  // then); any read or edit through this class takes in the rest first.
  void load(const Delta& document);
  bool loading() const { return !pendingLoad_.empty(); }
  // Takes in what a load has not yet put into the buffer.
  void finishLoading() const;
  // True when a load starts arriving in pieces, false when it is complete.
  sigc::signal<void(bool)>& signalLoadingChanged() { return loadingChanged_; }

  // Operations, and bytes of text, per piece of a large load; the first
  // piece, which goes in at once, holds at most a quarter of that.
  static constexpr std::size_t kLoadPieceOps = 2000;
  static constexpr std::size_t kLoadPieceBytes = 32 * 1024;
  static constexpr std::size_t kFirstPieceShare = 4;
  // The whole document, as it stands (not normalised).
  Delta toDelta() const;
  Delta slice(std::size_t index, std::size_t length) const;
  // Text plus final line break, in UTF-16 units.
  std::size_t length() const;
  // What of it is in the buffer so far (all of it unless loading()).
  std::size_t loadedLength() const;

  void insert(std::size_t index, const Delta& content);
  void remove(std::size_t index, std::size_t length);
  // Sets (a value) or removes (null) an inline attribute over the range;
  // embeds and line breaks are left alone except for "style", which only
  // embeds carry.
  void formatInline(std::size_t index, std::size_t length, const std::string& key, const DeltaJson& value);
  // Sets or removes a line attribute on every line the range touches.
  void formatLines(std::size_t index, std::size_t length, const std::string& key, const DeltaJson& value);
  // Gives the range starting at `index` exactly the attributes of
  // `content` (a slice of the same length).
  void applyAttributes(std::size_t index, const Delta& content);

  // The inline attributes of the character at `index`; null when none.
  DeltaJson inlineAttributesAt(std::size_t index) const;
  // The attributes of the line holding `index`.
  DeltaJson lineAttributesAt(std::size_t index) const;
  // [start, end) of the line holding `index`, end being its line break.
  std::pair<std::size_t, std::size_t> lineRangeAt(std::size_t index) const;

  Gtk::TextIter iterAt(std::size_t index) const;
  std::size_t indexOf(const Gtk::TextIter& iter) const;

  // The embed value of a child anchor of this buffer; null for others.
  static DeltaJson embedOf(GtkTextChildAnchor* anchor);

  // Typed text: how to attribute what the user types at `index`, called
  // from the buffer's insert signal; the answer is the inline attributes.
  void setTypingAttributes(std::function<DeltaJson(std::size_t index, const std::string& text)> attributesFor) {
    typingAttributes_ = std::move(attributesFor);
  }

  sigc::signal<void()>& signalChanged() { return changed_; }
  sigc::signal<void(const Edit&)>& signalEdit() { return edit_; }
  // A new image anchor, for the views to fill.
  sigc::signal<void(GtkTextChildAnchor*)>& signalAnchorAdded() { return anchorAdded_; }

  // The room before the text of a list line, where its bullet, number or
  // check box is drawn: wide enough for the text's size (at least
  // kMinListGutter). Setting it lays the list lines out again.
  static constexpr int kMinListGutter = 28;
  void setListGutter(int gutter);
  int listGutter() const { return listGutter_; }
  // How far a line with these line attributes stands in from the view's
  // own margin: its indent, its list gutter, its quote bar.
  int lineMargin(const DeltaJson& line) const;

  // The tag name of an attribute: "a:" inline, "l:" line, then the name,
  // "=" and the value's JSON.
  static std::string tagName(char scope, const std::string& key, const DeltaJson& value);

 private:
  Glib::RefPtr<Gtk::TextTag> tagFor(char scope, const std::string& key, const DeltaJson& value);
  void insertAt(Gtk::TextIter& at, const Delta& content);
  void appendLoaded(const Delta& piece);
  void refreshLines(std::size_t from, std::size_t to);
  void refreshLineAt(const Gtk::TextIter& inLine);
  std::size_t utf16Before(const Gtk::TextIter& iter) const;
  Gtk::TextIter iterAtUtf16(std::size_t index) const;
  void onInsert(const Gtk::TextIter& end, const Glib::ustring& text, int bytes);
  void onDeleteBefore(const Gtk::TextIter& start, const Gtk::TextIter& end);
  void onDeleteAfter(const Gtk::TextIter& start, const Gtk::TextIter& end);
  void removeOurTags(const Gtk::TextIter& start, const Gtk::TextIter& end, bool displayToo);

  Glib::RefPtr<Gtk::TextBuffer> buffer_;
  int quiet_ = 0;  // >0 while a load or our own operation changes the buffer
  // Whether any character beyond U+FFFF was ever put in: until then UTF-16
  // positions are character offsets, and no counting is needed.
  bool wide_ = false;
  int listGutter_ = kMinListGutter;
  std::function<DeltaJson(std::size_t, const std::string&)> typingAttributes_;
  sigc::signal<void()> changed_;
  sigc::signal<void(const Edit&)> edit_;
  sigc::signal<void(GtkTextChildAnchor*)> anchorAdded_;
  std::vector<sigc::connection> connections_;
  // Our tags by scope letter and key ("abold"), and the display tags.
  std::map<std::string, std::vector<Glib::RefPtr<Gtk::TextTag>>> tagsByKey_;
  std::vector<Glib::RefPtr<Gtk::TextTag>> displayTags_;
  std::optional<Edit> pendingRemove_;  // between the two halves of a typed delete
  std::deque<Delta> pendingLoad_;      // pieces of a load not yet in the buffer
  ScopedConnection loadIdle_;
  sigc::signal<void(bool)> loadingChanged_;
};

// Whether `key` names a line attribute when it is set on a range.
bool isLineAttribute(const std::string& key);

}  // namespace qiv
