// The texts the sync log shows of stored runs and events, the reads of one
// reload, and the JSON export, against a real store.
#include "presentation/widgets/dialogs/sync_log_texts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "core/utils/uuid.h"
#include "presentation/widgets/dialogs/sync_log_dialog.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

// Most cases call the text functions on rows built by hand and compare whole strings, including
// the double blanks around separators. The reload case is the one that writes to the store. The
// rows share fixed stamps and ids, so a case only states what it changes.
class SyncLogTextsTest : public ::testing::Test {
 protected:
  // tzset makes the C library read the changed variable. Without a fixed zone the expected clock
  // times would depend on the machine that runs the cases.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);  // stamps are shown in local time
    tzset();
  }
  // The defaults describe a relay run that ended well and has no remote, the plainest case for
  // titles and subtitles. The id 7 matches the run id in event().
  static SyncLogRunRow run(std::string counts, std::string outcome = "ok", std::string trigger = "relay",
                           std::optional<std::string> remote = std::nullopt) {
    SyncLogRunRow row{};
    row.id = 7;
    row.startedAt = "2024-03-05T07:08:09.123456Z";
    row.trigger = std::move(trigger);
    row.remote = std::move(remote);
    row.outcome = std::move(outcome);
    row.countsJson = std::move(counts);
    return row;
  }
  // Braces set the remaining fields to zero or empty, so optional parts are absent until a case
  // fills them in.
  static SyncLogEventRow event() {
    SyncLogEventRow row{};
    row.id = 1;
    row.runId = 7;
    row.seq = 1;
    row.at = "2024-03-05T17:08:09.123456Z";
    row.kind = "field-applied";
    row.direction = "in";
    return row;
  }
  test::TempStore store_;
};

TEST_F(SyncLogTextsTest, RunSummaryAndSymbolFollowTheCounts) {
  struct Case {
    std::string counts, outcome, summary;
    RunSymbol symbol;
  };
  // For packets sent, the largest count is shown and not the sum: 4 packaged and 1 pushed give "↑
  // 4". Created items count as applied, so 1 + 1 gives "2 applied". The outcomes running and busy
  // decide the symbol even with warnings or errors counted; after "ok", errors come before
  // warnings. One value that is not an integer drops the counts as a whole, even a valid one
  // beside it.
  const std::vector<Case> cases = {
      {R"({"packaged":2,"packet-served":1,"pushed":5,"applied":1,"created":1,"warnings":1})", "ok",
       "\u2191 5 \u00b7 2 applied \u00b7 1 warning", RunSymbol::warning},
      {R"({"packet-stored":3,"errors":2})", "ok", "\u2193 3 \u00b7 2 errors", RunSymbol::failed},
      {R"({"packaged":4,"pushed":1})", "ok", "\u2191 4", RunSymbol::ok},
      {"{}", "ok", "Nothing exchanged", RunSymbol::ok},
      {R"({"applied":3,"note":"x"})", "ok", "Nothing exchanged", RunSymbol::ok},  // a value not an integer: no counts
      {R"({"applied":1.5})", "ok", "Nothing exchanged", RunSymbol::ok},
      {"not json", "ok", "Nothing exchanged", RunSymbol::ok},
      {"[1]", "ok", "Nothing exchanged", RunSymbol::ok},
      {R"({"warnings":2})", "running", "2 warnings", RunSymbol::running},
      {"{}", "interrupted", "Nothing exchanged", RunSymbol::failed},
      {R"({"errors":1})", "busy", "1 error", RunSymbol::busy},
      {"{}", "cancelled", "Nothing exchanged", RunSymbol::ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runSummary(run(c.counts, c.outcome)), c.summary) << c.counts;
    EXPECT_EQ(outcomeSymbol(run(c.counts, c.outcome)), c.symbol) << c.counts << " " << c.outcome;
  }
}

TEST_F(SyncLogTextsTest, RunTitlesUseEnglishMonthsA24HourClockAndTriggerLabels) {
  EXPECT_EQ(runTitle(run("{}")), "Mar 5, 07:08:09  \u00b7  Server sync");
  // A trigger without a label of its own is shown as it is stored, so runs of an unknown kind can
  // still be told apart.
  EXPECT_EQ(runTitle(run("{}", "ok", "something-new")), "Mar 5, 07:08:09  \u00b7  something-new");
  // Text that is not a timestamp comes back unchanged.
  EXPECT_EQ(runStamp("garbage"), "garbage");
  // Microseconds are cut, not rounded: .987654 becomes .987, where rounding would give .988.
  EXPECT_EQ(eventStamp("2024-11-30T23:59:58.987654Z"), "23:59:58.987");
  // A relay run never shows its remote; a peer run shows it first; an
  // outcome other than ok is named.
  EXPECT_EQ(runSubtitle(run("{}", "ok", "relay", "https://relay")), "Nothing exchanged");
  // The order is remote, outcome, counts.
  EXPECT_EQ(runSubtitle(run(R"({"pushed":1})", "cancelled", "lan", "Laptop")), "Laptop \u00b7 cancelled \u00b7 \u2191 1");
  EXPECT_EQ(triggerLabel("lan-serve"), "Served to nearby device");
  EXPECT_EQ(triggerLabel("blob-collect"), "Attachment clean-up");
}

TEST_F(SyncLogTextsTest, EventHeadlinesSublinesAndDetails) {
  // One row is changed step by step, so each expectation also depends on the fields set before it.
  SyncLogEventRow e = event();
  e.entityType = "task";
  e.worldId = "0123456789abcdef";
  e.field = "title";
  e.valuePreview = "Buy milk";
  // Without a known name the entity type and the first eight characters of the id identify the
  // item.
  EXPECT_EQ(eventHeadline(e, std::nullopt), "task 01234567 \u00b7 title  \u2014  \"Buy milk\"");
  // A known name replaces both the type and the shortened id.
  EXPECT_EQ(eventHeadline(e, std::string("Groceries")), "Groceries \u00b7 title  \u2014  \"Buy milk\"");
  e.valuePreview.reset();
  // An applied field without a preview says so, since an emptied value is a change worth showing.
  // The other kind tested below adds nothing in that case.
  EXPECT_EQ(eventHeadline(e, std::nullopt), "task 01234567 \u00b7 title  \u2014  (empty)");
  e.kind = "conflict-copy";
  EXPECT_EQ(eventHeadline(e, std::nullopt), "task 01234567 \u00b7 title");
  e.message = "kept both";
  EXPECT_EQ(eventHeadline(e, std::nullopt), "task 01234567 \u00b7 title  \u2014  kept both");

  SyncLogEventRow packet = event();
  packet.originDevice = "fedcba9876543210";
  packet.counter = 42;
  packet.packetHash = "aabbccddeeff00112233";
  packet.valueHash = "v1";
  packet.remoteTs = "2024-03-05T01:02:03.004000Z";
  // With no entity to name, the headline falls back to the packet: eight characters of the origin
  // device and its counter.
  EXPECT_EQ(eventHeadline(packet, std::nullopt), "fedcba98 #42");
  // The packet hash is cut to twelve characters and the remote stamp to its time with
  // milliseconds. The details below give both in full.
  EXPECT_EQ(eventSubline(packet), "fedcba98#42 \u00b7 hash aabbccddeeff \u00b7 value v1 \u00b7 remote 01:02:03.004");

  packet.detailJson = R"({"b":1,"a":[true]})";
  using Lines = std::vector<std::pair<std::string, std::string>>;
  // Only fields that are set get a line, and their order is fixed. The stored JSON is indented
  // with its keys in stored order, "b" before "a"; sorted keys would fail here.
  EXPECT_EQ(eventDetails(packet, std::nullopt),
            (Lines{{"Run", "#7"},
                   {"At", "2024-03-05T17:08:09.123456Z"},
                   {"Direction", "in"},
                   {"Origin device", "fedcba9876543210"},
                   {"Counter", "42"},
                   {"Packet / blob hash", "aabbccddeeff00112233"},
                   {"Remote timestamp", "2024-03-05T01:02:03.004000Z"},
                   {"Value hash", "v1"},
                   {"Detail", "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}"}}));
  packet.detailJson = "not \"json";
  // Text that cannot be parsed is not lost: it is shown as a JSON string, with quotes around it
  // and the inner quote escaped.
  EXPECT_EQ(eventDetails(packet, std::nullopt).back().second, "\"not \\\"json\"");
}

TEST_F(SyncLogTextsTest, ReloadFallsBackToAllRunsAndLooksNamesUpFromTwoCharacters) {
  QivDatabase& db = store_.db();
  const std::string world = generateUuidV4();
  db.createTask({.title = "Zebra", .worldId = world});
  const std::int64_t first = db.startSyncLogRun("relay", std::nullopt, "dev");
  const std::int64_t second = db.startSyncLogRun("lan", std::string("Laptop"), "dev");
  // The two events differ in all that the filters look at: the first has a world id, the default
  // level and no direction, the second has level 1 and the direction "out".
  const std::vector<SyncLogEventsCompanion> events = {
      {.runId = first, .seq = 1, .at = QivDatabase::nowIso(), .kind = "field-applied", .entityType = std::string("task"),
       .worldId = world},
      {.runId = second, .seq = 1, .at = QivDatabase::nowIso(), .level = 1, .kind = "packet-stored",
       .direction = std::string("out")},
  };
  db.insertSyncLogEvents(events);

  SyncLogService journal(db);
  SyncLogDialogState state;
  // The last argument asks for the newest run to be selected, as on opening. Later reads pass
  // false and keep the selection in the state.
  SyncLogSnapshot shown = readSyncLog(journal, state, true);
  EXPECT_EQ(shown.selectedRunId, second) << "opens on the newest run";
  ASSERT_EQ(shown.events.size(), 1u);

  state.selectedRunId = 999;  // pruned meanwhile
  shown = readSyncLog(journal, state, false);
  // No selection means all runs, so the events of both runs come back.
  EXPECT_EQ(shown.selectedRunId, std::nullopt);
  EXPECT_EQ(shown.events.size(), 2u);
  EXPECT_EQ(shown.labels.at(world), "Zebra");

  // "ze" finds the event of the task named Zebra by its world id; "z"
  // alone asks for no names (no kind or hex id holds a z).
  state.selectedRunId.reset();
  // Blanks around the search are ignored, so "  ze " searches for "ze". An "a" occurs in both
  // kinds, "field-applied" and "packet-stored", and finds both events. The last text holds SQL
  // characters and must be taken literally: it matches nothing, where an unescaped condition would
  // match every row.
  for (const auto& [search, expected] : std::vector<std::pair<std::string, std::size_t>>{
           {"  ze ", 1}, {"z", 0}, {"a", 2}, {"%' OR 1=1 --", 0}}) {
    state.searchText = search;
    EXPECT_EQ(readSyncLog(journal, state, false).events.size(), expected) << search;
  }
  state.searchText.clear();
  state.levelFilter = SyncLogLevelFilter::warnings;
  // Only the second event reaches level 1.
  EXPECT_EQ(readSyncLog(journal, state, false).events.size(), 1u);
  state.levelFilter = SyncLogLevelFilter::all;
  state.directionFilter = SyncLogDirectionFilter::incoming;
  // Neither event is incoming: one has no direction and the other is outgoing.
  EXPECT_EQ(readSyncLog(journal, state, false).events.size(), 0u);
}

TEST_F(SyncLogTextsTest, ExportKeepsKeyOrderTheSearchAsTypedAndOnlyRunsShown) {
  SyncLogDialogState state;
  state.runs = {run("{\"pushed\":1}"), run("{}")};
  // Both events belong to run 7, so run 3 is listed without a shown event until it is selected at
  // the end.
  state.runs[1].id = 3;  // listed, but no event shown of it
  state.runs[0].finishedAt = "2024-03-05T07:08:10.000000Z";
  SyncLogEventRow labelled = event();
  labelled.worldId = "w1";
  SyncLogEventRow bare = event();
  bare.id = 2;
  bare.seq = 2;
  bare.detailJson = "{\"k\":1}";
  state.events = {labelled, bare};
  state.labels = {{"w1", "Caf\u00e9 \"plan\""}};
  state.searchText = "  x ";
  // These filters would match neither event, yet both are exported. The export writes the events
  // already in the state and only records the filters beside them; it does not filter again.
  state.levelFilter = SyncLogLevelFilter::errors;
  state.directionFilter = SyncLogDirectionFilter::outgoing;

  const std::string text = state.exportJson("2024-03-05T07:08:11.000000Z");
  EXPECT_NE(text.find("\n  \"filters\": {\n    \"run\": null,"), std::string::npos) << "two-blank indent";
  EXPECT_NE(text.find("Caf\u00e9"), std::string::npos) << "non-ASCII kept as it is";
  // The ordered type keeps the keys as written. The plain JSON type sorts them, so the order
  // checks below would say nothing about the text.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys(doc), (Keys{"exported_at", "filters", "runs", "events"}));
  EXPECT_EQ(keys(doc["filters"]), (Keys{"run", "level", "direction", "search"}));
  EXPECT_EQ(doc["filters"]["search"], "  x ");
  EXPECT_EQ(doc["filters"]["level"], "errors");
  EXPECT_EQ(doc["filters"]["direction"], "outgoing");
  ASSERT_EQ(doc["runs"].size(), 1u);
  EXPECT_EQ(keys(doc["runs"][0]), (Keys{"id", "startedAt", "finishedAt", "trigger", "remote", "deviceId", "outcome",
                                        "error", "countsJson"}));
  // The counts are not unpacked into an object, so the reader gets the stored text and not a
  // reformatted one.
  EXPECT_EQ(doc["runs"][0]["countsJson"], "{\"pushed\":1}") << "counts stay the stored text";
  const Keys eventKeys = {"id",       "runId",     "seq",      "at",         "level",     "kind",    "direction",
                          "originDevice", "counter", "packetHash", "entityType", "worldId", "field", "remoteTs",
                          "localTs",  "valueHash", "valuePreview", "message", "detailJson"};
  // The label is an extra key after the stored columns, present only where a name is known.
  Keys labelledKeys = eventKeys;
  labelledKeys.push_back("label");
  EXPECT_EQ(keys(doc["events"][0]), labelledKeys);
  EXPECT_EQ(doc["events"][0]["label"], "Caf\u00e9 \"plan\"");
  EXPECT_EQ(keys(doc["events"][1]), eventKeys) << "no label without a world id";
  EXPECT_EQ(doc["events"][1]["detailJson"], "{\"k\":1}");
  // An unset value is written as null and its key stays, so events share the same stored columns.
  EXPECT_TRUE(doc["events"][1]["counter"].is_null());

  state.selectedRunId = 3;  // a selected run is always in the document
  // Run 7 is included for its events and run 3 for being selected, which makes two. Only the
  // number matters here, so the sorting type will do.
  EXPECT_EQ(nlohmann::json::parse(state.exportJson("t"))["runs"].size(), 2u);
}

}  // namespace
}  // namespace qiv
