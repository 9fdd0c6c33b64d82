/*
 * Checks the path from packet to encrypted payload and back: JSON text, gzip, then AES-GCM bound
 * to the origin and counter. A Python script acts as the second implementation, exchanging files
 * with these tests in both directions. Other tests break one layer at a time and expect the decode
 * error to name the stage that failed, or hold packet cutting and inflating to their limits. They
 * share one derived key, so the first test to need it pays for the derivation.
 */
#include "data/sync/sync_payload.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/sync/sync_crypto.h"
#include "data/sync/sync_format_error.h"
#include "support/async_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The script receives the same two values and derives its own key from them, so both sides open
// each other's payloads only while they match.
constexpr const char* kPassword = "db password";
constexpr const char* kUser = "dana";

// Derives the key on the first call and returns the same object afterwards. The object is never
// deleted, so no destructor runs at exit while something might still use it.
SyncCrypto& crypto() {
  static SyncCrypto* made = [] {
    auto* c = new SyncCrypto;
    test::runTask(c->deriveKey(kPassword, kUser), std::chrono::seconds(60));
    return c;
  }();
  return *made;
}

// The names are fixed and nothing removes the files, so each test needs names of its own; a later
// run overwrites them.
fs::path scratch(const std::string& name) {
  const char* dir = g_getenv("QIV_TEST_SCRATCH");
  return fs::path(dir ? dir : fs::temp_directory_path().string()) / name;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before a
  // child process reads them.
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy the bytes without skipping white space. A file that cannot be
  // opened gives an empty string, which then fails in the caller's comparison or parse.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the python reference; fails the test when it does not exit 0.
void runOracle(std::vector<std::string> args) {
  // The interpreter needs its full path, because G_SPAWN_DEFAULT does not search PATH.
  std::vector<std::string> argv = {"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers refer to the strings in argv, so argv must not change from here until the spawn
  // returns. The null after them ends the list.
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // A fatal assertion can only be used in a void function and leaves just this one, so the calling
  // test carries on after a failed spawn.
  ASSERT_TRUE(g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error))
      << (error ? error->message : "");
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err;
  g_free(out);
  g_free(err);
}

// Device "dev-a" and counter 12 have to match the "dev-a:12" used when sealing and opening
// throughout this file. The changes bring non-ASCII text, nested quotes and escapes, and a blob
// reference.
SyncPacket samplePacket() {
  SyncPacket packet;
  packet.deviceId = "dev-a";
  packet.counter = 12;
  packet.timestamp = "2024-05-01T10:00:00.000Z";
  packet.changes = {
      {"task", "w1", "title", "Caf\u00e9 \u2615 notes", "2024-05-01T09:59:59.123Z", true, std::nullopt},
      {"task", "w1", "content", R"([{"insert":"line\n"}])", "2024-05-01T09:59:59.123456Z", true, std::nullopt},
      {"file", "f1", "content", "blob:" + std::string(64, 'c'), "2024-05-01T09:59:59.000Z", false, "w1"},
  };
  packet.vector = SyncVector{{"dev-b", 3}};
  return packet;
}

TEST(SyncPayloadTest, PythonReadsWhatWeWrite) {
  const SyncPacket packet = samplePacket();
  const Bytes payload = encodePacketPayload(crypto(), packet);
  writeFile(scratch("out.bin"), std::string(payload.begin(), payload.end()));
  runOracle({"open", kPassword, kUser, "dev-a:12", scratch("out.bin").string(), scratch("out.json").string()});
  // Both sides are parsed first, so key order and spacing in the script's output do not matter.
  EXPECT_EQ(nlohmann::json::parse(readFile(scratch("out.json"))), nlohmann::json::parse(packet.serialize()));
  // The ciphertext is exactly as long as the gzip member inside it.
  EXPECT_EQ(payload.size(), 12 + gzipText(packet.serialize()).size() + 16);
  EXPECT_EQ(payloadHash(payload).size(), 64u);
}

// Enough changes for the packet to be written in ranges and deflated in
// blocks on several threads.
TEST(SyncPayloadTest, PythonReadsALargePacket) {
  SyncPacket packet = samplePacket();
  // Odd numbers become titles and even ones contents, and every third change has a parent, so
  // neighbouring changes differ in length and in keys.
  for (int i = 0; i < 8000; ++i) {
    const std::string id = std::to_string(i);
    packet.changes.push_back({"task", "w" + id, i % 2 ? "title" : "content",
                              i % 2 ? "Title " + id + " \u00e9\t\"q\"" : R"([{"insert":"note )" + id + R"(\n"}])",
                              "2024-05-01T09:59:59.123Z", i % 3 == 0, i % 3 == 0 ? std::optional<std::string>("p" + id)
                                                                              : std::nullopt});
  }
  const std::string json = packet.serialize();
  // Guards the premise of the test: if the sample shrank to 1 MiB or less, it might no longer
  // reach the threaded path. With 8000 changes that takes about 131 bytes each.
  ASSERT_GT(json.size(), std::size_t{1} << 20);
  EXPECT_EQ(json, packet.toJson().dump()) << "the ranges join into the one text";
  const Bytes payload = encodePacketPayload(crypto(), packet);
  writeFile(scratch("large.bin"), std::string(payload.begin(), payload.end()));
  runOracle({"open", kPassword, kUser, "dev-a:12", scratch("large.bin").string(), scratch("large.json").string()});
  EXPECT_EQ(nlohmann::json::parse(readFile(scratch("large.json"))), nlohmann::json::parse(json));
  EXPECT_EQ(decodePacketPayload(crypto(), payload, "dev-a", 12), packet);
}

TEST(SyncPayloadTest, WeReadWhatPythonWrites) {
  const SyncPacket packet = samplePacket();
  writeFile(scratch("in.json"), packet.serialize());
  runOracle({"seal", kPassword, kUser, "dev-a:12", scratch("in.json").string(), scratch("in.bin").string()});
  const std::string sealed = readFile(scratch("in.bin"));
  const Bytes payload(sealed.begin(), sealed.end());
  // Packets are compared instead of payload bytes, since two gzip writers may compress the same
  // text differently.
  EXPECT_EQ(decodePacketPayload(crypto(), payload, "dev-a", 12), packet);
  // Under another envelope the same bytes do not open.
  try {
    // Only the counter differs from the sealing, 13 against 12, so the failure has to come from
    // decryption, before any content is read.
    decodePacketPayload(crypto(), payload, "dev-a", 13);
    ADD_FAILURE() << "opened under another counter";
  } catch (const SyncDecodeError& error) {
    EXPECT_EQ(error.stage(), SyncDecodeStage::decrypt);
  }
}

// Returns a copy of the error so that callers can check stage and text. Any other exception type
// passes through and fails the test.
SyncDecodeError decodeFailure(const Bytes& payload, std::string_view origin, std::int64_t counter) {
  try {
    decodePacketPayload(crypto(), payload, origin, counter);
  } catch (const SyncDecodeError& error) {
    return error;
  }
  ADD_FAILURE() << "payload was accepted";
  // ADD_FAILURE() does not return, so a value is still needed here; the test has already failed by
  // then.
  return SyncDecodeError(SyncDecodeStage::parse, "");
}

// The packets a packaging cuts its changes into stay within both budgets,
// each as full as they allow, and a change past the byte budget travels
// alone; serializedSize() adds up to the text serialize() writes.
TEST(SyncPayloadTest, PacketBreaksKeepEachPacketWithinTheBudgets) {
  const SyncChange small{.entityType = "task", .worldId = "w", .field = "title", .value = "t\n\"x\"",
                         .timestamp = "2025-03-01T10:00:00.000Z", .isCreation = true, .parentWorldId = "p"};
  SyncChange large = small;
  // The value alone fills the byte budget, so with its keys the change exceeds it.
  large.value = std::string(kPacketBudgetBytes, 'n');
  EXPECT_TRUE(packetBreaks({}).empty());
  // Each break is the index just past a packet's last change, and the last break equals the number
  // of changes. This expectation holds only while kPacketBudgetChanges copies of the small change
  // fit the byte budget.
  EXPECT_EQ(packetBreaks(std::vector<SyncChange>(kPacketBudgetChanges + 1, small)),
            (std::vector<std::size_t>{kPacketBudgetChanges, kPacketBudgetChanges + 1}));
  // Breaks 1, 2 and 4 mean the ranges 0 to 1, 1 to 2 and 2 to 4: the large change closes the
  // packet before it and shares its own with nothing.
  EXPECT_EQ(packetBreaks(std::vector<SyncChange>{small, large, small, small}), (std::vector<std::size_t>{1, 2, 4}));

  SyncPacket packet{.deviceId = "d", .timestamp = "2025-03-01T10:00:00.000Z", .counter = 1, .changes = {small, small}};
  // The second change now takes the other branches of the size count: null value, no parent and a
  // false flag.
  packet.changes[1].value = std::nullopt;
  packet.changes[1].parentWorldId = std::nullopt;
  packet.changes[1].isCreation = false;
  SyncPacket empty = packet;
  empty.changes.clear();
  // Two changes are joined by one comma, while serializedSize() counts one for each change. The
  // added 1 stands for the second comma.
  EXPECT_EQ(packet.serialize().size() - empty.serialize().size() + 1,
            SyncPacket::serializedSize(packet.changes[0]) + SyncPacket::serializedSize(packet.changes[1]));
}

TEST(SyncPayloadTest, EachFailureNamesItsStage) {
  const SyncPacket packet = samplePacket();
  const Bytes payload = encodePacketPayload(crypto(), packet);

  Bytes flipped = payload;
  // Flipping a single bit is enough for the authentication tag to mismatch.
  flipped[payload.size() / 2] ^= 0x01;
  const SyncDecodeError tampered = decodeFailure(flipped, "dev-a", 12);
  EXPECT_EQ(tampered.stage(), SyncDecodeStage::decrypt);
  EXPECT_STREQ(tampered.what(), "AES-GCM authentication failed");
  EXPECT_EQ(decodeFailure(payload, "dev-b", 12).stage(), SyncDecodeStage::decrypt);
  // The shortest possible payload is a 12-byte nonce plus a 16-byte MAC, 28 bytes, so 27 is the
  // longest input that is too short.
  const SyncDecodeError shortOne = decodeFailure(Bytes(payload.begin(), payload.begin() + 27), "dev-a", 12);
  EXPECT_EQ(shortOne.stage(), SyncDecodeStage::decrypt);
  EXPECT_STREQ(shortOne.what(), "Data too short to contain nonce and MAC");

  // Authentic bytes that are not gzip, or gzip that is not a packet.
  const Bytes notGzip = crypto().encryptNow(Bytes{'{', '}'}, "dev-a:12");
  EXPECT_EQ(decodeFailure(notGzip, "dev-a", 12).stage(), SyncDecodeStage::parse);
  const Bytes notPacket = crypto().encryptNow(gzipText("[1,2]"), "dev-a:12");
  EXPECT_EQ(decodeFailure(notPacket, "dev-a", 12).stage(), SyncDecodeStage::parse);
  const Bytes gzip = gzipText(packet.serialize());
  // A gzip member ends in 8 bytes of checksum and length. Cutting 9 also takes the last byte of
  // the compressed data.
  const Bytes cut = crypto().encryptNow(Bytes(gzip.begin(), gzip.end() - 9), "dev-a:12");
  EXPECT_EQ(decodeFailure(cut, "dev-a", 12).stage(), SyncDecodeStage::parse);

  // A packet that names another origin, counter or version.
  struct Case {
    std::string device;
    std::int64_t counter;
    std::int64_t version;
  };
  // Each packet is sealed as "dev-a:12", so it decrypts and parses, and only the comparison with
  // its own fields can fail. Versions 4 and 1 are refused, while version 2 is accepted below.
  for (const Case& c : {Case{"dev-x", 12, 3}, Case{"dev-a", 11, 3}, Case{"dev-a", 12, 4}, Case{"dev-a", 12, 1}}) {
    SyncPacket other = packet;
    other.deviceId = c.device;
    other.counter = c.counter;
    other.version = c.version;
    const Bytes sealed = crypto().encryptNow(gzipText(other.serialize()), "dev-a:12");
    EXPECT_EQ(decodeFailure(sealed, "dev-a", 12).stage(), SyncDecodeStage::identity) << c.device << c.counter;
  }
  SyncPacket v2 = packet;
  v2.version = 2;
  EXPECT_EQ(decodePacketPayload(crypto(), crypto().encryptNow(gzipText(v2.serialize()), "dev-a:12"), "dev-a", 12), v2);
}

// On Linux ru_maxrss is the peak of the whole process in KiB and never falls, so the difference of
// two readings is the growth of that peak.
long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Inflating stops at the cap: the memory the decode took shows it (a
// duration would too, but a loaded machine or the sanitiser stretches it
// past any bound that still tells a cut-off from a full inflate).
TEST(SyncPayloadTest, AGibibyteBombFailsAtParseInBoundedMemory) {
  // 1 GiB of zeros deflates to about 1 MiB.
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper.
  ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::vector<Bytef> zeros(1 << 20, 0);
  Bytes bomb;
  std::vector<Bytef> buffer(1 << 16);
  for (int mib = 0; mib < 1024; ++mib) {
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    // Only the last of the 1024 rounds finishes the stream; the rounds before it just feed 1 MiB
    // each.
    const int flush = mib == 1023 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer means more output may be waiting, so the round repeats until
    // deflate leaves some room.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      bomb.insert(bomb.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  ASSERT_LT(bomb.size(), 2u << 20);
  const Bytes payload = crypto().encryptNow(bomb, "dev-a:1");

  // Read after the bomb is built and sealed, so that memory is already part of the peak and not
  // charged to the decode.
  const long rssBefore = maxRssKiB();
  const SyncDecodeError error = decodeFailure(payload, "dev-a", 1);
  EXPECT_EQ(error.stage(), SyncDecodeStage::parse);
  EXPECT_STREQ(error.what(), "Packet inflates to more than 128 MiB");
  // The bound is 640 MiB, five times the 128 MiB cap, which leaves room for buffer growth and
  // copies but stays well under the full 1024 MiB.
  EXPECT_LT(maxRssKiB() - rssBefore, 640L * 1024) << "inflating was not cut off near the cap";
}

TEST(SyncPayloadTest, GzipIsTheStandardFormat) {
  const Bytes gzip = gzipText("hello hello hello");
  ASSERT_GE(gzip.size(), 10u);
  EXPECT_EQ(gzip[0], 0x1f);
  EXPECT_EQ(gzip[1], 0x8b);
  EXPECT_EQ(gzip[2], 8);  // deflate
  EXPECT_EQ(gunzipText(gzip), "hello hello hello");
  EXPECT_EQ(gunzipText(gzipText("")), "");
  // The second argument caps the inflated size: 1000 characters against a cap of 999 have to
  // throw.
  EXPECT_THROW(gunzipText(gzipText(std::string(1000, 'x')), 999), SyncFormatError);
}

// Large texts are deflated in blocks, each primed with the text before it:
// one member that reads back whole, about as small as one pass makes it.
TEST(SyncPayloadTest, ALargeTextDeflatesInBlocksThatReadAsOne) {
  std::string words;
  for (int i = 0; words.size() < (std::size_t{5} << 20); ++i) {
    // The multiplication scatters the numbers, for example i = 13 gives 102947 % 100003 = 2944, so
    // the text is repeatable without being trivially compressible.
    words += "line " + std::to_string(i * 7919 % 100003) + " of the note, owner " + std::to_string(i % 97) + "\n";
  }
  constexpr std::size_t kBlock = 256 * 1024;
  // The sizes are 1 MiB, which is four times kBlock, one byte either side of it, sixteen blocks
  // plus a 17-byte tail, and the whole text. The text has at least 5 MiB, so each substr() gets
  // its full length.
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) - 1, (std::size_t{1} << 20) + 1,
                                 16 * kBlock + 17, words.size()}) {
    const std::string text = words.substr(0, size);
    const Bytes gzip = gzipText(text);
    EXPECT_EQ(gunzipText(gzip), text) << size;

    z_stream stream{};
    ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // A buffer of deflateBound() bytes lets the single Z_FINISH call below complete, which is why
    // Z_STREAM_END can be asserted.
    Bytes onePass(deflateBound(&stream, text.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = onePass.data();
    stream.avail_out = static_cast<uInt>(onePass.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    onePass.resize(stream.total_out);
    deflateEnd(&stream);
    // Block cutting may cost at most one percent: a one-pass result of 1,000,000 bytes allows
    // 1,010,000.
    EXPECT_LE(gzip.size(), onePass.size() + onePass.size() / 100) << size;
    EXPECT_TRUE(std::equal(onePass.begin(), onePass.begin() + 10, gzip.begin())) << "the same gzip header";
  }
  // gzip itself reads the blocks as one member.
  writeFile(scratch("blocks.gz"), [&] {
    // Compressing once into a local keeps both iterators in the same vector; two calls to
    // gzipText() would give iterators of different ones.
    const Bytes gzip = gzipText(words);
    return std::string(gzip.begin(), gzip.end());
  }());
  gchar* out = nullptr;
  const std::string command = "gzip -dc " + scratch("blocks.gz").string();
  gint status = 0;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr));
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  // The view ends at the first NUL, which is enough because the generated text contains none.
  EXPECT_EQ(std::string_view(out ? out : ""), words);
  g_free(out);
}

}  // namespace
}  // namespace qiv
