#include "data/sync/packet_ingest.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <glib.h>
#include <gtest/gtest.h>

#include "data/database/qiv_database.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"
#include "data/sync/sync_api_client.h"
#include "support/async_test.h"
#include "support/blobless_packet_source.h"
#include "support/relay_stand_in.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPassword = "db password";
constexpr const char* kUser = "dana";

// Keeps one derived key set per password for the life of the process, so the costly derivation
// runs once for each password. The user name is fixed, which is why the password alone can be the
// map key. Returned references stay valid as the map grows, because the map owns the objects
// through pointers.
SyncCrypto& keysFor(const std::string& password) {
  static std::map<std::string, std::unique_ptr<SyncCrypto>> made;
  std::unique_ptr<SyncCrypto>& c = made[password];
  if (!c) {
    c = std::make_unique<SyncCrypto>();
    // The derivation is run to its end here, so callers receive a key that is ready to use.
    test::runTask(c->deriveKey(password, kUser), std::chrono::seconds(60));
  }
  return *c;
}

// The same name gives the same path on each call, so a later use overwrites an earlier one.
// Content that must last has to be read back before the name is used again.
fs::path scratch(const std::string& name) {
  const char* dir = g_getenv("QIV_TEST_SCRATCH");
  return fs::path(dir ? dir : fs::temp_directory_path().string()) / name;
}

// A payload sealed by the independent python writer from literal packet
// JSON (gzip -6, then AES-GCM with the envelope as associated data).
Bytes seal(const std::string& json, const std::string& origin, std::int64_t counter,
           const std::string& password = kPassword) {
  // Both files are shared by successive calls; that works because the payload is read into memory
  // before the function returns.
  const fs::path in = scratch("in.json");
  const fs::path out = scratch("payload.bin");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(in, std::ios::binary) << json;
  // The origin and counter joined by a colon become the associated data. They are independent of
  // what the JSON says, so a test can make them disagree: sealing with "E" and 7 binds the payload
  // to "E:7", and serving it as E:1 must then fail.
  std::vector<std::string> argv = {"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal",
                                   password, kUser, origin + ":" + std::to_string(counter), in.string(),
                                   out.string()};
  // The spawn call wants a null-terminated array of mutable pointers. These point into the strings
  // of argv, so argv must not change or go away until the child has finished.
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  gint status = 0;
  // ASSERT macros return without a value and cannot be used in a function returning Bytes, so a
  // failure is recorded and the function goes on.
  EXPECT_TRUE(g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status,
                           nullptr));
  // The call above only tells that the child was started; a script that ran and exited with an
  // error shows up here.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  std::ifstream bytes(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(bytes), {}};
}

// Joins the text without escaping, so arguments must hold no quotes or backslashes. The value is
// written as a JSON string even for numeric fields, and a call without the last argument describes
// an edit of an existing entity.
std::string change(const std::string& world, const std::string& field, const std::string& value,
                   const std::string& time, bool creation = false) {
  return R"({"entity_type":"task","world_id":")" + world + R"(","field":")" + field + R"(","value":")" + value +
         R"(","timestamp":")" + time + R"(","is_creation":)" + (creation ? "true" : "false") + "}";
}

// The extra text goes in unchanged after the changes array, so it must begin with a comma and hold
// complete members, such as ,"full_state":true. No changes gives an empty array.
std::string packetJson(const std::string& device, std::int64_t counter, const std::vector<std::string>& changes,
                       const std::string& extra = "") {
  std::string joined;
  // The joined text is empty only before the first change, so two changes a and b become a,b with
  // no comma at either end.
  for (const std::string& c : changes) joined += (joined.empty() ? "" : ",") + c;
  return R"({"version":3,"device_id":")" + device + R"(","counter":)" + std::to_string(counter) +
         R"(,"timestamp":"2025-03-01T10:00:00.000Z","changes":[)" + joined + "]" + extra + "}";
}

// Serves what it holds beyond `have`, in the order given, a page at a time.
class ListSource : public test::BloblessPacketSource {
 public:
  // Served in exactly this order, which need not follow the counters. Tests may replace a payload
  // between two pulls to play a packet that arrives intact the second time.
  std::vector<RemotePacket> packets;
  // Counts page requests, including those answered with nothing; a test resets it to measure a
  // single pull.
  int pages = 0;

  std::string sourceName() const override { return "relay"; }
  // Reports the highest counter of each origin whatever the order and whatever is missing below
  // it: 1, 3, 2, 4 gives 4, and a lone packet 2 gives 2.
  Task<SyncVector> getVector() override {
    SyncVector vector;
    for (const RemotePacket& p : packets) {
      if (p.counter > vector.counterFor(p.originDeviceId)) vector.set(p.originDeviceId, p.counter);
    }
    co_return vector;
  }
  // Filters by the caller's vector, so a packet the ingest did not keep is served again at the
  // next pull, while one at or below the held counter is passed over.
  Task<RemoteChanges> getChanges(SyncVector have, std::int64_t limit) override {
    ++pages;
    RemoteChanges page;
    for (const RemotePacket& p : packets) {
      if (p.counter <= have.counterFor(p.originDeviceId)) continue;
      // Tested before adding, so hasMore is set only when a further unseen packet exists. With a
      // limit of 2, three unseen packets give two and hasMore; exactly two give two and no
      // hasMore.
      if (static_cast<std::int64_t>(page.changes.size()) == limit) {
        page.hasMore = true;
        break;
      }
      page.changes.push_back(p);
    }
    co_return page;
  }
};

class PacketIngestTest : public test::TempStoreTest {
 protected:
  // Finishes the run and then selects by its id, so rows of other runs in the same store stay out.
  std::vector<SyncLogEventRow> events(SyncLogRun& run) {
    test::runTask(run.finish());
    SyncLogEventQuery query;
    query.runId = run.runId();
    return db().getSyncLogEvents(query);
  }
  // Matches on the counter and not on the origin, so it suits tests where a single device sends.
  // The kinds come back in the order of the rows, which lets a test compare the whole course of
  // one packet.
  static std::vector<std::string> kinds(const std::vector<SyncLogEventRow>& rows, std::int64_t counter) {
    std::vector<std::string> out;
    for (const SyncLogEventRow& row : rows) {
      // A reverse search limited to position 0 can only match at the start, so this is a prefix
      // test: "packet-stored" passes and "snapshot-adopted" does not.
      if (row.counter == counter && row.direction == "in" && row.kind.rfind("packet-", 0) == 0) out.push_back(row.kind);
    }
    return out;
  }
  // A missing task makes value() throw, which fails the test instead of comparing against an empty
  // title.
  std::string title(const std::string& world) { return db().getTaskByWorldId(world).value().title; }
};

// Packet 3 arrives while only packet 1 is held, so it has to wait until packet 2 has come later in
// the same page. Packet 4 carries the time of packet 1, older than what the title has by then.
TEST_F(PacketIngestTest, OutOfOrderPacketsAreRetriedAfterThePageAndConverge) {
  const std::string t1 = "2025-03-01T09:00:00.000Z", t2 = "2025-03-01T09:00:01.000Z", t3 = "2025-03-01T09:00:02.000Z";
  ListSource source;
  source.packets = {
      {"B", 1, seal(packetJson("B", 1, {change("w1", "title", "first", t1, true)}), "B", 1)},
      {"B", 3, seal(packetJson("B", 3, {change("w1", "title", "third", t3)}), "B", 3)},
      {"B", 2, seal(packetJson("B", 2, {change("w1", "title", "second", t2), change("w2", "title", "other", t2, true)}),
                    "B", 2)},
      {"B", 4, seal(packetJson("B", 4, {change("w1", "title", "older", t1)}), "B", 4)},
  };
  SyncJournal journal(db());
  SyncLogRun run = test::runTask(journal.begin("relay", "me", std::nullopt));
  PacketIngest ingest(db(), keysFor(kPassword), "me");
  // The ingest is given a pointer, so the run must outlive the pulls that journal into it.
  ingest.setJournalRun(&run);
  std::vector<SyncChange> sink;
  // The four are one change from packet 1, two from packet 2 and one from packet 3. Packet 4 adds
  // none because its older title loses.
  EXPECT_EQ(test::runTask(ingest.pullFromSource(source, &sink)), 4);
  EXPECT_EQ(sink.size(), 4u);
  EXPECT_EQ(title("w1"), "third") << "an older remote value loses";
  EXPECT_EQ(title("w2"), "other");
  // Both vectors reach 4 although packet 4 altered nothing: a packet whose values all lose still
  // counts as applied, or it would be tried again at each run.
  EXPECT_EQ(readAppliedVector(db()), (SyncVector{{"B", 4}}));
  EXPECT_EQ(db().getSyncVector(), (SyncVector{{"B", 4}}));
  const std::vector<SyncLogEventRow> rows = events(run);
  // Waiting is journalled once, before the packet is stored; packet 2 below had its predecessor
  // and shows no such row.
  EXPECT_EQ(kinds(rows, 3), (std::vector<std::string>{"packet-deferred", "packet-stored", "packet-applied"}));
  EXPECT_EQ(kinds(rows, 2), (std::vector<std::string>{"packet-stored", "packet-applied"}));

  // Everything is held now: a second pull is one page of nothing.
  source.pages = 0;
  EXPECT_EQ(test::runTask(ingest.pullFromSource(source)), 0);
  EXPECT_EQ(source.pages, 1);
}

// Packet 2 is served without packet 1. Storing it would move the held vector to B:2, and the
// source would then pass over packet 1 if it turned up later.
TEST_F(PacketIngestTest, AMissingPredecessorLeavesTheLaterPacketUnstored) {
  ListSource source;
  source.packets = {{"B", 2, seal(packetJson("B", 2, {change("w1", "title", "x", "2025-03-01T09:00:00.000Z", true)}),
                                  "B", 2)}};
  PacketIngest ingest(db(), keysFor(kPassword), "me");
  EXPECT_EQ(test::runTask(ingest.pullFromSource(source)), 0);
  EXPECT_TRUE(db().getSyncPacketsAbove("B", 0).empty());
  EXPECT_FALSE(db().getTaskByWorldId("w1"));
}

// Packet 9 has no predecessors here, so as an ordinary packet it would be left out. The full_state
// flag lets it stand for the history before it, and the applied vector jumps from nothing to 9.
TEST_F(PacketIngestTest, AFullStateFarAheadIsAppliedAdoptedAndStored) {
  ListSource source;
  source.packets = {{"B", 9, seal(packetJson("B", 9, {change("w1", "title", "snap", "2025-03-01T09:00:00.000Z", true)},
                                             R"(,"vector":{"B":8},"full_state":true)"),
                                  "B", 9)}};
  SyncJournal journal(db());
  SyncLogRun run = test::runTask(journal.begin("relay", "me", std::nullopt));
  PacketIngest ingest(db(), keysFor(kPassword), "me");
  ingest.setJournalRun(&run);
  EXPECT_EQ(test::runTask(ingest.pullFromSource(source)), 1);
  EXPECT_EQ(title("w1"), "snap");
  // One row and not nine: the counters skipped by the jump are not filled in.
  EXPECT_EQ(db().getSyncPacketsAbove("B", 0).size(), 1u);
  EXPECT_EQ(readAppliedVector(db()), (SyncVector{{"B", 9}}));
  std::vector<std::string> seen;
  for (const SyncLogEventRow& row : events(run)) {
    // The row for the created task carries the same counter; leaving it out keeps the comparison
    // to the packet's own steps. The jump is journalled first as a deferral, then as applied and
    // adopted.
    if (row.counter == 9 && row.kind != "created") seen.push_back(row.kind);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"packet-deferred", "packet-applied", "snapshot-adopted"}));
}

// A wrong key and a damaged packet fail the same tag check: once a packet
// of that device has been read with this key, its next one that does not
// decrypt was damaged on the way, is said to be, and comes again.
TEST_F(PacketIngestTest, APacketThatDoesNotDecryptAfterItsDevicesFirstIsDamagedAndComesAgain) {
  const std::string t = "2025-03-01T09:00:00.000Z";
  Bytes damaged = seal(packetJson("D", 2, {change("d2", "title", "second", t, true)}), "D", 2);
  // One flipped bit is enough for AES-GCM to reject the payload as a whole, so no part of the
  // change can come through.
  damaged[damaged.size() / 2] ^= 0x01;
  ListSource source;
  source.packets = {{"D", 1, seal(packetJson("D", 1, {change("d1", "title", "first", t, true)}), "D", 1)},
                    {"D", 2, damaged}};
  SyncJournal journal(db());
  SyncLogRun run = test::runTask(journal.begin("relay", "me", std::nullopt));
  PacketIngest ingest(db(), keysFor(kPassword), "me");
  ingest.setJournalRun(&run);
  // Starts a fresh list for runSkippedPackets. The ids from skippedPacketIds last longer than a
  // run, as the test of unusable packets shows.
  ingest.beginRun();
  EXPECT_EQ(test::runTask(ingest.pullFromSource(source)), 1);
  std::vector<std::string> skipped;
  for (const SyncSkippedPacket& s : ingest.runSkippedPackets()) skipped.push_back(s.text());
  EXPECT_EQ(skipped, std::vector<std::string>{"D:2 (damaged)"});
  std::vector<std::string> said;
  for (const SyncLogEventRow& row : events(run)) {
    if (row.kind == "decode-failed") said.push_back(row.message.value_or(""));
  }
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(said.size(), 1u);
  // D:1 was read with this very key, so blaming the password would mislead the user.
  EXPECT_EQ(said[0].find("different database password"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("fetched again"), std::string::npos) << said[0];
  EXPECT_EQ(db().getSyncVector(), (SyncVector{{"D", 1}})) << "not kept: the source serves it again";

  // An intact payload takes the place of the damaged one under the same counter. The held vector
  // is still D:1, so the source passes over packet 1 and serves packet 2 again, giving one applied
  // change.
  source.packets[1].payload = seal(packetJson("D", 2, {change("d2", "title", "second", t, true)}), "D", 2);
  ingest.beginRun();
  EXPECT_EQ(test::runTask(ingest.pullFromSource(source)), 1);
  EXPECT_EQ(title("d2"), "second");
}

// Each unusable packet is recorded with its stage; only the one that may
// decrypt under another password holds the applied vector back, and is
// listed by the first run it fails in only.
TEST_F(PacketIngestTest, UnusablePacketsAreSkippedAndOnlyDecryptFailuresWait) {
  const std::string t = "2025-03-01T09:00:00.000Z";
  Bytes truncated = seal(packetJson("C", 1, {change("c1", "title", "x", t, true)}), "C", 1);
  // Too short to be a whole payload, and expected under the same stage as a failed tag check.
  truncated.resize(10);
  Bytes tampered = seal(packetJson("D", 1, {change("d1", "title", "x", t, true)}), "D", 1);
  tampered[20] ^= 0x01;
  ListSource source;
  // The failures come from separate origins, so one does not hold back another. B:1 decrypts but
  // its JSON names device Z, F:1 decrypts but carries version 4, and A:2 is readable yet stands
  // behind the unreadable A:1.
  source.packets = {
      {"A", 1, seal(packetJson("A", 1, {change("a1", "title", "x", t, true)}), "A", 1, "another password")},
      {"A", 2, seal(packetJson("A", 2, {change("a2", "title", "y", t, true)}), "A", 2)},
      {"B", 1, seal(packetJson("Z", 1, {change("b1", "title", "x", t, true)}), "B", 1)},
      {"C", 1, truncated},
      {"D", 1, tampered},
      {"E", 1, seal(packetJson("E", 1, {change("e1", "title", "x", t, true)}), "E", 7)},  // wrong AAD
      {"F", 1, seal(R"({"version":4,"device_id":"F","counter":1,"timestamp":"x","changes":[]})", "F", 1)},
  };
  SyncJournal journal(db());
  SyncLogRun run = test::runTask(journal.begin("relay", "me", std::nullopt));
  PacketIngest ingest(db(), keysFor(kPassword), "me");
  ingest.setJournalRun(&run);
  ingest.beginRun();
  // Nothing is applied, not even the readable A:2, because its predecessor is not held.
  EXPECT_EQ(test::runTask(ingest.pullFromSource(source)), 0);
  std::vector<std::string> skipped;
  for (const SyncSkippedPacket& s : ingest.runSkippedPackets()) skipped.push_back(s.text());
  // Stage decrypt means the bytes could not be opened, stage identity that they opened but the
  // content does not fit. A:2 is absent since waiting is not a failure.
  EXPECT_EQ(skipped, (std::vector<std::string>{"A:1 (decrypt)", "B:1 (identity)", "C:1 (decrypt)", "D:1 (decrypt)",
                                               "E:1 (decrypt)", "F:1 (identity)"}));
  // The identity failures B:1 and F:1 are passed for good, as no other key would change their
  // content. The four decrypt failures leave their origins out of the vector.
  EXPECT_EQ(readAppliedVector(db()), (SyncVector{{"B", 1}, {"F", 1}}))
      << "packets that may decrypt later are not given up";
  EXPECT_EQ(db().getSyncVector(), (SyncVector{{"B", 1}, {"F", 1}}))
      << "a payload that does not decrypt is not kept, and A:2 behind it stays a gap";
  EXPECT_FALSE(db().getTaskByWorldId("a2"));
  std::int64_t decodeFailed = 0;
  // Adds 1 for each matching row, since the comparison converts to 0 or 1.
  for (const SyncLogEventRow& row : events(run)) decodeFailed += row.kind == "decode-failed";
  EXPECT_EQ(decodeFailed, 6);

  // The next runs, in this service and after a restart, are served the
  // waiting packets again and neither journal nor list them: the first run
  // said so. They stay among the packets not read, for compaction.
  PacketIngest restarted(db(), keysFor(kPassword), "me");
  // The first ingest still has its memory of the earlier run, while the second can know of it only
  // through the store; both have to stay silent.
  for (PacketIngest* again : {&ingest, &restarted}) {
    SyncLogRun later = test::runTask(journal.begin("relay", "me", std::nullopt));
    again->setJournalRun(&later);
    again->beginRun();
    EXPECT_EQ(test::runTask(again->pullFromSource(source)), 0);
    for (const SyncLogEventRow& row : events(later)) EXPECT_NE(row.kind, "decode-failed");
    std::vector<std::string> listed;
    for (const SyncSkippedPacket& s : again->runSkippedPackets()) listed.push_back(s.text());
    EXPECT_EQ(listed, std::vector<std::string>{});
    EXPECT_EQ(db().getSyncVector(), (SyncVector{{"B", 1}, {"F", 1}})) << "still not given up";
  }
  // The first ingest also remembers B:1 and F:1 from its own first pull. The restarted one was not
  // served those, because the held vector already covers them, so it knows only the four that came
  // again.
  EXPECT_EQ(ingest.skippedPacketIds().size(), 6u);
  EXPECT_EQ(restarted.skippedPacketIds(), (std::vector<std::string>{"A:1", "C:1", "D:1", "E:1"}));

  // Under the right password A's packets apply.
  PacketIngest rightKeys(db(), keysFor("another password"), "me");
  // A:1 opens under this password and gives the single change. A:2 was sealed with the usual
  // password and cannot be read with these keys.
  EXPECT_EQ(test::runTask(rightKeys.pullFromSource(source)), 1);
  EXPECT_TRUE(db().getTaskByWorldId("a1"));
}

// A packet that inflates past this device's cap may be read by a device
// with a larger one, or by a later version: it is kept and retried, and
// the applied vector does not pass it, run after run; the first run says
// so.
TEST_F(PacketIngestTest, APacketPastThisDevicesCapIsKeptForRetry) {
  // The value alone is 1024 bytes past the cap before any JSON is added around it. A single
  // repeated character compresses very well, so the sealed packet stays small.
  const SyncPacket huge{.deviceId = "A",
                        .timestamp = "2025-03-01T10:00:00.000Z",
                        .counter = 1,
                        .changes = {{.entityType = "task",
                                     .worldId = "big",
                                     .field = "content",
                                     .value = std::string(kMaxInflatedPacketBytes + 1024, 'x'),
                                     .timestamp = "2025-03-01T10:00:00.000Z",
                                     .isCreation = true}}};
  ListSource source;
  // Encoded by the program's own writer, which accepts a packet that the reading side refuses as
  // too large.
  source.packets = {{"A", 1, encodePacketPayload(keysFor(kPassword), huge)}};
  SyncJournal journal(db());
  PacketIngest ingest(db(), keysFor(kPassword), "me");
  std::int64_t journalled = 0;
  for (int run = 0; run < 2; ++run) {
    SyncLogRun log = test::runTask(journal.begin("relay", "me", std::nullopt));
    ingest.setJournalRun(&log);
    ingest.beginRun();
    // In the first run the backlog is empty and the pull brings the packet. In the second the held
    // vector already has A:1, so the source serves nothing and the retry can come only from this
    // call.
    test::runTask(ingest.applyBacklog(), std::chrono::minutes(2));
    test::runTask(ingest.pullFromSource(source), std::chrono::minutes(2));
    // Listed by the first run only.
    ASSERT_EQ(ingest.runSkippedPackets().size(), run == 0 ? 1u : 0u) << run;
    // The packet decrypted properly and failed at a later step, so the stage differs from that of
    // a wrong key.
    if (run == 0) EXPECT_EQ(ingest.runSkippedPackets()[0].stage, "parse");
    EXPECT_EQ(readAppliedVector(db()).counterFor("A"), 0) << run;
    EXPECT_EQ(db().getSyncVector().counterFor("A"), 1) << "kept in the store, run " << run;
    for (const SyncLogEventRow& row : events(log)) journalled += row.kind == "decode-failed";
  }
  EXPECT_EQ(journalled, 1) << "the journal tells of it once";
}

// Packets of another device, written by the python writer, reach this
// device through the relay stand-in served out of order, past a relay
// failure and a page damaged on the way, and the store ends as the edits
// say.
TEST_F(PacketIngestTest, ConvergesThroughTheRelay) {
  test::RelayStandIn relay;
  // Without an address nothing below can connect, so the test stops here.
  ASSERT_FALSE(relay.url().empty());
  // Both clients use the same account and differ only in device id, which makes them two devices
  // of one user.
  const auto config = [&](std::string device) {
    return SyncConfig{.enabled = true, .serverUrl = relay.url(), .username = kUser, .password = "relay login",
                      .deviceId = std::move(device), .deviceName = "test"};
  };
  SyncApiClient writer(config("B"));
  // Registered once by the writer; the reader below only signs in to the existing account.
  test::runTask(writer.registerAccount());
  test::runTask(writer.login());
  const std::string t0 = "2025-03-01T09:00:00.000Z", t1 = "2025-03-01T09:00:01.000Z";
  const auto timeline = [](const std::string& world, const std::string& field, const std::string& value,
                           const std::string& time, bool creation) {
    return R"({"entity_type":"timeline","world_id":")" + world + R"(","field":")" + field + R"(","value":")" + value +
           R"(","timestamp":")" + time + R"(","is_creation":)" + (creation ? "true" : "false") + "}";
  };
  // The position in this list decides the counter, starting at 1. The order matters: the child is
  // created under its parent, then edited and given a time record, and the parent is removed last.
  const std::vector<std::vector<std::string>> packets = {
      {change("p", "title", "Parent", t0, true),
       R"({"entity_type":"task","world_id":"c","field":"title","value":"Child","timestamp":")" + t0 +
           R"(","is_creation":true,"parent_world_id":"p"})"},
      {change("c", "title", "Child renamed", t1), change("c", "flags", "1", t1), change("c", "orderId", "7", t1)},
      {timeline("r1", "taskId", "c", t0, true), timeline("r1", "startTime", "2025-03-01T08:00:00.000Z", t1, false)},
      {change("p", "removed", "1", t1)},
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::int64_t counter = static_cast<std::int64_t>(i) + 1;
    test::runTask(writer.uploadPacket({}, counter, "B", seal(packetJson("B", counter, packets[i]), "B", counter)));
  }
  relay.control("options", {{"out_of_order", true}});

  SyncApiClient reader(config("me"));
  test::runTask(reader.login());
  PacketIngest ingest(db(), keysFor(kPassword), "me");
  // Faults are not cleared by hand: the last pull relies on each one having been used up by the
  // pull it was set for.
  relay.fault("/api/v2/changes/", {{"action", "status"}, {"status", 503}});
  EXPECT_THROW(test::runTask(ingest.pullFromSource(reader), std::chrono::seconds(30)), SyncApiException);
  relay.fault("/api/v2/changes/", {{"action", "tamper"}});
  // Unlike the refused request above, a damaged page does not make the pull throw, so only the
  // vector shows that nothing came in.
  test::runTask(ingest.pullFromSource(reader), std::chrono::seconds(30));
  EXPECT_EQ(readAppliedVector(db()).counterFor("B"), 0) << "nothing of a damaged page is taken in";
  test::runTask(ingest.pullFromSource(reader), std::chrono::seconds(30));

  EXPECT_EQ(readAppliedVector(db()), (SyncVector{{"B", 4}}));
  const TaskRow child = db().getTaskByWorldId("c").value();
  EXPECT_EQ(child.title, "Child renamed");
  EXPECT_EQ(child.flags, 1);
  EXPECT_EQ(child.orderId, 7);
  // The sender removed the parent alone: the live child is not left under
  // a removed task, where no outline shows it, but moved to the top level.
  EXPECT_EQ(child.parentId, std::nullopt);
  EXPECT_EQ(db().getTaskByWorldId("p").value().removed, 1);
  // The packet names the task by its world id "c"; the store must have turned that into the local
  // row id.
  EXPECT_EQ(db().getTimeRecordByWorldId("r1").value().taskId, child.id);
}

// A write of the user's between two chunks of a long packet is its own:
// the packet failing at its last change does not take it along.
TEST_F(PacketIngestTest, AUserWriteDuringALongApplyIsKept) {
  const std::int64_t mine = db().createTask({.title = "mine", .worldId = "mine-w"});
  std::vector<std::string> changes;
  // With the bad change added below there are 1501 changes, so chunks of at most 100 need 16 or
  // more turns.
  for (int i = 0; i < 1500; ++i) {
    changes.push_back(change("w" + std::to_string(i), "title", "t" + std::to_string(i), "2025-03-01T09:00:00.000Z", true));
  }
  // The time cannot be parsed, and as the last change it makes the packet fail after the other
  // chunks have been worked through.
  changes.push_back(change("w1", "title", "bad", "not a time"));
  ListSource source;
  source.packets = {{"B", 1, seal(packetJson("B", 1, changes), "B", 1)}};
  SyncJournal journal(db());
  SyncLogRun run = test::runTask(journal.begin("relay", "me", std::nullopt));
  // Small chunks and no waiting before a yield give the main loop turns during the apply. Without
  // them the idle callback would not run and the test would prove nothing.
  PacketIngest ingest(db(), keysFor(kPassword), "me",
                      {.chunkChanges = 100, .chunkTime = std::chrono::milliseconds(10),
                       .yieldAfter = std::chrono::milliseconds(0)});
  ingest.setJournalRun(&run);
  // Carries the callback's state, because a GLib callback is a plain function pointer and its
  // lambda can capture nothing. It has to outlive the idle source.
  struct Writer {
    QivDatabase* db;
    std::int64_t id;
    int ticks = 0;
  } writer{&db(), mine};
  const guint timer = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Writer*>(data);
        ++w->ticks;
        // The tick number in the title makes each write distinct, so an undone last write can be
        // told from a kept one.
        w->db->updateTask(w->id, {.title = "mine, renamed " + std::to_string(w->ticks)});
        return G_SOURCE_CONTINUE;
      },
      &writer);
  // The chunks worked through before the bad change are not counted once the packet as a whole has
  // failed.
  EXPECT_EQ(test::runTask(ingest.pullFromSource(source), std::chrono::seconds(60)), 0);
  // Removed before the count is read and before the writer goes out of scope, so no further write
  // can slip in.
  g_source_remove(timer);
  ASSERT_GT(writer.ticks, 1) << "the loop turned during the apply";
  // If the callback ran 7 times the title must end in 7. Undoing the packet together with the
  // user's edits would leave an older title here.
  EXPECT_EQ(db().getTaskById(mine)->title, "mine, renamed " + std::to_string(writer.ticks));
  EXPECT_EQ(ingest.skippedPacketIds(), (std::vector<std::string>{"B:1"}));
  // A bad time stays bad under any key, so the vector passes this packet, unlike one that fails to
  // decrypt.
  EXPECT_EQ(readAppliedVector(db()), (SyncVector{{"B", 1}})) << "a packet that cannot apply is given up";
  std::vector<std::string> failures;
  for (const SyncLogEventRow& row : events(run)) {
    if (row.kind == "apply-failed") failures.push_back(row.message.value_or(""));
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("Packet skipped after ", 0), 0u)
      << failures[0];
}

}  // namespace
}  // namespace qiv
