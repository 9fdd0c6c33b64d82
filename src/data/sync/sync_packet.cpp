/*
 * Turns a packet into compact JSON text and back. Both readers only collect: they put what they
 * find into a PacketSlots, and its take() makes the checks on the packet's own members and builds
 * the SyncPacket at the end. Writing has two roads that must yield the same text, toJson() through
 * a document and serialize() by appending strings, while serializedSize() counts what one change
 * adds to it. A change to the format therefore has to reach the slots, both writers and the size
 * count together. blobIds() stands apart and only looks through the finished changes.
 */
#include "data/sync/sync_packet.h"

#include <algorithm>
#include <span>
#include <utility>

#include "core/utils/bounded_json.h"
#include "core/utils/json_string.h"
#include "core/utils/parallel_for.h"
#include "core/utils/utf16.h"
#include "data/sync/sync_format_error.h"
#include "data/sync/sync_json_slots.h"
#include "domain/entities/blob_ref.h"

namespace qiv {

namespace {

using sync_json::ChangeSlots;
using sync_json::Slot;

// The members of a packet, as either reader found them. "changes" is read
// change by change as it comes; the first change that does not read is
// remembered (and the rest passed over), its failure reported in turn.
struct PacketSlots {
  // `null` is kept apart from `other` because take() reads a null vector as no vector but refuses
  // a number or an array there. For "changes" both end in the same error.
  enum class Container { absent, null, taken, other };
  Slot version, deviceId, counter, timestamp, fullState;
  Container changesKind = Container::absent;
  std::vector<SyncChange> changes;
  // Kept as text rather than thrown at once, so that take() can report a missing version, device
  // id or timestamp ahead of it.
  std::optional<std::string> changesError;
  Container vectorKind = Container::absent;
  std::vector<std::pair<std::string, Slot>> vectorEntries;  // first place, last value

  // Gives null for "changes" and "vector" as well as for unknown keys; the callers test for those
  // two themselves and drop the rest.
  Slot* scalar(std::string_view key) {
    if (key == "version") return &version;
    if (key == "device_id") return &deviceId;
    if (key == "counter") return &counter;
    if (key == "timestamp") return &timestamp;
    if (key == "full_state") return &fullState;
    return nullptr;
  }
  // Catches SyncFormatError alone; other exceptions, such as a failed allocation, pass through to
  // the caller. After a failure `changes` keeps the ones read before it, but take() throws before
  // using them.
  void addChange(ChangeSlots& slots) {
    if (changesError) return;
    try {
      changes.push_back(sync_json::changeFromSlots(slots));
    } catch (const SyncFormatError& error) {
      changesError = error.what();
    }
  }
  void failChange(std::string text) {
    if (!changesError) changesError = std::move(text);
  }
  // With {"a":1,"b":2,"a":3} the entries end as a=3, b=2. The search is linear, so the cost grows
  // with the square of the number of origins.
  void setVectorEntry(std::string origin, Slot value) {
    for (auto& [held, slot] : vectorEntries) {
      if (held == origin) {
        slot = std::move(value);
        return;
      }
    }
    vectorEntries.emplace_back(std::move(origin), std::move(value));
  }

  // The packet, checked member by member in one fixed order.
  SyncPacket take() {
    // Strings and changes are moved out, so the slots can be taken only once. The order of the
    // checks decides which error a packet with several faults reports: without a version and with
    // a bad change, it is the version.
    SyncPacket packet;
    if (version.kind == Slot::Kind::absent) throw SyncFormatError("Packet \"version\" is missing");
    // Any integer passes here, 99 included; which versions are accepted is decided later, in
    // decodePacketPayload().
    packet.version = sync_json::integerOf(version, "Packet \"version\"");
    if (deviceId.kind == Slot::Kind::absent) throw SyncFormatError("Packet \"device_id\" is missing");
    if (deviceId.kind != Slot::Kind::string) throw SyncFormatError("Packet \"device_id\" must be a string");
    packet.deviceId = std::move(deviceId.text);
    if (counter.kind != Slot::Kind::absent && counter.kind != Slot::Kind::null) {
      packet.counter = sync_json::integerOf(counter, "Packet \"counter\"");
    }
    if (timestamp.kind == Slot::Kind::absent) throw SyncFormatError("Packet \"timestamp\" is missing");
    if (timestamp.kind != Slot::Kind::string) throw SyncFormatError("Packet \"timestamp\" must be a string");
    packet.timestamp = std::move(timestamp.text);
    if (changesKind == Container::absent) throw SyncFormatError("Packet \"changes\" is missing");
    if (changesKind != Container::taken) throw SyncFormatError("Packet \"changes\" must be an array");
    if (changesError) throw SyncFormatError(*changesError);
    packet.changes = std::move(changes);
    // Absent and null match neither test and leave packet.vector unset. An object without entries
    // still sets it, to an empty vector, so {} and a missing key stay distinct when the packet is
    // written again.
    if (vectorKind == Container::other) throw SyncFormatError("Packet \"vector\" must be an object");
    if (vectorKind == Container::taken) {
      SyncVector vector;
      for (const auto& [origin, count] : vectorEntries) vector.set(origin, sync_json::integerOf(count, "A vector entry"));
      packet.vector = std::move(vector);
    }
    if (fullState.kind != Slot::Kind::absent && fullState.kind != Slot::Kind::null) {
      if (fullState.kind != Slot::Kind::boolean) throw SyncFormatError("Packet \"full_state\" must be true or false");
      packet.fullState = fullState.flag;
    }
    return packet;
  }
};

// The streaming reader: nlohmann's parser calls it for each token, and it
// files what it is given straight into the slots, moving strings rather
// than building a document. A repeated key counts once, with its last
// value, as in a parsed document.
class PacketTextReader {
 public:
  using Json = nlohmann::ordered_json;

  // Returning true lets the parser go on. False comes only from enter() and parse_error(), and
  // makes sax_parse() give up.
  bool null() { return scalar([](Slot& slot) { slot.kind = Slot::Kind::null; }); }
  bool boolean(bool value) {
    return scalar([&](Slot& slot) {
      slot.kind = Slot::Kind::boolean;
      slot.flag = value;
    });
  }
  bool number_integer(Json::number_integer_t value) {
    return scalar([&](Slot& slot) { slot.setInteger(value); });
  }
  // The parser reports a number without a minus sign here, so a counter of 7 arrives unsigned and
  // -7 through number_integer().
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar([&](Slot& slot) { slot.setUnsigned(value); });
  }
  // A number with a fraction or exponent lands here even when it is whole, such as 3.0, and so
  // does an integer too large for 64 bits. Filed as `other`, none of them counts as an integer.
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return scalar([](Slot& slot) { slot.kind = Slot::Kind::other; });
  }
  bool string(Json::string_t& value) {
    return scalar([&](Slot& slot) { slot.setString(std::move(value)); });
  }
  // JSON text has no binary values; the parser's interface demands the member all the same.
  bool binary(Json::binary_t&) {
    return scalar([](Slot& slot) { slot.kind = Slot::Kind::other; });
  }

  // Depth is counted first, so containers that are passed over obey the limit too. After that, the
  // state and the last key decide whether the object is the packet, a change or the vector; an
  // object anywhere else goes to container().
  bool start_object(std::size_t) {
    if (!enter()) return false;
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    switch (where_) {
      case Where::root: where_ = Where::packet; return true;
      case Where::changes:
        // Fresh slots for each change, or a member missing from this one would keep the value of
        // the change before.
        change_ = ChangeSlots{};
        where_ = Where::change;
        return true;
      case Where::packet:
        if (key_ == "vector") {
          slots_.vectorKind = PacketSlots::Container::taken;
          slots_.vectorEntries.clear();
          where_ = Where::vector;
          return true;
        }
        // Reached for "changes" given as an object, for scalar members and for unknown keys;
        // container() files the first two as `other`, so take() refuses them.
        break;
      default: break;
    }
    return container();
  }
  bool end_object() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // Objects are entered in three places only, so the state tells which one closes: a change, the
    // vector or, failing both, the packet itself.
    if (where_ == Where::change) {
      slots_.addChange(change_);
      where_ = Where::changes;
    } else if (where_ == Where::vector) {
      where_ = Where::packet;
    } else {
      where_ = Where::done;
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    // An array in another place is passed over. At the root it marks the text as no packet, and
    // inside "changes" it counts as a change that is not an object.
    if (where_ == Where::packet && key_ == "changes") {
      slots_.changesKind = PacketSlots::Container::taken;
      where_ = Where::changes;
      return true;
    }
    return container();
  }
  bool end_array() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    where_ = Where::packet;  // only the changes array is entered
    return true;
  }
  // Keys inside a passed-over container are dropped. The reset applies to the packet's own keys
  // alone, so a vector origin that happens to be called "changes" does not empty the changes
  // already read.
  bool key(Json::string_t& key) {
    if (skipping_ == 0) key_ = std::move(key);
    if (skipping_ == 0 && where_ == Where::packet) forget(key_);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    parseError_ = error.what();
    return false;
  }

  const std::string& parseError() const { return parseError_; }
  // Call it once, and only after sax_parse() returned true; before that the slots may hold half a
  // packet.
  SyncPacket take() {
    if (!isObject_) throw SyncFormatError("A packet must be a JSON object");
    return slots_.take();
  }

 private:
  // `root` lasts until the packet's brace opens and `done` follows its closing. Passed-over
  // containers leave the state as it is and are tracked by skipping_ instead.
  enum class Where { root, packet, changes, change, vector, done };

  // Files a scalar value where the parser stands.
  template <typename Set>
  bool scalar(Set set) {
    if (skipping_ > 0) return true;
    switch (where_) {
      case Where::root: isObject_ = false; break;
      case Where::packet:
        if (Slot* slot = slots_.scalar(key_)) {
          set(*slot);
        } else if (key_ == "changes") {
          // `set` can only write to a Slot, so a throwaway one takes the value and shows whether
          // it was null.
          Slot probe;
          set(probe);
          slots_.changesKind = probe.kind == Slot::Kind::null ? PacketSlots::Container::null : PacketSlots::Container::other;
        } else if (key_ == "vector") {
          Slot probe;
          set(probe);
          slots_.vectorKind = probe.kind == Slot::Kind::null ? PacketSlots::Container::null : PacketSlots::Container::other;
        }
        break;
      case Where::changes: slots_.failChange("A change must be a JSON object"); break;
      case Where::change:
        if (Slot* slot = change_.find(key_)) set(*slot);
        break;
      case Where::vector: {
        Slot value;
        set(value);
        // key_ may be moved from, since key() assigns it anew before it is next read.
        slots_.setVectorEntry(std::move(key_), std::move(value));
        break;
      }
      case Where::done: break;
    }
    return true;
  }
  // Every reader of outside JSON refuses the same depth, though this one
  // builds no tree that could overflow the stack.
  bool enter() {
    // The packet's own brace is level 1, the changes array 2 and a change 3. Exactly kMaxJsonDepth
    // levels pass; one more stops the parse.
    if (++depth_ <= kMaxJsonDepth) return true;
    parseError_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  // An object or array the reader does not take apart: it counts as
  // `other` where a value is expected, and its contents are passed over.
  bool container() {
    // Must run before skipping_ is set, because scalar() ignores everything while it is above
    // zero. The 1 stands for this container, whose closing bracket brings the count back to 0.
    scalar([](Slot& slot) { slot.kind = Slot::Kind::other; });
    skipping_ = 1;
    return true;
  }
  // A repeated member of the packet starts over.
  void forget(std::string_view key) {
    // With {"changes":[5],"changes":[]} the error of the first array is dropped and the packet
    // reads with no changes. Scalar members need no reset, as a new value overwrites the slot.
    if (key == "changes") {
      slots_.changesKind = PacketSlots::Container::absent;
      slots_.changes.clear();
      slots_.changesError.reset();
    } else if (key == "vector") {
      slots_.vectorKind = PacketSlots::Container::absent;
      slots_.vectorEntries.clear();
    }
  }

  PacketSlots slots_;
  ChangeSlots change_;
  Where where_ = Where::root;
  std::string key_;
  std::size_t depth_ = 0;  // arrays and objects open around the parser
  int skipping_ = 0;       // depth inside a passed-over container
  bool isObject_ = true;
  std::string parseError_;
};

}  // namespace

// ordered_json keeps keys as inserted, so the order of these statements is the order on the wire
// and has to match serialize().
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
  PacketSlots slots;
  for (const auto& [key, value] : object.items()) {
    if (Slot* slot = slots.scalar(key)) {
      *slot = sync_json::slotOf(value);
    } else if (key == "changes") {
      if (!value.is_array()) {
        slots.changesKind = value.is_null() ? PacketSlots::Container::null : PacketSlots::Container::other;
        // Goes on to the other members instead of throwing, which leaves the choice of error to
        // take().
        continue;
      }
      slots.changesKind = PacketSlots::Container::taken;
      slots.changes.reserve(value.size());
      for (const auto& change : value) {
        if (!change.is_object()) {
          slots.failChange("A change must be a JSON object");
          // Later changes need not be read, as only the first failure is reported.
          break;
        }
        ChangeSlots changeSlots;
        for (const auto& [name, member] : change.items()) {
          if (Slot* slot = changeSlots.find(name)) *slot = sync_json::slotOf(member);
        }
        slots.addChange(changeSlots);
        if (slots.changesError) break;
      }
    } else if (key == "vector") {
      if (!value.is_object()) {
        slots.vectorKind = value.is_null() ? PacketSlots::Container::null : PacketSlots::Container::other;
        continue;
      }
      slots.vectorKind = PacketSlots::Container::taken;
      for (const auto& [origin, count] : value.items()) slots.setVectorEntry(origin, sync_json::slotOf(count));
    }
  }
  return slots.take();
}

namespace {

// The length appendJsonString() gives `text`, so that serialize() equals
// toJson().dump() in size too.
std::size_t stringLength(std::string_view text) {
  // `clean` holds the repaired copy for as long as `text` views it. It stays empty for valid text,
  // which is then measured in place.
  const std::string clean = isValidUtf8(text) ? std::string() : sanitizeUtf8(text);
  if (!clean.empty()) text = clean;
  std::size_t length = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      length += 1;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      length += 2;
    } else {
      length += 6;
    }
  }
  return length;
}

// Keys and their order are repeated in serializedSize(), so edit the two together. A missing value
// is written as null, while a missing parent leaves its key out.
void appendChange(std::string& out, const SyncChange& change) {
  out += R"({"entity_type":)";
  appendJsonString(out, change.entityType);
  out += R"(,"world_id":)";
  appendJsonString(out, change.worldId);
  out += R"(,"field":)";
  appendJsonString(out, change.field);
  out += R"(,"value":)";
  if (change.value) {
    appendJsonString(out, *change.value);
  } else {
    out += "null";
  }
  out += R"(,"timestamp":)";
  appendJsonString(out, change.timestamp);
  out += change.isCreation ? R"(,"is_creation":true)" : R"(,"is_creation":false)";
  if (change.parentWorldId) {
    out += R"(,"parent_world_id":)";
    appendJsonString(out, *change.parentWorldId);
  }
  out.push_back('}');
}

// Serves reserve() only. Escapes and some strings are not counted, so the text may outgrow it,
// which costs a reallocation and nothing else.
std::size_t estimatedSize(std::span<const SyncChange> changes) {
  std::size_t estimate = 0;
  for (const SyncChange& change : changes) {
    estimate += 128 + change.worldId.size() + change.field.size() + (change.value ? change.value->size() : 0) +
                (change.parentWorldId ? change.parentWorldId->size() : 0);
  }
  return estimate;
}

// The changes from `first` on, each after a comma but the packet's first.
void appendChanges(std::string& out, std::span<const SyncChange> changes, std::size_t first) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Only change 0 of the whole packet goes without a comma. The range starting at 1024 opens
    // with one, so finished ranges can be joined as they are.
    if (first + i) out.push_back(',');
    appendChange(out, changes[i]);
  }
}

// A packet of many changes is written in ranges of this many on several
// threads, then joined in order.
constexpr std::size_t kChangesPerRange = 1024;

}  // namespace

std::size_t SyncPacket::serializedSize(const SyncChange& change) {
  constexpr auto literal = [](std::string_view text) { return text.size(); };
  // For one-letter entity type, world id, field and timestamp, no value, no parent and is_creation
  // false, this is 80 bytes of fixed text, 4 for null and 4 * 3 for the strings: 96.
  std::size_t size = literal(R"({"entity_type":)") + stringLength(change.entityType) + literal(R"(,"world_id":)") +
                     stringLength(change.worldId) + literal(R"(,"field":)") + stringLength(change.field) +
                     literal(R"(,"value":)") + (change.value ? stringLength(*change.value) : literal("null")) +
                     literal(R"(,"timestamp":)") + stringLength(change.timestamp) +
                     (change.isCreation ? literal(R"(,"is_creation":true)") : literal(R"(,"is_creation":false)")) +
                     literal("}") + literal(",");
  if (change.parentWorldId) size += literal(R"(,"parent_world_id":)") + stringLength(*change.parentWorldId);
  return size;
}

// Written directly rather than through toJson(): packaging a large outline
// spends most of its time here otherwise.
std::string SyncPacket::serialize() const {
  const std::span<const SyncChange> all(changes);
  std::string out;
  out.reserve(128 + estimatedSize(all));
  out += R"({"version":)" + std::to_string(version) + R"(,"device_id":)";
  appendJsonString(out, deviceId);
  out += R"(,"counter":)" + std::to_string(counter) + R"(,"timestamp":)";
  appendJsonString(out, timestamp);
  out += R"(,"changes":[)";
  if (all.size() < 4 * kChangesPerRange) {
    appendChanges(out, all, 0);
  } else {
    // Rounds up: 5000 changes make 5 ranges, the last holding 5000 - 4096 = 904. Each task writes
    // only its own string in a vector sized beforehand, so no lock is needed.
    std::vector<std::string> ranges((all.size() + kChangesPerRange - 1) / kChangesPerRange);
    parallelFor(ranges.size(), [&](std::size_t r) {
      const std::span<const SyncChange> range = all.subspan(r * kChangesPerRange).first(
          std::min(kChangesPerRange, all.size() - r * kChangesPerRange));
      ranges[r].reserve(estimatedSize(range));
      appendChanges(ranges[r], range, r * kChangesPerRange);
    });
    for (const std::string& range : ranges) out += range;
  }
  out.push_back(']');
  if (vector) {
    out += R"(,"vector":{)";
    bool first = true;
    for (const auto& [origin, count] : *vector) {
      if (!first) out.push_back(',');
      first = false;
      appendJsonString(out, origin);
      out += ":" + std::to_string(count);
    }
    out.push_back('}');
  }
  if (fullState) out += R"(,"full_state":true)";
  out.push_back('}');
  return out;
}

SyncPacket SyncPacket::deserialize(std::string_view text) {
  PacketTextReader reader;
  // False means bad syntax or nesting too deep; either way the reader holds the reason.
  if (!nlohmann::ordered_json::sax_parse(text, &reader)) {
    throw SyncFormatError("Packet is not JSON: " + reader.parseError());
  }
  // Errors in the members surface only here, so a syntax error further on in the text wins over a
  // bad change before it.
  return reader.take();
}

std::vector<std::string> SyncPacket::blobIds() const {
  std::vector<std::string> ids;
  for (const SyncChange& change : changes) {
    // Cheap tests come first, so only file contents that hold a value are parsed as references.
    if (change.entityType != sync_entity::file || change.field != sync_field::content || !change.value) continue;
    const std::optional<domain::BlobRef> ref = domain::BlobRef::tryParse(*change.value);
    if (ref && std::find(ids.begin(), ids.end(), ref->hash()) == ids.end()) ids.push_back(ref->hash());
  }
  return ids;
}

}  // namespace qiv
