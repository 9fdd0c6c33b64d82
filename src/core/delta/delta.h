// Delta documents and changes: the rich-text model of notes. A Delta is a
// list of operations: inserts (text or an embedded object such as an image),
// retains and deletes, each with an optional map of attributes. A note is a
// Delta of inserts only whose text ends with a line break; attributes on a
// line break are that line's attributes (header, list, ...), attributes on
// other characters are inline. Lengths and positions count UTF-16 code
// units, an embed counts one. Texts are UTF-8; ill-formed input is read with
// U+FFFD in its place. Pure values; any thread. Nothing here throws except
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiv {

// An attribute map (name to JSON value) or an embed value (a one-key object
// such as {"image": "qiv-attachment://..."}). Ordered: what is written keeps
// the order it was built in.
using DeltaJson = nlohmann::ordered_json;

struct DeltaOp {
  enum class Kind { insert, retain, remove };

  Kind kind = Kind::insert;
  std::string text;         // an insert's text; empty for an embed
  DeltaJson embed;          // an embed insert's object; null for text
  std::size_t count = 0;    // a retain's or delete's length
  DeltaJson attributes;     // null or a non-empty object

  bool isInsert() const { return kind == Kind::insert; }
  bool isTextInsert() const { return kind == Kind::insert && embed.is_null(); }
  bool isEmbed() const { return kind == Kind::insert && !embed.is_null(); }
  // UTF-16 units of the text, 1 for an embed, `count` otherwise.
  std::size_t length() const;

  friend bool operator==(const DeltaOp& a, const DeltaOp& b);
};

class Delta {
 public:
  Delta() = default;
  explicit Delta(std::vector<DeltaOp> ops) : ops_(std::move(ops)) {}

  const std::vector<DeltaOp>& ops() const { return ops_; }
  bool empty() const { return ops_.empty(); }

  // Appends an operation, merging it into the last one where the two can be
  // one (text inserts, retains with equal attributes; deletes), an insert
  // going before a trailing delete. Empty texts and zero counts are
  // dropped, as are empty attribute maps.
  Delta& push(DeltaOp op);
  Delta& insert(std::string_view text, DeltaJson attributes = nullptr);
  Delta& insertEmbed(DeltaJson embed, DeltaJson attributes = nullptr);
  Delta& retain(std::size_t count, DeltaJson attributes = nullptr);
  Delta& remove(std::size_t count);

  // The sum of the operations' lengths.
  std::size_t length() const;

  // This document (or change) followed by `change`: the result of applying
  // `change` to it. Attributes of a retain are laid over those beneath, a
  // null value removing one.
  Delta compose(const Delta& change) const;

  // The operations covering [start, end) of a document (inserts only),
  // splitting texts on UTF-16 positions.
  Delta slice(std::size_t start, std::size_t end) const;

  // Appends all of `other`, merging at the seam.
  Delta& append(const Delta& other);

  friend bool operator==(const Delta& a, const Delta& b) { return a.ops_ == b.ops_; }

 private:
  std::vector<DeltaOp> ops_;
};

// Whether two attribute maps hold the same names and values, whatever
// their order; null equals an empty map.
bool sameAttributes(const DeltaJson& a, const DeltaJson& b);

// `attributes` with the known attributes first in one fixed order (inline
// ones, then the image style, then line attributes), then any others in
// their order; null values dropped; null when nothing is left.
DeltaJson canonicalAttributes(const DeltaJson& attributes);

// The operations of a JSON list: each element must be an object with
// exactly one of "insert" (a text or an object), "retain" or "delete" (a
// positive integer) and, optionally, "attributes" (an object or null).
// nullopt for anything else, including any element that is no operation.
std::optional<Delta> deltaFromJson(const nlohmann::json& list);
std::optional<Delta> deltaFromJsonText(std::string_view text);

// Compact JSON of the operations, as they stand: no spaces, non-ASCII
// written as UTF-8, not escaped.
std::string deltaToJsonText(const Delta& delta);

// The text form of a UTF-8 string cut at a UTF-16 position: the bytes of
// the first `units` units (a position inside a surrogate pair counts the
// whole character).
std::size_t utf8OffsetOfUtf16(std::string_view text, std::size_t units);

}  // namespace qiv
