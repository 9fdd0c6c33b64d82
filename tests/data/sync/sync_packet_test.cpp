/*
 * Pins the JSON wire form of a sync packet in both directions, and the rules for the blob
 * references its changes can carry. Packets go out through serialize() or toJson() and come back
 * through deserialize() or fromJson(); exact strings fix the key order, and equality fixes the
 * round trip. Input that breaks the format has to end in SyncFormatError, and the two readers have
 * to agree on the packets they take and on their error texts. The tests share constants and a
 * sample builder but no mutable state, so their order does not matter.
 */
#include "data/sync/sync_packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "data/sync/sync_format_error.h"
#include "domain/entities/blob_ref.h"

namespace qiv {
namespace {

// Both ids are 64 lower-case hex digits, the one shape that tryParse() takes after the "blob:"
// prefix. Changing their length or case breaks the reference tests at the end.
const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, '0') + "1";

// The two changes split the optional parts between them: the first has a value, the creation flag
// and a parent, the second has none of the three. The timestamps carry three and six fraction
// digits and have to survive as text. Callers count on two changes and a set vector, which they
// index and dereference unchecked.
SyncPacket samplePacket() {
  SyncPacket packet;
  packet.deviceId = "dev-1";
  packet.counter = 7;
  packet.timestamp = "2024-03-05T07:08:09.123Z";
  packet.changes = {
      {"task", "w1", "title", "Buy milk", "2024-03-05T07:08:09.100Z", true, "w0"},
      {"task", "w2", "parentId", std::nullopt, "2024-03-05T07:08:09.100456Z", false, std::nullopt},
  };
  // With dev-2 ahead of dev-1, a writer that sorted its keys would fail the exact comparison: the
  // vector has to keep insertion order.
  packet.vector = SyncVector{{"dev-2", 4}, {"dev-1", 6}};
  return packet;
}

TEST(SyncPacketTest, WritesKeysInWireOrderAndLeavesOutWhatIsNone) {
  // A missing value is written as null, while a missing parent leaves its key out. The flag
  // is_creation is written even when false, but full_state only when true.
  EXPECT_EQ(samplePacket().serialize(),
            R"({"version":3,"device_id":"dev-1","counter":7,"timestamp":"2024-03-05T07:08:09.123Z","changes":[)"
            R"({"entity_type":"task","world_id":"w1","field":"title","value":"Buy milk",)"
            R"("timestamp":"2024-03-05T07:08:09.100Z","is_creation":true,"parent_world_id":"w0"},)"
            R"({"entity_type":"task","world_id":"w2","field":"parentId","value":null,)"
            R"("timestamp":"2024-03-05T07:08:09.100456Z","is_creation":false}],)"
            R"("vector":{"dev-2":4,"dev-1":6}})");

  SyncPacket snapshot = samplePacket();
  snapshot.changes.clear();
  // An empty vector and no vector are different states: the first is written as {}, the second,
  // after the reset() below, drops the key.
  snapshot.vector = SyncVector{};
  snapshot.fullState = true;
  EXPECT_EQ(snapshot.serialize(),
            R"({"version":3,"device_id":"dev-1","counter":7,"timestamp":"2024-03-05T07:08:09.123Z","changes":[],)"
            R"("vector":{},"full_state":true})");
  snapshot.vector.reset();
  EXPECT_EQ(snapshot.toJson().contains("vector"), false);
}

TEST(SyncPacketTest, SerializeIsTheCompactJsonOfToJson) {
  // The text with the NUL needs its explicit length, or the string would end at the first NUL. The
  // 14 covers 13 written characters plus the literal's own terminator, so that text also ends in a
  // NUL.
  const std::string texts[] = {
      "plain", "", "quote \" backslash \\ slash /", "lines\n\r\ttab\b\f", std::string("nul \0 and \x01\x1f\x7f", 14),
      "caf\u00e9 \u2615 \U0001F600", "<script>&amp;</script>",
  };
  for (const std::string& text : texts) {
    // The text goes into a plain member, a change value, an optional member and a vector key, so
    // each of these has to escape it alike. A fresh sample per round keeps the vector keys of
    // earlier texts out.
    SyncPacket packet = samplePacket();
    packet.deviceId = text;
    packet.changes[0].value = text;
    packet.changes[1].parentWorldId = text;
    packet.vector->set(text, 9);
    // Called without arguments, dump() writes no white space, so equality also proves that
    // serialize() adds none.
    EXPECT_EQ(packet.serialize(), packet.toJson().dump()) << text;
    EXPECT_EQ(SyncPacket::deserialize(packet.serialize()), packet) << text;
  }
  // Damaged UTF-8 is written as U+FFFD instead of failing.
  SyncPacket damaged = samplePacket();
  // One stray byte turns into one replacement character and the text around it stays. There is no
  // comparison with dump() here, because by default that throws on invalid UTF-8.
  damaged.changes[0].value = "bad \xff byte";
  EXPECT_EQ(SyncPacket::deserialize(damaged.serialize()).changes[0].value, "bad \ufffd byte");
}

TEST(SyncPacketTest, ReadsBackWhatItWrites) {
  const SyncPacket packet = samplePacket();
  EXPECT_EQ(SyncPacket::deserialize(packet.serialize()), packet);
  // The second round trip covers the opposite states: full_state written and vector absent, where
  // the sample has the vector and no full_state.
  SyncPacket full = packet;
  full.fullState = true;
  full.vector.reset();
  EXPECT_EQ(SyncPacket::deserialize(full.serialize()), full);
}

TEST(SyncPacketTest, ReadsOptionalKeysAsTheirDefaults) {
  // Here counter and is_creation are missing, while parent_world_id, vector and full_state are
  // null; both forms have to give the default. Unknown keys are passed over in the packet and
  // inside a change. Version 2 is kept as read, not raised to the version that the writer uses.
  const SyncPacket packet = SyncPacket::deserialize(
      R"({"version":2,"device_id":"d","timestamp":"t","changes":[)"
      R"({"entity_type":"file","world_id":"f","field":"filename","value":"a.txt","timestamp":"t",)"
      R"("parent_world_id":null,"extra":1}],"vector":null,"full_state":null,"unknown":[1]})");
  EXPECT_EQ(packet.version, 2);
  EXPECT_EQ(packet.counter, 0);
  EXPECT_FALSE(packet.vector.has_value());
  EXPECT_FALSE(packet.fullState);
  ASSERT_EQ(packet.changes.size(), 1u);
  EXPECT_FALSE(packet.changes[0].isCreation);
  EXPECT_FALSE(packet.changes[0].parentWorldId.has_value());
  EXPECT_EQ(SyncPacket::deserialize(R"({"version":3,"device_id":"d","timestamp":"t","changes":[],"full_state":false})")
                .fullState,
            false);
}

TEST(SyncPacketTest, RefusesWhatIsNotAPacket) {
  // A valid change, used whole as the control at the end and, without its closing brace, as the
  // start of the deeply nested case.
  const std::string change = R"({"entity_type":"task","world_id":"w","field":"title","value":"x","timestamp":"t"})";
  // The header it supplies is valid, so a refusal comes from the members passed in.
  auto packetWith = [](const std::string& members) {
    return R"({"version":3,"device_id":"d","counter":1,"timestamp":"t",)" + members + "}";
  };
  // A change without a "value" key is refused, although a null value is legal. The last case nests
  // 255 arrays inside the packet, its changes array and a change, which makes 258 levels; the
  // unknown key "x" that holds them does not excuse the depth.
  const std::string cases[] = {
      "",
      "[]",
      "not json",
      "{\"version\":3,\"device_id\":\"d\xff\",\"timestamp\":\"t\",\"changes\":[]}",  // invalid UTF-8
      R"({"device_id":"d","timestamp":"t","changes":[]})",                          // no version
      R"({"version":"3","device_id":"d","timestamp":"t","changes":[]})",
      R"({"version":3.5,"device_id":"d","timestamp":"t","changes":[]})",
      R"({"version":3,"device_id":7,"timestamp":"t","changes":[]})",
      R"({"version":3,"device_id":"d","changes":[]})",
      R"({"version":3,"device_id":"d","counter":"1","timestamp":"t","changes":[]})",
      packetWith(R"("changes":{})"),
      packetWith(R"("changes":[1])"),
      packetWith(R"("changes":[],"vector":{"a":"1"})"),
      packetWith(R"("changes":[],"vector":[])"),
      packetWith(R"("changes":[],"full_state":1)"),
      packetWith(R"("changes":[{"world_id":"w","field":"title","value":"x","timestamp":"t"}])"),
      packetWith(R"("changes":[{"entity_type":"task","world_id":"w","field":"title","timestamp":"t"}])"),
      packetWith(R"("changes":[{"entity_type":"task","world_id":"w","field":"title","value":5,"timestamp":"t"}])"),
      packetWith(R"("changes":[{"entity_type":"task","world_id":"w","field":"title","value":"x","timestamp":1}])"),
      packetWith(R"("changes":[{"entity_type":"task","world_id":"w","field":"title","value":"x","timestamp":"t",)"
                 R"("is_creation":"yes"}])"),
      packetWith(R"("changes":[{"entity_type":"task","world_id":"w","field":"title","value":"x","timestamp":"t",)"
                 R"("parent_world_id":3}])"),
      // Nesting past what any reader of outside JSON takes, even where the
      // reader would pass over the value.
      packetWith("\"changes\":[],\"extra\":" + std::string(100000, '[') + std::string(100000, ']')),
      packetWith("\"changes\":[" + change.substr(0, change.size() - 1) + ",\"x\":" + std::string(255, '[') +
                 std::string(255, ']') + "}]"),
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(SyncPacket::deserialize(text), SyncFormatError) << text;
  }
  // The control: the same header and change without a fault are accepted, so the refusals above do
  // not come from the shared parts.
  EXPECT_NO_THROW(SyncPacket::deserialize(packetWith("\"changes\":[" + change + "]")));
}

// The text reader files tokens as they stream past; the document reader
// looks members up. Both must take the same packets and fail with the same
// texts, repeated keys, nesting and the order of the checks included.
TEST(SyncPacketTest, TextReaderAgreesWithTheDocumentReader) {
  const std::string change = R"({"entity_type":"task","world_id":"w","field":"title","value":"x","timestamp":"t"})";
  auto packetWith = [](const std::string& members) {
    return R"({"version":3,"device_id":"d","counter":1,"timestamp":"t",)" + members + "}";
  };
  // These texts have to be well-formed JSON. The document side parses them with
  // ordered_json::parse(), whose own exception is not caught below and would end the test.
  const std::string cases[] = {
      "[]",
      "5",
      R"("text")",
      packetWith(R"("changes":[)" + change + "]"),
      packetWith(R"("changes":[)" + change + "," + change + R"(],"vector":{"a":1,"b":2,"a":3},"full_state":true)"),
      packetWith(R"("changes":null)"),
      packetWith(R"("changes":[],"changes":[)" + change + "]"),  // the last one counts
      packetWith(R"("changes":[1],"changes":[])"),
      packetWith(R"("changes":[)" + change + R"(,[1],{"bad":true}])"),  // first failing change reported
      packetWith(R"("changes":[{"entity_type":"task","world_id":"w","field":"f","value":{"nested":[1,{"a":2}]},)"
                 R"("timestamp":"t"}])"),
      packetWith(R"("changes":[{"entity_type":"task","world_id":"w","field":"f","value":null,"timestamp":"t",)"
                 R"("extra":{"deep":[[[{"x":1}]]]},"is_creation":true,"is_creation":null}])"),
      packetWith(R"("unknown":{"changes":[1],"version":"x"},"changes":[],"vector":null)"),
      packetWith(R"("changes":[],"vector":{"a":1.5})"),
      packetWith(R"("changes":[],"vector":{"a":18446744073709551615})"),
      packetWith(R"("changes":[],"vector":{"a":{"b":1}})"),
      packetWith(R"("changes":[],"vector":"a")"),
      packetWith(R"("changes":[],"full_state":[true])"),
      R"({"version":18446744073709551615,"device_id":"d","timestamp":"t","changes":[]})",
      R"({"version":-3,"device_id":"d","timestamp":"t","changes":[]})",
      R"({"version":null,"device_id":"d","timestamp":"t","changes":[]})",
      R"({"version":3,"device_id":null,"timestamp":"t","changes":[]})",
      R"({"version":3,"device_id":"d","counter":null,"timestamp":"t","changes":[]})",
      R"({"version":3,"device_id":"d","timestamp":"t"})",
      R"({"version":3,"device_id":"d","timestamp":"t","changes":{}})",
      // Several faults: the checks run in one order whatever the text's.
      R"({"changes":[1],"timestamp":5,"device_id":7,"version":"3"})",
      R"({"changes":[1],"timestamp":5,"device_id":"d","version":3})",
      R"({"vector":[],"changes":[1],"timestamp":"t","device_id":"d","version":3})",
  };
  for (const std::string& text : cases) {
    // An error text stays empty when its reader succeeds, and a packet stays unset when its reader
    // throws. Comparing both pairs therefore catches one reader accepting what the other refuses,
    // even if the error text were empty. The loop checks agreement only, not which outcome is
    // right.
    std::string fromText, fromDocument;
    std::optional<SyncPacket> textPacket, documentPacket;
    try {
      textPacket = SyncPacket::deserialize(text);
    } catch (const SyncFormatError& error) {
      fromText = error.what();
    }
    try {
      documentPacket = SyncPacket::fromJson(nlohmann::ordered_json::parse(text));
    } catch (const SyncFormatError& error) {
      fromDocument = error.what();
    }
    EXPECT_EQ(fromText, fromDocument) << text;
    EXPECT_EQ(textPacket, documentPacket) << text;
  }
  // Strings move out of the parser intact, escapes and all.
  const SyncPacket read = SyncPacket::deserialize(packetWith(
      R"("changes":[{"entity_type":"task","world_id":"w\"1","field":"title","value":"caf\u00e9\n","timestamp":"t"}])"));
  EXPECT_EQ(read.changes.at(0).worldId, "w\"1");
  EXPECT_EQ(read.changes.at(0).value, "caf\u00e9\n");
}

TEST(SyncPacketTest, RefusesInlineAttachmentContentAboveItsCap) {
  // The cap is inclusive: four characters above it are refused, and exactly kMaxInlineContentChars
  // is accepted. The letter A is a base64 digit, so the length is what sets the two values apart.
  SyncChange change{"file", "f", "content", std::string(kMaxInlineContentChars + 4, 'A'), "t", false, "w"};
  EXPECT_THROW(SyncChange::fromJson(change.toJson()), SyncFormatError);
  change.value = std::string(kMaxInlineContentChars, 'A');
  EXPECT_NO_THROW(SyncChange::fromJson(change.toJson()));
}

TEST(SyncPacketTest, BlobIdsListEachValidReferenceOnceInOrder) {
  SyncPacket packet;
  // Builds a change that differs from its siblings only in the value; entity type "file" with
  // field "content" is the pair whose references count.
  auto content = [](std::optional<std::string> value) {
    return SyncChange{"file", "f", "content", std::move(value), "t", false, "w"};
  };
  packet.changes = {
      content("blob:" + kHashB),
      content("blob:" + kHashA),
      content("aGVsbG8="),                                        // inline
      content(std::nullopt),
      SyncChange{"task", "w", "content", "blob:" + kHashA, "t", false, std::nullopt},  // not a file
      SyncChange{"file", "f", "filename", "blob:" + kHashA, "t", false, std::nullopt},  // not content
      content("blob:" + kHashB),
      content("blob:" + kHashA),
  };
  // Of the eight changes the first two supply the ids. The inline text, the null, the task and the
  // filename are skipped, and the last two repeat ids already listed.
  EXPECT_EQ(packet.blobIds(), (std::vector<std::string>{kHashB, kHashA}));
}

TEST(BlobRefTest, ParsesOnlyLowerCaseHexOfSixtyFourDigits) {
  EXPECT_EQ(domain::BlobRef::tryParse("blob:" + kHashA)->encode(), "blob:" + kHashA);
  // Length, digit case, prefix case, a non-hex digit, a leading space and a missing prefix are
  // each refused: the match is exact, with no trimming or folding.
  const std::string refused[] = {
      "blob:" + std::string(63, 'a'),
      "blob:" + std::string(65, 'a'),
      "blob:" + std::string(64, 'A'),
      "BLOB:" + kHashA,
      "Blob:" + kHashA,
      "blob:" + std::string(63, 'a') + "g",
      " blob:" + kHashA,
      kHashA,
  };
  for (const std::string& text : refused) EXPECT_FALSE(domain::BlobRef::tryParse(text)) << text;
  EXPECT_TRUE(domain::BlobRef::isValidId(kHashA));
  // Three characters replace three digits, so the length is still 64 and only the character check
  // can refuse this id. Unlike tryParse(), isValidId() takes the id without a prefix.
  EXPECT_FALSE(domain::BlobRef::isValidId("../" + kHashA.substr(3)));
}

}  // namespace
}  // namespace qiv
