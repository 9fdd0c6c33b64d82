// Three stores edit at random and sync through the relay stand-in in random
// orders; after each phase's final rounds the synced columns of their task,
// attachment and time-record tables, dumped by the sqlcipher program, are
// identical, and every title two devices changed concurrently left exactly
// one conflict copy.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "data/sync/conflict_copies.h"
#include "data/sync/orphan_retry.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/relay_push_steps.h"
#include "data/sync/relay_source_steps.h"
#include "data/sync/relay_sync_service.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "support/async_test.h"
#include "support/relay_stand_in.h"
#include "support/sync_keys.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

constexpr const char* kUser = "dana";

SyncCrypto& keys() { return test::derivedSyncKeys("db password", kUser); }

// One device as a sync run drives it: push steps, ingest, relay client.
struct Device {
  Device(std::string id, const std::string& url)
      : name(std::move(id)),
        history(store.db()),
        journal(store.db()),
        steps(store.db(), keys(), history, &journal, name),
        ingest(store.db(), keys(), name),
        client(SyncConfig{.enabled = true, .serverUrl = url, .username = kUser, .password = "relay login",
                          .deviceId = name, .deviceName = name}) {}

  QivDatabase& db() { return store.db(); }

  void sync() {
    test::runTask(client.login());
    SyncRunContext context{.run = nullptr, .ingest = &ingest, .throwIfCancelled = [] {}};
    const SyncVector relay = test::runTask(client.getVector(), std::chrono::seconds(30));
    test::runTask(steps.packageLocalChanges(context, nullptr));
    test::runTask(steps.pushToRelay(context, client, relay), std::chrono::seconds(30));
    test::runTask(ingest.applyBacklog(), std::chrono::seconds(30));
    test::runTask(ingest.pullFromSource(client), std::chrono::seconds(30));
    test::runTask(steps.retryOrphans(context, nullptr), std::chrono::seconds(30));
  }

  // The synced columns, entities keyed by world id: one line per row.
  static constexpr const char* kDumpSql =
      "SELECT group_concat(line, char(10)) FROM ("
      "SELECT 'task|' || t.world_id || '|' || coalesce(p.world_id, '-') || '|' || t.order_id || '|' || t.title || "
      "'|' || coalesce(t.content, '-') || '|' || t.flags || '|' || t.removed AS line, 1 AS k, t.world_id AS w "
      "FROM tasks t LEFT JOIN tasks p ON p.id = t.parent_id "
      "UNION ALL SELECT 'file|' || f.world_id || '|' || t.world_id || '|' || f.filename || '|' || f.content_hash || "
      "'|' || f.order_id || '|' || f.removed, 2, f.world_id FROM file f JOIN tasks t ON t.id = f.task_id "
      "UNION ALL SELECT 'time|' || r.world_id || '|' || t.world_id || '|' || r.start_time || '|' || "
      "coalesce(r.end_time, '-') || '|' || r.removed, 3, r.world_id FROM timeline r JOIN tasks t ON t.id = r.task_id "
      "ORDER BY k, w)";

  std::string dump() { return store.sql().queryText(kDumpSql).value_or(""); }

  // The history of a task's parent link, oldest first: what a device that
  // ended with another parent is read from.
  std::string parentHistory(const std::string& worldId) {
    return store.sql()
        .queryText("SELECT group_concat(line, char(10)) FROM (SELECT '  ' || h.timestamp || ' ' || "
                   "coalesce(o.world_id, h.old_value, '-') || ' -> ' || coalesce(n.world_id, h.new_value, '-') || "
                   "CASE h.is_remote WHEN 1 THEN ' remote' ELSE ' local' END AS line "
                   "FROM history_task h JOIN tasks t ON t.id = h.task_id "
                   "LEFT JOIN tasks o ON o.id = CAST(h.old_value AS INTEGER) "
                   "LEFT JOIN tasks n ON n.id = CAST(h.new_value AS INTEGER) "
                   "WHERE t.world_id = ? AND h.field = 'parentId' ORDER BY h.id)",
                   worldId)
        .value_or("  (none)");
  }

  // The same, read by the sqlcipher program from the closed file.
  std::string dumpWithSqlcipher() {
    db().close();
    std::string text = test::sqlcipherOutput(store.path(), kDumpSql);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  test::TempStore store;
  std::string name;
  HistoryService history;
  SyncJournal journal;
  RelayPushSteps steps;
  PacketIngest ingest;
  SyncApiClient client;
};

// One device as the application runs it: the sync service with the push
// and source steps the provider gives it, one relay run at a time.
struct RunDevice {
  RunDevice(std::string id, const std::string& url)
      : name(std::move(id)),
        config{.enabled = true, .serverUrl = url, .username = kUser, .password = "relay login", .deviceId = name,
               .deviceName = name},
        history(std::make_shared<HistoryService>(store.db())),
        journal(store.db()),
        service(std::make_shared<SyncApiClient>(config), config, keys(), "db password", store.db(), history,
                &journal) {
    auto push = std::make_unique<RelayPushSteps>(store.db(), keys(), *history, &journal, name);
    push->attach(service.ingest());
    service.setPushSteps(std::move(push));
    service.setSourceSteps(std::make_unique<RelaySourceSteps>(store.db(), keys(), service.hooks()));
  }

  QivDatabase& db() { return store.db(); }
  std::int64_t id(const std::string& world) { return db().getTaskByWorldId(world).value().id; }

  SyncResult sync() {
    SyncResult result = test::runTask(service.performSync({}), std::chrono::seconds(60));
    EXPECT_TRUE(result.success) << name << ": " << result.message.value_or("");
    return result;
  }

  // The live tasks as the outline lists them: each parent's children in
  // the store's order, depth first, by world id and title.
  std::string visibleOrder() {
    std::string text;
    std::function<void(std::optional<std::int64_t>, int)> walk = [&](std::optional<std::int64_t> parent, int depth) {
      const std::vector<TaskRow> children = parent ? db().getChildTasks(*parent) : db().getTopLevelTasks();
      for (const TaskRow& row : children) {
        text += std::string(static_cast<std::size_t>(depth) * 2, ' ') + row.worldId + " " + row.title + "\n";
        walk(row.id, depth + 1);
      }
    };
    walk(std::nullopt, 0);
    return text;
  }

  std::string dumpWithSqlcipher() {
    db().close();
    std::string text = test::sqlcipherOutput(store.path(), Device::kDumpSql);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  test::TempStore store;
  std::string name;
  SyncConfig config;
  std::shared_ptr<HistoryService> history;
  SyncJournal journal;
  RelaySyncService service;
};

// Three devices, A, B and C, that sync through one relay stand-in, on an
// account registered there (none when the stand-in did not start: its url
// is empty then).
struct ThreeRunDevices {
  ThreeRunDevices() {
    if (!relay.url().empty()) test::runTask(SyncApiClient(a.config).registerAccount());
  }

  test::RelayStandIn relay;
  RunDevice a{"A", relay.url()};
  RunDevice b{"B", relay.url()};
  RunDevice c{"C", relay.url()};
};

// For every task whose line differs between two dumps, each device's
// history of its parent link.
template <typename Devices>
std::string parentHistories(Devices& devices, const std::string& a, const std::string& b) {
  auto taskLines = [](const std::string& dump) {
    std::set<std::string> lines;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("task|")) lines.insert(line);
    }
    return lines;
  };
  const std::set<std::string> left = taskLines(a);
  const std::set<std::string> right = taskLines(b);
  std::set<std::string> differing;
  for (const auto* side : {&left, &right}) {
    const auto& other = side == &left ? right : left;
    for (const std::string& line : *side) {
      if (!other.contains(line)) differing.insert(line.substr(5, line.find('|', 5) - 5));
    }
  }
  std::string report;
  for (const std::string& world : differing) {
    for (auto& device : devices) {
      report += "parent history of " + world + " on " + device->name + ":\n" + device->parentHistory(world) + "\n";
    }
  }
  return report;
}

std::int64_t countCopies(QivDatabase& db) {
  std::int64_t copies = 0;
  for (const TaskRow& row : db.getAllTasks()) copies += row.title.find(" (conflict ") != std::string::npos;
  return copies;
}

TEST(SyncConvergenceTest, ThreeDevicesConvergeThroughTheRelay) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  std::vector<std::unique_ptr<Device>> devices;
  for (const char* name : {"A", "B", "C"}) devices.push_back(std::make_unique<Device>(name, relay.url()));
  test::runTask(devices[0]->client.registerAccount());

  std::mt19937 random(20261215);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int serial = 0;
  auto fresh = [&] { return "v" + std::to_string(++serial); };
  auto uuid = [] {
    gchar* id = g_uuid_string_random();
    std::string text(id);
    g_free(id);
    return text;
  };

  // A first shared tree, made on A.
  // These never move; the other tasks move under them or under each other,
  // so moves on different devices can close cycles and name parents made
  // after them.
  std::vector<std::string> roots;
  for (int i = 0; i < 6; ++i) {
    roots.push_back(uuid());
    devices[0]->db().createTask({.orderId = i, .title = "root " + std::to_string(i), .worldId = roots.back()});
  }
  devices[0]->sync();
  for (auto& d : devices) d->sync();

  auto isRoot = [&](const TaskRow& task) {
    return std::find(roots.begin(), roots.end(), task.worldId) != roots.end();
  };
  std::int64_t expectedCopies = 0;
  for (int phase = 0; phase < 4; ++phase) {
    // Tasks whose title or note two or all three devices change in this
    // phase; no other device touches their text or removes them, so each
    // losing text must leave exactly one copy, wherever it lost.
    const std::vector<TaskRow> live = [&] {
      std::vector<TaskRow> rows;
      for (const TaskRow& row : devices[0]->db().getAllTasks()) {
        if (row.removed == 0 && row.title.find(" (conflict ") == std::string::npos) rows.push_back(row);
      }
      return rows;
    }();
    ASSERT_GE(live.size(), 3u);
    std::set<std::string> contested;
    for (int k = 0; k < 2; ++k) contested.insert(live[pick(live.size())].worldId);
    for (const std::string& world : contested) {
      std::vector<std::size_t> renamers{0, 1, 2};
      std::shuffle(renamers.begin(), renamers.end(), random);
      if (pick(2) == 0) renamers.pop_back();
      const bool note = pick(2) == 0;
      for (std::size_t who : renamers) {
        QivDatabase& db = devices[who]->db();
        const std::int64_t id = db.getTaskByWorldId(world)->id;
        if (note) {
          db.updateTask(id, {.content = R"([{"insert":"contested )" + fresh() + R"(\n"}])"});
        } else {
          db.updateTask(id, {.title = "contested " + fresh()});
        }
      }
      expectedCopies += static_cast<std::int64_t>(renamers.size()) - 1;
    }

    // Outside the contested tasks a task's text is edited, or the task
    // removed, by one device per phase, so they make no copies.
    std::map<std::string, std::size_t> claimed;
    for (std::size_t who = 0; who < devices.size(); ++who) {
      QivDatabase& db = devices[who]->db();
      auto claim = [&](const TaskRow& task) { return claimed.try_emplace(task.worldId, who).first->second == who; };
      for (int edit = 0; edit < 12; ++edit) {
        std::vector<TaskRow> rows;
        for (const TaskRow& row : db.getAllTasks()) {
          if (row.removed == 0 && !contested.contains(row.worldId) &&
              row.title.find(" (conflict ") == std::string::npos) {
            rows.push_back(row);
          }
        }
        if (rows.empty()) break;
        const TaskRow& task = rows[pick(rows.size())];
        switch (pick(9)) {
          case 0: db.createTask({.orderId = static_cast<std::int64_t>(pick(20)), .parentId = task.id,
                                 .title = "new " + fresh(), .worldId = uuid()});
            break;
          case 1:
            if (claim(task)) db.updateTask(task.id, {.content = R"([{"insert":")" + fresh() + R"(\n"}])"});
            break;
          case 2: {
            const std::optional<TaskRow> parent = pick(2) == 0 ? db.getTaskByWorldId(roots[pick(roots.size())])
                                                               : std::optional(rows[pick(rows.size())]);
            if (!isRoot(task) && parent && parent->removed == 0 && !db.wouldCreateCycle(task.id, parent->id)) {
              db.updateTask(task.id, {.orderId = static_cast<std::int64_t>(pick(20)), .parentId = parent->id});
            }
            break;
          }
          case 3: db.updateTask(task.id, {.orderId = static_cast<std::int64_t>(pick(20))}); break;
          case 4:
            // Leaves only: a local delete takes the live descendants along,
            // which could take a contested task.
            if (rows.size() > 8 && edit % 4 == 0 && !isRoot(task) && db.getChildTasks(task.id).empty() &&
                claim(task)) {
              db.deleteTask(task.id);
            }
            break;
          case 5: {
            std::vector<std::uint8_t> bytes(16 + pick(64));
            for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
            db.createAttachment({.content = bytes, .filename = fresh() + ".bin", .taskId = task.id, .worldId = uuid()});
            break;
          }
          case 6: {
            const std::int64_t record = db.createTimeRecord(
                {.taskId = task.id, .startTime = "2025-03-0" + std::to_string(1 + pick(9)) + "T09:00:00.000Z",
                 .worldId = uuid()});
            if (pick(2) == 0) db.updateTimeRecord(record, {.endTime = "2025-03-10T10:00:00.000Z"});
            break;
          }
          case 7: db.updateTask(task.id, {.flags = static_cast<std::int64_t>(pick(2))}); break;
          default:
            if (!isRoot(task)) db.updateTask(task.id, {.clearParent = true});
            break;
        }
      }
    }

    // Random orders, then enough rounds that everything reaches everyone.
    for (int round = 0; round < 4; ++round) devices[pick(3)]->sync();
    // Four passes: the first puts every edit on the relay, the second
    // makes every copy, the third sends them (a device earlier in the pass
    // order pulls before a later one pushes), the fourth brings the rest.
    for (int pass = 0; pass < 4; ++pass) {
      for (auto& device : devices) device->sync();
    }
    const std::string reference = devices[0]->dump();
    ASSERT_FALSE(reference.empty());
    for (std::size_t i = 1; i < devices.size(); ++i) {
      const std::string dump = devices[i]->dump();
      ASSERT_EQ(dump, reference) << "device " << devices[i]->name << " after phase " << phase << "\n"
                                 << parentHistories(devices, reference, dump);
    }
    EXPECT_EQ(countCopies(devices[0]->db()), expectedCopies) << "after phase " << phase;
  }
  const std::string last = devices[0]->dump();
  for (auto& device : devices) EXPECT_EQ(device->dumpWithSqlcipher(), last) << device->name;
}

// Moves made at once on different devices close cycles no device made: X
// under Y on A and Y under X on B; and P under Q, Q under R, R under P on
// A, B and C in that time order. Whatever order the devices sync in, all
// three end alike: the newest move of each cycle is undone (its task at the
// top level), the older ones stand, and no task is lost or in a cycle.
TEST(SyncConvergenceTest, ConcurrentMovesClosingACycleConvergeInEveryOrder) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  std::vector<std::unique_ptr<Device>> devices;
  for (const char* name : {"A", "B", "C"}) devices.push_back(std::make_unique<Device>(name, relay.url()));
  test::runTask(devices[0]->client.registerAccount());
  for (auto& d : devices) d->sync();

  std::vector<std::size_t> order{0, 1, 2};
  int round = 0;
  do {
    const std::string tag = std::to_string(++round);
    auto world = [&](const char* name) { return std::string(name) + tag; };
    QivDatabase& a = devices[0]->db();
    const std::int64_t keeper = a.createTask({.title = "keeper " + tag, .worldId = world("K")});
    for (const char* name : {"X", "Y", "P", "Q", "R"}) {
      a.createTask({.parentId = keeper, .title = std::string(name), .worldId = world(name)});
    }
    for (auto& d : devices) d->sync();

    auto move = [&](std::size_t who, const char* child, const char* parent) {
      QivDatabase& db = devices[who]->db();
      db.updateTask(db.getTaskByWorldId(world(child))->id, {.parentId = db.getTaskByWorldId(world(parent))->id});
    };
    move(0, "X", "Y");
    move(0, "P", "Q");
    move(1, "Y", "X");  // newer than A's: undone
    move(1, "Q", "R");
    move(2, "R", "P");  // the newest of the three: undone

    for (std::size_t who : order) devices[who]->sync();
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& d : devices) d->sync();
    }

    const std::string reference = devices[0]->dump();
    for (std::size_t i = 1; i < devices.size(); ++i) {
      EXPECT_EQ(devices[i]->dump(), reference) << "device " << devices[i]->name << ", order " << order[0] << order[1]
                                               << order[2];
    }
    for (auto& d : devices) {
      QivDatabase& db = d->db();
      auto parentOf = [&](const char* name) -> std::string {
        const TaskRow row = db.getTaskByWorldId(world(name)).value();
        EXPECT_EQ(row.removed, 0) << name;
        return row.parentId ? db.getTaskById(*row.parentId)->worldId : std::string("-");
      };
      const std::map<std::string, std::string> expected{
          {"X", world("Y")}, {"Y", "-"}, {"P", world("Q")}, {"Q", world("R")}, {"R", "-"}};
      for (const auto& [name, parent] : expected) {
        EXPECT_EQ(parentOf(name.c_str()), parent) << name << " on " << d->name << ", order " << order[0] << order[1]
                                                  << order[2];
      }
      // No cycle anywhere: every task reaches the top level.
      for (const TaskRow& row : db.getAllTasks()) {
        std::optional<std::int64_t> up = row.parentId;
        int steps = 0;
        for (; up && steps < 100; ++steps) up = db.getTaskById(*up)->parentId;
        EXPECT_LT(steps, 100) << row.title << " on " << d->name;
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
  const std::string last = devices[0]->dump();
  for (auto& device : devices) EXPECT_EQ(device->dumpWithSqlcipher(), last) << device->name;
}

// One device alone: X moves, Y leaves X, then X goes under Y. Its packet
// lists X's move first (X's field was edited first), when on the receiver
// Y is still under X; the move must wait for the rest of the packet rather
// than be taken for a cycle.
TEST(SyncConvergenceTest, AMoveUnderATaskLeavingItLandsAsSent) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  std::vector<std::unique_ptr<Device>> devices;
  for (const char* name : {"A", "B"}) devices.push_back(std::make_unique<Device>(name, relay.url()));
  test::runTask(devices[0]->client.registerAccount());
  QivDatabase& a = devices[0]->db();
  const std::int64_t r = a.createTask({.title = "R", .worldId = "r"});
  const std::int64_t x = a.createTask({.title = "X", .worldId = "x"});
  const std::int64_t y = a.createTask({.parentId = x, .title = "Y", .worldId = "y"});
  for (auto& d : devices) d->sync();
  a.updateTask(x, {.parentId = r});
  a.updateTask(y, {.clearParent = true});
  a.updateTask(x, {.parentId = y});
  for (auto& d : devices) d->sync();
  EXPECT_EQ(devices[1]->dump(), devices[0]->dump());
  QivDatabase& b = devices[1]->db();
  EXPECT_EQ(b.getTaskByWorldId("x")->parentId, b.getTaskByWorldId("y")->id);
}

// Three devices whose clocks disagree by hours edit one field in turn, each
// after syncing the edit before it. Every edit counts as later than what its
// device had seen, so after rounds of syncs every device holds the last
// edit made, whichever clock made it, and each edit's stamp lies after the
// one before.
TEST(SyncConvergenceTest, EditsMadeAfterSeeingEachOtherWinWhateverTheClocksSay) {
  using namespace std::chrono;
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  std::vector<std::unique_ptr<Device>> devices;
  const hours offsets[] = {hours(0), hours(2), hours(-2)};  // N, F (ahead), L (behind)
  for (const char* name : {"N", "F", "L"}) devices.push_back(std::make_unique<Device>(name, relay.url()));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i]->db().setClockForTesting([offset = offsets[i]] {
      return time_point_cast<microseconds>(system_clock::now()) + offset;
    });
  }
  test::runTask(devices[0]->client.registerAccount());
  QivDatabase& n = devices[0]->db();
  const std::int64_t home = n.createTask({.orderId = 0, .title = "home", .worldId = "home"});
  const std::int64_t away = n.createTask({.orderId = 1, .title = "away", .worldId = "away"});
  const std::int64_t task = n.createTask({.orderId = 2, .parentId = home, .title = "task", .worldId = "task",
                                          .content = R"([{"insert":"base\n"}])"});
  const std::int64_t record = n.createTimeRecord({.taskId = task, .startTime = "2026-01-02T03:00:00.000Z",
                                                  .worldId = "record", .endTime = "2026-01-02T04:00:00.000Z"});
  (void)away;
  (void)record;
  for (auto& d : devices) d->sync();

  auto taskId = [](Device& d, const char* world) { return d.db().getTaskByWorldId(world)->id; };
  struct Case {
    const char* name;
    const char* history;  // the history table and field read for the stamps
    const char* field;
    std::function<void(Device&, int)> edit;
    std::function<std::string(Device&)> value;
  };
  const std::vector<Case> cases = {
      {"title", "task", "title", [&](Device& d, int k) { d.db().updateTask(taskId(d, "task"), {.title = "title " + std::to_string(k)}); },
       [&](Device& d) { return d.db().getTaskByWorldId("task")->title; }},
      {"note", "task", "content",
       [&](Device& d, int k) {
         d.db().updateTask(taskId(d, "task"), {.content = R"([{"insert":"note )" + std::to_string(k) + R"(\n"}])"});
       },
       [&](Device& d) { return d.db().getTaskByWorldId("task")->content.value_or(""); }},
      {"move", "task", "parentId",
       [&](Device& d, int k) { d.db().updateTask(taskId(d, "task"), {.parentId = taskId(d, k % 2 ? "away" : "home")}); },
       [&](Device& d) {
         const TaskRow row = *d.db().getTaskByWorldId("task");
         return d.db().getTaskById(*row.parentId)->worldId;
       }},
      {"time record end", "timeline", "endTime",
       [&](Device& d, int k) {
         const std::int64_t id = d.db().getTimeRecordByWorldId("record")->id;
         d.db().updateTimeRecord(id, {.endTime = "2026-01-02T0" + std::to_string(4 + k) + ":00:00.000Z"});
       },
       [&](Device& d) { return d.db().getTimeRecordByWorldId("record")->endTime.value_or(""); }},
  };
  // F edits first, its stamp hours ahead; then L, behind; then N; then L again.
  const std::size_t turns[] = {1, 2, 0, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string previous;
    std::string expected;
    int k = 0;
    for (std::size_t who : turns) {
      Device& d = *devices[who];
      d.sync();
      c.edit(d, ++k);
      expected = c.value(d);
      const std::string newest =
          std::string(c.history) == "task"
              ? d.store.sql().queryText("SELECT max(timestamp) FROM history_task WHERE task_id = ? AND field = ?",
                                        taskId(d, "task"), c.field).value_or("")
              : d.store.sql().queryText("SELECT max(timestamp) FROM history_timeline WHERE timeline_id = ? AND field = ?",
                                        d.db().getTimeRecordByWorldId("record")->id, c.field).value_or("");
      EXPECT_GT(newest, previous) << d.name << " stamped its edit before the one it had seen";
      previous = newest;
      d.sync();
    }
    // Rounds until nothing changes.
    std::string dumps;
    for (int round = 0; round < 4; ++round) {
      std::string now;
      for (auto& d : devices) {
        d->sync();
        now += d->dump() + "\n--\n";
      }
      if (now == dumps) break;
      dumps = now;
    }
    for (auto& d : devices) EXPECT_EQ(c.value(*d), expected) << d->name;
    EXPECT_EQ(devices[1]->dump(), devices[0]->dump());
    EXPECT_EQ(devices[2]->dump(), devices[0]->dump());
    for (auto& d : devices) EXPECT_EQ(countCopies(d->db()), 0) << d->name;
  }
}

// A removes P while C, not yet knowing, adds a child under P and moves a
// task there. The live tasks under the removed parent go to the top level
// on every device, with a warning in the journal, so every outline shows
// them.
TEST(SyncConvergenceTest, TasksPlacedUnderAParentRemovedElsewhereStayVisibleEverywhere) {
  ThreeRunDevices devices;
  ASSERT_FALSE(devices.relay.url().empty());
  auto& [relay, a, b, c] = devices;
  a.db().createTask({.orderId = 0, .title = "P", .worldId = "p"});
  a.db().createTask({.orderId = 1, .title = "mover", .worldId = "mover"});
  for (RunDevice* d : {&a, &b, &c}) d->sync();

  a.db().deleteTask(a.id("p"));
  c.db().createTask({.orderId = 0, .parentId = c.id("p"), .title = "R", .worldId = "r"});
  c.db().updateTask(c.id("mover"), {.orderId = 1, .parentId = c.id("p")});
  // A's removal reaches B before C's changes and C after it made them;
  // C's changes reach A after A removed P.
  for (int round = 0; round < 3; ++round) {
    for (RunDevice* d : {&a, &b, &c}) d->sync();
  }
  for (RunDevice* d : {&a, &b, &c}) {
    SCOPED_TRACE(d->name);
    for (const char* world : {"r", "mover"}) {
      const std::optional<TaskRow> row = d->db().getTaskByWorldId(world);
      ASSERT_TRUE(row) << world;
      EXPECT_EQ(row->removed, 0) << world;
      EXPECT_EQ(row->parentId, std::nullopt) << world;
    }
    EXPECT_EQ(d->db().getTaskByWorldId("p")->removed, 1);
    const std::string order = d->visibleOrder();
    EXPECT_NE(order.find("r R\n"), std::string::npos) << order;
    EXPECT_NE(order.find("mover mover\n"), std::string::npos) << order;
    EXPECT_EQ(order, a.visibleOrder());
  }
  std::set<std::string> warned;
  for (RunDevice* d : {&a, &b, &c}) {
    for (const SyncLogEventRow& event : d->db().getSyncLogEvents({.minLevel = 1, .search = "parent-removed"})) {
      if (event.worldId) warned.insert(*event.worldId);
    }
  }
  EXPECT_EQ(warned, (std::set<std::string>{"mover", "r"}));
}

// Renames, note edits, a move, and a removal against an edit, all made on
// three devices in that time order before any of them syncs, then one relay
// run on each of A, B and C. A device's edits reach the relay only in its
// own run, so A ran before B's and C's were there and B before C's: after
// the round only C holds everything, and A and B need one more pull each,
// after C's run. Nothing needs another push: the conflict copies B and C
// make while pulling go out in the same run, and the catch-up pulls meet
// only edits newer than their own, so they make and send nothing, and C
// has no reason to run again.
TEST(SyncConvergenceTest, OneRoundOfRunsAndACatchUpPullConverge) {
  ThreeRunDevices devices;
  ASSERT_FALSE(devices.relay.url().empty());
  auto& [relay, a, b, c] = devices;

  int order = 0;
  for (const char* world : {"projects", "archive", "title", "note", "doomed", "other"}) {
    a.db().createTask({.orderId = order++, .title = world, .worldId = world, .content = R"([{"insert":"base\n"}])"});
  }
  a.db().createTask({.parentId = a.id("projects"), .title = "movable", .worldId = "movable"});
  for (RunDevice* d : {&a, &b, &c}) d->sync();
  ASSERT_TRUE(c.db().getTaskByWorldId("movable"));

  auto note = [](const std::string& text) { return R"([{"insert":")" + text + R"(\n"}])"; };
  a.db().updateTask(a.id("title"), {.title = "title by A"});
  a.db().updateTask(a.id("note"), {.content = note("note by A")});
  a.db().deleteTask(a.id("doomed"));
  b.db().updateTask(b.id("title"), {.title = "title by B"});
  b.db().updateTask(b.id("movable"), {.parentId = b.id("archive")});
  b.db().updateTask(b.id("other"), {.content = note("other by B")});
  c.db().updateTask(c.id("doomed"), {.content = note("kept by C")});
  c.db().updateTask(c.id("other"), {.title = "other by C"});
  c.db().updateTask(c.id("note"), {.content = note("note by C")});

  for (RunDevice* d : {&a, &b, &c}) d->sync();
  SyncApiClient watcher(a.config);
  test::runTask(watcher.login());
  const SyncVector afterRound = test::runTask(watcher.getVector());
  for (RunDevice* d : {&a, &b}) {
    const std::int64_t ownPackets = d->db().maxSyncCounterFor(d->name);
    const SyncResult catchUp = d->sync();
    EXPECT_GT(catchUp.applied, 0) << d->name;
    EXPECT_EQ(catchUp.pushed, 0) << d->name;
    EXPECT_EQ(d->db().maxSyncCounterFor(d->name), ownPackets) << d->name << " packaged nothing";
  }
  EXPECT_EQ(test::runTask(watcher.getVector()), afterRound) << "the catch-up pulls sent nothing";

  // B's copy of A's title, C's of A's note, and C's of the removed task.
  for (RunDevice* d : {&a, &b, &c}) EXPECT_EQ(countCopies(d->db()), 3) << d->name;
  EXPECT_EQ(c.db().getTaskByWorldId("doomed")->removed, 1);
  const std::string order0 = a.visibleOrder();
  EXPECT_EQ(b.visibleOrder(), order0);
  EXPECT_EQ(c.visibleOrder(), order0);
  EXPECT_NE(order0.find("  movable"), std::string::npos) << order0;
  const std::string file = a.dumpWithSqlcipher();
  EXPECT_NE(file.find("kept by C"), std::string::npos) << file;
  EXPECT_EQ(b.dumpWithSqlcipher(), file);
  EXPECT_EQ(c.dumpWithSqlcipher(), file);
}

}  // namespace
}  // namespace qiv
