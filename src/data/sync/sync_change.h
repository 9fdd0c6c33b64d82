// One field change of one entity, the element of a sync packet. An
// immutable value; any thread.
//
// Field vocabulary (every value is text, numbers in decimal):
//   task:     "title", "content", "parentId" (parent's world id), "orderId",
//             "flags", "removed" ("0"/"1")
//   file:     "filename", "content" ("blob:" + hash; a receiver also takes
//             standard Base64 of the bytes), "orderId", "removed"
//   timeline: "taskId" (the task's world id), "startTime", "endTime",
//             "removed"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qiv {

namespace sync_entity {
inline constexpr std::string_view task = "task";
inline constexpr std::string_view file = "file";
inline constexpr std::string_view timeline = "timeline";
}  // namespace sync_entity

namespace sync_field {
inline constexpr std::string_view title = "title";
inline constexpr std::string_view content = "content";
inline constexpr std::string_view parentId = "parentId";
inline constexpr std::string_view orderId = "orderId";
inline constexpr std::string_view flags = "flags";
inline constexpr std::string_view removed = "removed";
inline constexpr std::string_view filename = "filename";
inline constexpr std::string_view taskId = "taskId";
inline constexpr std::string_view startTime = "startTime";
inline constexpr std::string_view endTime = "endTime";
}  // namespace sync_field

// The longest inline (Base64) attachment content a packet may carry: the
// text of 32 MiB. Larger attachments travel as blobs; a longer text is a
// damaged or hostile packet and fails to read.
inline constexpr std::size_t kMaxInlineContentChars = (32u << 20) / 3 * 4 + 4;

struct SyncChange {
  std::string entityType;  // "task", "file" or "timeline"
  std::string worldId;
  std::string field;
  std::optional<std::string> value;  // none: empty (no parent, no end time)
  std::string timestamp;             // ISO 8601 UTC (QivDatabase::formatIsoMillis)
  bool isCreation = false;
  std::optional<std::string> parentWorldId;

  // The JSON object, keys in the wire order: "entity_type", "world_id",
  // "field", "value" (null when none), "timestamp", "is_creation", and
  // "parent_world_id" only when there is one.
  nlohmann::ordered_json toJson() const;
  // Reads a change object; keys not listed above are ignored, a missing or
  // null "is_creation" is false. Throws SyncFormatError for anything that
  // is not an object, a missing required key or a value of the wrong type,
  // and for inline file content longer than kMaxInlineContentChars.
  static SyncChange fromJson(const nlohmann::ordered_json& object);

  friend bool operator==(const SyncChange&, const SyncChange&) = default;
};

}  // namespace qiv
