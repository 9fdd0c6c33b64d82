#include "data/sync/sync_packet.h"

#include <algorithm>

#include "core/utils/utf16.h"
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

namespace {

// The JSON string of `text`, written as nlohmann's compact dump writes it
// (the same escapes, non-ASCII kept), so serialize() equals
// toJson().dump(). Invalid UTF-8 (a damaged title) becomes U+FFFD rather
// than failing: a packet must always be writable.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string clean = isValidUtf8(text) ? std::string() : sanitizeUtf8(text);
  if (!clean.empty()) text = clean;
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void appendChange(std::string& out, const SyncChange& change) {
  out += R"({"entity_type":)";
  appendString(out, change.entityType);
  out += R"(,"world_id":)";
  appendString(out, change.worldId);
  out += R"(,"field":)";
  appendString(out, change.field);
  out += R"(,"value":)";
  if (change.value) {
    appendString(out, *change.value);
  } else {
    out += "null";
  }
  out += R"(,"timestamp":)";
  appendString(out, change.timestamp);
  out += change.isCreation ? R"(,"is_creation":true)" : R"(,"is_creation":false)";
  if (change.parentWorldId) {
    out += R"(,"parent_world_id":)";
    appendString(out, *change.parentWorldId);
  }
  out.push_back('}');
}

}  // namespace

// Written directly rather than through toJson(): packaging a large outline
// spends most of its time here otherwise.
std::string SyncPacket::serialize() const {
  std::size_t estimate = 128;
  for (const SyncChange& change : changes) {
    estimate += 128 + change.worldId.size() + change.field.size() + (change.value ? change.value->size() : 0) +
                (change.parentWorldId ? change.parentWorldId->size() : 0);
  }
  std::string out;
  out.reserve(estimate);
  out += R"({"version":)" + std::to_string(version) + R"(,"device_id":)";
  appendString(out, deviceId);
  out += R"(,"counter":)" + std::to_string(counter) + R"(,"timestamp":)";
  appendString(out, timestamp);
  out += R"(,"changes":[)";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i) out.push_back(',');
    appendChange(out, changes[i]);
  }
  out.push_back(']');
  if (vector) {
    out += R"(,"vector":{)";
    bool first = true;
    for (const auto& [origin, count] : *vector) {
      if (!first) out.push_back(',');
      first = false;
      appendString(out, origin);
      out += ":" + std::to_string(count);
    }
    out.push_back('}');
  }
  if (fullState) out += R"(,"full_state":true)";
  out.push_back('}');
  return out;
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
