/*
 * Implements building, composing, slicing and JSON conversion of Deltas. The builder methods all
 * end in push, which keeps the list compact by merging neighbours and placing inserts before a
 * trailing delete. compose and slice read their operands through OpIterator, which cuts operations
 * at UTF-16 positions, and pass most pieces to push, so cut pieces grow together again. Attributes
 * are normalised to null when empty, which lets the comparisons treat a missing map and an empty
 * one alike.
 */
#include "core/delta/delta.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/utils/bounded_json.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

// Stands both for "the rest of the operation" as a requested length and for the length of the
// endless retain, so it compares greater than or equal to each real length.
constexpr std::size_t kInfinite = std::numeric_limits<std::size_t>::max();

bool isEmptyAttributes(const DeltaJson& a) { return a.is_null() || (a.is_object() && a.empty()); }

DeltaJson cleanAttributes(DeltaJson a) { return isEmptyAttributes(a) ? DeltaJson() : std::move(a); }

// Walks the operations of a Delta in pieces of any length, as compose
// needs; past the end it yields an endless retain.
class OpIterator {
 public:
  // Keeps a reference to the list, which must outlive the iterator and stay unchanged while it is
  // in use.
  explicit OpIterator(const std::vector<DeltaOp>& ops) : ops_(ops) {}

  bool hasNext() const { return peekLength() < kInfinite; }
  std::size_t peekLength() const {
    if (index_ >= ops_.size()) return kInfinite;
    return ops_[index_].length() - offset_;
  }
  DeltaOp::Kind peekKind() const { return index_ >= ops_.size() ? DeltaOp::Kind::retain : ops_[index_].kind; }
  const DeltaOp* peek() const { return index_ < ops_.size() ? &ops_[index_] : nullptr; }

  // Returns at most `length` units of the current operation and never crosses into the following
  // one, so a caller wanting more must ask again. On a text of 5 units, next(2) yields the first
  // two and leaves the offset at 2; next() then yields the other three and moves on.
  DeltaOp next(std::size_t length = kInfinite) {
    if (index_ >= ops_.size()) {
      DeltaOp endless;
      endless.kind = DeltaOp::Kind::retain;
      endless.count = kInfinite;
      return endless;
    }
    const DeltaOp& op = ops_[index_];
    const std::size_t opLength = op.length();
    const std::size_t start = offset_;
    if (length >= opLength - offset_) {
      length = opLength - offset_;
      ++index_;
      offset_ = 0;
    } else {
      offset_ += length;
    }
    DeltaOp piece;
    piece.kind = op.kind;
    piece.attributes = op.attributes;
    if (op.kind == DeltaOp::Kind::insert) {
      if (op.isEmbed()) {
        piece.embed = op.embed;
      } else {
        // Both ends are measured from the start of the whole text, because the offset counts
        // UTF-16 units and substr needs bytes. A cut inside a surrogate pair gives the whole
        // character to the first piece and nothing to the second, so no character is torn.
        const std::size_t from = utf8OffsetOfUtf16(op.text, start);
        const std::size_t to = utf8OffsetOfUtf16(op.text, start + length);
        piece.text = op.text.substr(from, to - from);
      }
    } else {
      piece.count = length;
    }
    return piece;
  }

  std::vector<DeltaOp> rest() {
    std::vector<DeltaOp> out;
    if (index_ >= ops_.size()) return out;
    // A partly read operation is first finished through next(), which also advances the index, so
    // the copy below starts at a whole operation.
    if (offset_ > 0) out.push_back(next(peekLength()));
    out.insert(out.end(), ops_.begin() + static_cast<std::ptrdiff_t>(index_), ops_.end());
    index_ = ops_.size();
    return out;
  }

 private:
  const std::vector<DeltaOp>& ops_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// Attributes of `change` laid over `base`: the change's keys first, then
// the base's keys the change does not name. Null values are kept only
// when the result is itself a retain (`keepNull`).
DeltaJson composeAttributes(const DeltaJson& base, const DeltaJson& change, bool keepNull) {
  DeltaJson out = DeltaJson::object();
  if (change.is_object()) {
    for (auto it = change.begin(); it != change.end(); ++it) {
      // Over an insert there is nothing left to remove later, so a null has done its work and
      // goes. Over a retain it must survive, to remove the attribute once the combined change is
      // applied. With base {bold: true} and change {bold: null}, an insert ends with no attributes
      // and a retain with {bold: null}.
      if (keepNull || !it->is_null()) out[it.key()] = *it;
    }
  }
  if (base.is_object()) {
    for (auto it = base.begin(); it != base.end(); ++it) {
      // The test looks in the change, not in the result: a key whose null was dropped above would
      // otherwise come back from the base.
      if (!change.is_object() || !change.contains(it.key())) out[it.key()] = *it;
    }
  }
  return cleanAttributes(std::move(out));
}

}  // namespace

std::size_t utf8OffsetOfUtf16(std::string_view text, std::size_t units) {
  std::size_t counted = 0;
  std::size_t i = 0;
  while (i < text.size() && counted < units) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the sequence length, which presumes well-formed UTF-8. Only four-byte
    // characters take two UTF-16 units: for "a", an emoji and "b", 2 units give byte offset 5,
    // past the whole emoji.
    std::size_t bytes = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut short at the end of the text is clipped, so the offset never passes the
    // text's size.
    if (i + bytes > text.size()) bytes = text.size() - i;
    counted += bytes == 4 ? 2 : 1;
    i += bytes;
  }
  return i;
}

std::size_t DeltaOp::length() const {
  if (kind != Kind::insert) return count;
  return embed.is_null() ? utf16Length(text) : 1;
}

bool operator==(const DeltaOp& a, const DeltaOp& b) {
  return a.kind == b.kind && a.text == b.text && a.embed == b.embed && a.count == b.count &&
         sameAttributes(a.attributes, b.attributes);
}

bool sameAttributes(const DeltaJson& a, const DeltaJson& b) {
  if (isEmptyAttributes(a) || isEmptyAttributes(b)) return isEmptyAttributes(a) && isEmptyAttributes(b);
  // With equal sizes, finding each name of one map in the other is enough; no second pass is
  // needed.
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto found = b.find(it.key());
    if (found == b.end() || *found != *it) return false;
  }
  return true;
}

DeltaJson canonicalAttributes(const DeltaJson& attributes) {
  static constexpr std::array<const char*, 17> kOrder = {
      "bold", "italic", "underline", "strike", "code", "color", "background", "font", "size",
      "link", "style", "width", "header", "list", "code-block", "blockquote", "indent"};
  if (!attributes.is_object()) return nullptr;
  DeltaJson out = DeltaJson::object();
  for (const char* key : kOrder) {
    auto it = attributes.find(key);
    if (it != attributes.end() && !it->is_null()) out[key] = *it;
  }
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    // Names already placed by the fixed order are skipped here. {header: 1, x: 2, bold: true}
    // becomes bold, header, x.
    if (!it->is_null() && !out.contains(it.key())) out[it.key()] = *it;
  }
  return cleanAttributes(std::move(out));
}

Delta& Delta::push(DeltaOp op) {
  op.attributes = cleanAttributes(std::move(op.attributes));
  if (op.kind == DeltaOp::Kind::insert && op.embed.is_null() && op.text.empty()) return *this;
  if (op.kind != DeltaOp::Kind::insert && op.count == 0) return *this;
  std::size_t index = ops_.size();
  if (index > 0) {
    DeltaOp& last = ops_[index - 1];
    if (op.kind == DeltaOp::Kind::remove && last.kind == DeltaOp::Kind::remove) {
      last.count += op.count;
      return *this;
    }
    // Inserting before or after a delete at one place is the same: inserts
    // go first.
    if (last.kind == DeltaOp::Kind::remove && op.isInsert()) {
      // Stepping back over the delete makes the operation before it the merge candidate. After
      // insert "a" and delete 2, pushing "b" with equal attributes gives insert "ab", delete 2.
      --index;
      if (index == 0) {
        ops_.insert(ops_.begin(), std::move(op));
        return *this;
      }
    }
    DeltaOp& before = ops_[index - 1];
    if (sameAttributes(op.attributes, before.attributes)) {
      if (op.isTextInsert() && before.isTextInsert()) {
        before.text += op.text;
        // The two maps are equal in content but may differ in key order; the newer order is the
        // one kept.
        before.attributes = std::move(op.attributes);
        return *this;
      }
      if (op.kind == DeltaOp::Kind::retain && before.kind == DeltaOp::Kind::retain) {
        before.count += op.count;
        before.attributes = std::move(op.attributes);
        return *this;
      }
    }
  }
  ops_.insert(ops_.begin() + static_cast<std::ptrdiff_t>(index), std::move(op));
  return *this;
}

Delta& Delta::insert(std::string_view text, DeltaJson attributes) {
  DeltaOp op;
  op.text = sanitizeUtf8(text);
  op.attributes = std::move(attributes);
  return push(std::move(op));
}

Delta& Delta::insertEmbed(DeltaJson embed, DeltaJson attributes) {
  DeltaOp op;
  op.embed = std::move(embed);
  op.attributes = std::move(attributes);
  return push(std::move(op));
}

Delta& Delta::retain(std::size_t count, DeltaJson attributes) {
  DeltaOp op;
  op.kind = DeltaOp::Kind::retain;
  op.count = count;
  op.attributes = std::move(attributes);
  return push(std::move(op));
}

Delta& Delta::remove(std::size_t count) {
  DeltaOp op;
  op.kind = DeltaOp::Kind::remove;
  op.count = count;
  return push(std::move(op));
}

std::size_t Delta::length() const {
  std::size_t total = 0;
  for (const DeltaOp& op : ops_) total += op.length();
  return total;
}

Delta& Delta::append(const Delta& other) {
  for (const DeltaOp& op : other.ops_) push(op);
  return *this;
}

// Walks both lists side by side, taking pieces of equal length where both speak about the same
// characters. For "Hello\n" and a change of retain 5, insert "!", the first five units pass
// through, "!" joins them, and the line break meets the endless retain, giving "Hello!\n".
Delta Delta::compose(const Delta& change) const {
  OpIterator mine(ops_);
  OpIterator theirs(change.ops_);
  Delta out;
  // A leading plain retain keeps whole inserts as they are.
  if (const DeltaOp* first = theirs.peek();
      first != nullptr && first->kind == DeltaOp::Kind::retain && isEmptyAttributes(first->attributes)) {
    std::size_t left = first->count;
    while (mine.peekKind() == DeltaOp::Kind::insert && mine.peekLength() <= left) {
      left -= mine.peekLength();
      // Goes around push on purpose of keeping these operations unmerged; an insert longer than
      // what is left of the retain is handled by the main loop.
      out.ops_.push_back(mine.next());
    }
    if (first->count - left > 0) theirs.next(first->count - left);
  }
  while (mine.hasNext() || theirs.hasNext()) {
    // An insert of the change uses up nothing of this side, so it is taken before any lengths are
    // compared.
    if (theirs.peekKind() == DeltaOp::Kind::insert) {
      out.push(theirs.next());
    } else if (mine.peekKind() == DeltaOp::Kind::remove) {
      // Text this side already deletes is invisible to the change, so the delete passes through
      // without using up any of it.
      out.push(mine.next());
    } else {
      // The loop condition guarantees that at least one side has operations left, so the smaller
      // length is finite.
      const std::size_t length = std::min(mine.peekLength(), theirs.peekLength());
      DeltaOp base = mine.next(length);
      DeltaOp over = theirs.next(length);
      if (over.kind == DeltaOp::Kind::retain) {
        DeltaOp merged = base;
        if (base.kind == DeltaOp::Kind::retain) merged.count = length;
        merged.attributes = composeAttributes(base.attributes, over.attributes, base.kind == DeltaOp::Kind::retain);
        const bool restIsRetain = !theirs.hasNext();
        out.push(merged);
        // Once the change is used up, the remainder stays as it is and can be copied at once. If
        // push merged the piece into an earlier one, the last operation differs from it and the
        // loop carries on piece by piece.
        if (restIsRetain && !out.ops_.empty() && out.ops_.back() == merged) {
          for (DeltaOp& op : mine.rest()) out.push(std::move(op));
          break;
        }
      } else if (over.kind == DeltaOp::Kind::remove && base.kind == DeltaOp::Kind::retain) {
        out.push(over);
      }
    }
  }
  // An endless or plain trailing retain changes nothing.
  while (!out.ops_.empty() && out.ops_.back().kind == DeltaOp::Kind::retain &&
         isEmptyAttributes(out.ops_.back().attributes)) {
    out.ops_.pop_back();
  }
  return out;
}

Delta Delta::slice(std::size_t start, std::size_t end) const {
  Delta out;
  OpIterator it(ops_);
  std::size_t at = 0;
  while (at < end && it.hasNext()) {
    if (at < start) {
      // The skip stops at the end of the current operation, so a distant start takes several
      // rounds. slice(2, 4) of "Hello" skips 2 units and then takes "ll".
      const std::size_t skip = std::min(start - at, it.peekLength());
      it.next(skip);
      at += skip;
      continue;
    }
    const std::size_t take = std::min(end - at, it.peekLength());
    out.push(it.next(take));
    at += take;
  }
  return out;
}

std::optional<Delta> deltaFromJson(const nlohmann::json& list) {
  if (!list.is_array()) return std::nullopt;
  Delta delta;
  std::vector<DeltaOp> ops;
  ops.reserve(list.size());
  for (const nlohmann::json& element : list) {
    if (!element.is_object()) return std::nullopt;
    DeltaOp op;
    int kinds = 0;
    for (auto it = element.begin(); it != element.end(); ++it) {
      const std::string& key = it.key();
      if (key == "insert") {
        ++kinds;
        if (it->is_string()) {
          op.text = sanitizeUtf8(it->get_ref<const std::string&>());
          if (op.text.empty()) return std::nullopt;
        } else if (it->is_object() && !it->empty()) {
          // The trip through text turns the value into the ordered JSON type, with keys in the
          // order the source object iterates them.
          op.embed = DeltaJson::parse(it->dump());
        } else {
          return std::nullopt;
        }
      } else if (key == "retain" || key == "delete") {
        ++kinds;
        // The parser stores non-negative integers as unsigned, so this refuses negative numbers
        // and fractions, even 2.0.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0) return std::nullopt;
        op.kind = key == "retain" ? DeltaOp::Kind::retain : DeltaOp::Kind::remove;
        op.count = static_cast<std::size_t>(it->get<std::uint64_t>());
      } else if (key == "attributes") {
        if (it->is_object()) {
          op.attributes = cleanAttributes(DeltaJson::parse(it->dump()));
        } else if (!it->is_null()) {
          return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    }
    // Refuses an element with attributes alone (0 kinds) as well as one that both inserts and
    // retains (2 kinds).
    if (kinds != 1) return std::nullopt;
    ops.push_back(std::move(op));
  }
  // The operations bypass push, so neighbours that could merge stay separate, just as they were
  // listed.
  return Delta(std::move(ops));
}

std::optional<Delta> deltaFromJsonText(std::string_view text) {
  nlohmann::json parsed = parseBoundedJson<nlohmann::json>(text);
  if (parsed.is_discarded()) return std::nullopt;
  return deltaFromJson(parsed);
}

std::string deltaToJsonText(const Delta& delta) {
  DeltaJson list = DeltaJson::array();
  for (const DeltaOp& op : delta.ops()) {
    DeltaJson element = DeltaJson::object();
    switch (op.kind) {
      case DeltaOp::Kind::insert:
        if (op.isEmbed()) {
          element["insert"] = op.embed;
        } else {
          element["insert"] = op.text;
        }
        break;
      case DeltaOp::Kind::retain: element["retain"] = op.count; break;
      case DeltaOp::Kind::remove: element["delete"] = op.count; break;
    }
    if (!isEmptyAttributes(op.attributes)) element["attributes"] = op.attributes;
    list.push_back(std::move(element));
  }
  // The replace handler writes U+FFFD for ill-formed UTF-8, where the default one would throw. A
  // bold "Hi" is written as [{"insert":"Hi","attributes":{"bold":true}}].
  return list.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qiv
