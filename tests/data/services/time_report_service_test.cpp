/*
 * Runs time reports against a temporary store and compares the text, the total and the record
 * count with figures worked out by hand or by outside tools. A test creates tasks and records from
 * local wall-clock times, generate() runs the service to its end on the main loop, and body() cuts
 * off the Markdown header so that the layout can be compared exactly. The process time zone is
 * shared state: it is set to Berlin for the fixture, and must be in place before local times are
 * turned into instants. Python, cmark-gfm and GNU date act as independent judges of the CSV, the
 * Markdown and the day lengths.
 */
#include "data/services/time_report_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "support/async_test.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Closes the Markdown header, blank line included. body() searches for this exact text, so a
// change of the wording in the service has to be repeated here.
constexpr const char* kBoundaryNote = "_Records that straddle the period boundaries are clipped to the range._\n\n";

// Standard output of `command` run by sh.
std::string runShell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The output is read to its end before the pipe is closed. A command that exits with an error
  // fails the test but its output is still returned, so the caller's comparison shows what it
  // printed.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// Sets TZ for the life of the object.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library keeps the zone it has read; tzset makes it take up the changed variable.
    tzset();
  }
  ~ZoneScope() {
    // TZ is removed, not put back to an earlier value. Where scopes nest, local times converted
    // after the inner one ends no longer use the outer zone.
    unsetenv("TZ");
    tzset();
  }
};

// Gives a test its own store and a fixed zone, so expected clock times do not depend on the
// machine's settings.
class TimeReportServiceTest : public ::testing::Test {
 protected:
  QivDatabase& db() { return store_.db(); }

  // The order defaults to 0, so tasks made without one tie with each other and their place in a
  // report is decided by something else, such as the title.
  std::int64_t task(const std::string& title, std::optional<std::int64_t> parent = std::nullopt, int order = 0) {
    return db().createTask({.orderId = order, .parentId = parent, .title = title, .worldId = generateUuidV4()});
  }
  // A record between two local times; no end: running.
  void record(std::int64_t taskId, LocalDateTime start, std::optional<LocalDateTime> end) {
    // The store holds instants, so the local times are converted here, in the zone in force at the
    // moment of the call.
    db().createTimeRecord({.taskId = taskId,
                           .startTime = QivDatabase::formatIsoMillis(start.toInstant()),
                           .worldId = generateUuidV4(),
                           .endTime = end ? std::optional(QivDatabase::formatIsoMillis(end->toInstant()))
                                          : std::nullopt});
  }

  // Both limits are given as days, and the day of `to` is part of the period: at(2024, 5, 31)
  // includes records of 31 May.
  TimeReportResult generate(std::vector<std::int64_t> ids, TimeReportFormat format, LocalDateTime from,
                            LocalDateTime to, bool descendants = true, bool showEmpty = false) {
    TimeReportService service(db());
    return test::runTask(service.generate({.taskIds = std::move(ids),
                                           .includeDescendants = descendants,
                                           .from = from,
                                           .to = to,
                                           .format = format,
                                           .showEmpty = showEmpty}));
  }

  // What follows the Markdown header.
  static std::string body(const std::string& text) {
    const std::size_t at = text.find(kBoundaryNote);
    EXPECT_NE(at, std::string::npos) << text;
    // Without the note the whole text is returned, so the comparison that follows prints what the
    // report really held.
    return at == std::string::npos ? text : text.substr(at + std::string(kBoundaryNote).size());
  }

  fs::path scratch(const std::string& name) {
    // A directory named after the running test keeps files of the same name in different tests
    // apart. QIV_TEST_SCRATCH must be set.
    const fs::path dir = fs::path(std::getenv("QIV_TEST_SCRATCH")) /
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    return dir / name;
  }

  static LocalDateTime at(int y, int mo, int d, int h = 0, int mi = 0) { return LocalDateTime{y, mo, d, h, mi}; }

  // Comes before store_, so the zone is set before the store opens and stays until after it has
  // closed.
  ZoneScope zone_{"Europe/Berlin"};
  test::TempStore store_;
};

TEST_F(TimeReportServiceTest, NoTaskIdsGiveAnEmptyResult) {
  const TimeReportResult result = generate({}, TimeReportFormat::tree, at(2024, 1, 1), at(2024, 1, 31));
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.total, microseconds(0));
  EXPECT_EQ(result.recordCount, 0);
}

TEST_F(TimeReportServiceTest, TreeLayoutsNestCumulativeTimeAndSplitDaysAtLocalMidnight) {
  const std::int64_t project = task("Project", std::nullopt, 0);
  // The outer spaces are to be trimmed, and the underscore, brackets and star need a backslash to
  // stay literal in Markdown.
  const std::int64_t design = task("  design_v2 [draft] *  ", project, 0);
  const std::int64_t build = task("Build", project, 1);
  const std::int64_t blank = task("   ", build, 0);
  const std::int64_t idle = task("Idle", project, 2);
  const std::int64_t other = task("Other", std::nullopt, 1);
  record(project, at(2024, 5, 2, 9), at(2024, 5, 2, 10));            // 1h own
  record(design, at(2024, 5, 2, 23, 30), at(2024, 5, 3, 0, 45));    // 30m + 45m over midnight
  record(blank, at(2024, 5, 3, 8), at(2024, 5, 3, 8, 20));          // 20m
  record(other, at(2024, 4, 30, 8), at(2024, 4, 30, 9));            // outside the period
  (void)idle;

  const TimeReportResult tree = generate({project, other}, TimeReportFormat::tree, at(2024, 5, 1), at(2024, 5, 31));
  // Project shows its subtree: 1h of its own, 1h 15m from the design task and 20m from below Build
  // make 2h 35m. The self note appears only where own time and time from below are mixed, so
  // Build, with no record of its own, has none. Idle and Other have no time in the period and are
  // left out.
  EXPECT_EQ(body(tree.text),
            "- **Project** \u2014 2h 35m _(self: 1h)_\n"
            "  - **design\\_v2 \\[draft\\] \\*** \u2014 1h 15m\n"
            "  - **Build** \u2014 20m\n"
            "    - **(untitled)** \u2014 20m\n");
  EXPECT_EQ(tree.total, hours(2) + minutes(35));
  // The record that runs over midnight counts as one, although its time falls on two days.
  EXPECT_EQ(tree.recordCount, 3);
  EXPECT_NE(tree.text.find("**Period:** 2024-05-01 \u2014 2024-05-31  \n**Total:** 2h 35m  \n"), std::string::npos);

  const TimeReportResult days =
      generate({project}, TimeReportFormat::treeWithDays, at(2024, 5, 1), at(2024, 5, 31), true, true);
  // Day lines hold the task's own time, not that of its subtree: Project lists 1h on 2 May though
  // its total is 2h 35m, and Build lists no day. The 75 minutes from 23:30 to 00:45 split into 30m
  // and 45m. Idle appears because showEmpty is set.
  EXPECT_EQ(body(days.text),
            "- **Project** \u2014 2h 35m _(self: 1h)_\n"
            "  - 2024-05-02 \u2014 1h\n"
            "  - **design\\_v2 \\[draft\\] \\*** \u2014 1h 15m\n"
            "    - 2024-05-02 \u2014 30m\n"
            "    - 2024-05-03 \u2014 45m\n"
            "  - **Build** \u2014 20m\n"
            "    - **(untitled)** \u2014 20m\n"
            "      - 2024-05-03 \u2014 20m\n"
            "  - **Idle** \u2014 0s\n");

  const TimeReportResult flat = generate({project}, TimeReportFormat::flat, at(2024, 5, 1), at(2024, 5, 31));
  // The flat layout follows the start times and does not split at midnight: the design record
  // stays one line of 1h 15m under the day it began.
  EXPECT_EQ(body(flat.text),
            "- 2024-05-02 09:00\u201310:00 (1h) \u2014 Project\n"
            "- 2024-05-02 23:30\u201300:45 (1h 15m) \u2014 design\\_v2 \\[draft\\] \\*\n"
            "- 2024-05-03 08:00\u201308:20 (20m) \u2014 (untitled)\n");
}

TEST_F(TimeReportServiceTest, ChosenTasksAreReportedOnceAndUnchosenParentsStillCount) {
  const std::int64_t top = task("Top");
  const std::int64_t middle = task("Middle", top);
  const std::int64_t leaf = task("Leaf", middle);
  record(top, at(2024, 5, 2, 9), at(2024, 5, 2, 10));
  record(leaf, at(2024, 5, 2, 11), at(2024, 5, 2, 11, 30));

  // Without descendants the grandchild is its own root, and also counts
  // (through the unchosen middle task) in the grandparent's figure. Roots
  // of equal order under different parents go by title.
  const TimeReportResult apart =
      generate({top, leaf}, TimeReportFormat::tree, at(2024, 5, 1), at(2024, 5, 31), /*descendants=*/false);
  EXPECT_EQ(body(apart.text), "- **Leaf** \u2014 30m\n- **Top** \u2014 1h 30m _(self: 1h)_\n");
  // Leaf's 30m stands in both root lines, yet the total counts it once: 1h and 30m, not the 2h
  // that adding the two lines would give.
  EXPECT_EQ(apart.total, hours(1) + minutes(30));

  // Chosen directly and reached as a descendant: once.
  const TimeReportResult twice = generate({leaf, top, leaf}, TimeReportFormat::csv, at(2024, 5, 1), at(2024, 5, 31));
  // Leaf is named twice and is also a descendant of Top, but its record must appear once: two
  // records in all, one for each task.
  EXPECT_EQ(twice.recordCount, 2);
  EXPECT_EQ(twice.total, hours(1) + minutes(30));
}

TEST_F(TimeReportServiceTest, RecordsAreClippedToThePeriodAndRunningOnesMarkedOngoing) {
  const std::int64_t a = task("A");
  record(a, at(2024, 5, 31, 8), at(2024, 6, 1, 10));      // 10h inside June
  // The period starts at this very instant, so nothing of the record lies inside it and it must
  // not leave a row of zero length.
  record(a, at(2024, 5, 31, 20), at(2024, 6, 1, 0));      // ends at the period start: dropped
  const LocalDateTime today = LocalDateTime::now().startOfDay();
  // Starts 90 minutes back, which can be yesterday when the test runs shortly after midnight. The
  // periods below therefore reach from yesterday to tomorrow.
  const Instant began = LocalDateTime::now().toInstant() - minutes(90);
  db().createTimeRecord({.taskId = a,
                         .startTime = QivDatabase::formatIsoMillis(began),
                         .worldId = generateUuidV4()});

  const TimeReportResult june = generate({a}, TimeReportFormat::csv, at(2024, 6, 1), at(2024, 6, 30));
  // The first record is cut to 00:00 to 10:00 on 1 June, 10 times 3600 or 36000 seconds. It is not
  // marked ongoing, because it has an end and was merely clipped.
  EXPECT_EQ(june.text,
            "task_path,task_id,date,start_time,end_time,duration_seconds,ongoing\n" +
                ("A," + std::to_string(a) + ",2024-06-01,00:00,10:00,36000,false\n"));

  // The running record counts up to now, or up to the period end.
  const TimeReportResult now = generate({a}, TimeReportFormat::flat, today.addDays(-1), today.addDays(1));
  EXPECT_EQ(now.recordCount, 1);
  EXPECT_GE(now.total, minutes(90));
  // The upper limit leaves room for the time the test itself takes, and still fails if the record
  // were counted to the end of the period.
  EXPECT_LT(now.total, minutes(95));
  EXPECT_NE(now.text.find("(1h 30m) \u2014 A _(ongoing)_\n"), std::string::npos) << now.text;
  const TimeReportResult tree = generate({a}, TimeReportFormat::tree, today.addDays(-1), today.addDays(1));
  EXPECT_EQ(tree.text.find("ongoing"), std::string::npos) << "the tree layouts do not mark it";
}

TEST_F(TimeReportServiceTest, MissingTasksAndEmptyPeriodsWriteTheirMessages) {
  const std::int64_t gone = task("Gone");
  db().deleteTask(gone);
  const std::int64_t quiet = task("Quiet");
  const LocalDateTime from = at(2024, 5, 1), to = at(2024, 5, 31);
  const std::string none = "_No time records in the selected period._\n";
  // One id was deleted and the other does not exist. Both are passed over without an error, and a
  // report with no task left says so.
  EXPECT_EQ(body(generate({gone, 999}, TimeReportFormat::tree, from, to).text), none);
  EXPECT_EQ(body(generate({gone}, TimeReportFormat::flat, from, to).text), none);
  EXPECT_EQ(generate({gone}, TimeReportFormat::csv, from, to).text,
            "task_path,task_id,date,start_time,end_time,duration_seconds,ongoing\n");
  // Flat lists records, so a live task without any gives the message. The tree below is different:
  // its body stays empty because a task was found but hidden, and showEmpty brings it back with
  // 0s.
  EXPECT_EQ(body(generate({quiet}, TimeReportFormat::flat, from, to).text), none);
  EXPECT_EQ(body(generate({quiet}, TimeReportFormat::tree, from, to).text), "");
  EXPECT_EQ(body(generate({quiet}, TimeReportFormat::tree, from, to, true, true).text), "- **Quiet** \u2014 0s\n");
}

TEST_F(TimeReportServiceTest, ParentCyclesFromBadSyncDataEndEveryLayout) {
  const std::int64_t a = task("A");
  const std::int64_t b = task("B", a);
  const std::int64_t c = task("C", b);
  // The loop is closed with plain SQL once C has an id: A is under C, C under B and B under A. A
  // walk up or down that does not remember where it has been would not end.
  store_.sql().execute("UPDATE tasks SET parent_id = " + std::to_string(c) + " WHERE id = " + std::to_string(a));
  record(a, at(2024, 5, 2, 9), at(2024, 5, 2, 10));
  record(c, at(2024, 5, 2, 11), at(2024, 5, 2, 12));
  const std::int64_t d = task("D", b);  // hangs off the cycle
  record(d, at(2024, 5, 2, 13), at(2024, 5, 2, 14));
  for (TimeReportFormat format :
       {TimeReportFormat::tree, TimeReportFormat::treeWithDays, TimeReportFormat::flat, TimeReportFormat::csv}) {
    const TimeReportResult result = generate({a, d}, format, at(2024, 5, 1), at(2024, 5, 31));
    // The three records last one hour each and are reached from A as well as from D. A total of 3h
    // shows that going round the loop counts none of them twice.
    EXPECT_EQ(result.total, hours(3));
    EXPECT_EQ(result.recordCount, 3);
  }
  const std::string csv = generate({d}, TimeReportFormat::csv, at(2024, 5, 1), at(2024, 5, 31)).text;
  // Going up from D gives B, then A, then C, whose parent B has been seen already. The check asks
  // for the end of the path and leaves open what stands before A.
  EXPECT_NE(csv.find("A / B / D,"), std::string::npos) << csv;
}

TEST_F(TimeReportServiceTest, AnUnreadableStoredTimeIsReported) {
  const std::int64_t a = task("A");
  db().createTimeRecord({.taskId = a, .startTime = "yesterday", .worldId = generateUuidV4()});
  TimeReportService service(db());
  // The error is raised inside the task and has to come out of runTask; leaving the bad record out
  // would give a total that is silently too small.
  EXPECT_THROW(test::runTask(service.generate({.taskIds = {a}, .from = at(2024, 5, 1), .to = at(2024, 5, 31)})),
               InvalidDataError);
}

// Past a few hundred tasks the records are read in one pass; what is
// reported stays the same.
TEST_F(TimeReportServiceTest, LargeReportsReadInOnePassGiveTheSameResult) {
  const std::int64_t root = task("Root");
  std::vector<std::int64_t> ids{root};
  // With the root this makes 251 tasks. Passing i as the order puts Child 2 before Child 10, which
  // an order by title would not do.
  for (int i = 0; i < 250; ++i) {
    const std::int64_t child = task("Child " + std::to_string(i), root, i);
    record(child, at(2024, 5, 2, 9), at(2024, 5, 2, 9, 10));
    ids.push_back(child);
  }
  // A full day for a task in the report, deleted again below. If the single pass took in removed
  // records, the total would be 24 hours too high and the count would be 251.
  const std::int64_t removed = db().createTimeRecord({.taskId = ids[1],
                                                      .startTime = QivDatabase::formatIsoMillis(at(2024, 5, 3).toInstant()),
                                                      .worldId = generateUuidV4(),
                                                      .endTime = QivDatabase::formatIsoMillis(at(2024, 5, 4).toInstant())});
  db().deleteTimeRecord(removed);
  const TimeReportResult tree = generate({root}, TimeReportFormat::tree, at(2024, 5, 1), at(2024, 5, 31));
  EXPECT_EQ(tree.total, minutes(10) * 250);
  EXPECT_EQ(tree.recordCount, 250);
  // 250 times 10 minutes is 2500 minutes, or 41h 40m. Root has no record of its own and so no self
  // note.
  EXPECT_NE(tree.text.find("- **Root** \u2014 41h 40m\n  - **Child 0** \u2014 10m\n  - **Child 1** \u2014 10m\n"),
            std::string::npos);
  const TimeReportResult csv = generate({root}, TimeReportFormat::csv, at(2024, 5, 1), at(2024, 5, 31));
  EXPECT_NE(csv.text.find("\nRoot / Child 0," + std::to_string(ids[1]) + ",2024-05-02,09:00,09:10,600,false\n"),
            std::string::npos);

  // The reading in one pass must refuse an unreadable time just as the reading for a small report
  // does.
  db().createTimeRecord({.taskId = ids[7], .startTime = "not a time", .worldId = generateUuidV4()});
  TimeReportService service(db());
  EXPECT_THROW(test::runTask(service.generate({.taskIds = {root}, .from = at(2024, 5, 1), .to = at(2024, 5, 31)})),
               InvalidDataError);
}

// The CSV as Python's csv module reads it.
TEST_F(TimeReportServiceTest, CsvIsReadBackByPythonsCsvModule) {
  // The comma and the quotes here, the line feed in the child's title and the carriage return in
  // the third are characters that can break a CSV row if left unquoted.
  const std::int64_t parent = task("Client, \"Big\" Co");
  const std::int64_t child = task("line one\nline two", parent);
  const std::int64_t lone = task("carriage\rreturn");
  record(child, at(2024, 5, 2, 9, 15), at(2024, 5, 2, 10, 0));
  record(lone, at(2024, 5, 3, 23, 0), at(2024, 5, 4, 1, 30));
  const std::string csv = generate({parent, lone}, TimeReportFormat::csv, at(2024, 5, 1), at(2024, 5, 31)).text;
  // A lone carriage return is quoted too: csv readers end a row there.
  EXPECT_NE(csv.find("\n\"carriage\rreturn\","), std::string::npos) << csv;

  const fs::path input = scratch("report.csv");
  // Binary mode writes the bytes unchanged, so the line ends inside the titles reach the reader as
  // the service wrote them.
  std::ofstream(input, std::ios::binary) << csv;
  // newline='' stops Python from translating line ends before the csv module sees them. Printing
  // JSON turns line breaks within a field into escapes, so the result can be compared as one line.
  const std::string script =
      "import csv, json, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    print(json.dumps(list(csv.reader(f))))\n";
  const fs::path reader = scratch("read.py");
  std::ofstream(reader) << script;
  const std::string rows = runShell("/usr/bin/python3 '" + reader.string() + "' '" + input.string() + "'");
  // 09:15 to 10:00 is 45 minutes or 2700 seconds. The record from 23:00 to 01:30 stays one row of
  // 9000 seconds, dated by the day it starts. The path joins the raw titles, and quoting applies
  // to the joined field.
  const std::string expected =
      "[[\"task_path\", \"task_id\", \"date\", \"start_time\", \"end_time\", \"duration_seconds\", \"ongoing\"], "
      "[\"Client, \\\"Big\\\" Co / line one\\nline two\", \"" + std::to_string(child) +
      "\", \"2024-05-02\", \"09:15\", \"10:00\", \"2700\", \"false\"], "
      "[\"carriage\\rreturn\", \"" + std::to_string(lone) +
      "\", \"2024-05-03\", \"23:00\", \"01:30\", \"9000\", \"false\"]]\n";
  EXPECT_EQ(rows, expected);
}

// The Markdown as cmark-gfm renders it: escaped titles stay literal text.
TEST_F(TimeReportServiceTest, MarkdownRendersAsTheReportMeansIt) {
  // Unescaped, this title would render as a link and emphasis, and its backslash could be taken as
  // an escape.
  const std::int64_t a = task("snake_case_name [link](x) *star* \\back");
  const std::int64_t b = task("# not a heading <b>", a);
  record(a, at(2024, 5, 2, 9), at(2024, 5, 2, 10));
  record(b, at(2024, 5, 2, 11), at(2024, 5, 2, 11, 5));
  for (TimeReportFormat format : {TimeReportFormat::tree, TimeReportFormat::flat}) {
    const std::string markdown = generate({a}, format, at(2024, 5, 1), at(2024, 5, 31)).text;
    const fs::path input = scratch("report.md");
    std::ofstream(input, std::ios::binary) << markdown;
    const std::string html = runShell("cmark-gfm '" + input.string() + "'");
    EXPECT_NE(html.find("<h1>Time Report</h1>"), std::string::npos) << html;
    // The line break element comes from the two spaces that end the header line; without them the
    // period and the total would run together in one line.
    EXPECT_NE(html.find("<strong>Period:</strong> 2024-05-01 \u2014 2024-05-31<br />"), std::string::npos) << html;
    EXPECT_NE(html.find("<em>Records that straddle the period boundaries are clipped to the range.</em>"),
              std::string::npos);
    // The rendered text must equal the title as it was typed, so an escape too many would fail
    // here just as one too few would.
    EXPECT_NE(html.find("snake_case_name [link](x) *star* \\back"), std::string::npos) << html;
    EXPECT_EQ(html.find("<a href"), std::string::npos) << html;
    if (format == TimeReportFormat::tree) {
      EXPECT_NE(html.find("<li><strong>snake_case_name [link](x) *star* \\back</strong> \u2014 1h 5m <em>(self: 1h)</em>"),
                std::string::npos)
          << html;
      // The hash sign needs no escape: bold marks stand before it here and the time in the flat
      // layout, so it does not open a line as a heading would. The inner list tag shows that the
      // indent is deep enough to nest.
      EXPECT_NE(html.find("<ul>\n<li><strong># not a heading "), std::string::npos) << "a nested list: " << html;
    } else {
      EXPECT_NE(html.find("<li>2024-05-02 11:00\u201311:05 (5m) \u2014 # not a heading"), std::string::npos) << html;
    }
  }
}

// Periods that hold a change of the clocks cover the local days in full,
// as GNU date counts them.
TEST_F(TimeReportServiceTest, PeriodsAcrossDaylightSavingChangesMatchGnuDate) {
  struct Case {
    const char* zone;
    LocalDateTime from;
    LocalDateTime to;
  };
  // These are plain calendar dates; the zone matters when they are turned into instants, which
  // happens inside the loop after the case's zone is set.
  const Case cases[] = {
      {"Europe/Berlin", at(2024, 3, 31), at(2024, 3, 31)},     // 23 hours
      {"Europe/Berlin", at(2024, 10, 27), at(2024, 10, 27)},   // 25 hours
      {"Europe/Berlin", at(2024, 3, 30), at(2024, 4, 1)},
      {"Europe/Berlin", at(2024, 10, 1), at(2024, 10, 31)},
      {"Pacific/Auckland", at(2024, 4, 7), at(2024, 4, 7)},    // 25 hours
      {"Pacific/Auckland", at(2024, 9, 29), at(2024, 9, 29)},  // 23 hours
      {"Pacific/Auckland", at(2024, 9, 1), at(2024, 9, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.from.dateText() + ".." + c.to.dateText());
    ZoneScope zone(c.zone);
    // The cases share one store, so the record of the case before has to go. Records are deleted
    // ahead of the tasks they belong to.
    store_.sql().execute("DELETE FROM timeline");
    store_.sql().execute("DELETE FROM tasks");
    const std::int64_t a = task("A");
    // One record reaching well over both ends of the period.
    record(a, c.from.addDays(-3), c.to.addDays(3));
    // Prints the end of the period first, as midnight after its last day, and then its start, both
    // in seconds since the epoch. The reading below relies on that order.
    const std::string gnu = runShell("TZ=" + std::string(c.zone) + " date -d '" + c.to.addDays(1).dateText() +
                                     " 00:00' +%s; TZ=" + c.zone + " date -d '" + c.from.dateText() + " 00:00' +%s");
    std::istringstream lines(gnu);
    long long end = 0, start = 0;
    lines >> end >> start;
    // For Berlin on 31 March 2024 this gives 82800 seconds, 23 hours, where counting 24 hours a
    // day would give 86400.
    const seconds expected(end - start);

    const TimeReportResult tree = generate({a}, TimeReportFormat::tree, c.from, c.to);
    EXPECT_EQ(duration_cast<seconds>(tree.total), expected);
    const TimeReportResult csv = generate({a}, TimeReportFormat::csv, c.from, c.to);
    // The duration column must hold the time that really passed, not the difference between the
    // two clock times in the row.
    EXPECT_NE(csv.text.find("," + std::to_string(expected.count()) + ",false\n"), std::string::npos) << csv.text;

    // Per-day lines: each local day by GNU date's own length.
    const std::string days = generate({a}, TimeReportFormat::treeWithDays, c.from, c.to).text;
    // Steps by calendar day, so it stays on local midnight even when a day has 23 or 25 hours.
    for (LocalDateTime day = c.from; day <= c.to; day = day.addDays(1)) {
      std::istringstream pair(runShell("TZ=" + std::string(c.zone) + " date -d '" + day.addDays(1).dateText() +
                                       " 00:00' +%s; TZ=" + c.zone + " date -d '" + day.dateText() + " 00:00' +%s"));
      long long next = 0, begin = 0;
      pair >> next >> begin;
      // The clock changes in these cases are one full hour, so the division leaves no remainder
      // and the expected text is plain hours, such as 23h, 24h or 25h.
      const long long hoursOfDay = (next - begin) / 3600;
      EXPECT_NE(days.find("  - " + day.dateText() + " \u2014 " + std::to_string(hoursOfDay) + "h\n"), std::string::npos)
          << days;
    }
  }
}

TEST(TimeReportEscapingTest, EscapesOnlyWhatEachFormatNeeds) {
  // Backslash, star, underscore and square brackets get a backslash; the hash sign, backtick and
  // angle brackets pass unchanged.
  EXPECT_EQ(TimeReportService::escapeMarkdown("a\\b*c_d[e]f#g`h<i>"), "a\\\\b\\*c\\_d\\[e\\]f#g`h<i>");
  EXPECT_EQ(TimeReportService::csvEscape("plain"), "plain");
  EXPECT_EQ(TimeReportService::csvEscape("a,b"), "\"a,b\"");
  // A quote inside a field is doubled and the field is then wrapped in quotes of its own, so the
  // text ends in three of them.
  EXPECT_EQ(TimeReportService::csvEscape("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(TimeReportService::csvEscape("cr\ronly"), "\"cr\ronly\"");
  // Tabs count as blank too. The next line shows that trimming takes the outer spaces and leaves
  // the inner one.
  EXPECT_EQ(TimeReportService::titleOrUntitled(" \t "), "(untitled)");
  EXPECT_EQ(TimeReportService::titleOrUntitled("  x y "), "x y");
}

}  // namespace
}  // namespace qiv
