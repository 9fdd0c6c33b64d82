/*
 * Exports outlines from a temporary store as a folder of Markdown notes, time files and images,
 * then compares the resulting tree and texts. The tests fill the database through small helpers,
 * run the export to its end on the main loop and read the target folder back. Beyond the layout
 * they pin what a failure may leave behind: the target must be as before, with no staging folder
 * beside it. Two tests mount small file systems to force the cases where files cannot simply be
 * moved into place, and are skipped where mounting is not allowed.
 */
#include "data/services/vault/obsidian_export_service.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <regex>

#include "support/async_test.h"
#include "support/temp_store.h"
#include "data/services/vault/vault_fixture.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runTask;
using test::TempFolder;
using test::TmpfsMount;

// GLib returns null for a broken escape. The result is then empty, so the link resolves to the
// note's folder and fails the check for a regular file.
std::string percentDecoded(const std::string& text) {
  gchar* decoded = g_uri_unescape_string(text.c_str(), nullptr);
  std::string out = decoded ? decoded : "";
  g_free(decoded);
  return out;
}

// Every file and folder below `root`, as paths relative to it.
std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The trailing slash tells a folder from a file of the same name in the expected sets.
    entries.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  return entries;
}

// Keeps the export target in a temporary folder of its own, apart from the store that the base
// class provides.
class ObsidianExportServiceTest : public test::TempStoreTest {
 protected:
  ObsidianExportResult exportTo(const std::string& folder) {
    ObsidianExportService service(db());
    return runTask(service.exportVault(folder), std::chrono::minutes(5));
  }

  // Adds a task and returns its row id, for use as a parent. The order number rises across the
  // whole test, so siblings keep the order in which they were made.
  std::int64_t task(const std::string& title, std::optional<std::int64_t> parent = std::nullopt,
                    std::optional<std::string> content = std::nullopt) {
    return db().createTask({.orderId = order_++, .parentId = parent, .title = title, .worldId = generateUuidV4(),
                            .content = std::move(content)});
  }

  // Attaches a three-byte file to a task and returns its world id, by which notes refer to the
  // picture. The holder only owns the attachment; a note shows it just when its content names the
  // id.
  std::string image(const std::string& name, std::int64_t holder, bool removed = false,
                    std::optional<std::string> worldId = std::nullopt) {
    const std::string id = worldId.value_or(generateUuidV4());
    const std::int64_t row = db().createAttachment(
        {.content = {1, 2, 3}, .filename = name, .orderId = 0, .taskId = holder, .worldId = id});
    if (removed) sql().execute("UPDATE file SET removed = 1 WHERE id = ?", row);
    return id;
  }

  TempFolder folder_;
  std::int64_t order_ = 0;
};

TEST_F(ObsidianExportServiceTest, ARealisticOutlineRendersWithEveryImageFoundAndEveryNameWithinLimits) {
  test::ZoneOverride berlin("Europe/Berlin");
  test::RealisticOutline outline(db());
  // Neither folder exists yet, so the export has to make the missing parent too.
  const fs::path vault = folder_.path() / "deep" / "vault";
  const ObsidianExportResult result = exportTo(vault.string());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.notes, outline.tasks);
  EXPECT_EQ(result.timelines, outline.timedTasks);
  EXPECT_EQ(result.images, 3);

  int notes = 0;
  int images = 0;
  for (const auto& entry : fs::recursive_directory_iterator(vault)) {
    const std::string name = entry.path().filename().string();
    // The size of a std::string counts bytes, which is the unit of the limit; a name with accents
    // or emoji reaches it with fewer characters.
    EXPECT_LE(name.size(), vault::kMaxFileNameBytes) << entry.path();
    if (entry.path().extension() != ".md") continue;
    ++notes;
    // A real Markdown renderer reads each note, so the links are judged as a reader would resolve
    // them and not by their spelling in the source.
    const test::ProgramResult html = test::runProgram({"cmark-gfm", entry.path().string()});
    ASSERT_EQ(html.status, 0) << entry.path() << html.err;
    ASSERT_TRUE(html.out.starts_with("<h1>")) << html.out;
    static const std::regex source("<img src=\"([^\"]*)\"");
    for (std::sregex_iterator it(html.out.begin(), html.out.end(), source), end; it != end; ++it) {
      // Links are relative to the note's own folder and percent-encoded. A name such as "a
      // b#_%.png" needs this, since a bare # would start a fragment and a bare % an escape.
      const fs::path target = entry.path().parent_path() / percentDecoded((*it)[1].str());
      EXPECT_TRUE(fs::is_regular_file(target)) << entry.path() << " links " << (*it)[1].str();
      ++images;
    }
  }
  EXPECT_EQ(notes, outline.tasks);
  EXPECT_GT(images, 10) << "pictures are shown in many notes";
  EXPECT_EQ(treeOf(vault / "_images"), (std::set<std::string>{"photo.png", "photo (2).png", "a b#_%.png"}))
      << "the images folder holds only images";
  // A task titled _images has to give way to the images folder, so its folder and file get a
  // number while its heading keeps the title.
  EXPECT_TRUE(fs::is_regular_file(vault / "_images (2)" / "_images (2).md"));
  EXPECT_EQ(readFile(vault / "_images (2)" / "_images (2).md").substr(0, 10), "# _images\n");

  // A bold word of a Delta note is strong in the rendered note; the time
  // files show both daylight-saving changes in local time.
  const test::ProgramResult first =
      test::runProgram({"cmark-gfm", (vault / "Task 0.0 of 0" / "Task 0.0 of 0.md").string()});
  EXPECT_NE(first.out.find("<strong>bold</strong>"), std::string::npos) << first.out;
  // In March the clock jumps from 02:00 to 03:00, so 01:30 to 03:30 is one hour. In October an
  // hour repeats, so 01:00 to 03:00 is three. Durations must therefore come from real time, not
  // from the local times shown.
  EXPECT_EQ(readFile(vault / "Task 0.0 of 0" / "timeline.txt"),
            "# Time records for: Task 0.0 of 0\n# Total time: 04:00:00\n\n"
            "2024-03-31 01:30:00  ->  2024-03-31 03:30:00  (01:00:00)\n"
            "2024-10-27 01:00:00  ->  2024-10-27 03:00:00  (03:00:00)\n");
}

TEST_F(ObsidianExportServiceTest, TheLayoutPutsFoldersTimeFilesAndImagesInTheirPlaces) {
  test::ZoneOverride berlin("Europe/Berlin");
  const std::int64_t holder = task("holder");
  const std::string shared = image("pic.png", holder);
  const std::string unfetched = image("later.png", holder);
  // With its content null the picture is known but has no bytes to write, so notes that name it
  // get no link, just as for the removed one.
  sql().execute("UPDATE file SET content = NULL WHERE world_id = ?", unfetched);
  const std::string gone = image("gone.png", holder, /*removed=*/true);
  const std::string shows = test::withImage(R"([{"insert":"x\n"}])", shared);
  const std::int64_t top = task("Top", std::nullopt, shows);
  // The child shares its parent's title. Inside Top/ that name is already used by the parent's own
  // note, so the child becomes "Top (2)".
  const std::int64_t child = task("Top", top, shows);
  task("Leaf", child, test::withImage(test::withImage(shows, unfetched), gone));
  // The web address is kept as a link without counting as an exported image; the data address is
  // left out of the note.
  task("web", std::nullopt, R"([{"insert":{"image":"https://example.org/i.png"}},{"insert":{"image":"data:x"}}])");
  // A title of blanks gives no usable file name, so the row id is used. This is the fifth task
  // after holder, hence holder + 5 below.
  task("   ", std::nullopt, "<p>blank title</p>");
  db().createTimeRecord({.taskId = top, .startTime = "2024-03-01T08:00:00Z", .worldId = generateUuidV4(),
                         .endTime = "2024-03-01T09:30:15Z"});
  // A record without an end still produces a time file, but adds no line and nothing to the total.
  db().createTimeRecord({.taskId = child, .startTime = "2024-03-01T08:00:00Z", .worldId = generateUuidV4()});
  const std::int64_t removed = task("removed");
  // Deleting the parent takes this task out of the export as well, which leaves six notes.
  task("under removed", removed);
  db().deleteTask(removed);

  const ObsidianExportResult result = exportTo(folder_ / "out");
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.notes, 6);
  EXPECT_EQ(result.timelines, 2);
  EXPECT_EQ(result.images, 1) << "one file however many notes show it";
  const fs::path out = folder_ / "out";
  EXPECT_EQ(treeOf(out), (std::set<std::string>{
                             "_images/", "_images/pic.png", "holder.md", "web.md",
                             "untitled_" + std::to_string(holder + 5) + ".md", "Top/", "Top/Top.md",
                             "Top/timeline.txt", "Top/Top (2)/", "Top/Top (2)/Top (2).md",
                             "Top/Top (2)/timeline.txt", "Top/Top (2)/Leaf.md"}));
  EXPECT_EQ(readFile(out / "Top/Top.md"), "# Top\n\nx\n\n![](../_images/pic.png)\nafter the picture\n");
  // Leaf lies one folder deeper than Top.md and so needs one more step up. Of its three pictures
  // just the shared one has a link, while the text after each remains.
  EXPECT_EQ(readFile(out / "Top/Top (2)/Leaf.md"),
            "# Leaf\n\nx\n\n![](../../_images/pic.png)\nafter the picture\nafter the picture\nafter the picture\n");
  EXPECT_EQ(readFile(out / "web.md"), "# web\n\n\n![](https://example.org/i.png)\n");
  EXPECT_EQ(readFile(out / ("untitled_" + std::to_string(holder + 5) + ".md")), "#    \n\nblank title\n");
  EXPECT_EQ(readFile(out / "holder.md"), "# holder\n\n");
  EXPECT_EQ(readFile(out / "Top/Top (2)/timeline.txt"),
            "# Time records for: Top\n# Total time: 00:00:00\n\n");
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    EXPECT_EQ(entry.path().filename(), "out") << "no staging folder is left behind";
  }
}

TEST_F(ObsidianExportServiceTest, AFailedOrRefusedExportLeavesTheTargetAsItWas) {
  task("only");
  // An empty outline makes the folder and no images folder.
  {
    TempFolder emptyStore;
    auto empty = QivDatabase::fromPath(emptyStore / "empty.qiv", std::nullopt);
    ObsidianExportService service(*empty);
    const ObsidianExportResult result = runTask(service.exportVault(emptyStore / "a/b"));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.notes + result.timelines + result.images, 0);
    EXPECT_TRUE(fs::is_directory(emptyStore / "a/b"));
    EXPECT_TRUE(fs::is_empty(emptyStore / "a/b"));
  }
  // A folder that already holds something is refused by default, and the refusal must come before
  // anything is written.
  test::writeFile(folder_ / "full/old.md", "# old\n");
  ObsidianExportResult result = exportTo(folder_ / "full");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.notes, 0);
  EXPECT_TRUE(result.error->starts_with("Export failed: the folder ")) << *result.error;
  EXPECT_EQ(treeOf(folder_ / "full"), std::set<std::string>{"old.md"});

  fs::create_directory(folder_ / "empty");
  result = exportTo(folder_ / "empty");
  EXPECT_TRUE(result.success) << "an empty folder is written into";
  EXPECT_EQ(treeOf(folder_ / "empty"), std::set<std::string>{"only.md"});

  test::writeFile(folder_ / "file", "x");
  result = exportTo(folder_ / "file");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(readFile(folder_ / "file"), "x");

  // A store that fails half way leaves no part of the vault.
  db().createTask({.orderId = 5, .title = "second", .worldId = generateUuidV4()});
  // Without this table reading the time records fails, although the tasks themselves can still be
  // read.
  sql().executeScript("DROP TABLE timeline");
  result = exportTo(folder_ / "broken");
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.error->starts_with("Export failed: ")) << *result.error;
  EXPECT_FALSE(fs::exists(folder_ / "broken"));
  // Listing the parent folder also shows that the failed runs left no staging folder next to their
  // targets.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"full", "empty", "file"}));
}

// The root of an empty mount point, also under a read-only parent, is
// written into; a run that fails there leaves it empty.
TEST_F(ObsidianExportServiceTest, TheRootOfAnEmptyMountPointIsWrittenIntoEvenUnderAReadOnlyParent) {
  const std::int64_t top = task("Top", std::nullopt, "<p>top</p>");
  task("Leaf", top, "<p>leaf</p>");
  struct Case {
    const char* what;
    bool readOnlyParent;
    const char* size;
    bool fits;
  } cases[] = {
      {"a mount point in a writable folder", false, "size=4m", true},
      {"a mount point in a read-only folder", true, "size=4m", true},
      {"a mount point too small for the vault", false, "size=16k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder scratch;
    // The parent is a file system of its own, so it can be made read-only.
    TmpfsMount parent(scratch.path() / "parent", "size=1m");
    if (!parent.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << parent.why();
    const fs::path target = scratch.path() / "parent" / "stick";
    // The mount point must exist before its parent becomes read-only, as it could not be made
    // afterwards.
    fs::create_directory(target);
    if (c.readOnlyParent) ASSERT_TRUE(parent.makeReadOnly()) << std::strerror(errno);
    // Declared after the parent mount and so destroyed before it, which matters because it lies
    // inside.
    TmpfsMount stick(target, c.size);
    ASSERT_TRUE(stick.mounted()) << stick.why();
    // 64 << 10 is 65536 bytes, four times the 16k file system. The task stays in the store, so
    // this case must remain the last one.
    if (!c.fits) task("Large", std::nullopt, "<p>" + std::string(64 << 10, 'x') + "</p>");

    const ObsidianExportResult result = exportTo(target.string());
    if (c.fits) {
      EXPECT_TRUE(result.success) << result.error.value_or("");
      EXPECT_EQ(treeOf(target), (std::set<std::string>{"Top/", "Top/Top.md", "Top/Leaf.md"}));
    } else {
      EXPECT_FALSE(result.success);
      EXPECT_TRUE(fs::is_empty(target)) << ::testing::PrintToString(treeOf(target));
    }
  }
}

// Allowed to replace, an export writes over the files that bear the names
// it writes and leaves every other file; a move that fails undoes the ones
// before it, replaced files included.
TEST_F(ObsidianExportServiceTest, AnExportAllowedToReplaceWritesOverSameNamesOnly) {
  const std::int64_t top = task("Top", std::nullopt, "<p>new top</p>");
  task("Leaf", top, "<p>new leaf</p>");
  task("Solo", std::nullopt, "<p>new solo</p>");
  // Two of these files bear names that the export writes and two do not. Top.md is missing on
  // purpose, so one run both replaces and adds files.
  auto prefill = [](const fs::path& out) {
    test::writeFile(out / "Top/Leaf.md", "old leaf");
    test::writeFile(out / "Top/extra.txt", "kept");
    test::writeFile(out / "Solo.md", "old solo");
    test::writeFile(out / "other.md", "other");
  };
  auto exportReplacing = [this](const fs::path& out) {
    ObsidianExportService service(db());
    service.setReplaceSameNames(true);
    return runTask(service.exportVault(out.string()), std::chrono::minutes(1));
  };
  const fs::path out = folder_.path() / "out";
  prefill(out);
  const ObsidianExportResult result = exportReplacing(out);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(readFile(out / "Top/Leaf.md"), "# Leaf\n\nnew leaf\n");
  EXPECT_EQ(readFile(out / "Top/Top.md"), "# Top\n\nnew top\n");
  EXPECT_EQ(readFile(out / "Solo.md"), "# Solo\n\nnew solo\n");
  EXPECT_EQ(readFile(out / "Top/extra.txt"), "kept");
  EXPECT_EQ(readFile(out / "other.md"), "other");
  EXPECT_EQ(treeOf(out), (std::set<std::string>{"Top/", "Top/Leaf.md", "Top/Top.md", "Top/extra.txt", "Solo.md",
                                                "other.md"}));

  // A folder of its own file system inside the target cannot take a file
  // moved from the staging folder.
  const fs::path stuck = folder_.path() / "stuck";
  prefill(stuck);
  // The mount hides the files that prefill put into Top, so the old leaf is written again onto the
  // new file system.
  TmpfsMount mount(stuck / "Top", "size=1m");
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << mount.why();
  test::writeFile(stuck / "Top/Leaf.md", "old leaf");
  // Taken after the mount and the rewrite, so it describes the state that a failed export must
  // restore.
  const std::set<std::string> before = treeOf(stuck);
  const ObsidianExportResult failed = exportReplacing(stuck);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(treeOf(stuck), before);
  EXPECT_EQ(readFile(stuck / "Top/Leaf.md"), "old leaf");
  // Solo.md can be moved without trouble, so it would hold the new text if finished moves were not
  // undone.
  EXPECT_EQ(readFile(stuck / "Solo.md"), "old solo");
}

TEST_F(ObsidianExportServiceTest, ProgressIsReportedAsNotesAreWritten) {
  // 300 notes of 20000 bytes make about 6 MB, enough work for an export to have progress to
  // report.
  for (int i = 0; i < 300; ++i) task("note " + std::to_string(i), std::nullopt, std::string(20000, 'x'));
  ObsidianExportService service(db());
  std::vector<VaultProgress> steps;
  service.setProgressListener([&steps](const VaultProgress& step) { steps.push_back(step); });
  const ObsidianExportResult result = runTask(service.exportVault(folder_ / "p"), std::chrono::minutes(2));
  ASSERT_TRUE(result.success);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().done, 0);
  // Neither the number of reports nor their spacing is fixed. They must start at 0, keep the same
  // total and never pass it.
  for (const VaultProgress& step : steps) {
    EXPECT_EQ(step.total, 300);
    EXPECT_LE(step.done, 300);
  }
}

}  // namespace
}  // namespace qiv
