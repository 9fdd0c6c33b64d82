/*
 * Checks an import of a folder of Markdown notes by writing vaults to disk, running the import to
 * its end and comparing the task store, the counts and the skipped lines with what was laid out.
 * Round trips go through the export service first and compare outlines, once by way of the
 * sqlcipher tool, so an error shared by the store's own reads would show. Later tests break the
 * run part-way by a refusing trigger, vanished files, a killed process, a full disk or a dropped
 * task. They then follow the property "pending_import", which marks a half-stored import until it
 * is finished or taken back.
 */
#include "data/services/vault/obsidian_import_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "core/utils/note_content.h"
#include "data/services/vault/obsidian_export_service.h"
#include "support/async_test.h"
#include "support/killed_helper.h"
#include "support/temp_store.h"
#include "data/services/vault/vault_fixture.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::runProgram;
using test::runTask;
using test::TempFolder;
using test::TmpfsMount;
using test::writeFile;

// Turns the output of SQL hex() back into bytes, two digits at a time: "4A6F" gives 4A then 6F,
// which is "Jo". An empty string gives an empty string, and a pair that does not start with a hex
// digit makes std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The plain text of a stored note as a reader sees it: entities decoded,
// picture links (which an import keeps as text) left out, white space
// collapsed.
std::string readableText(const std::string& content) {
  // A link may have lost its underscores to emphasis tags, and holds
  // balanced parentheses ("photo%20(2).png").
  static const std::regex picture(R"(!\[\]\((?:<[^>]*>|\([^)]*\)|[^()<])*\))");
  // A picture becomes a blank rather than nothing, so the words on its two sides cannot run
  // together; a surplus blank disappears in the collapsing below.
  std::string text = extractPlaintext(std::regex_replace(content, picture, " "));
  // The ampersand has to come last. Text written as "&amp;lt;" holds no "&lt;" when the first pass
  // looks, so it ends as the literal "&lt;"; with the ampersand decoded first it would go on to
  // become "<".
  for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
    // The search starts over after a replacement, and it ends because each character put in is
    // shorter than its entity.
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), character);
  }
  std::string collapsed;
  for (char c : text) {
    // The cast matters for UTF-8 text: std::isspace is undefined for a negative char, which bytes
    // above 7F are where char is signed.
    if (std::isspace(static_cast<unsigned char>(c))) {
      // White space at the start is dropped because nothing has been collected yet, and a run adds
      // one blank at most. So "  a \n b " becomes "a b " here, and the loop below takes off the
      // last blank.
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed.push_back(' ');
    } else {
      collapsed.push_back(c);
    }
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

// The outline of a database file as the sqlcipher tool reads it: one line
// per live task, depth first in sibling order, with its title, note text and
// closed time records (to the second). Top-level tasks whose title is in
// `leaveOut` and that hold no note are not listed.
std::vector<std::string> dumpOutline(const std::string& file, const std::set<std::string>& leaveOut = {}) {
  // Title and note travel as hex because either may hold a "|" or a line feed, which would break
  // the splitting into lines and fields below. Sorting by order_id with id as tie-break gives
  // equal order numbers a fixed sequence, and the lists built from these rows inherit it.
  const test::ProgramResult tasks = runProgram(
      {"sqlcipher", "-batch", file,
       "SELECT id, ifnull(parent_id, ''), order_id, hex(title), hex(ifnull(content, '')) FROM tasks "
       "WHERE removed = 0 ORDER BY order_id, id"});
  // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and does not
  // compile in a function that returns one. After a failure the dump goes on with whatever output
  // there is.
  EXPECT_EQ(tasks.status, 0) << tasks.err;
  const test::ProgramResult times = runProgram(
      {"sqlcipher", "-batch", file,
       "SELECT task_id, start_time, end_time FROM timeline WHERE removed = 0 AND end_time IS NOT NULL "
       "ORDER BY start_time"});
  EXPECT_EQ(times.status, 0) << times.err;

  // Children are held as row ids, not as titles, because titles may repeat.
  struct Row {
    std::string title;
    std::string content;
    std::vector<std::string> children;
  };
  std::map<std::string, Row> rows;
  std::vector<std::string> top;
  // Id and parent id in query order. The map sorts its keys as text, "10" before "2", so walking
  // it instead would lose the sibling order.
  std::vector<std::pair<std::string, std::string>> parents;
  std::istringstream lines(tasks.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    // std::getline yields no last field when a line ends in the separator: "7||0|4A|" splits into
    // four fields. The resize adds the empty note back, so f[4] can be read.
    f.resize(5);
    rows[f[0]] = Row{fromHex(f[3]), fromHex(f[4]), {}};
    parents.emplace_back(f[0], f[1]);
  }
  // Linking waits until all rows are known, as a child with a low order number can come before its
  // parent. A task whose parent is not among the live rows is left out together with what hangs
  // below it.
  for (const auto& [id, parent] : parents) {
    if (parent.empty()) {
      top.push_back(id);
    } else if (rows.contains(parent)) {
      rows[parent].children.push_back(id);
    }
  }
  std::map<std::string, std::vector<std::string>> records;
  std::istringstream timeLines(times.out);
  for (std::string line; std::getline(timeLines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    f.resize(3);
    // Parsing and formatting again gives both stores one spelling of a moment. The first 19
    // characters reach through the seconds, as in "2024-03-01T08:00:00"; fractions have to go
    // because the time-record files hold whole seconds.
    auto second = [](const std::string& t) { return QivDatabase::formatIso(*QivDatabase::parseIso(t)).substr(0, 19); };
    records[f[0]].push_back(second(f[1]) + ".." + second(f[2]));
  }
  std::vector<std::string> out;
  // A std::function, because the walk has to call itself by name. Depth shows as two blanks per
  // level, so a task that came back under the wrong parent differs in its line even when title and
  // note agree.
  std::function<void(const std::string&, int)> walk = [&](const std::string& id, int depth) {
    const Row& row = rows[id];
    std::string line = std::string(depth * 2, ' ') + row.title + " | " + readableText(row.content);
    for (const std::string& record : records[id]) line += " | " + record;
    out.push_back(line);
    for (const std::string& child : row.children) walk(child, depth + 1);
  };
  for (const std::string& id : top) {
    // Both conditions count: a top-level task with a listed title that does hold a note stays in
    // the dump and is compared.
    if (leaveOut.contains(rows[id].title) && rows[id].content.empty()) continue;
    walk(id, 0);
  }
  return out;
}

// Fixture that adds to the base's store a scratch folder, a shorthand that runs an import to its
// end, and a compact listing of siblings. Tests that need a second store make their own and pass
// it in.
class ObsidianImportServiceTest : public test::TempStoreTest {
 protected:
  // With no store given, the import goes into the fixture's own. The service is a local that
  // outlives the task, since runTask comes back once the import has ended or the time limit is
  // reached.
  ObsidianImportResult importFrom(const std::string& folder, QivDatabase* into = nullptr) {
    ObsidianImportService service(into ? *into : db(), &generateUuidV4);
    return runTask(service.importVault(folder), std::chrono::minutes(5));
  }

  // No parent means the top level. Title and order number are joined, "Zeta@10", so one comparison
  // checks the sequence and the numbers given out.
  std::vector<std::string> titlesUnder(std::optional<std::int64_t> parent) {
    std::vector<std::string> titles;
    for (const TaskRow& row : parent ? db().getChildTasks(*parent) : db().getTopLevelTasks()) {
      titles.push_back(row.title + "@" + std::to_string(row.orderId));
    }
    return titles;
  }

  // gtest builds a new fixture object for each test, so vaults of different tests do not share
  // this member.
  TempFolder folder_;
};

// A full round trip: a store is exported, the vault is read into an empty store, and the two
// database files are dumped and compared line by line.
TEST_F(ObsidianImportServiceTest, AnExportedOutlineComesBackRowForRow) {
  // Time-record files hold local times without a zone, so the writing and the reading have to
  // happen under the same one. This zone has summer time, so its offset from UTC changes over the
  // year.
  test::ZoneOverride berlin("Europe/Berlin");
  test::TempStore source;
  test::RealisticOutline outline(source.db());
  ObsidianExportService exporter(source.db());
  ASSERT_TRUE(runTask(exporter.exportVault(folder_ / "vault"), std::chrono::minutes(5)).success);

  test::TempStore fresh;
  const ObsidianImportResult result = importFrom(folder_ / "vault", &fresh.db());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.tasks, outline.tasks + 1) << "the images folder comes back as one more task";
  // Two records are expected for each timed task of the outline.
  EXPECT_EQ(result.timeRecords, outline.timedTasks * 2);
  EXPECT_TRUE(result.skipped.empty());
  // The dumps compared below show neither world ids nor flags, so these are checked here on the
  // imported rows.
  for (const TaskRow& row : fresh.db().getAllTasks()) {
    ASSERT_TRUE(isCanonicalUuid(row.worldId));
    ASSERT_EQ(row.flags, 0);
  }

  // Both stores are closed before another process opens their files.
  source.db().close();
  fresh.db().close();
  const std::vector<std::string> original = dumpOutline(source.path().string());
  // The extra task made from the images folder is empty and has no counterpart in the source.
  // Leaving it out lets the two dumps agree in length and line number.
  const std::vector<std::string> imported = dumpOutline(fresh.path().string(), {"_images"});
  EXPECT_EQ(imported.size(), original.size());
  // The shorter length bounds the loop, so a missing row is reported by the size check above and
  // the first differing line still gets shown. The assertion stops there, because one lost row
  // would shift the lines after it.
  for (std::size_t i = 0; i < std::min(original.size(), imported.size()); ++i) {
    ASSERT_EQ(imported[i], original[i]) << "line " << i;
  }
}

// What a CommonMark reader makes of `markdown`: its headings, items and code
// blocks, then "words:" and every word, one a line (markdown_blocks.py).
std::vector<std::string> markdownBlocks(const std::string& markdown) {
  // The Markdown goes to the script on its standard input, and the script's path is put together
  // from adjacent string literals.
  const test::ProgramResult read = runProgram({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/markdown_blocks.py"}, markdown);
  EXPECT_EQ(read.status, 0) << read.err;
  std::vector<std::string> lines;
  std::istringstream in(read.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A note read in and written out again says what it said, block for block
// and word for word, but for what the layout gives up: the fence's language,
// numbered items as "- ", code marks inside paragraphs and items, a table's
// rows as paragraphs, lines of one paragraph as paragraphs of their own.
TEST_F(ObsidianImportServiceTest, ANoteReadInAndWrittenOutKeepsItsBlocksAndWords) {
  // The title serves as file name, as first heading and as the name looked for after the export.
  // It must therefore be unique in the list and made of characters that the export keeps in a file
  // name.
  struct Note {
    std::string title;
    std::string markdown;  // after the title line
  };
  // Each entry sets a few neighbouring hazards side by side: "<" and ">" that are text and not
  // tags, underscores inside words next to real emphasis, and code blocks right before other
  // blocks or empty.
  const std::vector<Note> notes = {
      {"Comparisons in items", "- `age < 18` \u2014 less than\n- `size >= 2` \u2014 at least\n- last item\n\nAfter the list.\n"},
      {"Comparisons in a line", "A plain line with x < y and y > z here.\nThen a < at the end <\n"},
      {"Comparisons in rows", "| test | meaning |\n|---|---|\n| a < b | less |\n| a > b | more |\n"},
      {"Inline markup", "A <span class=\"note\">styled</span> word, a <div>block</div> and &lt;b&gt; written.\n\n"
                        "<iframe src=\"https://example.org\"></iframe>\n\nLast line.\n"},
      {"Code then a paragraph", "```bash\necho one\necho two\n```\n\nAfter the code.\n"},
      {"Code then a list", "```\nsetup\n```\n\n- First list item\n- Second list item\n- Third list item\n"},
      {"Code with comments", "Before.\n\n```python\n# a comment\nx = 1\n\n\n# <b>not a tag</b>\n```\n## Next part\n\n"
                             "text\n\n```\n```\n\n1. one\n2. two\n"},
      {"Identifiers", "Set price_per_unit and XDG_CONFIG_HOME, `snake_case_name` too, and _real emphasis_.\n\n"
                      "## Reads XDG_DATA_HOME\n\n- `a_b_c` and __init__ stay\n"},
  };
  const fs::path in = folder_.path() / "in";
  // The heading put in front becomes the task's title, so the stored note holds just the part
  // after it.
  for (const Note& note : notes) writeFile(in / (note.title + ".md"), "# " + note.title + "\n\n" + note.markdown);
  const ObsidianImportResult read = importFrom(in.string());
  ASSERT_TRUE(read.success) << read.error.value_or("");
  ObsidianExportService exporter(db());
  const fs::path out = folder_.path() / "out";
  ASSERT_TRUE(runTask(exporter.exportVault(out.string()), std::chrono::minutes(1)).success);

  for (const Note& note : notes) {
    const std::string written = test::readFile(out / (note.title + ".md"));
    EXPECT_TRUE(written.ends_with("\n")) << note.title << ": the last line has no line feed";
    // The input is rebuilt with its heading, so the two sides are whole files and the title line
    // is compared as well.
    std::vector<std::string> source = markdownBlocks("# " + note.title + "\n\n" + note.markdown);
    std::vector<std::string> back = markdownBlocks(written);
    EXPECT_EQ(back, source) << note.title << " was written as:\n" << written;
  }
}

TEST_F(ObsidianImportServiceTest, FoldersComeBeforeLooseNotesAfterTheExistingTasks) {
  // The order numbers leave a gap on purpose. The import has to go on after the highest, so its
  // first top-level task gets 8, not 4 and not 2.
  for (std::int64_t order : {3, 7}) {
    db().createTask({.orderId = order, .title = "old " + std::to_string(order), .worldId = generateUuidV4()});
  }
  const fs::path vault = folder_.path() / "v";
  // The note named like its folder becomes the folder's own task, and its heading, not the folder
  // name, gives the title "Project list".
  writeFile(vault / "Projects" / "Projects.md", "# Project list\n\nAll of them");
  writeFile(vault / "Projects" / "b.md", "b body");
  writeFile(vault / "Projects" / "a.md", "# A\n");
  // A text file makes no task, but the folder that holds it does: "Old" comes back as an empty
  // task.
  writeFile(vault / "Projects" / "Old" / "x.txt", "ignored");
  writeFile(vault / "Projects" / "timeline.txt", "2024-03-01 09:00:00  ->  2024-03-01 10:30:15  (01:30:15)\n");
  writeFile(vault / "Projects" / "a - timeline.txt", "2024-03-02 09:00:00  ->  2024-03-02 10:00:00\n");
  writeFile(vault / "Zeta.md", "z");
  writeFile(vault / "alpha.md", "# alpha\n");
  writeFile(vault / "Zeta.md.bak", "ignored");
  fs::create_directories(vault / ".hidden");

  // In this POSIX zone form the sign counts westwards, so "CET-1" is one hour ahead of UTC, with
  // no summer time.
  test::ZoneOverride utcPlusOne("CET-1");
  const ObsidianImportResult result = importFrom(vault.string());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // The seven are .hidden, Project list, Old, A, b, Zeta and alpha. The files x.txt and
  // Zeta.md.bak count neither as tasks nor as time records.
  EXPECT_EQ(result.tasks, 7);
  EXPECT_EQ(result.timeRecords, 2);
  // The two folders come first and take 8 and 9, then the loose notes. "Zeta" stands before
  // "alpha" because capitals sort lower in byte order.
  EXPECT_EQ(titlesUnder(std::nullopt),
            (std::vector<std::string>{"old 3@3", "old 7@7", ".hidden@8", "Project list@9", "Zeta@10", "alpha@11"}));
  const TaskRow projects = db().getTopLevelTasks()[3];
  EXPECT_EQ(projects.content, "<p>All of them</p>");
  // Below an imported folder the numbers start at 0, and here too the subfolder stands before the
  // notes.
  EXPECT_EQ(titlesUnder(projects.id), (std::vector<std::string>{"Old@0", "A@1", "b@2"}));
  const std::vector<TimelineEntry> records = db().getTimelineForTask(projects.id);
  ASSERT_EQ(records.size(), 1u);
  // 09:00:00 local time at one hour ahead is 08:00:00 UTC, and 10:30:15 becomes 09:30:15. The
  // duration in brackets at the end of the line is optional: the record for "a" has none and is
  // still read.
  EXPECT_EQ(records[0].startTime, QivDatabase::formatIso(*QivDatabase::parseIso("2024-03-01T08:00:00Z")));
  EXPECT_EQ(records[0].endTime, QivDatabase::formatIso(*QivDatabase::parseIso("2024-03-01T09:30:15Z")));
  EXPECT_EQ(db().getTimelineForTask(db().getChildTasks(projects.id)[1].id).size(), 1u);
  EXPECT_EQ(db().getChildTasks(projects.id)[2].content, "<p>b body</p>");
  // A note that is nothing but its heading stores no content at all, not an empty string.
  EXPECT_EQ(db().getChildTasks(projects.id)[1].content, std::nullopt);

  // A folder that is not there is a failure with a message, while an empty one is a success that
  // stores nothing.
  const ObsidianImportResult missing = importFrom(folder_ / "nowhere");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, "Directory does not exist: " + (folder_ / "nowhere"));
  fs::create_directory(folder_ / "empty");
  const ObsidianImportResult empty = importFrom(folder_ / "empty");
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.tasks + empty.timeRecords, 0);
}

// A folder's own note is the one inside it, else the one beside it; a note
// beside a folder that has its own note inside is a task of its own, and a
// time-record file that belongs to no note is listed, not dropped.
TEST_F(ObsidianImportServiceTest, NotesBesideAndInsideFoldersAreAllImported) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> outline;  // title | body | number of records, depth first
    std::vector<std::string> skipped;  // pieces of the skipped lines, one each
  };
  const std::string record = "2024-03-01 09:00:00  ->  2024-03-01 10:00:00\n";
  // Folders are listed before loose notes at each level, which fixes the expected lines: with both
  // notes present, the folder's task stands first and the note beside it follows as a second task
  // of the same title. Time records from both places are added up without removing equal ones, so
  // two lines beside and one inside give 3.
  const std::vector<Case> cases = {
      {"beside",
       {{"Projects.md", "important text beside the folder"}, {"Projects/a.md", "a"}},
       {"Projects | <p>important text beside the folder</p> | 0", "  a | <p>a</p> | 0"},
       {}},
      {"inside",
       {{"Projects/Projects.md", "# Project list\n\ninside"}, {"Projects/a.md", "a"}},
       {"Project list | <p>inside</p> | 0", "  a | <p>a</p> | 0"},
       {}},
      {"both: the beside-note is a task of its own",
       {{"Projects.md", "beside"}, {"Projects/Projects.md", "inside"}, {"Projects/a.md", "a"}},
       {"Projects | <p>inside</p> | 0", "  a | <p>a</p> | 0", "Projects | <p>beside</p> | 0"},
       {}},
      {"beside, with the time records of both places",
       {{"Projects.md", "# Title beside\n\nbody"}, {"Projects - timeline.txt", record + record},
        {"Projects/timeline.txt", record}, {"Projects/a.md", "a"}},
       {"Title beside | <p>body</p> | 3", "  a | <p>a</p> | 0"},
       {}},
      {"both, each note with its own time records",
       {{"Projects.md", "beside"}, {"Projects - timeline.txt", record + record},
        {"Projects/Projects.md", "inside"}, {"Projects/timeline.txt", record}},
       {"Projects | <p>inside</p> | 1", "Projects | <p>beside</p> | 2"},
       {}},
      {"deeper down, beside and both",
       {{"Area/Area.md", "area"}, {"Area/Old.md", "old beside"}, {"Area/Old/x.md", "x"},
        {"Area/New.md", "new beside"}, {"Area/New/New.md", "new inside"}},
       {"Area | <p>area</p> | 0", "  New | <p>new inside</p> | 0", "  Old | <p>old beside</p> | 0",
        "    x | <p>x</p> | 0", "  New | <p>new beside</p> | 0"},
       {}},
      {"time records without their note",
       {{"ghost - timeline.txt", record}, {"timeline.txt", record}, {"kept.md", "k"}},
       {"kept | <p>k</p> | 0"},
       {"ghost - timeline.txt: ", "timeline.txt: "}},
  };
  // Store and folder are made anew for each case, as the outlines compared are those of the whole
  // store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempStore store;
    TempFolder folder;
    for (const auto& [name, text] : c.files) writeFile(folder.path() / "v" / name, text);
    const ObsidianImportResult result = importFrom(folder / "v", &store.db());
    ASSERT_TRUE(result.success) << result.error.value_or("");
    std::vector<std::string> outline;
    // Notes and record counts are put in the line as stored, without readableText, so the tags
    // around the text are checked too.
    std::function<void(const std::vector<TaskRow>&, int)> walk = [&](const std::vector<TaskRow>& rows, int depth) {
      for (const TaskRow& row : rows) {
        outline.push_back(std::string(depth * 2, ' ') + row.title + " | " + row.content.value_or("") + " | " +
                          std::to_string(store.db().getTimelineForTask(row.id).size()));
        walk(store.db().getChildTasks(row.id), depth + 1);
      }
    };
    walk(store.db().getTopLevelTasks(), 0);
    EXPECT_EQ(outline, c.outline);
    // The store began empty, so the reported count must equal the number of lines in the outline.
    EXPECT_EQ(result.tasks, static_cast<std::int64_t>(c.outline.size()));
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(result.skipped.size(), c.skipped.size()) << ::testing::PrintToString(result.skipped);
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_NE(result.skipped[i].find(c.skipped[i]), std::string::npos) << result.skipped[i];
    }
  }
}

// Titles whose file names clash with a name the layout derives for another
// task (its note, its time-record file, a folder's own note and time-record
// file, the images folder): every outline is written and comes back whole.
TEST_F(ObsidianImportServiceTest, TitlesClashingWithDerivedFileNamesExportAndComeBack) {
  // One task per line: two blanks of indent per level, "+t" for a time record.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"a leaf's note and a folder", {"Report", "Report.md", "  inside"}},
      {"a folder and a leaf's note", {"Report.md", "  inside", "Report"}},
      {"a leaf's time file and a folder", {"Report +t", "Report - timeline.txt", "  inside"}},
      {"a folder and a leaf's time file", {"Report - timeline.txt", "  inside", "Report +t"}},
      {"a leaf's time file and a leaf's note", {"Report +t", "Report - timeline.txt +t"}},
      {"a folder's time file and a child folder", {"P +t", "  timeline.txt +t", "    inside"}},
      {"a folder's time file and a child leaf", {"P +t", "  timeline.txt", "  timeline +t"}},
      {"a folder's own note and its children", {"P", "  P", "  P.md", "    inside", "  p.md +t"}},
      {"the images folder", {"_images", "_images", "  inside", "_images.md +t"}},
  };
  for (const auto& [what, lines] : cases) {
    SCOPED_TRACE(what);
    test::TempStore source;
    std::vector<std::int64_t> parents;  // by depth
    int n = 0;
    for (const std::string& line : lines) {
      // Two blanks make one level: "  timeline.txt +t" has its first letter at index 2, so its
      // depth is 1.
      const std::size_t depth = line.find_first_not_of(' ') / 2;
      const bool timed = line.ends_with(" +t");
      // Indent and mark are cut away: "  timeline.txt +t" is 17 characters long, and 17 - 2 - 3
      // leaves the 12 of "timeline.txt".
      const std::string title = line.substr(depth * 2, line.size() - depth * 2 - (timed ? 3 : 0));
      // Shortening the list to the current depth forgets finished branches, so the last entry is
      // the parent. A line may therefore be at most one level deeper than the line before it.
      parents.resize(depth);
      // The running number goes into the note, so two tasks with the same title, such as the pair
      // called "_images", can be told apart after the import.
      const std::int64_t id = source.db().createTask(
          {.orderId = n, .parentId = depth ? std::optional(parents.back()) : std::nullopt, .title = title,
           .worldId = generateUuidV4(), .content = "<p>note " + std::to_string(n) + "</p>"});
      if (timed) {
        // The last digit comes from the running number, giving days 10 to 19, so records of
        // different tasks in a case differ and one that lands on the wrong task is noticed.
        const std::string day = "2024-03-1" + std::to_string(n % 10);
        source.db().createTimeRecord({.taskId = id, .startTime = day + "T08:00:00.000Z",
                                      .worldId = generateUuidV4(), .endTime = day + "T09:00:00.000Z"});
      }
      parents.push_back(id);
      ++n;
    }
    TempFolder folder;
    ObsidianExportService exporter(source.db());
    const ObsidianExportResult written = runTask(exporter.exportVault(folder / "vault"));
    EXPECT_TRUE(written.success) << written.error.value_or("");
    // A failed export ends this case alone; the remaining cases still run.
    if (!written.success) continue;
    EXPECT_EQ(written.notes, n);

    test::TempStore fresh;
    const ObsidianImportResult read = importFrom(folder / "vault", &fresh.db());
    ASSERT_TRUE(read.success) << read.error.value_or("");
    // A derived file name taken for something else would tend to leave a time-record file without
    // its note, and that would be listed here.
    EXPECT_TRUE(read.skipped.empty()) << ::testing::PrintToString(read.skipped);
    // The outline as text, siblings by title and note: an import orders
    // them by its own rule.
    auto outline = [](QivDatabase& db) {
      std::function<std::vector<std::string>(const std::vector<TaskRow>&, int)> walk =
          [&](const std::vector<TaskRow>& rows, int depth) {
            // One branch is a task's line followed by all lines below it. Sorting whole branches
            // brings siblings into a common order without parting children from their parent.
            std::vector<std::vector<std::string>> branches;
            for (const TaskRow& row : rows) {
              std::string line = std::string(depth * 2, ' ') + row.title + " | " + row.content.value_or("");
              for (const TimelineEntry& record : db.getTimelineForTask(row.id)) {
                line += " | " + QivDatabase::formatIso(*QivDatabase::parseIso(record.startTime)) + ".." +
                        QivDatabase::formatIso(*QivDatabase::parseIso(*record.endTime));
              }
              std::vector<std::string> branch{line};
              for (std::string& below : walk(db.getChildTasks(row.id), depth + 1)) branch.push_back(std::move(below));
              branches.push_back(std::move(branch));
            }
            std::sort(branches.begin(), branches.end());
            std::vector<std::string> out;
            for (auto& branch : branches) out.insert(out.end(), branch.begin(), branch.end());
            return out;
          };
      std::vector<TaskRow> top;
      // Just an "_images" task without a note is passed over. The tasks of that name in the cases
      // carry notes, so they stay in the comparison.
      for (TaskRow& row : db.getTopLevelTasks()) {
        // The images folder of an export comes back as an empty task.
        if (row.title == "_images" && !row.content) continue;
        top.push_back(std::move(row));
      }
      return walk(top, 0);
    };
    EXPECT_EQ(outline(fresh.db()), outline(source.db()));
  }
}

// The notes here are written by pandoc, so the import meets Markdown that the export service did
// not shape. The result is checked as HTML by xmllint and word by word against pandoc's plain
// text.
TEST_F(ObsidianImportServiceTest, APandocVaultImportsWithNoTextLostAsValidHtml) {
  const fs::path sources = folder_.path() / "sources";
  writeFile(sources / "guide.md",
            "# Field guide\n\nSome *emphasis*, some **strong** words and `inline code`.\n\n"
            "## Steps\n\n1. Open the [manual](https://example.org/manual).\n2. Read it & note <things>.\n\n"
            "- apples\n- pears\n  - nested pear\n\n```cpp\nint main() { return a < b; }\n```\n\n"
            "> a quoted line\n\nLast paragraph with a hard  \nbreak.\n");
  writeFile(sources / "recipes.html",
            "<h1>Recipes</h1><p>Mix <em>gently</em>, bake <strong>hot</strong>.</p>"
            "<ol><li>Flour</li><li>Water</li></ol><pre><code>oven = 220\n</code></pre>"
            "<p>See <a href=\"https://example.org/bread\">bread</a>.</p>");
  // The project's own README serves as a longer sample, so this test's input changes along with
  // it.
  fs::copy_file(fs::path(QIV_SOURCE_DIR) / "README.md", sources / "readme.md");

  const fs::path vault = folder_.path() / "vault";
  fs::create_directories(vault / "docs");
  // The README is written as docs/docs.md and so becomes the own note of the folder "docs". That
  // is why three files give three tasks and not four.
  for (const auto& [source, format, target] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"guide.md", "markdown", "docs/Guide.md"}, {"recipes.html", "html", "Recipes.md"},
           {"readme.md", "gfm", "docs/docs.md"}}) {
    const test::ProgramResult written = runProgram({"pandoc", "-f", format, "-t", "gfm", "--wrap=none", "-o",
                                                    (vault / target).string(), (sources / source).string()});
    ASSERT_EQ(written.status, 0) << written.err;
  }
  const ObsidianImportResult result = importFrom(vault.string());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.tasks, 3);

  for (const TaskRow& row : db().getAllTasks()) {
    ASSERT_TRUE(row.content) << row.title;
    // The stored note is a fragment, so it is wrapped in a small page before the check.
    const test::ProgramResult lint = runProgram({"xmllint", "--html", "--noout", "-"},
                                                "<!DOCTYPE html><html><body>" + *row.content + "</body></html>");
    EXPECT_EQ(lint.status, 0) << row.title << lint.err;
    // The messages are checked as well as the exit status, so a complaint that leaves the status
    // at 0 still fails the test.
    EXPECT_EQ(lint.err, "") << row.title << "\n" << *row.content;

    // Every word of the written note is in the stored text.
    const fs::path file = row.title == "Recipes" ? vault / "Recipes.md"
                          : row.title == "Field guide" ? vault / "docs/Guide.md"
                                                       : vault / "docs/docs.md";
    const test::ProgramResult plain = runProgram({"pandoc", "-f", "gfm", "-t", "plain", "--wrap=none", file.string()});
    // The heading was moved out of the note into the title, so the title is put back in front;
    // otherwise the heading's words would count as lost.
    const std::string stored = row.title + " " + readableText(*row.content);
    // Runs of two or more ASCII letters or digits are looked up, so punctuation and list marks
    // that pandoc adds play no part. The lookup is a plain substring search and says nothing about
    // the order of the words.
    static const std::regex word(R"([A-Za-z0-9]{2,})");
    // The regex iterators point into this string, so it has to stay in place for the whole loop.
    const std::string words = plain.out;
    int checked = 0;
    for (std::sregex_iterator it(words.begin(), words.end(), word), end; it != end; ++it, ++checked) {
      EXPECT_NE(stored.find(it->str()), std::string::npos) << row.title << ": lost \"" << it->str() << "\"";
    }
    // Guards against an empty list of words, with which the loop above would pass without checking
    // anything.
    EXPECT_GT(checked, 10);
  }
}

TEST_F(ObsidianImportServiceTest, LinkLoopsHugeAndNonTextFilesAreSkippedWithAMessage) {
  const fs::path vault = folder_.path() / "v";
  writeFile(vault / "keep.md", "# Keep\n\nkept");
  writeFile(vault / "sub" / "inner.md", "inner");
  // This link leads from v/sub back up to v, and following it without end would never finish. The
  // next one reaches sub by a second name. Neither folder may be read twice.
  fs::create_directory_symlink("..", vault / "sub" / "loop");
  fs::create_directory_symlink(vault / "sub", vault / "zz-again");
  // The byte E9 followed by a line feed is no valid UTF-8 sequence.
  writeFile(vault / "latin1.md", "caf\xE9\n");
  writeFile(vault / "bad - timeline.txt", "\xFF\xFE");
  // The readable note for the unreadable time-record file above: the line about that file must
  // then name its encoding and not a missing note.
  writeFile(vault / "bad.md", "# Bad\n");
  {
    // The inner block closes the stream before the file is resized, so the heading is on disk by
    // then.
    std::ofstream huge(vault / "huge.md", std::ios::binary);
    huge << "# Huge\n";
  }
  // Stretches the file to 50 MiB, well over the 16 MiB limit, without writing the bytes out.
  fs::resize_file(vault / "huge.md", 50u << 20);

  const ObsidianImportResult result = importFrom(vault.string());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // Left-out entries use up no order numbers: Bad and Keep follow sub directly although huge.md,
  // latin1.md and zz-again lie in the same folder. The fourth task counted below is "inner" inside
  // sub.
  EXPECT_EQ(titlesUnder(std::nullopt), (std::vector<std::string>{"sub@0", "Bad@1", "Keep@2"}));
  EXPECT_EQ(result.tasks, 4);
  auto mentions = [&result](const std::string& piece) {
    return std::count_if(result.skipped.begin(), result.skipped.end(),
                         [&piece](const std::string& line) { return line.find(piece) != std::string::npos; });
  };
  ASSERT_EQ(result.skipped.size(), 5u) << ::testing::PrintToString(result.skipped);
  EXPECT_EQ(mentions("huge.md: larger than 16 MiB"), 1);
  EXPECT_EQ(mentions("latin1.md: not UTF-8 text"), 1);
  EXPECT_EQ(mentions("bad - timeline.txt: not UTF-8 text"), 1);
  EXPECT_EQ(mentions("already read"), 2) << "the link back up and the second way into sub";
}

// A NUL byte in a note (a file from a careless tool) cut off the rest of
// its line; it now shows as U+FFFD and the words after it stay, in the body
// and in the title.
TEST_F(ObsidianImportServiceTest, ANulByteInANoteLosesNoTextAfterIt) {
  const fs::path vault = folder_.path() / "v";
  // The length is given because a string built from the bare literal would end at the first NUL.
  // It counts both NULs: 16 bytes up to the blank line, 19 for the cut line with its line feed, 10
  // for the last line, 45 in all.
  writeFile(vault / "nul.md", std::string("# Before\0after\n\ncut\0 after the nul\nnext line\n", 45));
  const ObsidianImportResult result = importFrom(vault.string());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  const std::vector<TaskRow> rows = db().getAllTasks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Before\uFFFDafter");
  ASSERT_TRUE(rows[0].content);
  // readableText turns the line break into a blank, so both lines of the paragraph can be compared
  // as one string.
  EXPECT_EQ(readableText(*rows[0].content), "cut\uFFFD after the nul next line") << *rows[0].content;
  EXPECT_EQ(rows[0].content->find('\0'), std::string::npos);
}

TEST_F(ObsidianImportServiceTest, AFailingWriteStoresNothingOfTheImport) {
  db().createTask({.orderId = 0, .title = "before", .worldId = generateUuidV4()});
  // The trigger refuses one title and lets all others pass, so the failure comes from inside the
  // database while tasks are being stored.
  sql().executeScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN NEW.title = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const fs::path vault = folder_.path() / "v";
  writeFile(vault / "a.md", "a");
  writeFile(vault / "a - timeline.txt", "2024-03-02 09:00:00  ->  2024-03-02 10:00:00\n");
  writeFile(vault / "z" / "z.md", "# boom\n");
  const ObsidianImportResult result = importFrom(vault.string());
  EXPECT_FALSE(result.success);
  // The count reports what stayed in the store, so it is 0 whichever tasks went in before the
  // refusal.
  EXPECT_EQ(result.tasks, 0);
  EXPECT_TRUE(result.error->starts_with("Import failed: ")) << *result.error;
  EXPECT_EQ(titlesUnder(std::nullopt), std::vector<std::string>{"before@0"});
  EXPECT_TRUE(db().getAllTimelineRows().empty());
}

TEST_F(ObsidianImportServiceTest, ReadingReportsProgressAndYieldsToTheLoop) {
  const fs::path vault = folder_.path() / "v";
  // About 12 MB in 400 files, enough reading for the loop to get a turn in between.
  for (int i = 0; i < 400; ++i) writeFile(vault / ("n" + std::to_string(i) + ".md"), std::string(30000, 'x'));
  ObsidianImportService service(db(), &generateUuidV4);
  std::vector<VaultProgress> steps;
  service.setProgressListener([&steps](const VaultProgress& step) { steps.push_back(step); });
  int turns = 0;
  // GLib calls a plain function, so the lambda captures nothing and reaches the counter through
  // the data pointer. The comma expression counts the tick and then returns the value that keeps
  // the timer going.
  const guint ticker = g_timeout_add(
      1, [](gpointer data) -> gboolean { return ++*static_cast<int*>(data), G_SOURCE_CONTINUE; }, &turns);
  const ObsidianImportResult result = runTask(service.importVault(vault.string()), std::chrono::minutes(2));
  // The timer holds a pointer to a local variable, so it is removed before any assertion can leave
  // the test.
  g_source_remove(ticker);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.tasks, 400);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front().stage, VaultProgress::Stage::listingFolders);
  EXPECT_EQ(steps.back().stage, VaultProgress::Stage::storing);
  EXPECT_EQ(steps.back().total, 400);
  EXPECT_GT(turns, 0) << "the loop ran while the notes were read";
}

// The notes are read breadth first, in several reads at once, while the
// lines of what was left out follow the walk of the folders, depth first.
TEST_F(ObsidianImportServiceTest, LinesLeftOutComeInTheOrderOfTheWalkWhateverOrderTheReadsTake) {
  const fs::path vault = folder_.path() / "v";
  writeFile(vault / "A" / "deep" / "bad.md", "caf\xE9\n");
  writeFile(vault / "A" / "deep" / "bad - timeline.txt", "2024-03-02 09:00:00  ->  2024-03-02 10:00:00\n");
  writeFile(vault / "A" / "deep" / "ok.md", "ok");
  constexpr int kNotes = 1500;  // more than one read takes on
  for (int i = 0; i < kNotes; ++i) {
    // Four digits with leading zeros make the order of the names the order of the numbers; "n10"
    // would otherwise come before "n2".
    char name[16];
    std::snprintf(name, sizeof name, "n%04d.md", i);
    writeFile(vault / name, "# Note " + std::to_string(i) + "\n\nbody " + std::to_string(i));
  }
  // FF occurs nowhere in UTF-8. The names are chosen so that one bad note sorts before all the
  // numbered ones and the other after them.
  writeFile(vault / "m.md", "\xFF");
  writeFile(vault / "z.md", "\xFF");

  const ObsidianImportResult result = importFrom(vault.string());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // Besides the numbered notes there are three tasks: A, deep and ok.
  EXPECT_EQ(result.tasks, 3 + kNotes);
  ASSERT_EQ(result.skipped.size(), 4u) << ::testing::PrintToString(result.skipped);
  EXPECT_NE(result.skipped[0].find("deep/bad.md: not UTF-8"), std::string::npos) << result.skipped[0];
  // The note bad.md could not be read, so its time-record file has no task to belong to and gets a
  // line of its own, right after the note's.
  EXPECT_NE(result.skipped[1].find("deep/bad - timeline.txt: no note"), std::string::npos) << result.skipped[1];
  EXPECT_NE(result.skipped[2].find("/m.md: not UTF-8"), std::string::npos) << result.skipped[2];
  EXPECT_NE(result.skipped[3].find("/z.md: not UTF-8"), std::string::npos) << result.skipped[3];
  const std::vector<TaskRow> top = db().getTopLevelTasks();
  ASSERT_EQ(top.size(), 1u + kNotes);
  for (int i = 0; i < kNotes; ++i) {
    // Index 0 is the folder A, so note i stands at i + 1 and carries that order number. The
    // unreadable m.md, which sorts before the notes, leaves no gap.
    ASSERT_EQ(top[i + 1].title, "Note " + std::to_string(i));
    ASSERT_EQ(top[i + 1].orderId, i + 1);
    ASSERT_EQ(top[i + 1].content, "<p>body " + std::to_string(i) + "</p>");
  }
}

// The notes are read while the first tasks are stored: a note that goes,
// or becomes a FIFO, after the folders were listed fails the import with
// what the walk meets first, takes back what was stored, and never waits
// on the FIFO.
TEST_F(ObsidianImportServiceTest, ANoteThatGoesOrTurnsIntoAFifoWhileTheImportRunsFailsItWhole) {
  // The names to remove or replace are relative to the vault, and the error is a piece of the
  // message. In the case with two removed notes it has to be the one deeper down in the folder, as
  // the walk enters folders before loose notes.
  struct Case {
    const char* what;
    std::vector<std::string> removed;
    std::vector<std::string> fifos;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a note removed", {"a/deep/first.md"}, {}, "a/deep/first.md: No such file or directory"},
      {"two removed: the one the walk meets first is told", {"z.md", "a/deep/first.md"}, {},
       "a/deep/first.md: No such file or directory"},
      {"a time-record file removed", {"a/deep/first - timeline.txt"}, {}, "first - timeline.txt: No such file"},
      {"a note that became a FIFO", {}, {"n0700.md"}, "n0700.md: Operation not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempStore store;
    store.db().createTask({.orderId = 0, .title = "before", .worldId = generateUuidV4()});
    TempFolder folder;
    const fs::path vault = folder.path() / "v";
    writeFile(vault / "a" / "deep" / "first.md", "first");
    writeFile(vault / "a" / "deep" / "first - timeline.txt", "2024-03-02 09:00:00  ->  2024-03-02 10:00:00\n");
    // The many notes keep the reading busy while the first tasks are stored, and n0700.md, the one
    // that turns into a FIFO, lies in the middle of them.
    for (int i = 0; i < 1200; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "n%04d.md", i);
      writeFile(vault / name, "note");
    }
    writeFile(vault / "z.md", "z");
    ObsidianImportService service(store.db(), &generateUuidV4);
    // Once the folders are listed, before any note is read.
    service.setProgressListener([&](const VaultProgress& step) {
      // The report with nothing stored yet comes when the list of files is settled, so the files
      // change between listing and reading. Earlier or later reports must not touch the vault.
      if (step.stage != VaultProgress::Stage::storing || step.done != 0) return;
      for (const std::string& name : c.removed) fs::remove(vault / name);
      for (const std::string& name : c.fifos) {
        fs::remove(vault / name);
        // Opening a FIFO for reading normally blocks until someone opens it for writing, which
        // nobody does here. An import that waited would run into the time limit of runTask.
        ASSERT_EQ(::mkfifo((vault / name).c_str(), 0600), 0);
      }
    });
    const ObsidianImportResult result = runTask(service.importVault(vault.string()), std::chrono::minutes(2));
    ASSERT_FALSE(result.success);
    EXPECT_NE(result.error->find(c.error), std::string::npos) << *result.error;
    // The one task left is "before", which was there ahead of the import.
    EXPECT_EQ(store.db().getAllTasks().size(), 1u);
    EXPECT_TRUE(store.db().getAllTimelineRows().empty());
    // The marker has to go with the rows; if it stayed, the next opening would find an import
    // still to take back.
    EXPECT_EQ(store.db().getProperty("pending_import"), std::nullopt);
  }
}

// A vault of `folders` folders of `notes` notes each, with a time record
// on every note.
void writeLargeVault(const fs::path& vault, int folders, int notes) {
  for (int f = 0; f < folders; ++f) {
    const std::string folder = "f" + std::to_string(f);
    // The folder's own note gives its task the title "Folder 0" rather than "f0", and a later test
    // looks it up by that title. It has no time record, so a vault makes folders * (notes + 1)
    // tasks and folders * notes records.
    writeFile(vault / folder / (folder + ".md"), "# Folder " + std::to_string(f) + "\n\nabout it\n");
    for (int n = 0; n < notes; ++n) {
      const std::string name = "n" + std::to_string(n);
      writeFile(vault / folder / (name + ".md"), "# Note " + std::to_string(n) + "\n\n" + std::string(200, 'x'));
      writeFile(vault / folder / (name + " - timeline.txt"), "2024-03-02 09:00:00  ->  2024-03-02 10:00:00\n");
    }
  }
}

TEST_F(ObsidianImportServiceTest, AnImportKilledMidWayLeavesNoneOfItAndRunsWholeAgain) {
  const fs::path vault = folder_.path() / "v";
  writeLargeVault(vault, 6, 5);
  const std::string path = (folder_.path() / "killed.qiv").string();
  {
    // A first store puts one task and one record in place and is closed before the helper opens
    // the same file. They must survive both the kill and the clearing up.
    auto before = QivDatabase::fromPath(path, std::string("pw"));
    ASSERT_TRUE(before->verifyAccess());
    const std::int64_t kept = before->createTask({.orderId = 0, .title = "kept", .worldId = generateUuidV4()});
    before->createTimeRecord({.taskId = kept, .startTime = "2024-01-01T08:00:00.000Z", .worldId = generateUuidV4(),
                              .endTime = "2024-01-01T09:00:00.000Z"});
    before->close();
  }
  {
    // A separate process is needed here: a kill runs no destructors and no rollback code, which
    // could not be imitated within the test's own process.
    test::HelperToKill importer(QIV_VAULT_TEST_HELPER, {"import-until-killed", vault.string(), path, "pw"});
    const std::string seen = importer.readUntil("stored\n");
    // If the helper ends early, the text read differs from the signal, and the kill would prove
    // nothing about a half-stored import.
    ASSERT_EQ(seen, "stored\n") << "the import ended before it was part-way stored";
    ASSERT_TRUE(importer.kill());
  }

  auto store = QivDatabase::fromPath(path, std::string("pw"));
  // This opening finds the marker and takes the half import back; the counts below show what is
  // left.
  ASSERT_TRUE(store->verifyAccess()) << store->lastAccessFailureMessage();
  SqlConnection& after = QivDatabaseInternals::connection(*store);
  EXPECT_EQ(after.queryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(after.queryInt64("SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(after.queryInt64("SELECT count(*) FROM timeline"), 1);
  // Rows taken back must not leave history behind, since sync works from the history tables and
  // would pass on changes of tasks that no longer exist.
  EXPECT_EQ(after.queryInt64("SELECT count(*) FROM history_task WHERE task_id NOT IN (SELECT id FROM tasks)"), 0);
  EXPECT_EQ(after.queryInt64("SELECT count(*) FROM history_timeline WHERE timeline_id NOT IN (SELECT id FROM timeline)"),
            0);
  EXPECT_EQ(store->getProperty("pending_import"), std::nullopt);

  const ObsidianImportResult again = importFrom(vault.string(), store.get());
  ASSERT_TRUE(again.success) << again.error.value_or("");
  // Six folders with five notes each, and a task for each folder: 6 * (5 + 1) = 36. With the one
  // kept task the store then holds 37.
  EXPECT_EQ(again.tasks, 6 * 6);
  EXPECT_EQ(after.queryInt64("SELECT count(*) FROM tasks"), 1 + 6 * 6);
  EXPECT_EQ(after.queryInt64("SELECT count(*) FROM timeline"), 1 + 6 * 5);
  EXPECT_EQ(store->getProperty("pending_import"), std::nullopt);
  store->close();
  // The file is opened once more because opening is the moment when a left-over marker would have
  // the import removed.
  EXPECT_EQ(QivDatabase::fromPath(path, std::string("pw"))->getAllTasks().size(), 1u + 6 * 6)
      << "a finished import survives the next opening";
}

// A disk that fills during an import leaves no room to take the import
// back either. The failure says what is left; what the user builds on the
// imported part meanwhile survives the later discard, and a disk still full
// at the next opening keeps the discard waiting, not the file closed.
TEST_F(ObsidianImportServiceTest, AnImportTheDiskCannotHoldIsTakenBackWithoutTheUsersWorkAndNeverKeepsTheFileShut) {
  // The database gets a file system of 4 MiB to itself, while the vault lies outside it. Filling
  // it therefore stops the writes and leaves the reading alone.
  TmpfsMount disk(folder_.path() / "disk", "size=4m");
  // Mounting needs rights that a machine may not give, so the test is skipped there and does not
  // fail.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs file system here: " << disk.why();
  const fs::path vault = folder_.path() / "v";
  writeLargeVault(vault, 6, 20);
  const std::string path = (folder_.path() / "disk" / "full.qiv").string();
  auto open = [&path] {
    auto store = QivDatabase::fromPath(path, std::string("pw"));
    // The lambda returns the store, so the check cannot be a fatal one; callers look at the
    // outcome themselves.
    EXPECT_TRUE(store->verifyAccess()) << store->lastAccessFailureMessage();
    return store;
  };
  // Runs the import into `store`, filling the disk once half of it is stored.
  auto importOntoAFillingDisk = [&](QivDatabase& store) {
    ObsidianImportService service(store, &generateUuidV4);
    // With no time allowance, a transaction holds one task. Progress is then reported task by task
    // and the disk can be filled close to the half-way point.
    service.setStoreSliceForTesting(std::chrono::microseconds(0));
    bool full = false;
    service.setProgressListener([&](const VaultProgress& step) {
      // The vault makes 6 * 21 = 126 tasks, so filling starts once 63 are stored. The flag stays
      // set after a successful fill, so it is not repeated.
      if (step.stage == VaultProgress::Stage::storing && !full && step.done >= step.total / 2) full = disk.fill();
    });
    const ObsidianImportResult result = runTask(service.importVault(vault.string()), std::chrono::minutes(5));
    EXPECT_TRUE(full) << "the small file system did not fill";
    return result;
  };
  auto titleCount = [](QivDatabase& store, const std::string& title) {
    return QivDatabaseInternals::connection(store).queryInt64("SELECT count(*) FROM tasks WHERE title = ?", title);
  };
  // Adds up three kinds of leftovers: task history without its task, record history without its
  // record, and records without their task. A sum of 0 means that none of them exists.
  auto orphanedHistory = [](QivDatabase& store) {
    return QivDatabaseInternals::connection(store).queryInt64(
        "SELECT (SELECT count(*) FROM history_task WHERE task_id NOT IN (SELECT id FROM tasks)) + "
        "(SELECT count(*) FROM history_timeline WHERE timeline_id NOT IN (SELECT id FROM timeline)) + "
        "(SELECT count(*) FROM timeline WHERE task_id NOT IN (SELECT id FROM tasks))");
  };

  // Kept outside the blocks because the id is needed again after the store has been closed and
  // reopened twice.
  std::int64_t mine = 0;
  {
    auto store = open();
    store->createTask({.orderId = 0, .title = "kept", .worldId = generateUuidV4()});
    const ObsidianImportResult failed = importOntoAFillingDisk(*store);
    ASSERT_FALSE(failed.success);
    // This is the text SQLite gives for a full database or disk, passed on within the import's
    // message.
    EXPECT_NE(failed.error->find("database or disk is full"), std::string::npos) << *failed.error;
    // The rest of the test rests on a half import that is still there, so it stops here if the
    // import could be taken back at once.
    ASSERT_TRUE(store->getProperty("pending_import"))
        << "the import was taken back at once, so this disk never showed the fault: " << *failed.error;
    EXPECT_NE(failed.error->find("stay in the outline"), std::string::npos)
        << "the failure does not say the half import is still there: " << *failed.error;

    // Room comes back; the user adds a task with a note under an imported folder.
    disk.makeRoom();
    // Part of the import is still in the outline, and its first folder serves as the parent for
    // the user's own task.
    const std::optional<std::int64_t> folder =
        QivDatabaseInternals::connection(*store).queryInt64("SELECT id FROM tasks WHERE title = 'Folder 0'");
    ASSERT_TRUE(folder);
    mine = store->createTask(
        {.orderId = 99, .parentId = *folder, .title = "mine", .worldId = generateUuidV4(), .content = "<p>my note</p>"});
    store->close();
  }
  // The disk is filled while the store is closed, so the next opening has to try the discard
  // without any room.
  ASSERT_TRUE(disk.fill());
  {
    auto store = open();
    // The check inside open() is not fatal, so the failure state is asked for here to stop before
    // an unusable store is read.
    ASSERT_FALSE(HasFailure()) << "a discard with no room kept the file shut";
    EXPECT_TRUE(store->getProperty("pending_import")) << "the marker stays for a later opening";
    // The store also keeps a message that tells the user why the rest of the import is still
    // there.
    const std::optional<std::string> left = store->unfinishedImportLeft();
    ASSERT_TRUE(left);
    EXPECT_NE(left->find("full"), std::string::npos) << *left;
    EXPECT_EQ(titleCount(*store, "mine"), 1);
    store->close();
  }
  disk.makeRoom();
  {
    auto store = open();
    EXPECT_EQ(store->getProperty("pending_import"), std::nullopt);
    EXPECT_EQ(store->unfinishedImportLeft(), std::nullopt);
    // The user's task has to survive, and so does its imported parent, or it would hang under a
    // task that is gone.
    const std::optional<TaskRow> task = store->getTaskById(mine);
    ASSERT_TRUE(task) << "the discard took the user's task with the import";
    EXPECT_EQ(task->content, "<p>my note</p>");
    ASSERT_TRUE(task->parentId);
    const std::optional<TaskRow> parent = store->getTaskById(*task->parentId);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->title, "Folder 0");
    EXPECT_EQ(parent->parentId, std::nullopt);
    EXPECT_EQ(titleCount(*store, "kept"), 1);
    // The three are "kept", "Folder 0" and "mine". The other notes of that folder go, although the
    // folder itself stays.
    EXPECT_EQ(store->getAllTasks().size(), 3u) << "the rest of the import is gone";
    EXPECT_EQ(orphanedHistory(*store), 0);
  }
}

TEST_F(ObsidianImportServiceTest, SyncSeesOnlyAWholeImport) {
  const fs::path vault = folder_.path() / "v";
  writeLargeVault(vault, 6, 5);
  ObsidianImportService service(db(), &generateUuidV4);
  // No time allowance again, so the listener gets to look at the history between one stored task
  // and the next.
  service.setStoreSliceForTesting(std::chrono::microseconds(0));
  std::vector<VaultProgress> stored;
  std::vector<bool> pendingForSync;
  service.setProgressListener([&](const VaultProgress& step) {
    if (step.stage != VaultProgress::Stage::storing) return;
    stored.push_back(step);
    // Asks for history after id 0 in all places, which means from the beginning. Both ways of
    // asking are tried, as either would let sync pick up part of an import.
    pendingForSync.push_back(db().hasLocalHistoryAfterIds(0, 0, 0) ||
                             !db().getLocalHistoryAfterIds(0, 0, 0).empty());
  });
  const ObsidianImportResult result = runTask(service.importVault(vault.string()), std::chrono::minutes(5));
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // One report at the start and one for each of the 36 tasks make 37.
  ASSERT_EQ(stored.size(), 1u + 6 * 6) << "the start, then one transaction per task";
  EXPECT_EQ(stored.back().done, stored.back().total);
  // The last report is left out, because by then the import is complete and its history has to be
  // visible.
  for (std::size_t i = 0; i + 1 < stored.size(); ++i) EXPECT_FALSE(pendingForSync[i]) << "step " << i;
  EXPECT_TRUE(pendingForSync.back()) << "the whole import goes out with the next sync";
  // Everything in the two history tables must be on offer, so no row stays hidden after the import
  // has ended.
  EXPECT_EQ(db().getLocalHistoryAfterIds(0, 0, 0).size(),
            static_cast<std::size_t>(sql().queryInt64("SELECT count(*) FROM history_task").value_or(0) +
                                     sql().queryInt64("SELECT count(*) FROM history_timeline").value_or(0)));
}

// An import dropped while its reads are out (the window closed): the reads
// end on their own without the service or the store, the marker stays
// for the next opening to take the part back, and the next import runs.
TEST_F(ObsidianImportServiceTest, AnImportDroppedWhileItsReadsAreOutLeavesTheNextOneSound) {
  const fs::path vault = folder_.path() / "v";
  // 10 folders with 150 notes each make 1510 tasks, so reading goes on while the first of them are
  // stored.
  writeLargeVault(vault, 10, 150);
  {
    test::TempStore store;
    // Held by pointer so the service can be destroyed while its store is still open.
    auto service = std::make_unique<ObsidianImportService>(store.db(), &generateUuidV4);
    service->setStoreSliceForTesting(std::chrono::microseconds(0));
    bool partStored = false;
    service->setProgressListener([&](const VaultProgress& step) {
      partStored = partStored || (step.stage == VaultProgress::Stage::storing && step.done > 0);
    });
    // The optional lets the test destroy the running task at a moment of its choosing, which drops
    // the import part-way.
    std::optional<Task<ObsidianImportResult>> running(service->importVault(vault.string()));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return partStored; }, std::chrono::minutes(1)));
    // The task goes before the service because it works on the service's members.
    running.reset();
    service.reset();
    // Dropping the task runs no clearing up in the store; the marker is what tells a later opening
    // that a part is left.
    EXPECT_TRUE(store.db().getProperty("pending_import"));
  }
  // The second import goes into the fixture's store right away, when reads of the dropped one may
  // still be ending. Its full counts show that they do not disturb it.
  const ObsidianImportResult again = importFrom(vault.string());
  ASSERT_TRUE(again.success) << again.error.value_or("");
  EXPECT_EQ(again.tasks, 10 * 151);
  EXPECT_EQ(again.timeRecords, 10 * 150);
}

}  // namespace
}  // namespace qiv
