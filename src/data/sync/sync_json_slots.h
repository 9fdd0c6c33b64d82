// The rules for reading a packet's members, shared by the two readers: the
// one over a parsed JSON document (SyncPacket::fromJson) and the streaming
// one over JSON text (SyncPacket::deserialize), which parses straight into
// the records without building a document. Each fills the same slots with
// what it found under a key; the slots are then checked here, in one order,
// so both readers accept the same packets and fail with the same texts.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/sync/sync_change.h"

namespace qiv::sync_json {

// What one key held: nothing (absent), or a value by kind. An object or an
// array counts as `other` unless the reader takes it apart itself.
struct Slot {
  enum class Kind { absent, null, string, boolean, integer, outOfRange, other };
  Kind kind = Kind::absent;
  std::string text;       // string
  bool flag = false;      // boolean
  std::int64_t number = 0;  // integer

  void setString(std::string value) {
    kind = Kind::string;
    text = std::move(value);
  }
  void setInteger(std::int64_t value) {
    kind = Kind::integer;
    number = value;
  }
  void setUnsigned(std::uint64_t value);
};

// The slot of a document value (strings copied).
Slot slotOf(const nlohmann::ordered_json& value);

// The integer in `slot`; throws SyncFormatError "<what> must be an
// integer" or "<what> is out of range".
std::int64_t integerOf(const Slot& slot, const char* what);

// The members of one change.
struct ChangeSlots {
  Slot entityType, worldId, field, value, timestamp, isCreation, parentWorldId;

  // The slot of `key`; null for a key a change does not have.
  Slot* find(std::string_view key);
};

// The change the slots describe, their strings moved out. Throws
// SyncFormatError as SyncChange::fromJson documents.
SyncChange changeFromSlots(ChangeSlots& slots);

}  // namespace qiv::sync_json
