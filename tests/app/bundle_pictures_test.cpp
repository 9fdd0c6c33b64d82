// Pictures, files and search as a user meets them in the real bundle: a
// picture pasted into a note from the clipboard (xclip serves it), resized
// through its menu and the resize dialog, replaced from a file chooser,
// saved to a file and deleted with its attachment; then a word in one note
// among ten thousand tasks is found and its task opened. Files attached
// through the choosers of the attachments section, renamed, exported and
// deleted. The sqlcipher tool reads the file after each exit.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/accessibility_watch.h"
#include "support/bundle_fixture.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writePicture(const fs::path& path, int width, int height, guint32 colour) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(picture, colour);
  gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

class BundlePicturesTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    scratch_ = test::scratchDir();
    file_ = test::freshDatabase("pictures.qiv");
  }

  // The picture in the note: the only image wider than the toolbar's icons.
  std::optional<Accessible> picture(GPid pid) {
    for (const Accessible& object : accessibleTree(pid)) {
      if ((object.role == "icon" || object.role == "image") && object.width >= 40 && object.height >= 20) return object;
    }
    return std::nullopt;
  }
  // Opens the picture's menu and chooses `entry`.
  void choose(GPid pid, const std::string& entry) {
    std::optional<Accessible> shown;
    ASSERT_TRUE(waitFor([&] { return (shown = picture(pid)).has_value(); })) << "no picture in the note";
    clickShown(*shown);
    ASSERT_TRUE(clickAccessible(pid, entry, "menu item")) << entry;
    ASSERT_TRUE(waitUntilNoneShown(pid, "menu item")) << "the menu stayed open after " << entry;
  }
  // Clicks what `pid` shows as `name` of `role` once it takes clicks.
  void press(GPid pid, const std::string& name, const std::string& role) {
    ASSERT_TRUE(clickAccessible(pid, name, role)) << role << " " << name;
  }
  // Presses the button `name` until a file chooser shows: the section and
  // the status bar are built again as a file is listed or the section
  // opens, and a press that meets a button going away is lost.
  void pressForChooser(GPid pid, Window main, const std::string& name) {
    ASSERT_TRUE(waitFor(
        [&] {
          press(pid, name, "push button");
          return waitFor(
              [&] {
                for (Window w : x_.shownWindowsOf(pid)) {
                  if (w != main && x_.titleOf(w).rfind("Qiv", 0) != 0) return true;
                }
                return false;
              },
              30s);
        },
        120s))
        << "no chooser after " << name;
  }
  // Clicks the `name` of `role` that `window` shows (a dialog's button
  // rather than the main window's of that name).
  void pressIn(GPid pid, Window window, const std::string& name, const std::string& role) {
    const test::Geometry frame = test::geometryOf(window);
    std::optional<Accessible> target;
    ASSERT_TRUE(waitFor([&] {
      for (const Accessible& object : accessibleTree(pid)) {
        if (object.name == name && object.role == role && object.enabled && object.width > 0 &&
            object.centreX() >= frame.x && object.centreX() < frame.x + frame.width && object.centreY() >= frame.y &&
            object.centreY() < frame.y + frame.height) {
          target = object;
        }
      }
      return target.has_value();
    })) << role << " " << name << " in " << frame;
    test::clickAt(target->centreX(), target->centreY());
  }
  // The text fields `window` shows and what holds the focus, one a line:
  // what a chooser held when it did not take a typed path.
  std::string chooserFields(GPid pid, Window window) {
    const test::Geometry frame = test::geometryOf(window);
    std::string shown;
    for (const Accessible& object : accessibleTree(pid)) {
      const bool inside = object.centreX() >= frame.x && object.centreX() < frame.x + frame.width &&
                          object.centreY() >= frame.y && object.centreY() < frame.y + frame.height;
      if (inside && (object.role == "text" || object.focused)) {
        shown += "\n  " + object.role + (object.focused ? " (focused)" : "") + ": \"" + object.name + "\"";
      }
    }
    return shown.empty() ? " no text field and no focus" : shown;
  }
  // The file chooser that opens next: a shown window of `pid` other than
  // `main`, titled `title` unless that is empty. Its location (or name)
  // field gets the absolute `path`, retyped until it holds it, and Return
  // is pressed until the chooser has gone.
  void answer(GPid pid, Window main, const std::string& title, const fs::path& path) {
    std::optional<Window> chooser;
    waitFor([&] {
      for (Window w : x_.shownWindowsOf(pid)) {
        if (w != main && (title.empty() ? x_.titleOf(w).rfind("Qiv", 0) != 0 : x_.titleOf(w) == title)) chooser = w;
      }
      return chooser.has_value();
    });
    ASSERT_TRUE(chooser) << "no chooser " << title;
    const bool typed = waitFor(
        [&] {
          // The chooser opens its location field itself for a typed "/"
          // (Ctrl+L would toggle it, hiding a field already shown).
          test::focusWindow(*chooser);
          pressKey("ctrl+a");
          typeText(path.string());
          return waitForAccessible(pid, path.string(), "text", 3s).has_value();
        },
        test::kBundleTimeout);
    ASSERT_TRUE(typed) << "the chooser never took " << path << "; it shows:" << chooserFields(pid, *chooser);
    ASSERT_TRUE(waitFor([&] {
      if (!x_.viewable(*chooser)) return true;
      test::focusWindow(*chooser);
      pressKey("Return");
      return waitFor([&] { return !x_.viewable(*chooser); }, 3s);
    })) << title << " stayed open";
  }
  // Opens the row menu of the attachment `file` and chooses `entry`.
  void rowMenu(GPid pid, const std::string& file, const std::string& entry) {
    std::optional<Accessible> more;
    ASSERT_TRUE(waitFor([&] {
      std::optional<Accessible> row;
      std::vector<Accessible> tree = accessibleTree(pid);
      for (const Accessible& object : tree) {
        if (object.name == file && object.role == "list item" && object.height > 0) row = object;
      }
      if (!row) return false;
      for (const Accessible& object : tree) {
        if (object.name == "More" && object.width > 0 && object.centreY() >= row->y &&
            object.centreY() < row->y + row->height) {
          more = object;
        }
      }
      return more.has_value();
    })) << "no row for " << file;
    test::clickAt(more->centreX(), more->centreY());
    press(pid, entry, "menu item");
  }
  bool listed(GPid pid, const std::string& file, bool shown = true) {
    return waitFor([&] {
      bool found = false;
      for (const Accessible& object : accessibleTree(pid)) {
        found = found || (object.name == file && object.role == "list item" && object.width > 0);
      }
      return found == shown;
    });
  }

  fs::path scratch_;
  fs::path file_;
};

TEST_F(BundlePicturesTest, APastedPictureIsResizedReplacedSavedAndDeletedAndSearchFindsOneNoteAmongTenThousand) {
  std::optional<Qiv> qiv;
  Window window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  addTaskByKeys("Pictures");
  addTaskByKeys("Archive");
  test::quitWithCtrlQ(qiv, window);
  // Ten thousand tasks: the archive's (collapsed, so the outline stays
  // short) and the one holding the word looked for.
  const std::string filled = sqlcipher(
      file_,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO tasks (parent_id, world_id, order_id, title, content, timestamp) "
      "SELECT CASE i WHEN 9000 THEN NULL ELSE (SELECT id FROM tasks WHERE title = 'Archive') END, "
      "printf('%08x-0000-4000-8000-%012x', i, i), 1000 + i, "
      "CASE i WHEN 9000 THEN 'Needle' ELSE 'Filler ' || i END, "
      "'[{\"insert\":\"note ' || i || CASE i WHEN 9000 THEN ' with marmalade' ELSE '' END || ' about things\\n\"}]', "
      "'2026-01-01T00:00:00.000Z' FROM n; SELECT count(*) FROM tasks;");
  ASSERT_EQ(filled, "10002\n");

  const fs::path pasted = scratch_ / "pasted.png";
  const fs::path replacement = scratch_ / "replacement.png";
  const fs::path saved = scratch_ / "saved.png";
  fs::remove(saved);
  writePicture(pasted, 200, 80, 0x3366aaff);
  writePicture(replacement, 90, 60, 0xaa6633ff);

  window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  const GPid pid = qiv->pid();
  clickRow(pid, "Pictures");
  std::optional<Accessible> editor;
  ASSERT_TRUE(waitFor([&] { return (editor = largestAccessible(pid, "text")).has_value(); })) << "no editor";
  clickShown(*editor);
  ASSERT_TRUE(offerOnClipboard(x_, "image/png", pasted, 6)) << "xclip never took the clipboard";
  pressKey("ctrl+v");
  std::optional<Accessible> shown;
  ASSERT_TRUE(waitFor([&] { return (shown = picture(pid)).has_value(); })) << "the pasted picture is not shown";
  EXPECT_EQ(shown->width, 200);

  // Resize to 120 px through the dialog.
  choose(pid, "Resize...");
  ASSERT_TRUE(waitForAccessible(pid, "100% of 200 px", "label"));
  std::optional<Accessible> width = waitForAccessible(pid, "Width", "text");
  ASSERT_TRUE(width);
  clickShown(*width);
  pressKey("ctrl+a");
  typeText("120");
  ASSERT_TRUE(waitForAccessible(pid, "60% of 200 px", "label"));
  ASSERT_TRUE(clickAccessible(pid, "Apply", "push button"));
  EXPECT_TRUE(waitFor([&] { return (shown = picture(pid)) && shown->width == 120; })) << "not resized";

  // Replace the picture's file: same attachment, same width, new picture.
  choose(pid, "Replace image...");
  answer(pid, window, "Replace image", replacement);
  choose(pid, "Resize...");
  EXPECT_TRUE(waitForAccessible(pid, "133% of 90 px", "label")) << "the replacement is not shown";
  ASSERT_TRUE(clickAccessible(pid, "Cancel", "push button"));
  ASSERT_TRUE(waitUntilNoneShown(pid, "push button", "Apply")) << "the resize dialog stayed open";

  // Save it to a file, then delete it with its attachment.
  // The confirmation shows for a few seconds only: on a loaded machine one
  // read of the tree can outlast it, so what the bus announced is kept.
  test::AccessibilityWatch watch(scratch_ / "shown.tsv", {pid});
  ASSERT_TRUE(watch.ready());
  choose(pid, "Save image as...");
  answer(pid, window, "Save image", saved);
  EXPECT_TRUE(waitFor([&] { return watch.showed(pid, "Saved: saved.png"); })) << "no confirmation of the saved picture";
  watch.stop();
  EXPECT_EQ(test::fileText(saved), test::fileText(replacement));
  choose(pid, "Delete image");
  EXPECT_TRUE(waitFor([&] { return !picture(pid); })) << "the picture stayed";

  // Search among the ten thousand; Enter opens the one found.
  pressKey("ctrl+shift+f");
  // The search field, a one-line text, takes the keyboard from the note.
  ASSERT_TRUE(waitFor([&] {
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.role == "text" && object.focused && object.height > 0 && object.height < 60) return true;
    }
    return false;
  })) << "the search field never took the keyboard";
  typeText("marmalade");
  ASSERT_TRUE(waitForAccessible(pid, "1 result", "label")) << "the search found nothing";
  pressKey("Return");
  EXPECT_TRUE(waitForAccessible(pid, "Needle", "label")) << "the found task was not opened";
  test::quitWithCtrlQ(qiv, window);

  EXPECT_EQ(sqlcipher(file_, "SELECT filename, removed FROM file ORDER BY id;"), "replacement.png|1\n")
      << "the pasted picture became an attachment, renamed by the replacement and deleted with the picture";
  EXPECT_EQ(sqlcipher(file_, "SELECT count(*) FROM history_file WHERE field = 'removed';"), "1\n");
  const std::string note = sqlcipher(file_, "SELECT content FROM tasks WHERE title = 'Pictures';");
  EXPECT_EQ(note.find("qiv-attachment://"), std::string::npos) << note;
}

TEST_F(BundlePicturesTest, FilesAreAttachedRenamedExportedAndDeletedThroughTheAttachmentsSection) {
  std::optional<Qiv> qiv;
  Window window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  test::quitWithCtrlQ(qiv, window);
  ASSERT_EQ(sqlcipher(file_, "INSERT INTO tasks (world_id, order_id, title, content, timestamp) VALUES "
                             "('0000aaaa-0000-4000-8000-000000000001', 1, 'Papers', '[{\"insert\":\"\\n\"}]', "
                             "'2026-01-01T00:00:00.000Z'); SELECT count(*) FROM tasks;"),
            "1\n");
  const fs::path alpha = scratch_ / "alpha.txt";
  const fs::path beta = scratch_ / "beta.bin";
  const fs::path exported = scratch_ / "exported-beta.bin";
  fs::remove(exported);
  std::ofstream(alpha, std::ios::binary) << "the first file\n";
  {
    std::ofstream out(beta, std::ios::binary);
    for (int i = 0; i < 70000; ++i) out.put(static_cast<char>(i * 31 % 256));
  }

  window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  const GPid pid = qiv->pid();
  press(pid, "Papers", "table cell");
  // The status bar's chip opens the section; its empty state adds the first
  // file, the bar's button the second.
  press(pid, "Attachments \u2014 click to show", "push button");
  pressForChooser(pid, window, "Add file");
  answer(pid, window, "", alpha);
  ASSERT_TRUE(listed(pid, "alpha.txt")) << "the first file is not listed";
  pressForChooser(pid, window, "Add attachment");
  answer(pid, window, "", beta);
  ASSERT_TRUE(listed(pid, "beta.bin")) << "the second file is not listed";

  rowMenu(pid, "alpha.txt", "Rename");
  std::optional<Window> rename = x_.waitForWindowTitled(pid, "Rename attachment");
  ASSERT_TRUE(rename);
  ASSERT_TRUE(waitFor([&] {
    test::focusWindow(*rename);
    pressKey("ctrl+a");
    typeText("gamma.txt");
    return waitForAccessible(pid, "gamma.txt", "text", 3s).has_value();
  }));
  pressKey("Return");
  ASSERT_TRUE(listed(pid, "gamma.txt")) << "not renamed";
  EXPECT_TRUE(listed(pid, "alpha.txt", false));

  rowMenu(pid, "beta.bin", "Export");
  answer(pid, window, "Export attachment", exported);
  EXPECT_TRUE(waitForAccessible(pid, "Exported: exported-beta.bin", "label"));
  EXPECT_EQ(run({"sh", "-c", "cmp " + test::shellQuoted(beta.string()) + " " + test::shellQuoted(exported.string()) +
                                 " && echo same"}),
            "same\n");

  rowMenu(pid, "gamma.txt", "Delete");
  std::optional<Window> confirm = x_.waitForWindowTitled(pid, "Delete attachment?");
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(waitForAccessible(pid, "Are you sure you want to delete \"gamma.txt\"?", "label"));
  pressIn(pid, *confirm, "Delete", "push button");
  EXPECT_TRUE(listed(pid, "gamma.txt", false)) << "the deleted file is still listed";
  EXPECT_TRUE(listed(pid, "beta.bin"));
  test::quitWithCtrlQ(qiv, window);

  EXPECT_EQ(sqlcipher(file_, "SELECT filename, removed FROM file ORDER BY id;"), "gamma.txt|1\nbeta.bin|0\n");
  EXPECT_EQ(sqlcipher(file_, "SELECT hex(content) FROM file WHERE filename = 'gamma.txt';"),
            run({"sh", "-c", "printf 'the first file\\n' | od -An -tx1 | tr -d ' \\n' | tr a-f A-F; echo"}));
  EXPECT_EQ(sqlcipher(file_, "SELECT length(content) FROM file WHERE filename = 'beta.bin';"), "70000\n");
  EXPECT_EQ(sqlcipher(file_, "SELECT count(*) FROM history_file WHERE field = 'filename';"), "3\n")
      << "two files named when stored, one renamed";
  EXPECT_EQ(sqlcipher(file_, "SELECT count(*) FROM history_file WHERE field = 'removed';"), "1\n");
}

}  // namespace
}  // namespace qiv::test
