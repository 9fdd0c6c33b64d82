// A file attached to a task, as screens, image actions and voice memos
// see it. A value record; the bytes are carried only when loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/entities/world_id.h"

namespace qiv::domain {

// The named values of Attachment::copyWith; omitted ones keep the old
// value. (`content` can only be replaced by bytes here: a copy that holds
// none is made by assigning the field.)
struct AttachmentChanges {
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<bool> contentLoaded;
  std::optional<std::string> filename;
};

struct Attachment {
  std::int64_t id = 0;      // the `file` row id
  std::int64_t taskId = 0;  // the owning task's row id
  WorldId worldId;
  std::string filename;     // as shown and exported, extension included
  std::int64_t orderId = 0; // position among the task's attachments, ascending
  std::optional<std::vector<std::uint8_t>> content;  // the bytes when loaded
  bool contentLoaded = false;   // `content` holds what the store has
  bool contentMissing = false;  // the store knows the hash but not yet the bytes

  // The text after the last dot of the name, lower-cased; '' when there
  // is no dot or the name ends with one (".bashrc" -> "bashrc").
  std::string extension() const;
  bool isAudio() const;
  bool isImage() const;
  bool isDocument() const;

  // A copy with the given values replaced; every other field, the flags
  // included, is kept.
  Attachment copyWith(const AttachmentChanges& changes) const;

  // "Attachment(id: 3, filename: a.png, size: 1024)", size being the
  // byte count of `content` (0 when none).
  std::string toString() const;

  // Identity and what is shown: id, taskId, worldId, filename, orderId.
  // The bytes and the two flags take no part.
  friend bool operator==(const Attachment& a, const Attachment& b) {
    return a.id == b.id && a.taskId == b.taskId && a.worldId == b.worldId && a.filename == b.filename &&
           a.orderId == b.orderId;
  }
  // Agrees with ==.
  std::size_t hashCode() const;
};

}  // namespace qiv::domain

template <>
struct std::hash<qiv::domain::Attachment> {
  std::size_t operator()(const qiv::domain::Attachment& a) const { return a.hashCode(); }
};
