#include "data/sync/relay_sync_service.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/utils/hashing.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/services/database_manager.h"
#include "data/services/history_service.h"
#include "data/sync/relay_push_steps.h"
#include "data/sync/relay_source_steps.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "platform/json_preferences_store.h"
#include "support/async_test.h"
#include "support/relay_stand_in.h"
#include "support/sync_keys.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

constexpr const char* kPassword = "db password";
constexpr const char* kUser = "dana";
constexpr const char* kRelayPassword = "relay login";

SyncCrypto& keys() { return test::derivedSyncKeys(kPassword, kUser); }

fs::path scratch(const std::string& name) {
  const char* dir = g_getenv("QIV_TEST_SCRATCH");
  return fs::path(dir ? dir : fs::temp_directory_path().string()) / (std::to_string(::getpid()) + "-" + name);
}

std::string runChild(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  gchar** environment = g_get_environ();
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    environment = g_environ_setenv(environment, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  gint status = 0;
  gchar* out = nullptr;
  EXPECT_TRUE(g_spawn_sync(nullptr, raw.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                           &status, nullptr));
  g_strfreev(environment);
  std::string text = out ? out : "";
  g_free(out);
  if (!WIFSIGNALED(status)) EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << argv[0];
  return text;
}

// A packet written by the independent python writer: literal JSON,
// `gzip -6`, AES-GCM under `aad` (the envelope's "<origin>:<counter>"
// unless a test wants it wrong), optionally padded to inflate past a cap.
struct Sealed {
  Sealed(std::string o, std::int64_t c, std::string j, std::string a = "", int pad = 0)
      : origin(std::move(o)), counter(c), json(std::move(j)), aad(std::move(a)), padMib(pad) {}
  std::string origin;
  std::int64_t counter = 0;
  std::string json;
  std::string aad;  // empty: "<origin>:<counter>"
  int padMib = 0;
};

std::vector<Bytes> sealAll(const std::vector<Sealed>& packets) {
  json list = json::array();
  for (const Sealed& p : packets) {
    list.push_back({{"aad", p.aad.empty() ? p.origin + ":" + std::to_string(p.counter) : p.aad},
                    {"json", p.json},
                    {"pad_mib", p.padMib}});
  }
  const fs::path in = scratch("seal-in.json");
  const fs::path out = scratch("seal-out.json");
  std::ofstream(in) << list.dump();
  runChild({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal-batch", kPassword, kUser,
            in.string(), out.string()});
  std::vector<Bytes> payloads;
  for (const json& b64 : json::parse(std::ifstream(out))) payloads.push_back(*base64Decode(b64.get<std::string>()));
  fs::remove(in);
  fs::remove(out);
  return payloads;
}

std::string change(const std::string& entity, const std::string& world, const std::string& field,
                   const std::optional<std::string>& value, const std::string& time, bool creation = false,
                   const std::string& parent = "") {
  json c = {{"entity_type", entity}, {"world_id", world}, {"field", field},
            {"value", value ? json(*value) : json(nullptr)}, {"timestamp", time}, {"is_creation", creation}};
  if (!parent.empty()) c["parent_world_id"] = parent;
  return c.dump();
}
std::string task(const std::string& world, const std::string& field, const std::string& value,
                 const std::string& time, bool creation = false, const std::string& parent = "") {
  return change("task", world, field, value, time, creation, parent);
}

std::string packetJson(const std::string& device, std::int64_t counter, const std::vector<std::string>& changes,
                       const std::string& extra = "") {
  std::string joined;
  for (const std::string& c : changes) joined += (joined.empty() ? "" : ",") + c;
  return R"({"version":3,"device_id":")" + device + R"(","counter":)" + std::to_string(counter) +
         R"(,"timestamp":"2025-03-01T10:00:00.000Z","changes":[)" + joined + "]" + extra + "}";
}

const std::string t0 = "2025-03-01T09:00:00.000Z";
const std::string t1 = "2025-03-01T09:00:01.000Z";
const std::string t2 = "2025-03-01T09:00:02.000Z";

SyncConfig configFor(const std::string& url, const std::string& device) {
  return SyncConfig{.enabled = true, .serverUrl = url, .username = kUser, .password = kRelayPassword,
                    .deviceId = device, .deviceName = device};
}

// A relay run's progress as "<stage>/<state>: <detail>" lines.
std::string line(const SyncProgress& p) {
  static const char* stages[] = {"preparing", "authenticating", "pushing", "applying"};
  static const char* states[] = {"pending", "active", "done", "skipped", "failed"};
  std::string text = std::string(stages[static_cast<int>(p.stage)]) + "/" + states[static_cast<int>(p.state)];
  if (p.detail) text += ": " + *p.detail;
  if (p.error) text += " !" + *p.error;
  return text;
}

class RelaySyncServiceTest : public test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    keys();
    ASSERT_FALSE(relay_.url().empty());
    writer_ = std::make_unique<SyncApiClient>(configFor(relay_.url(), "B"));
    test::runTask(writer_->registerAccount());
    test::runTask(writer_->login());
  }
  void TearDown() override {
    service_.reset();
    journal_.reset();
    history_.reset();
    TempStoreTest::TearDown();
  }

  // Seals and uploads, in order.
  void publish(const std::vector<Sealed>& packets) {
    const std::vector<Bytes> payloads = sealAll(packets);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      test::runTask(writer_->uploadPacket({}, packets[i].counter, packets[i].origin, payloads[i]));
    }
  }

  RelaySyncService& service(std::optional<std::string> password = kPassword, SyncApiClient::Options options = {},
                            PacketIngest::Options ingest = {}) {
    service_.reset();
    journal_ = std::make_unique<SyncJournal>(db());
    client_ = std::make_shared<SyncApiClient>(configFor(relay_.url(), "me"), options);
    service_ = std::make_unique<RelaySyncService>(client_, configFor(relay_.url(), "me"), keys(), password, db(),
                                                  std::make_shared<HistoryService>(db()), journal_.get(), ingest);
    return *service_;
  }

  SyncResult sync(std::vector<std::string>* lines = nullptr, std::function<void(const SyncProgress&)> also = {}) {
    return test::runTask(service_->performSync([lines, also](const SyncProgress& p) {
                           if (lines && !p.fraction) lines->push_back(line(p));
                           if (also) also(p);
                         }),
                         std::chrono::seconds(120));
  }

  // The packaging, upload and conflict copies a service gets in the
  // application; without them a run only pulls and applies.
  void withPushSteps() {
    history_ = std::make_unique<HistoryService>(db());
    auto push = std::make_unique<RelayPushSteps>(db(), keys(), *history_, journal_.get(), "me");
    push->attach(service_->ingest());
    service_->setPushSteps(std::move(push));
  }

  std::string syncsRows() { return sql().queryText("SELECT group_concat(status, ',') FROM syncs").value_or(""); }
  SyncLogRunRow lastRun() { return db().getSyncLogRuns().front(); }
  std::vector<SyncLogEventRow> eventsOf(const SyncLogRunRow& run) {
    return db().getSyncLogEvents({.runId = run.id});
  }
  std::optional<std::string> title(const std::string& world) {
    const std::optional<TaskRow> row = db().getTaskByWorldId(world);
    return row ? std::optional(row->title) : std::nullopt;
  }

  test::RelayStandIn relay_;
  std::unique_ptr<SyncApiClient> writer_;
  std::shared_ptr<SyncApiClient> client_;
  std::unique_ptr<SyncJournal> journal_;
  std::unique_ptr<RelaySyncService> service_;
  std::unique_ptr<HistoryService> history_;
};

TEST_F(RelaySyncServiceTest, ARunWalksItsStagesWithTheirTextsAndRecordsItself) {
  publish({{"B", 1, packetJson("B", 1, {task("a", "title", "Alpha", t0, true)})}});
  service();
  // The meter's total: what the source holds beyond the store, this
  // device's own stream left out.
  EXPECT_EQ(service_->packetsToApply(SyncVector{{"B", 1}, {"me", 4}}), 1);
  std::vector<std::string> first;
  const SyncResult result = sync(&first);
  EXPECT_EQ(service_->packetsToApply(SyncVector{{"B", 3}, {"C", 2}}), 4);
  EXPECT_TRUE(result.success) << result.message.value_or("");
  EXPECT_EQ(result.applied, 1);
  EXPECT_EQ(result.pushed, 0);
  EXPECT_FALSE(result.message);
  ASSERT_EQ(result.appliedChanges.size(), 1u);
  EXPECT_EQ(result.appliedChanges[0].kind, SyncEntityChangeKind::created);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "preparing/active: Deriving encryption key", "preparing/done",
                       "authenticating/active: Validating credentials", "authenticating/done",
                       "pushing/active: Packaging local changes", "pushing/active: Uploading to server",
                       "pushing/done: No local changes", "applying/active: Downloading remote changes",
                       "applying/done: 1 change applied"}));

  std::vector<std::string> second;
  EXPECT_TRUE(sync(&second).success);
  EXPECT_EQ(second[2], "authenticating/skipped: Already signed in");
  EXPECT_EQ(second.back(), "applying/done: Already up to date");
  EXPECT_EQ(syncsRows(), "1,1");

  const SyncLogRunRow run = lastRun();
  EXPECT_EQ(run.trigger, "relay");
  EXPECT_EQ(run.outcome, "ok");
  EXPECT_EQ(run.remote, "relay " + relay_.url());
  const std::vector<SyncLogEventRow> events = eventsOf(run);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "exchange-start");
  EXPECT_EQ(events[0].message, "Exchange with relay");
  const json detail = json::parse(events[0].detailJson.value_or("{}"));
  EXPECT_EQ(detail["local_vector"], json({{"B", 1}}));
  EXPECT_EQ(detail["applied_vector"], json({{"B", 1}}));
  EXPECT_EQ(detail["remote_vector"], json({{"B", 1}}));
  EXPECT_FALSE(service_->running());
}

// Creations, every task field, files with inline bytes and with a blob
// reference, a time record, a tie between two senders, an older and a
// newer value, a parent cycle, a full state, packets served out of order
// (a packet ahead of its predecessor waits for it), and four packets that
// cannot be used.
TEST_F(RelaySyncServiceTest, ConvergesWithIndependentlyWrittenPacketsAndSkipsBadOnes) {
  const std::string blobHash(64, 'a');
  const std::string p1 = packetJson("B", 1, {
      task("p", "title", "Parent", t0, true), task("c", "title", "Child", t0, true, "p"),
      task("c", "content", "first note", t0), change("file", "f1", "filename", "hello.txt", t0, true, "c"),
      change("file", "f1", "content", "aGVsbG8=", t0), change("file", "f2", "filename", "big.bin", t0, true, "c"),
      change("file", "f2", "content", "blob:" + blobHash, t0),
      change("timeline", "r1", "taskId", "c", t0, true),
      change("timeline", "r1", "startTime", "2025-03-01T08:00:00.000Z", t0)});
  const std::string p2 = packetJson("B", 2, {
      task("c", "title", "Child renamed", t2), task("c", "flags", "1", t1), task("c", "orderId", "7", t1),
      task("c", "content", "older note", "2025-03-01T08:59:59.000Z"), task("p", "parentId", "c", t1),
      task("x", "title", "Removed later", t0, true), task("x", "removed", "1", t1)});
  // The same instant as B's rename: a tie keeps what is there.
  const std::string c1 = packetJson("C", 1, {task("c", "title", "Tie loser", t2)});
  const std::string d9 = packetJson("D", 9, {task("s", "title", "From a snapshot", t0, true)},
                                    R"(,"vector":{"D":8},"full_state":true)");
  const std::string e1 = packetJson("E", 1, {task("e", "title", "E", t0, true)});
  // Served out of order, E:2 comes before E:1 and waits for it.
  publish({{"B", 1, p1}, {"B", 2, p2}, {"D", 9, d9}, {"E", 1, e1},
           {"E", 2, packetJson("E", 2, {task("e", "title", "E2", t1)})}});
  // Bad packets, each of an origin of its own.
  std::vector<Bytes> bad = sealAll({{"T", 1, packetJson("T", 1, {task("t", "title", "t", t0, true)})},
                                    {"G", 1, packetJson("G", 1, {task("g", "title", "g", t0, true)})},
                                    {"W", 1, packetJson("W", 1, {task("w", "title", "w", t0, true)}), "W:7"},
                                    {"O", 1, packetJson("O", 1, {task("o", "title", "o", t0, true)}), "", 129}});
  bad[0].resize(20);        // truncated
  bad[1][30] ^= 0x01;       // tampered: GCM fails
  const char* badOrigins[] = {"T", "G", "W", "O"};
  for (std::size_t i = 0; i < bad.size(); ++i) test::runTask(writer_->uploadPacket({}, 1, badOrigins[i], bad[i]));
  relay_.control("options", {{"out_of_order", true}});

  service();
  std::vector<std::string> lines;
  SyncResult result = sync(&lines);
  ASSERT_TRUE(result.success) << result.message.value_or("");
  EXPECT_EQ(title("c"), "Child renamed");
  const TaskRow child = db().getTaskByWorldId("c").value();
  EXPECT_EQ(child.flags, 1);
  EXPECT_EQ(child.orderId, 7);
  EXPECT_EQ(child.content, "first note") << "the older remote note loses";
  EXPECT_EQ(child.parentId, db().getTaskByWorldId("p")->id);
  EXPECT_FALSE(db().getTaskByWorldId("p")->parentId) << "the cycle is refused: the parent goes to the root";
  EXPECT_EQ(db().getTaskByWorldId("x")->removed, 1);
  EXPECT_EQ(title("s"), "From a snapshot");
  EXPECT_EQ(title("e"), "E2");
  const FileEntry inlineFile = db().getAttachmentWithContent(db().getAttachmentByWorldId("f1")->id).value();
  EXPECT_EQ(inlineFile.filename, "hello.txt");
  EXPECT_EQ(std::string(inlineFile.content->begin(), inlineFile.content->end()), "hello");
  EXPECT_EQ(db().missingBlobHashes(), std::vector<std::string>{blobHash});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "applying/active: 1 attachment still to download"), 1);
  EXPECT_EQ(db().getTimeRecordByWorldId("r1")->taskId, child.id);

  std::map<std::string, std::string> stageOf;
  for (const SyncSkippedPacket& s : result.skippedPackets) stageOf[s.originDeviceId] = s.stage;
  EXPECT_EQ(stageOf, (std::map<std::string, std::string>{{"T", "decrypt"}, {"G", "decrypt"}, {"W", "decrypt"},
                                                          {"O", "parse"}}));
  std::map<std::string, std::string> journalled;
  std::set<std::string> kinds;
  for (const SyncLogEventRow& e : eventsOf(lastRun())) {
    kinds.insert(e.kind);
    if (e.kind == "decode-failed") journalled[e.originDevice.value_or("")] = e.message.value_or("");
  }
  EXPECT_EQ(journalled.size(), 4u);
  EXPECT_NE(journalled["O"].find("128 MiB"), std::string::npos) << journalled["O"];
  for (const char* kind : {"lww-lost", "cycle-to-root", "blob-pending", "snapshot-adopted",
                           "packet-deferred"}) {
    EXPECT_TRUE(kinds.count(kind)) << kind;
  }

  // A later run: another sender's value of the same instant ties and
  // keeps what is there; nothing of the bad packets went in.
  publish({{"C", 1, c1}});
  result = sync();
  ASSERT_TRUE(result.success);
  EXPECT_EQ(title("c"), "Child renamed");
  bool tieReported = false;
  for (const SyncLwwSkip& s : result.lwwSkips) tieReported |= s.worldId == "c" && s.localAheadBy().count() == 0;
  EXPECT_TRUE(tieReported);
  bool tieJournalled = false;
  for (const SyncLogEventRow& e : eventsOf(lastRun())) tieJournalled |= e.kind == "lww-tie";
  EXPECT_TRUE(tieJournalled);
  for (const char* w : {"t", "g", "w", "o"}) EXPECT_FALSE(title(w)) << w;
  const SyncVector applied = readAppliedVector(db());
  EXPECT_EQ(applied.counterFor("B"), 2);
  EXPECT_EQ(applied.counterFor("C"), 1);
  EXPECT_EQ(applied.counterFor("E"), 2);
  EXPECT_EQ(applied.counterFor("T"), 0) << "a packet that fails to decrypt is not given up";
}

// A relay that fails or stops answering in the middle of a run (after the
// sign-in, at the pull) ends the run as failed; the next run completes it.
TEST_F(RelaySyncServiceTest, ARelayFailureMidRunFailsTheRunAndTheNextCompletesIt) {
  struct Case {
    const char* name;
    json fault;
    const char* errorPart;
  };
  const Case cases[] = {{"5xx", {{"action", "status"}, {"status", 503}}, "503"},
                        {"stall", {{"action", "stall"}, {"seconds", 6}}, ""},
                        {"cut short", {{"action", "cut"}}, "the connection was cut"}};
  std::int64_t counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++counter;
    publish({{"B", counter, packetJson("B", counter, {task("k" + std::to_string(counter), "title", c.name, t0, true)})}});
    service(kPassword, SyncApiClient::Options{.ioTimeout = std::chrono::seconds(2)});
    std::vector<std::string> lines;
    const SyncResult failed = sync(&lines, [this, &c](const SyncProgress& p) {
      if (p.stage == SyncStage::applying && p.state == SyncStageState::active && p.detail == "Downloading remote changes") {
        relay_.fault("/api/v2/changes/", c.fault);
      }
    });
    EXPECT_FALSE(failed.success);
    EXPECT_FALSE(failed.cancelled);
    ASSERT_TRUE(failed.message);
    EXPECT_NE(failed.message->find(c.errorPart), std::string::npos) << *failed.message;
    EXPECT_EQ(lines.back(), "applying/failed !" + *failed.message);
    EXPECT_EQ(lastRun().outcome, "failed");
    EXPECT_EQ(lastRun().error, failed.message);
    bool noted = false;
    for (const SyncLogEventRow& e : eventsOf(lastRun())) noted |= e.message == "Sync failed: " + *failed.message;
    EXPECT_TRUE(noted);
    EXPECT_FALSE(service_->running());

    const SyncResult next = sync();
    EXPECT_TRUE(next.success) << next.message.value_or("");
    EXPECT_EQ(title("k" + std::to_string(counter)), c.name);
  }
  EXPECT_EQ(syncsRows(), "0,1,0,1,0,1");
}

// The store refuses a packet part-way (the disk fills after its first
// chunk): the run fails, says how far it got and that the rest follows,
// marks no stage done after the refusal, and a later run goes on.
TEST_F(RelaySyncServiceTest, APullTheStoreStopsPartWayFailsSayingWhatWasAppliedAndGoesOnLater) {
  std::vector<std::string> changes;
  for (int i = 0; i < 10; ++i) changes.push_back(task("k" + std::to_string(i), "title", "Task", t0, true));
  publish({{"B", 1, packetJson("B", 1, changes)}});
  // Chunks cut by count alone: a slow machine would otherwise end the
  // first one early, on its time bound, and the refusal fall elsewhere.
  service(kPassword, {}, PacketIngest::Options{.chunkChanges = 4, .chunkTime = std::chrono::hours(1)});
  sql().executeScript(
      "CREATE TRIGGER full_tasks BEFORE INSERT ON tasks WHEN (SELECT count(*) FROM tasks) >= 4 "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TRIGGER full_syncs BEFORE INSERT ON syncs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  std::vector<std::string> lines;
  const SyncResult stopped = sync(&lines);
  EXPECT_FALSE(stopped.success);
  EXPECT_EQ(stopped.applied, 4);
  EXPECT_EQ(stopped.message, "The pull stopped part-way: database or disk is full. 4 changes were applied; the rest "
                             "follow at the next sync.");
  EXPECT_TRUE(stopped.skippedPackets.empty()) << "the packet is not skipped: it comes again";
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM tasks"), 4);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("applying/failed", 0), 0u) << lines.back();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("applying/done"); }), 0);

  sql().executeScript("DROP TRIGGER full_tasks; DROP TRIGGER full_syncs;");
  const SyncResult later = sync();
  EXPECT_TRUE(later.success) << later.message.value_or("");
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM tasks"), 10);
}

// A run that applied packets and then failed (the relay dropping the
// connection before the pull's second page; answering 500 to the upload of
// the conflict copies the pull made) reports what it applied, which the
// screens reload; the next run finishes the work.
TEST_F(RelaySyncServiceTest, ARunFailingAfterItAppliedReportsWhatItApplied) {
  struct Case {
    const char* name;
    json fault;
    std::int64_t applied;
  };
  const Case cases[] = {
      {"dropped mid-pull", {{"action", "drop"}, {"method", "GET"}, {"after", 1}}, 100},
      {"push of the copies refused", {{"action", "status"}, {"status", 500}, {"method", "POST"}}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, and an origin of its own on the relay.
    service_.reset();
    journal_.reset();
    history_.reset();
    TempStoreTest::TearDown();
    TempStoreTest::SetUp();
    std::vector<Sealed> packets;
    if (c.applied == 100) {
      for (int i = 1; i <= 101; ++i) {
        packets.emplace_back("B", i, packetJson("B", i, {task("t" + std::to_string(i), "title", "T", t0, true)}));
      }
      service();
    } else {
      // C renames a task this device renamed after C's last look (C's
      // vector has nothing of this device): C's older title loses here and
      // is kept as a copy, which this run packages and uploads at its end.
      publish({{"C", 1, packetJson("C", 1, {task("c", "title", "Original", t0, true)})}});
      service();
      withPushSteps();
      ASSERT_TRUE(sync().success);
      db().updateTask(db().getTaskByWorldId("c")->id, {.title = "Mine"});
      packets.emplace_back("C", 2, packetJson("C", 2, {task("c", "title", "Theirs", t1), task("d", "title", "D", t1, true)},
                                              R"(,"vector":{"C":1})"));
    }
    publish(packets);
    const SyncResult failed = sync(nullptr, [this, &c](const SyncProgress& p) {
      // Three times: libsoup sends an idempotent request again on a
      // connection that closed under it.
      if (p.detail == "Downloading remote changes") relay_.fault("/api/v2/changes/", c.fault, 3);
    });
    relay_.control("clear-faults");
    EXPECT_FALSE(failed.success);
    EXPECT_FALSE(failed.cancelled);
    EXPECT_EQ(failed.applied, c.applied) << failed.message.value_or("");

    const SyncResult next = sync();
    EXPECT_TRUE(next.success) << next.message.value_or("");
    if (c.applied == 1) {
      EXPECT_EQ(title("c"), "Mine");
      bool copied = false;
      for (const TaskRow& row : db().getAllTasks()) copied |= row.title.rfind("Theirs (conflict ", 0) == 0;
      EXPECT_TRUE(copied);
      EXPECT_EQ(test::runTask(client_->getVector()).counterFor("me"), 2) << "the copy's packet is on the relay";
    } else {
      EXPECT_EQ(title("t101"), "T");
    }
  }
}

// Cancel while the relay keeps a request waiting: the request is given up
// at once and the run ends cancelled, not failed at the time-out.
TEST_F(RelaySyncServiceTest, CancelDuringAWaitingRequestEndsTheRunCancelled) {
  publish({{"B", 1, packetJson("B", 1, {task("a", "title", "Alpha", t0, true)})}});
  RelaySyncService& s = service(kPassword, SyncApiClient::Options{.ioTimeout = std::chrono::seconds(4)});
  struct Watch {
    RelaySyncService* service;
    test::RelayStandIn* relay;
  } watch{&s, &relay_};
  guint poll = 0;
  const SyncResult result = sync(nullptr, [&](const SyncProgress& p) {
    if (p.detail != "Downloading remote changes") return;
    relay_.fault("/api/v2/changes/", {{"action", "stall"}, {"seconds", 8}, {"method", "GET"}});
    // Cancelled once the stalled page request has reached the relay.
    poll = g_timeout_add(50, [](gpointer data) -> gboolean {
      auto* w = static_cast<Watch*>(data);
      for (const json& request : w->relay->requests()) {
        if (request["method"] == "GET" && request["path"].get<std::string>().rfind("/api/v2/changes/?", 0) == 0) {
          w->service->requestCancel();
          return G_SOURCE_REMOVE;
        }
      }
      return G_SOURCE_CONTINUE;
    }, &watch);
  });
  if (poll && g_main_context_find_source_by_id(nullptr, poll)) g_source_remove(poll);
  EXPECT_TRUE(result.cancelled) << result.message.value_or("");
  EXPECT_EQ(result.message, "Sync cancelled");
  EXPECT_EQ(lastRun().outcome, "cancelled");
  EXPECT_FALSE(s.running());
}

// What the stages say when the run only uploaded packets packaged earlier
// (by an exchange with a peer), and when a packet could not be read.
TEST_F(RelaySyncServiceTest, TheStagesSayWhatWasUploadedAndWhatCouldNotBeRead) {
  RelaySyncService& s = service();
  withPushSteps();
  db().createTask({.title = "packaged before the run", .worldId = "early"});
  ASSERT_GT(test::runTask(s.packageLocalChanges()), 0);
  std::vector<std::string> lines;
  ASSERT_TRUE(sync(&lines).success);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "pushing/done: 1 packet uploaded"), lines.end());
  EXPECT_EQ(lines.back(), "applying/done: Already up to date");

  publish({{"B", 1, packetJson("B", 1, {task("a", "title", "Alpha", t0, true)})}});
  lines.clear();
  const SyncResult damaged = sync(&lines, [this](const SyncProgress& p) {
    if (p.detail == "Downloading remote changes") relay_.fault("/api/v2/changes/", {{"action", "tamper"}, {"method", "GET"}});
  });
  ASSERT_TRUE(damaged.success) << damaged.message.value_or("");
  ASSERT_EQ(damaged.skippedPackets.size(), 1u);
  EXPECT_EQ(lines.back(), "applying/done: 1 packet could not be read");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "pushing/done: No local changes"), lines.end());

  lines.clear();
  ASSERT_TRUE(sync(&lines).success);
  EXPECT_EQ(lines.back(), "applying/done: 1 change applied");
}

// Opening another file while a run waits for the relay closes the store
// under the run: the run fails on the store's error when it resumes (no
// dangling store), and both files stay sound.
TEST_F(RelaySyncServiceTest, AStoreClosedUnderAWaitingRunFailsTheRunAndLeavesBothFilesSound) {
  publish({{"B", 1, packetJson("B", 1, {task("a", "title", "Alpha", t0, true)})}});
  DatabaseManager manager(std::make_shared<JsonPreferencesStore>(scratch("switch-preferences.json").string()));
  const fs::path first = scratch("switch-first.qiv");
  const fs::path second = scratch("switch-second.qiv");
  ASSERT_TRUE(test::runTask(manager.openDatabase(first.string(), std::nullopt)));
  QivDatabase& store = *manager.database();
  store.createTask({.title = "kept", .worldId = "k1"});
  SyncJournal journal(store);
  RelaySyncService run(std::make_shared<SyncApiClient>(configFor(relay_.url(), "me")), configFor(relay_.url(), "me"),
                       keys(), kPassword, store, std::make_shared<HistoryService>(store), &journal);
  struct Switch {
    DatabaseManager* manager;
    std::string path;
    bool done = false;
  } change{&manager, second.string()};
  // The run's own record cannot be written to the closed store either, so
  // the run may end by throwing the store's error (which runSync reports as
  // the run's failure) rather than answering a failed result.
  std::string failure;
  try {
    const SyncResult result = test::runTask(
      run.performSync([&](const SyncProgress& p) {
        if (p.detail != "Downloading remote changes" || change.done) return;
        relay_.fault("/api/v2/changes/", {{"action", "stall"}, {"seconds", 2}});
        g_timeout_add(300, [](gpointer data) {
          auto* to = static_cast<Switch*>(data);
          to->done = test::runTask(to->manager->openDatabase(to->path, std::nullopt));
          return G_SOURCE_REMOVE;
        }, &change);
      }),
      std::chrono::seconds(60));
    EXPECT_FALSE(result.success);
    failure = result.message.value_or("");
  } catch (const StateError& e) {
    failure = e.what();
  }
  ASSERT_TRUE(change.done) << "the other file did not open during the run";
  EXPECT_NE(failure.find("The database is closed"), std::string::npos) << failure;
  EXPECT_FALSE(run.running());
  EXPECT_EQ(manager.currentPath(), second.string());
  EXPECT_TRUE(manager.database()->getTaskByWorldId("k1") == std::nullopt) << "the run wrote into the other file";
  manager.dispose();
  for (const fs::path& file : {first, second}) {
    EXPECT_EQ(runChild({"/usr/bin/sqlite3", file.string(), "PRAGMA integrity_check;"}), "ok\n") << file;
  }
  EXPECT_EQ(runChild({"/usr/bin/sqlite3", first.string(), "SELECT title FROM tasks WHERE world_id IN ('k1', 'a') ORDER BY title;"}),
            "kept\n")
      << "the pulled task is not half applied";
}

TEST_F(RelaySyncServiceTest, CancelStopsTheRunWithoutARecordAndTheNextRunFinishes) {
  publish({{"B", 1, packetJson("B", 1, {task("a", "title", "Alpha", t0, true)})}});
  RelaySyncService& s = service();
  s.requestCancel();  // between runs: nothing
  std::vector<std::string> lines;
  const SyncResult cancelled = sync(&lines, [&s](const SyncProgress& p) {
    if (p.detail == "Downloading remote changes") s.requestCancel();
  });
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(cancelled.message, "Sync cancelled");
  EXPECT_EQ(lines.back(), "applying/skipped: Cancelled");
  EXPECT_EQ(syncsRows(), "");
  EXPECT_EQ(lastRun().outcome, "cancelled");
  EXPECT_EQ(eventsOf(lastRun()).back().message, "Cancelled by the user; progress so far is kept");
  EXPECT_TRUE(sync().success);
  EXPECT_EQ(title("a"), "Alpha");
  EXPECT_EQ(syncsRows(), "1");
}

TEST_F(RelaySyncServiceTest, RefusalsLeaveTheRunningSyncAlone) {
  SyncJournal journal(db());
  RelaySyncService noServer(nullptr, configFor(relay_.url(), "me"), keys(), kPassword, db(),
                            std::make_shared<HistoryService>(db()), &journal);
  const SyncResult none = test::runTask(noServer.performSync({}));
  EXPECT_EQ(none, SyncResult::refused(SyncResult::kNoServerMessage));

  RelaySyncService& s = service();
  // Two runs started in one turn: the second is refused before the first
  // suspends, and an exchange meanwhile leaves a "busy" run of its own.
  Task<SyncResult> first = s.performSync({});
  EXPECT_TRUE(s.running());
  EXPECT_EQ(test::runTask(s.performSync({})), SyncResult::refused(SyncResult::kAlreadyRunningMessage));
  test::RelayStandIn other;
  SyncApiClient peer(configFor(other.url(), "me"));
  EXPECT_EQ(test::runTask(s.exchangeWithSource(peer, "lan")), -1);
  const SyncLogRunRow busy = lastRun();
  EXPECT_EQ(busy.outcome, "busy");
  EXPECT_EQ(busy.trigger, "lan");
  EXPECT_EQ(eventsOf(busy).at(0).message, "Skipped: another sync was in progress");
  EXPECT_TRUE(test::runTask(std::move(first), std::chrono::seconds(60)).success);
  EXPECT_EQ(db().getSyncLogRuns().at(1).outcome, "ok") << "the first run's own entry";

  std::vector<std::string> lines;
  service(std::nullopt);
  const SyncResult noPassword = sync(&lines);
  EXPECT_EQ(noPassword.message, "Bad state: " + std::string(RelaySyncService::kNoPasswordMessage));
  EXPECT_EQ(lines.back(), "preparing/failed !" + *noPassword.message);
  EXPECT_EQ(syncsRows(), "1,0");
}

TEST_F(RelaySyncServiceTest, AnExchangeAppliesWhatTheSourceHoldsAndJournalsItsFailure) {
  publish({{"B", 1, packetJson("B", 1, {task("a", "title", "Alpha", t0, true), task("a", "flags", "1", t0)})}});
  RelaySyncService& s = service();
  SyncApiClient source(configFor(relay_.url(), "me"));
  test::runTask(source.login());
  EXPECT_EQ(test::runTask(s.exchangeWithSource(source, "lan-return"), std::chrono::seconds(60)), 2);
  EXPECT_EQ(title("a"), "Alpha");
  EXPECT_EQ(lastRun().trigger, "lan-return");
  EXPECT_EQ(lastRun().remote, "relay");
  EXPECT_EQ(lastRun().outcome, "ok");
  EXPECT_EQ(syncsRows(), "") << "an exchange writes no sync record";

  relay_.fault("/api/v2/changes/vector", {{"action", "status"}, {"status", 500}});
  EXPECT_THROW(test::runTask(s.exchangeWithSource(source, "lan")), SyncApiException);
  EXPECT_EQ(lastRun().outcome, "failed");
  EXPECT_EQ(eventsOf(lastRun()).back().message, "Exchange failed: " + lastRun().error.value_or("?"));
  EXPECT_FALSE(s.running());
}

// An exchange tells its caller what it did as it goes: the conflict copies
// its pull made are packaged for the peer, and what it applied before a
// failure is counted although the exchange throws.
TEST_F(RelaySyncServiceTest, AnExchangeTalliesTheCopiesItPackagedAndWhatItAppliedBeforeFailing) {
  publish({{"B", 1, packetJson("B", 1, {task("c", "title", "Original", t0, true)})}});
  RelaySyncService& s = service();
  withPushSteps();
  SyncApiClient source(configFor(relay_.url(), "me"));
  test::runTask(source.login());
  SyncExchangeTally tally;
  EXPECT_EQ(test::runTask(s.exchangeWithSource(source, "lan", &tally), std::chrono::seconds(60)), 1);
  EXPECT_EQ(tally.applied, 1);
  EXPECT_EQ(tally.copiesPackaged, 0);

  // B had not seen this device's rename: its older title is kept as a copy.
  db().updateTask(db().getTaskByWorldId("c")->id, {.title = "Mine"});
  publish({{"B", 2, packetJson("B", 2, {task("c", "title", "Theirs", t1)}, R"(,"vector":{"B":1})")}});
  EXPECT_EQ(test::runTask(s.exchangeWithSource(source, "lan-return", &tally), std::chrono::seconds(60)), 0);
  EXPECT_EQ(tally.copiesPackaged, 1);

  // A packet held but not applied yet is applied from the backlog, then
  // the source fails the page request.
  const std::vector<Bytes> held = sealAll({{"B", 3, packetJson("B", 3, {task("d", "title", "D", t2, true)})}});
  ASSERT_EQ(db().storeSyncPacket("B", 3, held[0]), SyncPacketStoreResult::stored);
  relay_.fault("/api/v2/changes/", {{"action", "status"}, {"status", 500}, {"method", "GET"}, {"exact", true}});
  EXPECT_THROW(test::runTask(s.exchangeWithSource(source, "lan", &tally), std::chrono::seconds(60)), SyncApiException);
  EXPECT_EQ(tally.applied, 1);
  EXPECT_EQ(title("d"), "D");
}

// What the python model makes of `changes` (world id, field, value, time,
// creation): world id -> field -> value.
json modelState(const json& changes) {
  const fs::path in = scratch("model-in.json");
  std::ofstream(in) << changes.dump();
  const std::string answer =
      runChild({"/bin/sh", "-c", std::string("/usr/bin/python3 ") + QIV_TEST_SUPPORT_DIR + "/lww_model.py < " +
                                     in.string()});
  fs::remove(in);
  return json::parse(answer);
}

// Random edits of three tasks from two senders, whole runs at a time, with
// times from a small set so that ties and older values are common: after
// every run the store equals what an independent model of last-writer-wins
// makes of the same changes in the order the relay serves them.
TEST_F(RelaySyncServiceTest, AgreesWithAnIndependentModelAfterEveryRun) {
  std::mt19937 random(20261215);
  const std::vector<std::string> ids = {"a", "b", "c"};
  const std::vector<std::string> fields = {"title", "orderId", "flags", "content"};
  json all = json::array();
  std::map<std::string, std::int64_t> counters;
  service();
  for (int run = 0; run < 4; ++run) {
    std::vector<Sealed> packets;
    for (const std::string origin : {"B", "C"}) {
      std::vector<std::string> changes;
      for (int i = 0; i < 12; ++i) {
        const std::string world = ids[random() % ids.size()];
        const std::string field = fields[random() % fields.size()];
        std::optional<std::string> value;
        if (random() % 4 != 0) value = (field == "title" ? "T" : "") + std::to_string(random() % 3);
        const std::string time = QivDatabase::formatIso(*QivDatabase::parseIso("2030-01-01T00:00:00Z") +
                                                        std::chrono::microseconds((random() % 6) * 500'000 +
                                                                                  random() % 2));
        const bool creation = random() % 3 == 0;
        changes.push_back(change("task", world, field, value, time, creation));
        all.push_back({{"world_id", world}, {"field", field}, {"value", value ? json(*value) : json(nullptr)},
                       {"timestamp", time}, {"is_creation", creation}});
      }
      const std::int64_t counter = ++counters[origin];
      packets.emplace_back(origin, counter, packetJson(origin, counter, changes));
    }
    publish(packets);
    ASSERT_TRUE(sync().success);
    const json model = modelState(all);
    for (const std::string& id : ids) {
      SCOPED_TRACE("run " + std::to_string(run) + " task " + id);
      const std::optional<TaskRow> row = db().getTaskByWorldId(id);
      ASSERT_EQ(row.has_value(), model.contains(id));
      if (!row) continue;
      const json& expected = model[id];
      EXPECT_EQ(row->title, expected["title"].get<std::string>());
      EXPECT_EQ(std::to_string(row->orderId), expected["orderId"].get<std::string>());
      EXPECT_EQ(std::to_string(row->flags), expected["flags"].get<std::string>());
      EXPECT_EQ(row->content, expected["content"].is_null() ? std::nullopt
                                                            : std::optional(expected["content"].get<std::string>()));
    }
  }
}

// The rows that must agree between two stores: world id -> readable row.
std::map<std::string, std::string> taskTable(QivDatabase& database) {
  std::map<std::string, std::string> rows;
  std::map<std::int64_t, std::string> worldOf;
  const std::vector<TaskRow> all = database.getAllTaskRows();
  for (const TaskRow& t : all) worldOf[t.id] = t.worldId;
  for (const TaskRow& t : all) {
    rows[t.worldId] = t.title + "|" + t.content.value_or("-") + "|" + std::to_string(t.flags) + "|" +
                                   std::to_string(t.orderId) + "|" + (t.parentId ? worldOf[*t.parentId] : "") + "|" +
                                   std::to_string(t.removed);
  }
  return rows;
}

// A process killed in the middle of a packet (after some of its chunks
// committed) leaves a file that, after the next run, equals one that never
// crashed.
TEST_F(RelaySyncServiceTest, AProcessKilledMidPacketLosesNothingOnTheNextRun) {
  std::vector<std::string> changes;
  for (int i = 0; i < 300; ++i) {
    const std::string w = "k" + std::to_string(i);
    changes.push_back(task(w, "title", "Task " + std::to_string(i), t0, true, i % 10 ? "k0" : ""));
    changes.push_back(task(w, "content", "note " + std::to_string(i), t1));
    changes.push_back(task(w, "flags", std::to_string(i % 3), t1));
    changes.push_back(task(w, "orderId", std::to_string(1000 - i), t1));
  }
  publish({{"B", 1, packetJson("B", 1, changes)},
           {"B", 2, packetJson("B", 2, {task("k5", "title", "After the big one", t2), task("k7", "removed", "1", t2)})}});

  const fs::path crashed = scratch("crashed.qiv");
  fs::remove(crashed);
  runChild({"/proc/self/exe", "--gtest_filter=RelaySyncServiceChild.*"},
           {"QIV_SYNC_CHILD_STORE=" + crashed.string(), "QIV_SYNC_CHILD_RELAY=" + relay_.url()});
  std::unique_ptr<QivDatabase> afterCrash = QivDatabase::fromPath(crashed.string(), std::nullopt);
  ASSERT_TRUE(afterCrash->verifyAccess());
  const std::size_t partial = taskTable(*afterCrash).size();
  EXPECT_GT(partial, 0u) << "the child was killed after some chunks committed";
  EXPECT_LT(partial, 300u) << "the child was killed before the packet ended";
  EXPECT_EQ(readAppliedVector(*afterCrash).counterFor("B"), 0);

  SyncJournal journal(*afterCrash);
  auto client = std::make_shared<SyncApiClient>(configFor(relay_.url(), "me"));
  RelaySyncService again(client, configFor(relay_.url(), "me"), keys(), kPassword, *afterCrash,
                         std::make_shared<HistoryService>(*afterCrash), &journal);
  ASSERT_TRUE(test::runTask(again.performSync({}), std::chrono::seconds(120)).success);

  service();
  ASSERT_TRUE(sync().success);
  EXPECT_EQ(taskTable(*afterCrash), taskTable(db()));
  EXPECT_EQ(readAppliedVector(*afterCrash), readAppliedVector(db()));
  EXPECT_EQ(title("k5"), "After the big one");
  afterCrash.reset();
  fs::remove(crashed);
}

// The child of the test above: syncs into the store it is given in chunks
// of 40 changes and kills itself with SIGKILL once the fourth chunk's
// transaction has committed.
TEST(RelaySyncServiceChild, SyncsUntilKilled) {
  const char* store = g_getenv("QIV_SYNC_CHILD_STORE");
  const char* url = g_getenv("QIV_SYNC_CHILD_RELAY");
  if (!store || !url) GTEST_SKIP() << "runs only as the child of AProcessKilledMidPacketLosesNothingOnTheNextRun";
  std::unique_ptr<QivDatabase> database = QivDatabase::fromPath(store, std::nullopt);
  ASSERT_TRUE(database->verifyAccess());
  int commits = 0;
  sigc::connection killer = database->subscribeToTables({"tasks"}, [&commits](const TableSet&) {
    if (++commits == 4) ::kill(::getpid(), SIGKILL);
  });
  SyncJournal journal(*database);
  auto client = std::make_shared<SyncApiClient>(configFor(url, "me"));
  RelaySyncService service(client, configFor(url, "me"), keys(), kPassword, *database,
                           std::make_shared<HistoryService>(*database), &journal,
                           PacketIngest::Options{.chunkChanges = 40});
  test::runTask(service.performSync({}), std::chrono::seconds(120));
  ADD_FAILURE() << "the run ended before the fourth chunk";
}

}  // namespace
}  // namespace qiv

namespace qiv {
namespace {

// Seals `bytes` as the independent python writer does for an attachment
// and places them on the relay as if another device had uploaded them.
void putSealedBlob(test::RelayStandIn& relay, const std::string& bytes) {
  const std::string hash = sha256Hex(bytes);
  const fs::path plain = scratch("blob-" + hash.substr(0, 8) + ".bin");
  const fs::path sealed = scratch("blob-" + hash.substr(0, 8) + ".sealed");
  std::ofstream(plain, std::ios::binary) << bytes;
  runChild({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal-blob", kPassword, kUser,
            SyncCrypto::blobAad(hash), plain.string(), sealed.string()});
  relay.control("put-blob", {{"username", kUser}, {"id", hash}, {"path", sealed.string()}});
  fs::remove(plain);
  fs::remove(sealed);
}

std::optional<std::string> bytesOf(QivDatabase& db, const std::string& world) {
  const std::optional<FileEntry> file = db.getAttachmentWithContent(db.getAttachmentByWorldId(world)->id);
  if (!file || !file->content) return std::nullopt;
  return std::string(file->content->begin(), file->content->end());
}

// With the relay's source steps installed, a run brings in the bytes of a
// blob-ref attachment the relay holds and reports the one it lacks; that
// one comes on demand once the relay has it, and the bytes of a removed
// attachment are released only while no sync holds the service.
TEST_F(RelaySyncServiceTest, TheRelaysSourceStepsFetchAndReleaseAttachmentBytes) {
  const std::string held = "bytes the relay holds";
  const std::string later = "bytes uploaded after the run";
  publish({{"B", 1,
            packetJson("B", 1, {task("t", "title", "Task", t0, true),
                                change("file", "f1", "filename", "one.txt", t0, true, "t"),
                                change("file", "f1", "content", "blob:" + sha256Hex(held), t0),
                                change("file", "f2", "filename", "two.txt", t0, true, "t"),
                                change("file", "f2", "content", "blob:" + sha256Hex(later), t0)})}});
  putSealedBlob(relay_, held);

  RelaySyncService& engine = service();
  engine.setSourceSteps(std::make_unique<RelaySourceSteps>(db(), keys(), engine.hooks()));
  std::vector<std::string> lines;
  ASSERT_TRUE(sync(&lines).success);
  EXPECT_EQ(bytesOf(db(), "f1"), held);
  EXPECT_EQ(bytesOf(db(), "f2"), std::nullopt);
  for (const char* text : {"applying/active: 1 attachment downloaded", "applying/active: 1 attachment still to download"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end()) << text;
  }
  EXPECT_FALSE(engine.running());

  const std::int64_t second = db().getAttachmentByWorldId("f2")->id;
  EXPECT_FALSE(test::runTask(engine.fetchAttachmentNow(second))) << "the relay lacks it yet";
  putSealedBlob(relay_, later);
  EXPECT_TRUE(test::runTask(engine.fetchAttachmentNow(second)));
  EXPECT_EQ(bytesOf(db(), "f2"), later);
  EXPECT_FALSE(test::runTask(engine.fetchAttachmentNow(999999)));
  EXPECT_EQ(db().getSyncLogRuns().front().trigger, sync_log_trigger::attachment);

  publish({{"B", 2, packetJson("B", 2, {change("file", "f1", "removed", "1", t1)})}});
  ASSERT_TRUE(sync().success);
  {
    SyncRunningFlag::Hold hold = engine.runningFlag().take("busy");
    const RemovedBlobsResult refused = test::runTask(engine.collectRemovedBlobs());
    EXPECT_EQ(refused.blocked, "A sync is already in progress.");
    EXPECT_EQ(test::runTask(engine.performSync({})).message, std::string(SyncResult::kAlreadyRunningMessage));
  }
  const RemovedBlobsResult released = test::runTask(engine.collectRemovedBlobs());
  EXPECT_EQ(released.blocked, std::nullopt);
  EXPECT_EQ(released.collected, 1);
  EXPECT_EQ(bytesOf(db(), "f1"), std::nullopt);
  EXPECT_EQ(bytesOf(db(), "f2"), later);
  EXPECT_FALSE(engine.running());
}

}  // namespace
}  // namespace qiv
