#include "data/sync/sync_change.h"

#include "data/sync/sync_format_error.h"
#include "domain/entities/blob_ref.h"

namespace qiv {

namespace {

std::string requiredString(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    throw SyncFormatError(std::string("Change \"") + key + "\" must be a string");
  }
  return it->get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw SyncFormatError(std::string("Change \"") + key + "\" must be a string or null");
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json SyncChange::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["entity_type"] = entityType;
  json["world_id"] = worldId;
  json["field"] = field;
  json["value"] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  json["timestamp"] = timestamp;
  json["is_creation"] = isCreation;
  if (parentWorldId) json["parent_world_id"] = *parentWorldId;
  return json;
}

SyncChange SyncChange::fromJson(const nlohmann::ordered_json& object) {
  if (!object.is_object()) throw SyncFormatError("A change must be a JSON object");
  SyncChange change;
  change.entityType = requiredString(object, "entity_type");
  change.worldId = requiredString(object, "world_id");
  change.field = requiredString(object, "field");
  if (!object.contains("value")) throw SyncFormatError("Change \"value\" is missing");
  change.value = optionalString(object, "value");
  change.timestamp = requiredString(object, "timestamp");
  if (const auto it = object.find("is_creation"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) throw SyncFormatError("Change \"is_creation\" must be true or false");
    change.isCreation = it->get<bool>();
  }
  change.parentWorldId = optionalString(object, "parent_world_id");
  if (change.entityType == sync_entity::file && change.field == sync_field::content && change.value &&
      change.value->size() > kMaxInlineContentChars && !domain::BlobRef::tryParse(*change.value)) {
    throw SyncFormatError("Inline attachment content is larger than 32 MiB");
  }
  return change;
}

}  // namespace qiv
