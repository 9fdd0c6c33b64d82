/*
 * Turns Delta attributes into named buffer tags that carry their own key and value, and rebuilds
 * the Delta by walking the buffer from one tag toggle to the next. Editing methods first take in
 * what a load still holds back, then change the buffer with quiet_ raised so that the insert and
 * erase handlers ignore it, and finally report the change themselves. Typed changes reach those
 * handlers with quiet_ at zero and are tagged and reported there. Line tags on the line breaks are
 * the source and display tags are derived from them, so a line has to be refreshed after its break
 * or text changes.
 */
#include "presentation/widgets/task_editor/rich_text_document.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/async/next_idle.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

// Object-data key under which an anchor owns a heap copy of its embed value, freed together with
// the anchor.
constexpr const char* kEmbedKey = "qiv-embed";
constexpr const char* kParsedKey = "qiv-attribute";
// GTK shows a child anchor in a slice as this character, but text can hold it literally too.
// Finding it therefore proves nothing until the iterator has been asked for an anchor.
constexpr gunichar kObjectCharacter = 0xFFFC;

// What a tag of ours stands for, parsed once from its name.
struct ParsedTag {
  char scope;  // 'a' inline, 'l' line, 'v' display
  std::string key;
  // Kept as JSON so that reading back returns the same type: a size of "12" stays a string and 12
  // stays a number.
  DeltaJson value;
};

// Null for a tag that tagFor did not make, which attributesAt then skips. The result belongs to
// the tag, so don't free it or keep it beyond the tag's life.
const ParsedTag* parsedOf(GtkTextTag* tag) {
  return static_cast<const ParsedTag*>(g_object_get_data(G_OBJECT(tag), kParsedKey));
}

// Looks for lead bytes of the form 11110xxx, which start four-byte UTF-8 sequences. Those are the
// characters beyond U+FFFF that take two UTF-16 units: U+1F600 starts with F0 and counts, an
// accented Latin letter starting with C3 does not.
bool hasWideCharacters(std::string_view text) {
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xF8) == 0xF0) return true;
  }
  return false;
}

// Strings are parsed independently of the locale and only as far as they are numeric, so "12px"
// gives 12. Booleans, null and objects give 0.
double numberIn(const DeltaJson& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return g_ascii_strtod(value.get<std::string>().c_str(), nullptr);
  return 0;
}

}  // namespace

bool isLineAttribute(const std::string& key) {
  return key == "header" || key == "list" || key == "code-block" || key == "blockquote" || key == "indent" ||
         key == "align" || key == "direction";
}

// The value's JSON is part of the name, so equal values share one tag and different types stay
// apart: bold true gives a:bold=true, size "12" gives a:size="12" with the quotes.
std::string RichTextDocument::tagName(char scope, const std::string& key, const DeltaJson& value) {
  return std::string(1, scope) + ":" + key + "=" + value.dump();
}

RichTextDocument::RichTextDocument() : buffer_(Gtk::TextBuffer::create()) {
  // The last argument of connect asks to run after GTK's default handler. Insertion is handled
  // after it, when the text is in the buffer and can be tagged. Erasing needs both sides: before
  // it to copy the content, after it to report.
  connections_.push_back(buffer_->signal_insert().connect(sigc::mem_fun(*this, &RichTextDocument::onInsert), true));
  connections_.push_back(
      buffer_->signal_erase().connect(sigc::mem_fun(*this, &RichTextDocument::onDeleteBefore), false));
  connections_.push_back(buffer_->signal_erase().connect(sigc::mem_fun(*this, &RichTextDocument::onDeleteAfter), true));
  // Pasted anchors or pixbufs from other widgets never arrive: our views
  // paste through the editor's own paste.
}

// The buffer is reference-counted and may outlive this object, so its handlers, which are bound to
// this, have to go first.
RichTextDocument::~RichTextDocument() {
  loadIdle_.disconnect();
  for (sigc::connection& c : connections_) c.disconnect();
}

// Looks the tag up by name and builds it only once, so the lists at the end hold it once as well.
// Scope 'l' tags get no look of their own; refreshLineAt expresses them through 'v' tags.
Glib::RefPtr<Gtk::TextTag> RichTextDocument::tagFor(char scope, const std::string& key, const DeltaJson& value) {
  const std::string name = tagName(scope, key, value);
  if (Glib::RefPtr<Gtk::TextTag> existing = buffer_->get_tag_table()->lookup(name)) return existing;
  Glib::RefPtr<Gtk::TextTag> tag = buffer_->create_tag(name);
  // The tag owns this record. It is what makes the tag readable: without it attributesAt would
  // pass over the tag and the attribute would be missing from the Delta.
  g_object_set_data_full(G_OBJECT(tag->gobj()), kParsedKey, new ParsedTag{scope, key, value},
                         [](gpointer p) { delete static_cast<ParsedTag*>(p); });
  // An attribute set to false still gets a tag, so it survives a round trip, but the tag changes
  // nothing on screen.
  const bool on = !value.is_null() && value != false;
  if (scope == 'a' && on) {
    if (key == "bold") tag->property_weight() = Pango::WEIGHT_BOLD;
    if (key == "italic") tag->property_style() = Pango::STYLE_ITALIC;
    if (key == "underline") tag->property_underline() = Pango::UNDERLINE_SINGLE;
    if (key == "strike") tag->property_strikethrough() = true;
    if (key == "code") {
      tag->property_family() = "monospace";
      tag->property_background() = "rgba(128,128,128,0.18)";
    }
    if (key == "link") {
      tag->property_underline() = Pango::UNDERLINE_SINGLE;
      tag->property_foreground() = "#2a6fdb";
    }
    if (value.is_string()) {
      const std::string text = value.get<std::string>();
      Gdk::RGBA colour;
      // A colour that cannot be parsed leaves the tag without a look, while its value is still
      // stored and read back.
      if ((key == "color" || key == "background") && colour.set(text)) {
        if (key == "color") tag->property_foreground_rgba() = colour;
        if (key == "background") tag->property_background_rgba() = colour;
      }
      if (key == "font") tag->property_family() = text;
    }
    if (key == "size" && numberIn(value) > 0) tag->property_size_points() = numberIn(value);
  } else if (scope == 'v') {
    if (key == "margin") tag->property_left_margin() = static_cast<int>(numberIn(value));
    if (key == "header") {
      static constexpr double kScale[] = {2.0, 1.6, 1.35, 1.2, 1.1, 1.0};
      // Clamped before indexing: header 1 scales by 2.0, header 3 by 1.35, header 9 counts as 6
      // and gets 1.0. A value that is no number reads as 0 and counts as 1.
      tag->property_scale() = kScale[std::clamp(static_cast<int>(numberIn(value)), 1, 6) - 1];
      tag->property_weight() = Pango::WEIGHT_BOLD;
    }
    if (key == "code-block") {
      tag->property_family() = "monospace";
      tag->property_paragraph_background() = "rgba(128,128,128,0.14)";
    }
    if (key == "blockquote") tag->property_foreground() = "rgba(100,100,100,1)";
  }
  // The format methods look up every value of one key here, as in "abold", to clear old values
  // before setting a new one. removeOurTags tells display tags by the first letter.
  tagsByKey_[std::string(1, scope) + key].push_back(tag);
  if (scope == 'v') displayTags_.push_back(tag);
  return tag;
}

// Without wide characters the offset is the answer. Otherwise the text before the iterator is
// measured, at a cost that grows with its length. A slice keeps a placeholder for each anchor, so
// an embed counts as one unit. After U+1F600 the offset is 1 and the result 2.
std::size_t RichTextDocument::utf16Before(const Gtk::TextIter& iter) const {
  if (!wide_) return static_cast<std::size_t>(iter.get_offset());
  return utf16Length(buffer_->get_slice(buffer_->begin(), iter, true).raw());
}

// An index past the end gives the end iterator. An index that falls between the two units of a
// wide character lands after it: with U+1F600 first, index 1 and index 2 both give offset 1.
Gtk::TextIter RichTextDocument::iterAtUtf16(std::size_t index) const {
  if (!wide_) return buffer_->get_iter_at_offset(static_cast<int>(std::min<std::size_t>(index, INT32_MAX)));
  Gtk::TextIter it = buffer_->begin();
  std::size_t at = 0;
  while (at < index && !it.is_end()) {
    at += utf16Units(it.get_char());
    it.forward_char();
  }
  return it;
}

Gtk::TextIter RichTextDocument::iterAt(std::size_t index) const { return iterAtUtf16(index); }
std::size_t RichTextDocument::indexOf(const Gtk::TextIter& iter) const { return utf16Before(iter); }

std::size_t RichTextDocument::loadedLength() const { return utf16Before(buffer_->end()); }

std::size_t RichTextDocument::length() const {
  finishLoading();
  return utf16Before(buffer_->end());
}

// The result is a copy. A missing anchor and an anchor without our data both give JSON null, so
// callers need just one is_null() test.
DeltaJson RichTextDocument::embedOf(GtkTextChildAnchor* anchor) {
  if (anchor == nullptr) return nullptr;
  const auto* embed = static_cast<const DeltaJson*>(g_object_get_data(G_OBJECT(anchor), kEmbedKey));
  return embed != nullptr ? *embed : DeltaJson();
}

namespace {

// The attributes of scope `scope` among the tags at `iter`.
DeltaJson attributesAt(const GtkTextIter* iter, char scope) {
  DeltaJson out = DeltaJson::object();
  GSList* tags = gtk_text_iter_get_tags(iter);
  for (GSList* t = tags; t != nullptr; t = t->next) {
    const ParsedTag* parsed = parsedOf(GTK_TEXT_TAG(t->data));
    // GTK lists tags by ascending priority, so if two values of one key overlapped, the later-made
    // tag would win. The format methods avoid such overlaps by clearing the key's other tags
    // first.
    if (parsed != nullptr && parsed->scope == scope) out[parsed->key] = parsed->value;
  }
  // Frees the list cells only; the tags in it are borrowed.
  g_slist_free(tags);
  // Null rather than an empty object, so callers can use is_object() to ask whether there is
  // anything to apply.
  return out.empty() ? DeltaJson() : out;
}

// The operations of [start, end) of a buffer of ours.
Delta readRange(const GtkTextIter* startIter, const GtkTextIter* endIter) {
  // Tags do not change between two toggles, so attributes are read once per stretch. Display tags
  // toggle too, so a stretch may be shorter than a run of equal attributes.
  Delta out;
  GtkTextIter at = *startIter;
  while (gtk_text_iter_compare(&at, endIter) < 0) {
    GtkTextIter next = at;
    gtk_text_iter_forward_to_tag_toggle(&next, nullptr);
    // The next toggle may lie beyond the range, which would pull in text the caller did not ask
    // for.
    if (gtk_text_iter_compare(&next, endIter) > 0) next = *endIter;
    const DeltaJson inlineAttributes = attributesAt(&at, 'a');
    const DeltaJson lineAttributes = attributesAt(&at, 'l');
    gchar* text = gtk_text_iter_get_slice(&at, &next);
    std::string_view rest(text);
    GtkTextIter cursor = at;
    while (!rest.empty()) {
      // 0xEF leads the three-byte characters from U+F000 to U+FFFF, U+FFFC among them, and never
      // occurs inside another character. A byte search therefore stops at real character starts
      // and passes over ordinary text quickly.
      const std::size_t stop = rest.find_first_of("\n\xEF");
      const std::string_view run = rest.substr(0, stop);
      if (!run.empty()) {
        out.insert(run, inlineAttributes);
        // The cursor has to stay level with the bytes consumed, counted in characters, because the
        // anchor lookup below asks the buffer at the cursor.
        gtk_text_iter_forward_chars(&cursor, static_cast<gint>(g_utf8_strlen(run.data(), static_cast<gssize>(run.size()))));
      }
      if (stop == std::string_view::npos) break;
      rest.remove_prefix(stop);
      if (rest.front() == '\n') {
        // A line break takes the line attributes only; inline tags that happen to cover it are not
        // read back.
        out.insert("\n", lineAttributes);
        rest.remove_prefix(1);
        gtk_text_iter_forward_char(&cursor);
        continue;
      }
      // A three-byte character starting with 0xEF: an anchor or a literal.
      const gunichar c = g_utf8_get_char(rest.data());
      const std::size_t bytes = static_cast<std::size_t>(g_utf8_next_char(rest.data()) - rest.data());
      GtkTextChildAnchor* anchor = c == kObjectCharacter ? gtk_text_iter_get_child_anchor(&cursor) : nullptr;
      if (anchor != nullptr && !RichTextDocument::embedOf(anchor).is_null()) {
        out.insertEmbed(RichTextDocument::embedOf(anchor), inlineAttributes);
      } else {
        // Reached by other characters with the same lead byte, such as fullwidth letters, and by a
        // U+FFFC that has no embed of ours. They stay ordinary text.
        out.insert(rest.substr(0, bytes), inlineAttributes);
      }
      rest.remove_prefix(bytes);
      gtk_text_iter_forward_char(&cursor);
    }
    g_free(text);
    at = next;
  }
  return out;
}

}  // namespace

Delta RichTextDocument::toDelta() const {
  finishLoading();
  Gtk::TextIter start = buffer_->begin(), end = buffer_->end();
  return readRange(start.gobj(), end.gobj());
}

// A range reaching past the end is cut there, since iterAt stops at the end of the buffer.
Delta RichTextDocument::slice(std::size_t index, std::size_t length) const {
  finishLoading();
  Gtk::TextIter start = iterAt(index), end = iterAt(index + length);
  return readRange(start.gobj(), end.gobj());
}

DeltaJson RichTextDocument::inlineAttributesAt(std::size_t index) const {
  Gtk::TextIter it = iterAt(index);
  return attributesAt(it.gobj(), 'a');
}

DeltaJson RichTextDocument::lineAttributesAt(std::size_t index) const {
  Gtk::TextIter it = iterAt(index);
  // The guard matters wherever this pair appears: on an iterator already at a line end,
  // forward_to_line_end moves on to the end of the next line, and the wrong line's attributes
  // would be read.
  if (!it.ends_line()) it.forward_to_line_end();
  return attributesAt(it.gobj(), 'l');
}

// In "ab\ncd\n" index 4 gives {3, 5}. Index 2, the first break itself, still belongs to the first
// line and gives {0, 2}.
std::pair<std::size_t, std::size_t> RichTextDocument::lineRangeAt(std::size_t index) const {
  Gtk::TextIter it = iterAt(index);
  Gtk::TextIter start = it;
  start.set_line_offset(0);
  Gtk::TextIter end = it;
  if (!end.ends_line()) end.forward_to_line_end();
  return {indexOf(start), indexOf(end)};
}

// Leaves `at` behind the inserted content. The caller holds quiet_ up, refreshes the lines and
// reports the edit; none of that happens here.
void RichTextDocument::insertAt(Gtk::TextIter& at, const Delta& content) {
  auto tagsOf = [&](char scope, const DeltaJson& attributes) {
    std::vector<Glib::RefPtr<Gtk::TextTag>> tags;
    if (attributes.is_object()) {
      for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        if (!it->is_null()) tags.push_back(tagFor(scope, it.key(), *it));
      }
    }
    return tags;
  };
  for (const DeltaOp& op : content.ops()) {
    if (!op.isInsert()) continue;
    if (op.isEmbed()) {
      // Inserting invalidates iterators, so the place is kept as an offset and both ends are
      // looked up again afterwards.
      const int offset = at.get_offset();
      Glib::RefPtr<Gtk::TextChildAnchor> anchor = buffer_->create_child_anchor(at);
      g_object_set_data_full(G_OBJECT(anchor->gobj()), kEmbedKey, new DeltaJson(op.embed),
                             [](gpointer p) { delete static_cast<DeltaJson*>(p); });
      Gtk::TextIter from = buffer_->get_iter_at_offset(offset);
      at = buffer_->get_iter_at_offset(offset + 1);
      for (const auto& tag : tagsOf('a', op.attributes)) buffer_->apply_tag(tag, from, at);
      // Sent once the embed value and the tags are in place, so that a listener can already read
      // them.
      anchorAdded_.emit(anchor->gobj());
      continue;
    }
    if (hasWideCharacters(op.text)) wide_ = true;
    // The same attributes serve as inline tags for the text and as line tags for the breaks.
    // "ab\ncd" goes in as "ab" with the first set, the break with the second, then "cd" with the
    // first again.
    const auto inlineTags = tagsOf('a', op.attributes);
    const auto lineTags = tagsOf('l', op.attributes);
    std::string_view rest = op.text;
    while (!rest.empty()) {
      const std::size_t lineEnd = rest.find('\n');
      const std::string_view run = rest.substr(0, lineEnd);
      if (!run.empty()) at = buffer_->insert_with_tags(at, Glib::ustring(std::string(run)), inlineTags);
      if (lineEnd == std::string_view::npos) break;
      at = buffer_->insert_with_tags(at, "\n", lineTags);
      rest.remove_prefix(lineEnd + 1);
    }
  }
}

// Goes over every tag value made so far, as it can't know which of them cover the range. Removing
// tags leaves the text alone, so both iterators stay valid throughout.
void RichTextDocument::removeOurTags(const Gtk::TextIter& start, const Gtk::TextIter& end, bool displayToo) {
  for (const auto& [scopedKey, tags] : tagsByKey_) {
    if (scopedKey[0] == 'v' && !displayToo) continue;
    for (const auto& tag : tags) buffer_->remove_tag(tag, start, end);
  }
}

// With the default gutter of 28, a list line of indent 2 gets 2 * 24 + 28 = 76, and 92 if it is
// quoted as well. Indent counts from 0 to 8, so 20 is treated as 8. Null attributes give 0.
int RichTextDocument::lineMargin(const DeltaJson& line) const {
  if (!line.is_object()) return 0;
  const int indent = line.contains("indent") ? static_cast<int>(numberIn(line["indent"])) : 0;
  int margin = std::clamp(indent, 0, 8) * 24;
  if (line.contains("list")) margin += listGutter_;
  if (line.contains("blockquote")) margin += 16;
  return margin;
}

void RichTextDocument::setListGutter(int gutter) {
  gutter = std::max(gutter, kMinListGutter);
  if (gutter == listGutter_) return;
  listGutter_ = gutter;
  // What a load has not put in yet gets its margins as it arrives: no
  // need to take it all in now, which would hold up the loop.
  ++quiet_;
  for (Gtk::TextIter line = buffer_->begin();;) {
    Gtk::TextIter lineBreak = line;
    if (!lineBreak.ends_line()) lineBreak.forward_to_line_end();
    const DeltaJson attributes = attributesAt(lineBreak.gobj(), 'l');
    // Only list lines depend on the gutter. refreshLineAt changes tags and not text, so the loop's
    // iterator stays valid.
    if (attributes.is_object() && attributes.contains("list")) refreshLineAt(line);
    if (!line.forward_line()) break;
  }
  --quiet_;
}

// Clears the display tags of the whole line, break included, and derives them again from the line
// tags on the break. Calling it twice does no harm, and a line without attributes ends up bare.
void RichTextDocument::refreshLineAt(const Gtk::TextIter& inLine) {
  Gtk::TextIter start = inLine;
  start.set_line_offset(0);
  Gtk::TextIter lineBreak = start;
  if (!lineBreak.ends_line()) lineBreak.forward_to_line_end();
  Gtk::TextIter end = lineBreak;
  end.forward_char();
  const DeltaJson line = attributesAt(lineBreak.gobj(), 'l');
  // Each distinct margin is a tag of its own, so the old one can't be inferred from the new
  // attributes; all display tags are taken off instead.
  for (const auto& tag : displayTags_) buffer_->remove_tag(tag, start, end);
  if (!line.is_object()) return;
  // A tag's margin replaces the view's own (kTextMargin of the view).
  constexpr int kTextMargin = 8;
  if (const int margin = lineMargin(line); margin > 0) {
    // An indent of 1 in a list with the default gutter gives 24 + 28 = 52, so the tag is
    // v:margin=60.
    buffer_->apply_tag(tagFor('v', "margin", kTextMargin + margin), start, end);
  }
  if (line.contains("header")) buffer_->apply_tag(tagFor('v', "header", line["header"]), start, end);
  // The value is reduced to true, so code blocks with different values share one display tag.
  if (line.contains("code-block")) buffer_->apply_tag(tagFor('v', "code-block", true), start, end);
  if (line.contains("blockquote")) buffer_->apply_tag(tagFor('v', "blockquote", true), start, end);
}

// Covers the lines holding both ends, so at least one even when `from` equals `to`. After an
// insert, `to` lies behind the new text, which brings in the remainder of a line that was split.
void RichTextDocument::refreshLines(std::size_t from, std::size_t to) {
  Gtk::TextIter it = iterAt(from);
  const int lastLine = iterAt(to).get_line();
  ++quiet_;
  while (true) {
    refreshLineAt(it);
    if (it.get_line() >= lastLine || !it.forward_line()) break;
  }
  --quiet_;
}

void RichTextDocument::load(const Delta& document) {
  // The idle handler of an earlier load has to stop before its queue is emptied, or it would
  // append from the old document or read an empty queue.
  loadIdle_.disconnect();
  pendingLoad_.clear();
  ++quiet_;
  // Can be reset because the buffer is being emptied; appendLoaded raises it again on the first
  // wide character.
  wide_ = false;
  buffer_->set_text("");
  --quiet_;
  // A large note goes in piece by piece after the first frame, so that the
  // main loop never waits for all of it; until then the views are read-only
  // and every read or edit through this class first takes in the rest.
  // Pieces are bounded in text too: a note written as one long insert (an
  // agent's plain text) would otherwise go in whole. A long text is cut
  // after a line break where it has one. The first frame after the load
  // lays out every line of the first piece at once (a full piece took some
  // 30 ms), so that piece holds little more than a screenful.
  Delta piece;
  std::size_t ops = 0;
  std::size_t bytes = 0;
  // The first piece closes at 2000 / 4 = 500 operations or 32768 / 4 = 8192 bytes. endPiece then
  // raises both limits to their full size.
  std::size_t maxOps = kLoadPieceOps / kFirstPieceShare;
  std::size_t maxBytes = kLoadPieceBytes / kFirstPieceShare;
  auto endPiece = [&] {
    if (!piece.empty()) pendingLoad_.push_back(std::move(piece));
    piece = Delta();
    ops = bytes = 0;
    maxOps = kLoadPieceOps;
    maxBytes = kLoadPieceBytes;
  };
  for (const DeltaOp& op : document.ops()) {
    if (!op.isTextInsert() || op.text.size() <= maxBytes) {
      piece.push(op);
      bytes += op.text.size();
      if (++ops >= maxOps || bytes >= maxBytes) endPiece();
      continue;
    }
    // The limit grows after the first cut. With nothing gathered before it, an insert of 100,000
    // ASCII bytes without line breaks is cut into 8192, 32768, 32768 and 26272 bytes.
    for (std::string_view rest = op.text; !rest.empty();) {
      std::size_t cut = rest.size();
      if (cut > maxBytes) {
        // The search starts at maxBytes - 1 so that the piece, its line break included, stays
        // within the limit. When nothing is found, npos + 1 wraps round to 0.
        cut = rest.rfind('\n', maxBytes - 1) + 1;  // 0 without a line break
        if (cut == 0) {
          // The cut then moves forward over continuation bytes, since splitting a character would
          // leave invalid UTF-8 in both pieces.
          cut = maxBytes;
          while ((static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
        }
      }
      piece.push(DeltaOp{.text = std::string(rest.substr(0, cut)), .attributes = op.attributes});
      rest.remove_prefix(cut);
      endPiece();
    }
  }
  endPiece();
  if (pendingLoad_.empty()) return;
  appendLoaded(pendingLoad_.front());
  pendingLoad_.pop_front();
  // A document that fits into one piece is complete here and sends no loading signal.
  if (pendingLoad_.empty()) return;
  loadingChanged_.emit(true);
  loadIdle_ = connectIdle(
      [this] {
        appendLoaded(pendingLoad_.front());
        pendingLoad_.pop_front();
        if (!pendingLoad_.empty()) return true;
        // The queue is already empty at this point, so a listener that asks loading() gets false.
        // Returning false then ends the idle handler.
        loadingChanged_.emit(false);
        return false;
      },
      G_PRIORITY_DEFAULT_IDLE);
}

// Const because reading methods call it: it completes the buffer without changing which document
// it stands for. The idle handler is cut off first, as it would otherwise run later on an empty
// queue.
void RichTextDocument::finishLoading() const {
  if (pendingLoad_.empty()) return;
  auto* self = const_cast<RichTextDocument*>(this);
  self->loadIdle_.disconnect();
  while (!self->pendingLoad_.empty()) {
    self->appendLoaded(self->pendingLoad_.front());
    self->pendingLoad_.pop_front();
  }
  self->loadingChanged_.emit(false);
}

void RichTextDocument::appendLoaded(const Delta& document) {
  // The text goes in at once and the tags after it, each over the longest
  // runs it covers: one insert of a large note is far cheaper than one per
  // run, each of which the buffer's tree and every view must take in.
  ++quiet_;
  // Offsets from here on count characters of the buffer, not UTF-16 units.
  const int base = buffer_->end().get_offset();
  std::string text;
  struct Span {
    GtkTextTag* tag;
    int start;
    int end;
  };
  std::vector<Span> spans;
  std::map<GtkTextTag*, std::size_t> open;  // tag -> its last span
  std::vector<const DeltaOp*> embedOps;
  int offset = base;
  // Extends the tag's last span if that ends where the new one starts. With "a" bold, "b" bold and
  // italic and "c" bold, bold becomes one span 0 to 3 and italic 1 to 2. A line break leaves a gap
  // in inline spans: bold "ab\ncd" gives 0 to 2 and 3 to 5.
  auto cover = [&](char scope, const DeltaJson& attributes, int from, int to) {
    if (!attributes.is_object()) return;
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
      if (it->is_null()) continue;
      // The raw pointer stays good because the buffer's tag table and tagsByKey_ keep the tag
      // alive.
      GtkTextTag* tag = tagFor(scope, it.key(), *it)->gobj();
      auto last = open.find(tag);
      if (last != open.end() && spans[last->second].end == from) {
        spans[last->second].end = to;
      } else {
        open[tag] = spans.size();
        spans.push_back({tag, from, to});
      }
    }
  };
  for (const DeltaOp& op : document.ops()) {
    if (!op.isInsert()) continue;
    if (op.isEmbed()) {
      embedOps.push_back(&op);
      text += "\xEF\xBF\xBC";  // stands in for the anchor until it is made
      cover('a', op.attributes, offset, offset + 1);
      ++offset;
      continue;
    }
    if (hasWideCharacters(op.text)) wide_ = true;
    text += op.text;
    std::string_view rest = op.text;
    while (!rest.empty()) {
      const std::size_t lineEnd = rest.find('\n');
      const std::string_view run = rest.substr(0, lineEnd);
      if (!run.empty()) {
        const int length = static_cast<int>(g_utf8_strlen(run.data(), static_cast<gssize>(run.size())));
        cover('a', op.attributes, offset, offset + length);
        offset += length;
      }
      if (lineEnd == std::string_view::npos) break;
      cover('l', op.attributes, offset, offset + 1);
      ++offset;
      rest.remove_prefix(lineEnd + 1);
    }
  }
  buffer_->insert(buffer_->end(), text);
  // Anchors replace their stand-ins, from the last so offsets hold.
  if (!embedOps.empty()) {
    // Where each embed's stand-in is (text may hold U+FFFC of its own).
    std::vector<int> anchorsAt;
    int walk = base;
    for (const DeltaOp& op : document.ops()) {
      if (!op.isInsert()) continue;
      if (op.isEmbed()) {
        anchorsAt.push_back(walk++);
      } else {
        walk += static_cast<int>(g_utf8_strlen(op.text.data(), static_cast<gssize>(op.text.size())));
      }
    }
    for (std::size_t i = anchorsAt.size(); i-- > 0;) {
      Gtk::TextIter from = buffer_->get_iter_at_offset(anchorsAt[i]);
      Gtk::TextIter to = buffer_->get_iter_at_offset(anchorsAt[i] + 1);
      // One character goes out and one anchor comes in at the same offset, so the recorded spans
      // still fit.
      buffer_->erase(from, to);
      Gtk::TextIter where = buffer_->get_iter_at_offset(anchorsAt[i]);
      Glib::RefPtr<Gtk::TextChildAnchor> anchor = buffer_->create_child_anchor(where);
      g_object_set_data_full(G_OBJECT(anchor->gobj()), kEmbedKey, new DeltaJson(embedOps[i]->embed),
                             [](gpointer p) { delete static_cast<DeltaJson*>(p); });
    }
  }
  GtkTextBuffer* raw = buffer_->gobj();
  for (const Span& span : spans) {
    GtkTextIter from, to;
    gtk_text_buffer_get_iter_at_offset(raw, &from, span.start);
    gtk_text_buffer_get_iter_at_offset(raw, &to, span.end);
    gtk_text_buffer_apply_tag(raw, span.tag, &from, &to);
  }
  // Display tags of the lines that have line attributes.
  for (Gtk::TextIter line = buffer_->get_iter_at_offset(base);;) {
    Gtk::TextIter lineBreak = line;
    if (!lineBreak.ends_line()) lineBreak.forward_to_line_end();
    // Base may lie in the middle of a line cut between two pieces. Its attributes sit on the
    // break, which came with the later piece, and refreshLineAt goes back to the line's start, so
    // the earlier part is laid out too.
    if (attributesAt(lineBreak.gobj(), 'l').is_object()) refreshLineAt(line);
    if (!line.forward_line()) break;
  }
  --quiet_;
  if (!embedOps.empty()) {
    // Announced in document order once tags and margins are set. Listeners must not change the
    // buffer's text here, as that would invalidate the iterator of this walk.
    for (Gtk::TextIter it = buffer_->get_iter_at_offset(base); !it.is_end(); it.forward_char()) {
      if (Glib::RefPtr<Gtk::TextChildAnchor> anchor = it.get_child_anchor()) anchorAdded_.emit(anchor->gobj());
    }
  }
}

void RichTextDocument::insert(std::size_t index, const Delta& content) {
  finishLoading();
  if (content.empty()) return;
  ++quiet_;
  Gtk::TextIter at = iterAt(index);
  insertAt(at, content);
  --quiet_;
  const std::size_t length = content.length();
  refreshLines(index, index + length);
  // The content is read back from the buffer, so the edit records what is there after tagging.
  edit_.emit(Edit{Edit::Kind::insert, index, slice(index, length), {}});
  changed_.emit();
}

void RichTextDocument::remove(std::size_t index, std::size_t length) {
  finishLoading();
  if (length == 0) return;
  // Copied before the erase, when the text and its attributes can still be read.
  Edit edit{Edit::Kind::remove, index, slice(index, length), {}};
  ++quiet_;
  buffer_->erase(iterAt(index), iterAt(index + length));
  --quiet_;
  // Removing a line break joins two lines, and the break that remains decides their attributes.
  // Joining a header line to a list line below makes it all a list line, so the header's display
  // tags have to go.
  refreshLines(index, index);
  edit_.emit(edit);
  changed_.emit();
}

void RichTextDocument::formatInline(std::size_t index, std::size_t length, const std::string& key,
                                    const DeltaJson& value) {
  finishLoading();
  if (length == 0) return;
  const Delta before = slice(index, length);
  Delta change;
  change.retain(index);
  ++quiet_;
  Gtk::TextIter it = iterAt(index);
  for (const DeltaOp& op : before.ops()) {
    Gtk::TextIter next = it;
    // Iterators move by characters, so the text is counted that way and not by its UTF-16 length.
    next.forward_chars(op.isEmbed() ? 1 : static_cast<int>(g_utf8_strlen(op.text.data(), static_cast<gssize>(op.text.size()))));
    // "style" and "width" apply to embeds alone, other keys to text alone. An operation that is
    // just one line break is left out.
    const bool applies = key == "style" || key == "width" ? op.isEmbed() : !op.isEmbed() && op.text != "\n";
    // Text and breaks can share an operation if their attributes are equal. For "ab\ncd" the loop
    // formats 0 to 2, steps over the break and formats 3 to 5; on an empty line the run is empty
    // and only the step happens.
    if (applies && op.isTextInsert() && op.text.find('\n') != std::string::npos) {
      // Text with line breaks inside: format the runs between them.
      Gtk::TextIter run = it;
      while (run.compare(next) < 0) {
        Gtk::TextIter runEnd = run;
        if (!runEnd.ends_line()) runEnd.forward_to_line_end();
        if (runEnd.compare(next) > 0) runEnd = next;
        // Takes off every value of this key first, or going from one size to another would leave
        // both tags on the text. The loop has to end before tagFor runs, since that may add to
        // this same list.
        for (const auto& tag : tagsByKey_["a" + key]) buffer_->remove_tag(tag, run, runEnd);
        if (!value.is_null()) buffer_->apply_tag(tagFor('a', key, value), run, runEnd);
        run = runEnd;
        if (run.compare(next) < 0) run.forward_char();
      }
    } else if (applies) {
      for (const auto& tag : tagsByKey_["a" + key]) buffer_->remove_tag(tag, it, next);
      if (!value.is_null()) buffer_->apply_tag(tagFor('a', key, value), it, next);
    }
    it = next;
  }
  --quiet_;
  const Delta after = slice(index, length);
  // Setting what is already set reports nothing, so listeners receive no empty edit.
  if (after == before) return;
  edit_.emit(Edit{Edit::Kind::format, index, before, after});
  changed_.emit();
}

void RichTextDocument::formatLines(std::size_t index, std::size_t length, const std::string& key,
                                   const DeltaJson& value) {
  finishLoading();
  const std::size_t first = lineRangeAt(index).first;
  // The end is exclusive, so the last character inside the range picks the last line. In
  // "ab\ncd\n", index 0 with length 3 touches just the first line, while length 4 reaches the
  // second.
  const std::size_t lastBreak = lineRangeAt(length > 0 ? index + length - 1 : index).second;
  const std::size_t total = this->length();
  // Line attributes live on the break, so without one there is nowhere to put them and the call
  // changes nothing.
  if (lastBreak >= total) return;  // a buffer without its final line break
  const Delta before = slice(first, lastBreak + 1 - first);
  ++quiet_;
  Gtk::TextIter it = iterAt(first);
  const Gtk::TextIter stop = iterAt(lastBreak + 1);
  while (it.compare(stop) < 0) {
    if (!it.ends_line()) it.forward_to_line_end();
    Gtk::TextIter next = it;
    next.forward_char();
    // From here `it` stands on the break, and just that one character is tagged. The line's text
    // gets its look from refreshLines below.
    for (const auto& tag : tagsByKey_["l" + key]) buffer_->remove_tag(tag, it, next);
    if (!value.is_null()) buffer_->apply_tag(tagFor('l', key, value), it, next);
    it = next;
  }
  --quiet_;
  refreshLines(first, lastBreak);
  const Delta after = slice(first, lastBreak + 1 - first);
  if (after == before) return;
  edit_.emit(Edit{Edit::Kind::format, first, before, after});
  changed_.emit();
}

// Sends the change signal but no edit, so what is applied here is not recorded. The text must
// already match `content`, because its lengths alone steer the walk.
void RichTextDocument::applyAttributes(std::size_t index, const Delta& content) {
  finishLoading();
  ++quiet_;
  Gtk::TextIter it = iterAt(index);
  for (const DeltaOp& op : content.ops()) {
    if (!op.isInsert()) continue;
    // An embed is given the placeholder's bytes so that the loop below treats it as one character
    // of text.
    std::string_view rest = op.isEmbed() ? std::string_view("\xEF\xBF\xBC") : std::string_view(op.text);
    while (!rest.empty()) {
      const bool lineBreak = rest.front() == '\n';
      const std::size_t runBytes = lineBreak ? 1 : std::min(rest.find('\n'), rest.size());
      Gtk::TextIter next = it;
      next.forward_chars(static_cast<int>(g_utf8_strlen(rest.data(), static_cast<gssize>(runBytes))));
      // Display tags are spared here since refreshLines rebuilds them at the end.
      removeOurTags(it, next, false);
      if (op.attributes.is_object()) {
        for (auto a = op.attributes.begin(); a != op.attributes.end(); ++a) {
          if (!a->is_null()) buffer_->apply_tag(tagFor(lineBreak ? 'l' : 'a', a.key(), *a), it, next);
        }
      }
      it = next;
      rest.remove_prefix(runBytes);
    }
  }
  --quiet_;
  refreshLines(index, index + content.length());
  changed_.emit();
}

// Runs after GTK has put the text in, so `end` lies behind it and the start is found by stepping
// back. Changes made under quiet_ are reported by the method that makes them.
void RichTextDocument::onInsert(const Gtk::TextIter& end, const Glib::ustring& text, int bytes) {
  if (quiet_ > 0) return;
  const std::string typed = text.raw();
  // Has to come before indexOf, which would otherwise take the plain offset as the UTF-16
  // position.
  if (hasWideCharacters(typed)) wide_ = true;
  Gtk::TextIter start = end;
  start.backward_chars(static_cast<int>(text.size()));
  const std::size_t index = indexOf(start);
  ++quiet_;
  const DeltaJson attributes = typingAttributes_ ? typingAttributes_(index, typed) : DeltaJson();
  // New line breaks take the attributes of the line they split.
  Gtk::TextIter lineBreak = end;
  // The break after the new text is the one the line had before. Pressing Enter inside a list item
  // therefore copies its list attribute to the new break, and both halves remain list lines.
  if (!lineBreak.ends_line()) lineBreak.forward_to_line_end();
  const DeltaJson line = attributesAt(lineBreak.gobj(), 'l');
  Gtk::TextIter it = start;
  while (it.compare(end) < 0) {
    Gtk::TextIter next = it;
    if (it.get_char() == '\n') {
      next.forward_char();
      if (line.is_object()) {
        for (auto a = line.begin(); a != line.end(); ++a) buffer_->apply_tag(tagFor('l', a.key(), *a), it, next);
      }
    } else {
      if (!next.ends_line()) next.forward_to_line_end();
      if (next.compare(end) > 0) next = end;
      if (attributes.is_object()) {
        for (auto a = attributes.begin(); a != attributes.end(); ++a) {
          if (!a->is_null()) buffer_->apply_tag(tagFor('a', a.key(), *a), it, next);
        }
      }
    }
    it = next;
  }
  --quiet_;
  // Reported lengths are in UTF-16 units: one typed U+1F600 gives 2, although the iterator moved
  // by a single character.
  const std::size_t length = utf16Length(typed);
  refreshLines(index, index + length);
  edit_.emit(Edit{Edit::Kind::insert, index, slice(index, length), {}});
  changed_.emit();
}

// First half of a typed delete: position and content are noted while the text still exists, and
// reporting waits for onDeleteAfter.
void RichTextDocument::onDeleteBefore(const Gtk::TextIter& start, const Gtk::TextIter& end) {
  if (quiet_ > 0) return;
  pendingRemove_ = Edit{Edit::Kind::remove, indexOf(start), readRange(start.gobj(), end.gobj()), {}};
}

void RichTextDocument::onDeleteAfter(const Gtk::TextIter& start, const Gtk::TextIter&) {
  if (quiet_ > 0 || !pendingRemove_) return;
  Edit edit = std::move(*pendingRemove_);
  // Emptied before the signals go out, so a listener that changes the buffer doesn't meet a stale
  // removal.
  pendingRemove_.reset();
  ++quiet_;
  // Both iterators now stand where the text was, so one refresh covers the line that remains,
  // joined or not.
  refreshLineAt(start);
  --quiet_;
  edit_.emit(edit);
  changed_.emit();
}

}  // namespace qiv
