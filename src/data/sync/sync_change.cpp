/*
 * Converts a field change to and from its JSON object. Reading has two stages: slotOf reduces each
 * recognised member to a typed slot without judging it, then changeFromSlots checks the slots and
 * moves their text into the change. A wrong type therefore surfaces in the second stage, as a
 * SyncFormatError naming the key.
 */
#include "data/sync/sync_change.h"

#include <cstdint>
#include <utility>

#include "data/sync/sync_format_error.h"
#include "data/sync/sync_json_slots.h"
#include "domain/entities/blob_ref.h"

namespace qiv {

namespace sync_json {

// 9223372036854775807 still becomes an ordinary integer; one more is marked outOfRange instead of
// wrapping to a negative number.
void Slot::setUnsigned(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    kind = Kind::outOfRange;
    return;
  }
  setInteger(static_cast<std::int64_t>(value));
}

Slot slotOf(const nlohmann::ordered_json& value) {
  Slot slot;
  if (value.is_null()) {
    slot.kind = Slot::Kind::null;
  } else if (value.is_string()) {
    slot.setString(value.get<std::string>());
  } else if (value.is_boolean()) {
    slot.kind = Slot::Kind::boolean;
    slot.flag = value.get<bool>();
  } else if (value.is_number_unsigned()) {
    // Must be tested before the signed case: is_number_integer() is true for unsigned numbers as
    // well, so the range check would be bypassed.
    slot.setUnsigned(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    slot.setInteger(value.get<std::int64_t>());
  } else {
    // Fractional numbers, arrays and objects land here and match none of the kinds the readers
    // accept.
    slot.kind = Slot::Kind::other;
  }
  return slot;
}

std::int64_t integerOf(const Slot& slot, const char* what) {
  if (slot.kind == Slot::Kind::outOfRange) throw SyncFormatError(std::string(what) + " is out of range");
  if (slot.kind != Slot::Kind::integer) throw SyncFormatError(std::string(what) + " must be an integer");
  return slot.number;
}

// The pointer leads into this object, so fromJson fills the slot in place; null makes it skip the
// key.
Slot* ChangeSlots::find(std::string_view key) {
  if (key == "entity_type") return &entityType;
  if (key == "world_id") return &worldId;
  if (key == "field") return &field;
  if (key == "value") return &value;
  if (key == "timestamp") return &timestamp;
  if (key == "is_creation") return &isCreation;
  if (key == "parent_world_id") return &parentWorldId;
  return nullptr;
}

namespace {

// Moves the text out, so a slot can be read once only.
std::string requiredString(Slot& slot, const char* key) {
  if (slot.kind != Slot::Kind::string) throw SyncFormatError(std::string("Change \"") + key + "\" must be a string");
  return std::move(slot.text);
}

std::optional<std::string> optionalString(Slot& slot, const char* key) {
  if (slot.kind == Slot::Kind::absent || slot.kind == Slot::Kind::null) return std::nullopt;
  if (slot.kind != Slot::Kind::string) {
    throw SyncFormatError(std::string("Change \"") + key + "\" must be a string or null");
  }
  return std::move(slot.text);
}

}  // namespace

SyncChange changeFromSlots(ChangeSlots& slots) {
  SyncChange change;
  change.entityType = requiredString(slots.entityType, "entity_type");
  change.worldId = requiredString(slots.worldId, "world_id");
  change.field = requiredString(slots.field, "field");
  // optionalString treats absent and null alike, so absence must be caught first: null means no
  // value, a missing key is an error.
  if (slots.value.kind == Slot::Kind::absent) throw SyncFormatError("Change \"value\" is missing");
  change.value = optionalString(slots.value, "value");
  change.timestamp = requiredString(slots.timestamp, "timestamp");
  if (slots.isCreation.kind != Slot::Kind::absent && slots.isCreation.kind != Slot::Kind::null) {
    if (slots.isCreation.kind != Slot::Kind::boolean) throw SyncFormatError("Change \"is_creation\" must be true or false");
    change.isCreation = slots.isCreation.flag;
  }
  change.parentWorldId = optionalString(slots.parentWorldId, "parent_world_id");
  // The limit is 33554432 / 3 * 4 + 4 = 44739244 characters, and exactly that many still passes.
  // The blob form is tried only on longer text.
  if (change.entityType == sync_entity::file && change.field == sync_field::content && change.value &&
      change.value->size() > kMaxInlineContentChars && !domain::BlobRef::tryParse(*change.value)) {
    throw SyncFormatError("Inline attachment content is larger than 32 MiB");
  }
  return change;
}

}  // namespace sync_json

nlohmann::ordered_json SyncChange::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["entity_type"] = entityType;
  json["world_id"] = worldId;
  json["field"] = field;
  // Written as null rather than left out, because changeFromSlots rejects a change without this
  // key.
  json["value"] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  json["timestamp"] = timestamp;
  json["is_creation"] = isCreation;
  if (parentWorldId) json["parent_world_id"] = *parentWorldId;
  return json;
}

SyncChange SyncChange::fromJson(const nlohmann::ordered_json& object) {
  if (!object.is_object()) throw SyncFormatError("A change must be a JSON object");
  sync_json::ChangeSlots slots;
  for (const auto& [key, value] : object.items()) {
    if (sync_json::Slot* slot = slots.find(key)) *slot = sync_json::slotOf(value);
  }
  return sync_json::changeFromSlots(slots);
}

}  // namespace qiv
