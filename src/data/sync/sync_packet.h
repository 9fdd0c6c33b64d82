// A numbered batch of field changes of one origin device: the unit of
// sync. An immutable value; any thread.
//
// On the wire a packet is its compact JSON text, gzipped and encrypted
// (sync_payload.h); this class is the JSON layer only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/database/sync_vector.h"
#include "data/sync/sync_change.h"

namespace qiv {

struct SyncPacket {
  // The format version this device writes; 2 and 3 are read alike.
  static constexpr std::int64_t kCurrentVersion = 3;

  std::int64_t version = kCurrentVersion;
  std::string deviceId;   // the origin device
  std::string timestamp;  // time of packaging, ISO 8601 UTC
  std::int64_t counter = 0;
  std::vector<SyncChange> changes;
  // The sender's applied vector when it packaged; none when it sent none.
  std::optional<SyncVector> vector;
  bool fullState = false;

  // Keys in the wire order: "version", "device_id", "counter", "timestamp",
  // "changes", "vector" (only when there is one; an empty one is {}),
  // "full_state" (only when true).
  nlohmann::ordered_json toJson() const;
  // Reads a packet object. "counter" missing or null reads as 0, "vector"
  // missing or null as none, "full_state" missing or null as false; keys
  // not listed are ignored. Throws SyncFormatError for a missing required
  // key, a value of the wrong type (a vector entry that is not an
  // integer, a change that does not read) or a non-object.
  static SyncPacket fromJson(const nlohmann::ordered_json& object);

  // The compact JSON text of toJson().
  std::string serialize() const;
  // The bytes `change` takes in serialize()'s text, its separating comma
  // included.
  static std::size_t serializedSize(const SyncChange& change);
  // Parses `text`, which must be one JSON object, with fromJson. Throws
  // SyncFormatError for text that is not JSON (invalid UTF-8 included),
  // not an object, or not a packet.
  static SyncPacket deserialize(std::string_view text);

  // The ids of the valid blob references among the file "content" changes,
  // each once, in order of first appearance. Inline content and none are
  // skipped.
  std::vector<std::string> blobIds() const;

  friend bool operator==(const SyncPacket&, const SyncPacket&) = default;
};

}  // namespace qiv
