#include "data/sync/sync_packet.h"

#include <algorithm>

#include "data/sync/sync_format_error.h"
#include "domain/entities/blob_ref.h"

namespace qiv {

namespace {

const nlohmann::ordered_json& required(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw SyncFormatError(std::string("Packet \"") + key + "\" is missing");
  return *it;
}

bool isInteger(const nlohmann::ordered_json& value) {
  return value.is_number_integer();
}

std::int64_t integerOf(const nlohmann::ordered_json& value, const char* what) {
  if (!isInteger(value)) throw SyncFormatError(std::string(what) + " must be an integer");
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw SyncFormatError(std::string(what) + " is out of range");
  }
  return value.get<std::int64_t>();
}

}  // namespace

nlohmann::ordered_json SyncPacket::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = version;
  json["device_id"] = deviceId;
  json["counter"] = counter;
  json["timestamp"] = timestamp;
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const SyncChange& change : changes) array.push_back(change.toJson());
  json["changes"] = std::move(array);
  if (vector) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& [origin, count] : *vector) map[origin] = count;
    json["vector"] = std::move(map);
  }
  if (fullState) json["full_state"] = true;
  return json;
}

SyncPacket SyncPacket::fromJson(const nlohmann::ordered_json& object) {
  if (!object.is_object()) throw SyncFormatError("A packet must be a JSON object");
  SyncPacket packet;
  packet.version = integerOf(required(object, "version"), "Packet \"version\"");
  const auto& device = required(object, "device_id");
  if (!device.is_string()) throw SyncFormatError("Packet \"device_id\" must be a string");
  packet.deviceId = device.get<std::string>();
  if (const auto it = object.find("counter"); it != object.end() && !it->is_null()) {
    packet.counter = integerOf(*it, "Packet \"counter\"");
  }
  const auto& time = required(object, "timestamp");
  if (!time.is_string()) throw SyncFormatError("Packet \"timestamp\" must be a string");
  packet.timestamp = time.get<std::string>();
  const auto& changes = required(object, "changes");
  if (!changes.is_array()) throw SyncFormatError("Packet \"changes\" must be an array");
  packet.changes.reserve(changes.size());
  for (const auto& change : changes) packet.changes.push_back(SyncChange::fromJson(change));
  if (const auto it = object.find("vector"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) throw SyncFormatError("Packet \"vector\" must be an object");
    SyncVector vector;
    for (const auto& [origin, count] : it->items()) vector.set(origin, integerOf(count, "A vector entry"));
    packet.vector = std::move(vector);
  }
  if (const auto it = object.find("full_state"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) throw SyncFormatError("Packet \"full_state\" must be true or false");
    packet.fullState = it->get<bool>();
  }
  return packet;
}

// Invalid UTF-8 (a damaged title) is replaced rather than thrown: a packet
// must always be writable.
std::string SyncPacket::serialize() const {
  return toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SyncPacket SyncPacket::deserialize(std::string_view text) {
  nlohmann::ordered_json json;
  try {
    json = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    throw SyncFormatError(std::string("Packet is not JSON: ") + error.what());
  }
  return fromJson(json);
}

std::vector<std::string> SyncPacket::blobIds() const {
  std::vector<std::string> ids;
  for (const SyncChange& change : changes) {
    if (change.entityType != sync_entity::file || change.field != sync_field::content || !change.value) continue;
    const std::optional<domain::BlobRef> ref = domain::BlobRef::tryParse(*change.value);
    if (ref && std::find(ids.begin(), ids.end(), ref->hash()) == ids.end()) ids.push_back(ref->hash());
  }
  return ids;
}

}  // namespace qiv
