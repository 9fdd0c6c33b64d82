#include "data/sync/outgoing_packets.h"

#include <filesystem>
#include <limits>
#include <fstream>
#include <map>
#include <memory>

#include <glib.h>
#include <gtest/gtest.h>

#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/services/history_service.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"
#include "support/async_test.h"
#include "support/relay_stand_in.h"
#include "support/store_packet_source.h"
#include "support/sync_keys.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPassword = "db password";
constexpr const char* kUser = "dana";

// Derived from the same password and user that the oracle gets, so both sides can open each
// other's payloads.
SyncCrypto& keys() { return test::derivedSyncKeys(kPassword, kUser); }

// The names are fixed, so a later call overwrites the files of an earlier one.
fs::path scratch(const std::string& name) {
  const char* dir = g_getenv("QIV_TEST_SCRATCH");
  return fs::path(dir ? dir : fs::temp_directory_path().string()) / name;
}

// Runs the independent python reader or writer of payloads.
void oracle(const std::string& mode, const std::string& aad, const fs::path& in, const fs::path& out) {
  std::vector<std::string> argv = {"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", mode,
                                   kPassword, kUser, aad, in.string(), out.string()};
  // g_spawn_sync wants a null-terminated array of mutable pointers. They point into the strings of
  // `argv`, which must stay unchanged until the call returns.
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status,
                           nullptr));
  // The spawn succeeds as soon as the process could be run; a script that exits with an error
  // shows up only in the wait status.
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << mode;
}

// The packet JSON python reads out of `payload`.
nlohmann::json openWithPython(const Bytes& payload, const std::string& origin, std::int64_t counter) {
  const fs::path in = scratch("pushed.bin"), out = scratch("pushed.json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before python reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()),
                                             static_cast<std::streamsize>(payload.size()));
  // The origin and counter are bound in as associated data, "me:1" for packet 1, so a payload
  // opens only under the envelope it was sealed for.
  oracle("open", origin + ":" + std::to_string(counter), in, out);
  std::ifstream text(out);
  return nlohmann::json::parse(text);
}

Bytes sealWithPython(const std::string& json, const std::string& origin, std::int64_t counter) {
  const fs::path in = scratch("foreign.json"), out = scratch("foreign.bin");
  std::ofstream(in, std::ios::binary) << json;
  oracle("seal", origin + ":" + std::to_string(counter), in, out);
  std::ifstream bytes(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(bytes), {}};
}

// A packet of device `origin` whose one change names blob `blob`.
std::string foreignPacket(const std::string& origin, std::int64_t counter, const std::string& blob) {
  // The counter also goes into the world id: packets 1 and 2 change files f1 and f2, though both
  // may name the same blob.
  return R"({"version":3,"device_id":")" + origin + R"(","counter":)" + std::to_string(counter) +
         R"(,"timestamp":"2025-03-01T10:00:00.000Z","changes":[{"entity_type":"file","world_id":"f)" +
         std::to_string(counter) + R"(","field":"content","value":"blob:)" + blob +
         R"(","timestamp":"2025-03-01T10:00:00.000Z","is_creation":false}]})";
}

class OutgoingPacketsTest : public test::TempStoreTest {
 protected:
  void SetUp() override {
    test::TempStoreTest::SetUp();
    history_ = std::make_unique<HistoryService>(db());
    journal_ = std::make_unique<SyncJournal>(db());
    // Built last and reset first, because it is given the history service by reference and the
    // journal as a raw pointer.
    outgoing_ = std::make_unique<OutgoingPackets>(db(), keys(), *history_, journal_.get(), "me");
  }
  void TearDown() override {
    outgoing_.reset();
    journal_.reset();
    history_.reset();
    test::TempStoreTest::TearDown();
  }
  OutgoingPackets& out() { return *outgoing_; }

  // Without a run id the events of all runs come back.
  std::vector<SyncLogEventRow> events(std::optional<std::int64_t> runId = std::nullopt) {
    SyncLogEventQuery query;
    query.runId = runId;
    return db().getSyncLogEvents(query);
  }
  static std::vector<std::string> kinds(const std::vector<SyncLogEventRow>& rows) {
    std::vector<std::string> out;
    for (const SyncLogEventRow& row : rows) out.push_back(row.kind);
    return out;
  }
  // The fallback of -1 keeps a query without a result from passing for zero runs.
  std::int64_t runs() { return sql().queryInt64("SELECT count(*) FROM sync_log_runs").value_or(-1); }

  // The account is the same for every device name, so "other" can read what "me" uploaded.
  SyncConfig config(const std::string& url, std::string device) {
    return SyncConfig{.enabled = true, .serverUrl = url, .username = kUser, .password = "relay login",
                      .deviceId = std::move(device), .deviceName = "test"};
  }

  std::unique_ptr<HistoryService> history_;
  std::unique_ptr<SyncJournal> journal_;
  std::unique_ptr<OutgoingPackets> outgoing_;
};

// The main path end to end: local edits become packet 1, stored with its
// watermarks, push log and applied entry; the relay gets the attachment
// bytes before the packet naming them; python opens what the relay holds
// and finds the edits; nothing new packages to nothing.
TEST_F(OutgoingPacketsTest, PackagesStoresAndPushesBlobsBeforeThePacket) {
  const std::int64_t task = db().createTask({.title = "Plan", .worldId = "t1"});
  const Bytes bytes = {'h', 'e', 'l', 'l', 'o'};
  db().createAttachment({.content = bytes, .filename = "a.txt", .taskId = task, .worldId = "f1"});
  db().createTimeRecord({.taskId = task, .startTime = "2025-03-01T09:00:00.000Z", .worldId = "r1"});
  db().updateTask(task, {.title = "Plan B"});

  std::vector<SyncChange> sink;
  std::vector<std::int64_t> stored;
  // The result counts changes, not packets: everything created above fits into packet 1, so the
  // callback fires once.
  const std::int64_t count =
      test::runTask(out().packageLocalChanges(&sink, [&](const SyncPacket& p) { stored.push_back(p.counter); }));
  EXPECT_GT(count, 0);
  EXPECT_EQ(static_cast<std::int64_t>(sink.size()), count);
  EXPECT_EQ(stored, std::vector<std::int64_t>{1});
  EXPECT_EQ(db().maxStoredSyncCounterFor("me"), 1);
  const std::int64_t taskHid = sql().queryInt64("SELECT max(id) FROM history_task").value_or(0);
  // Each watermark must reach the newest row of its history table; a lower one would make the next
  // packaging send rows again, a higher one would skip later edits.
  EXPECT_EQ(readWatermark(db(), kPushedTaskWatermark), taskHid);
  EXPECT_EQ(readWatermark(db(), kPushedFileWatermark), sql().queryInt64("SELECT max(id) FROM history_file"));
  EXPECT_EQ(readWatermark(db(), kPushedTimelineWatermark), sql().queryInt64("SELECT max(id) FROM history_timeline"));
  // The push log ties packet 1 to the task history position it covers.
  EXPECT_EQ(db().getPushLogTaskHidAtOrBelow(1), taskHid);
  EXPECT_EQ(readAppliedVector(db()).counterFor("me"), 1);
  const std::vector<std::string> packagedKinds = kinds(events());
  ASSERT_FALSE(packagedKinds.empty());
  EXPECT_EQ(packagedKinds[0], "packaged");
  EXPECT_EQ(std::count(packagedKinds.begin(), packagedKinds.end(), "change-out"), count);

  const std::int64_t runsBefore = runs();
  // An empty packaging must not use up a counter either, as the unchanged maximum below shows.
  EXPECT_EQ(test::runTask(out().packageLocalChanges()), 0);
  EXPECT_EQ(runs(), runsBefore) << "nothing to send journals nothing";
  EXPECT_EQ(db().maxStoredSyncCounterFor("me"), 1);

  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  SyncApiClient client(config(relay.url(), "me"));
  test::runTask(client.registerAccount());
  test::runTask(client.login());
  // Registration and login are dropped from the record, so what remains is the traffic of the
  // pushes.
  relay.control("clear-requests");
  SyncLogRun run = test::runTask(journal_->begin("relay", "me", std::nullopt));
  out().setJournalRun(&run);
  // The empty vector says that the relay holds nothing, so the second push offers packet 1 again.
  // Both return 1, because a packet the relay already holds counts as delivered.
  EXPECT_EQ(test::runTask(out().pushToRelay(client, {}), std::chrono::seconds(30)), 1);
  // A repeated push finds the packet held.
  EXPECT_EQ(test::runTask(out().pushToRelay(client, {}), std::chrono::seconds(30)), 1);
  test::runTask(run.finish());

  std::vector<std::string> order;
  for (const nlohmann::json& request : relay.requests()) {
    order.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
  }
  const std::string blobPut = "PUT /api/v2/blobs/" + QivDatabase::blobId(bytes);
  const auto put = std::find(order.begin(), order.end(), blobPut);
  const auto post = std::find(order.begin(), order.end(), "POST /api/v2/changes/");
  ASSERT_NE(put, order.end());
  ASSERT_NE(post, order.end());
  // Both iterators point into the request list in order of arrival, so the smaller one came first.
  EXPECT_LT(put, post) << "the blob goes up before the packet naming it";
  EXPECT_EQ(std::count(order.begin(), order.end(), blobPut), 1) << "a held blob is not sent again";

  std::vector<std::string> pushedMessages;
  for (const SyncLogEventRow& row : events(run.runId())) {
    if (row.kind == "pushed" || row.kind == "blob-uploaded") pushedMessages.push_back(row.message.value_or(""));
  }
  // Three messages for two pushes: the blob and the packet go up in the first, and the second only
  // learns that the packet is held.
  EXPECT_EQ(pushedMessages, (std::vector<std::string>{"Attachment " + QivDatabase::blobId(bytes).substr(0, 12) +
                                                          "\u2026 uploaded",
                                                      "Uploaded", "Relay already held this packet"}));

  // No registration here: the account was created by the first client, and this one only logs in
  // as another device.
  SyncApiClient reader(config(relay.url(), "other"));
  test::runTask(reader.login());
  const RemoteChanges page = test::runTask(reader.getChanges({}, 100), std::chrono::seconds(30));
  ASSERT_EQ(page.changes.size(), 1u);
  const nlohmann::json packet = openWithPython(page.changes[0].payload, "me", 1);
  EXPECT_EQ(packet["device_id"], "me");
  EXPECT_EQ(packet["counter"], 1);
  std::map<std::string, nlohmann::json> byKey;
  for (const nlohmann::json& change : packet["changes"]) {
    // Two changes to one field of one entity would overwrite each other in this map, which is why
    // the count below is taken from the packet's own list.
    byKey[change["world_id"].get<std::string>() + "." + change["field"].get<std::string>()] = change;
  }
  EXPECT_EQ(byKey["t1.title"]["value"], "Plan B");
  // The title was created as "Plan" and edited before packaging: the packet carries the latest
  // value, still marked as a creation.
  EXPECT_EQ(byKey["t1.title"]["is_creation"], true);
  // The attachment's bytes do not travel in the packet; the change holds a reference to the blob
  // uploaded separately.
  EXPECT_EQ(byKey["f1.content"]["value"], "blob:" + QivDatabase::blobId(bytes));
  EXPECT_EQ(byKey["r1.startTime"]["value"], "2025-03-01T09:00:00.000Z");
  EXPECT_EQ(static_cast<std::int64_t>(packet["changes"].size()), count);
}

// A packet naming bytes this device lacks stops its origin's stream (the
// later packet of that origin waits too); this device's own stream goes on.
TEST_F(OutgoingPacketsTest, AMissingBlobBlocksOnlyItsOrigin) {
  // An id of the right length that belongs to no attachment in this store.
  const std::string absent(64, 'a');
  for (std::int64_t counter : {1, 2}) {
    ASSERT_EQ(db().storeSyncPacket("B", counter, sealWithPython(foreignPacket("B", counter, absent), "B", counter)),
              SyncPacketStoreResult::stored);
  }
  db().createTask({.title = "mine", .worldId = "t1"});
  ASSERT_GT(test::runTask(out().packageLocalChanges()), 0);
  // The stored hash of an old file may be empty: the journal computes it.
  sql().execute("UPDATE sync_packets SET payload_hash = '' WHERE origin_device_id = 'B'");
  // Above 0 with a limit of 1 selects packet B:1.
  EXPECT_EQ(test::runTask(out().blobIdsIn("B", 1, db().getSyncPacketsAbove("B", 0, 1)[0].payload)),
            std::vector<std::string>{absent});
  // The same payload is presented as packet 2. It was sealed for "B:1", so opening it as "B:2"
  // fails, and the result is an empty list instead of an exception.
  EXPECT_TRUE(test::runTask(out().blobIdsIn("B", 2, db().getSyncPacketsAbove("B", 0, 1)[0].payload)).empty())
      << "a payload that does not open under its envelope names no blobs";

  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  SyncApiClient client(config(relay.url(), "me"));
  test::runTask(client.registerAccount());
  test::runTask(client.login());
  SyncLogRun run = test::runTask(journal_->begin("relay", "me", std::nullopt));
  out().setJournalRun(&run);
  // Three packets are waiting and one is delivered: the own one.
  EXPECT_EQ(test::runTask(out().pushToRelay(client, {}), std::chrono::seconds(30)), 1);
  test::runTask(run.finish());
  // The relay knows nothing of B. Had B:2 gone up past the blocked B:1, readers would find a gap
  // in that stream.
  EXPECT_EQ(test::runTask(client.getVector()), (SyncVector{{"me", 1}}));

  std::vector<std::string> seen;
  for (const SyncLogEventRow& row : events(run.runId())) {
    seen.push_back(row.kind + " " + row.originDevice.value_or("") + ":" + std::to_string(row.counter.value_or(0)));
    if (row.kind == "push-blocked") {
      // The stored hash was blanked above, so a match here can only come from hashing the payload.
      EXPECT_EQ(row.packetHash, payloadHash(db().getSyncPacketsAbove("B", 0, 1)[0].payload));
      EXPECT_EQ(row.level, 1);
    }
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "push-blocked B:1"), seen.end());
  // Only the packet that stops the stream is journalled; the one waiting behind it is not reported
  // as blocked.
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "push-blocked B:2"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "pushed me:1"), seen.end());
}

TEST_F(OutgoingPacketsTest, RepackagingSendsTheWholeStoreOnce) {
  // Even with nothing to send the request counts as served: the flag is cleared and no counter is
  // used.
  db().setProperty(kRepackageNeeded, "1");
  EXPECT_EQ(test::runTask(out().packageLocalChanges()), 0) << "an empty store has nothing to send";
  EXPECT_EQ(db().getProperty(kRepackageNeeded), "0");
  EXPECT_EQ(db().maxStoredSyncCounterFor("me"), 0);

  const std::int64_t task = db().createTask({.title = "one", .worldId = "t1"});
  db().createTask({.title = "two", .worldId = "t2"});
  ASSERT_GT(test::runTask(out().packageLocalChanges()), 0);
  // This edit is still unsent when the full state is requested. Packet 2 has to include it and
  // move the watermark past it, or it would go out a second time.
  db().updateTask(task, {.title = "one again"});
  db().setProperty(kRepackageNeeded, "1");

  std::vector<SyncChange> sink;
  const std::int64_t count = test::runTask(out().packageLocalChanges(&sink));
  EXPECT_GT(count, 0);
  EXPECT_TRUE(sink.empty()) << "a full state is not a list of edits";
  EXPECT_EQ(db().getProperty(kRepackageNeeded), "0");
  EXPECT_EQ(readWatermark(db(), kPushedTaskWatermark), sql().queryInt64("SELECT max(id) FROM history_task"));
  // Packet 1 holds the ordinary edits, so the first packet above 1 is the full state, and it must
  // be decoded as counter 2.
  const SyncPacket full = decodePacketPayload(keys(), db().getSyncPacketsAbove("me", 1)[0].payload, "me", 2);
  EXPECT_TRUE(full.fullState);
  EXPECT_EQ(static_cast<std::int64_t>(full.changes.size()), count);

  std::vector<std::string> fullRunKinds;
  std::optional<std::string> message;
  for (const SyncLogEventRow& row : events()) {
    // The query spans all runs; this leaves out the events of packet 1.
    if (row.counter != 2) continue;
    fullRunKinds.push_back(row.kind);
    message = row.message;
  }
  EXPECT_EQ(fullRunKinds, std::vector<std::string>{"packaged"});
  EXPECT_EQ(message, "Packaged full-state packet #2 (" + std::to_string(count) + " changes)");
  // The newest run is the one that packaged the full state.
  const std::optional<std::string> counts =
      sql().queryText("SELECT counts_json FROM sync_log_runs ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(counts);
  EXPECT_EQ(nlohmann::json::parse(*counts)["change-out"], count) << "counted, without an event per change";
}

// The packet JSON inside a stored payload of this device, whatever its size.
std::string storedJson(const SyncPacketRow& row) {
  // The size limit is lifted so that an oversized packet reaches the caller's size check instead
  // of failing to inflate here.
  return gunzipText(
      SyncCrypto::decryptWith(keys().relayKeyForWorker(), row.payload, SyncCrypto::packetAad("me", row.counter)),
      std::numeric_limits<std::size_t>::max());
}

// Three notes of 45 MiB each, made before one sync, are more than a
// receiver inflates from one packet: they leave in packets it reads, and
// another device gets every note; a full state of them leaves in such
// packets too, the first of them carrying the snapshot.
TEST(OutgoingPacketsLargeTest, NotesPastTheReceiversCapArriveInPacketsItReads) {
  constexpr std::size_t kNoteBytes = std::size_t{45} << 20;
  test::TempStore sender;
  HistoryService history(sender.db());
  // Packaging also has to work without a journal, hence the null pointer.
  OutgoingPackets out(sender.db(), keys(), history, nullptr, "me");
  for (int i = 0; i < 3; ++i) {
    std::string note(kNoteBytes, 'n');
    // A different first byte, 'a', 'b' or 'c', lets the receiver's check notice notes that were
    // swapped.
    note[0] = static_cast<char>('a' + i);
    sender.db().createTask({.title = "big " + std::to_string(i), .worldId = "big" + std::to_string(i),
                            .content = std::move(note)});
  }
  const std::int64_t changes = test::runTask(out.packageLocalChanges(), std::chrono::minutes(5));
  EXPECT_EQ(readWatermark(sender.db(), kPushedTaskWatermark),
            sender.sql().queryInt64("SELECT max(id) FROM history_task"));
  const std::vector<SyncPacketRow> edits = sender.db().getSyncPacketsAbove("me", 0);
  // Each packet must stay within half the inflation cap, so the three notes cannot share one.
  EXPECT_GE(edits.size(), 3u);
  for (const SyncPacketRow& row : edits) {
    EXPECT_LE(storedJson(row).size(), kMaxInflatedPacketBytes / 2) << "packet " << row.counter;
  }

  {
    test::TempStore receiver;
    PacketIngest ingest(receiver.db(), keys(), "other");
    test::StorePacketSource source(sender.db());
    // The receiver applies exactly as many changes as were packaged, so the split neither loses
    // nor repeats one.
    EXPECT_EQ(test::runTask(ingest.pullFromSource(source), std::chrono::minutes(10)), changes);
    EXPECT_TRUE(ingest.runSkippedPackets().empty());
    for (int i = 0; i < 3; ++i) {
      const std::optional<TaskRow> task = receiver.db().getTaskByWorldId("big" + std::to_string(i));
      ASSERT_TRUE(task && task->content) << i;
      EXPECT_EQ(task->content->size(), kNoteBytes);
      EXPECT_EQ(task->content->front(), 'a' + i);
    }
  }

  sender.db().setProperty(kRepackageNeeded, "1");
  EXPECT_GE(test::runTask(out.packageLocalChanges(), std::chrono::minutes(5)), changes);
  // Starting above the last edit packet leaves just the packets of the repackaging.
  const std::vector<SyncPacketRow> full = sender.db().getSyncPacketsAbove("me", edits.back().counter);
  EXPECT_GE(full.size(), 3u);
  for (const SyncPacketRow& row : full) {
    const std::string json = storedJson(row);
    EXPECT_LE(json.size(), kMaxInflatedPacketBytes / 2) << "packet " << row.counter;
    // Only the first packet is marked as full state. A mark on a later one would present a part of
    // the store as the whole of it.
    EXPECT_EQ(SyncPacket::deserialize(json).fullState, row.counter == full.front().counter) << row.counter;
  }
}

TEST_F(OutgoingPacketsTest, PackagingsRunOneAtATimeAndAFailureIsItsCallersOnly) {
  OutgoingPackets nameless(db(), keys(), *history_, journal_.get(), "");
  db().createTask({.title = "one", .worldId = "t1"});
  try {
    // The missing id is reported to this caller; the packagings below use the same store and still
    // succeed.
    test::runTask(nameless.packageLocalChanges());
    ADD_FAILURE() << "no device id";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "Sync device id is not configured");
  }
  EXPECT_EQ(db().maxStoredSyncCounterFor(""), 0);

  // The second is asked for while the first is under way (its callback
  // runs inside it and edits again): it gets the next counter and the edit.
  std::optional<Task<std::int64_t>> second;
  // The callback runs after packet 1 has been put together, so task "two" comes too late for it.
  // The second call has to wait for the first, or both could take the same counter.
  Task<std::int64_t> first = out().packageLocalChanges(nullptr, [&](const SyncPacket&) {
    db().createTask({.title = "two", .worldId = "t2"});
    second.emplace(out().packageLocalChanges());
  });
  // Three changes for task "one" alone; a 6 here would mean that the edit from the callback had
  // slipped into the first count.
  EXPECT_EQ(test::runTask(std::move(first)), 3);
  ASSERT_TRUE(second);
  EXPECT_EQ(test::runTask(std::move(*second)), 3);
  EXPECT_EQ(db().maxStoredSyncCounterFor("me"), 2);
  // Packet 2 begins with t2, so the second packaging read the history after the first had moved
  // the watermark past t1.
  EXPECT_EQ(decodePacketPayload(keys(), db().getSyncPacketsAbove("me", 1)[0].payload, "me", 2).changes[0].worldId,
            "t2");
}

}  // namespace
}  // namespace qiv
