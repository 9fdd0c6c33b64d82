// The outline as a user meets it in the real bundle: tasks made with the
// shortcuts, renamed in place, moved by keys and by dragging, deleted from
// the row menu; after a restart the same order, expansion and selection
// are back, and the sqlcipher tool reads dense order keys from the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_test.h"
#include "support/focus_watch.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BundleOutlineTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    file_ = test::scratchDir() / "outline.qiv";
    test::makeEmptyDatabase(file_);
  }

  // The outline row showing `title`, when one is on screen.
  std::optional<Accessible> row(GPid pid, const std::string& title) {
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.role == "table cell" && object.name == title && object.width > 0) return object;
    }
    return std::nullopt;
  }
  Accessible waitForRow(GPid pid, const std::string& title) {
    std::optional<Accessible> found;
    EXPECT_TRUE(waitFor([&] { return (found = row(pid, title)).has_value(); })) << "no row " << title;
    return found.value_or(Accessible{});
  }
  // The titles of the rows on screen, top to bottom.
  std::vector<std::string> rows(GPid pid, const std::vector<std::string>& titles) {
    std::vector<std::pair<int, std::string>> shown;
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.role == "table cell" && object.width > 0 &&
          std::find(titles.begin(), titles.end(), object.name) != titles.end()) {
        shown.emplace_back(object.y, object.name);
      }
    }
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> order;
    for (const auto& entry : shown) order.push_back(entry.second);
    return order;
  }
  // Runs `open`, which opens a rename field, types `text` once the field
  // has the keyboard, then runs `finish`. The field sits inside the tree
  // view, which shows only its cells in the tree of accessible objects; its
  // focus event tells that it is there.
  void rename(GPid pid, const std::function<void()>& open, const std::string& text,
              const std::function<void()>& finish) {
    test::FocusWatch focus(test::scratchDir() / "focus.txt", pid);
    ASSERT_TRUE(focus.ready());
    open();
    ASSERT_TRUE(focus.waitForFocus("text", "tree table")) << "no rename field for " << text;
    typeText(text);
    finish();
  }
  void clickRow(GPid pid, const std::string& title, int button = 1, int clicks = 1) {
    Accessible at = waitForRow(pid, title);
    run({"xdotool", "mousemove", std::to_string(at.centreX() + 40), std::to_string(at.centreY()), "click", "--repeat",
         std::to_string(clicks), "--delay", "80", std::to_string(button)});
  }
  // Drags the row `from`, grabbed at `grab` of its height, to `hold` of the
  // height of the row `to`, and drops it there.
  void drag(GPid pid, const std::string& from, double grab, const std::string& to, double hold) {
    Accessible source = waitForRow(pid, from), target = waitForRow(pid, to);
    const int x = source.centreX() + 40;
    const int y0 = source.y + static_cast<int>(source.height * grab);
    const int y1 = target.y + static_cast<int>(target.height * hold);
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y0), "mousedown", "1"});
    for (int step = 1; step <= 8; ++step) {
      run({"xdotool", "mousemove", std::to_string(x + step * 2), std::to_string(y0 + (y1 - y0) * step / 8)});
    }
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y1)});
    run({"xdotool", "mouseup", "1"});
  }

  fs::path file_;
};

TEST_F(BundleOutlineTest, TasksMadeRenamedMovedAndDeletedComeBackInOrderAfterARestart) {
  std::optional<Qiv> qiv;
  Window window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  const GPid pid = qiv->pid();
  const std::vector<std::string> all{"Alpha", "Beta", "Gamma", "Delta", "Omega", "Temp", "Nope"};

  for (const auto& [key, title] : std::vector<std::pair<std::string, std::string>>{
           {"ctrl+n", "Alpha"}, {"ctrl+n", "Beta"}, {"ctrl+shift+n", "Gamma"}, {"ctrl+n", "Delta"}}) {
    rename(pid, [&] { pressKey(key); }, title, [] { pressKey("Return"); });
    waitForRow(pid, title);
  }
  EXPECT_EQ(rows(pid, all), (std::vector<std::string>{"Alpha", "Beta", "Gamma", "Delta"}));

  // Escape drops the typed text; a click elsewhere keeps it.
  rename(pid, [&] { clickRow(pid, "Alpha", 1, 2); }, "Nope", [] { pressKey("Escape"); });
  rename(pid, [&] { clickRow(pid, "Delta", 1, 2); }, "Omega", [&] { clickRow(pid, "Alpha"); });
  waitForRow(pid, "Omega");
  EXPECT_FALSE(row(pid, "Nope"));

  // Gamma: out of Beta, above it, then under Alpha.
  // Each move is written before the next key acts on the outline: the
  // row's indent tells its level, the order its place.
  const auto showsInOrder = [&](const std::vector<std::string>& order) {
    return waitFor([&] { return rows(pid, all) == order; });
  };
  const auto indentOf = [&](const std::string& title) {
    const std::optional<Accessible> shown = row(pid, title);
    return shown ? shown->x : -1;
  };
  clickRow(pid, "Gamma");
  ASSERT_TRUE(waitForAccessible(pid, "Gamma", "label")) << "the status bar shows the selection";
  pressKey("alt+shift+Left");
  ASSERT_TRUE(waitFor([&] { return indentOf("Gamma") == indentOf("Alpha"); })) << "Gamma stayed inside Beta";
  pressKey("alt+shift+Up");
  EXPECT_TRUE(showsInOrder({"Alpha", "Gamma", "Beta", "Omega"})) << testing::PrintToString(rows(pid, all));
  pressKey("alt+shift+Right");
  ASSERT_TRUE(waitFor([&] { return indentOf("Gamma") > indentOf("Alpha"); })) << "Gamma did not go under Alpha";
  EXPECT_TRUE(showsInOrder({"Alpha", "Gamma", "Beta", "Omega"})) << testing::PrintToString(rows(pid, all));

  // Dragged by the middle onto Beta's middle: above Beta. Grabbed near its
  // top and held a little above Alpha's middle: inside Alpha, first.
  drag(pid, "Omega", 0.5, "Beta", 0.5);
  ASSERT_TRUE(waitFor([&] { return rows(pid, all) == std::vector<std::string>{"Alpha", "Gamma", "Omega", "Beta"}; }))
      << testing::PrintToString(rows(pid, all));
  drag(pid, "Beta", 0.1, "Alpha", 0.45);
  ASSERT_TRUE(waitFor([&] { return rows(pid, all) == std::vector<std::string>{"Alpha", "Beta", "Gamma", "Omega"}; }))
      << testing::PrintToString(rows(pid, all));

  // Grabbed by its top edge and held at Gamma's bottom: below Gamma.
  drag(pid, "Beta", 0.05, "Gamma", 0.95);
  ASSERT_TRUE(waitFor([&] { return rows(pid, all) == std::vector<std::string>{"Alpha", "Gamma", "Beta", "Omega"}; }))
      << testing::PrintToString(rows(pid, all));

  rename(pid, [&] { pressKey("ctrl+n"); }, "Temp", [] { pressKey("Return"); });
  waitForRow(pid, "Temp");
  clickRow(pid, "Temp", 3);
  ASSERT_TRUE(test::clickAccessible(pid, "Delete", "menu item"));
  ASSERT_TRUE(waitFor([&] { return !row(pid, "Temp"); }));

  clickRow(pid, "Gamma");
  ASSERT_TRUE(waitForAccessible(pid, "Gamma", "label")) << "the status bar shows the selection";
  test::quitWithCtrlQ(qiv, window);

  // Dense keys 0..n-1 under every parent, in the order shown.
  EXPECT_EQ(sqlcipher(file_,
                      "SELECT coalesce(p.title, '-') || ':' || group_concat(t.title || '=' || t.order_id, ',') "
                      "FROM (SELECT * FROM tasks WHERE removed = 0 ORDER BY order_id) t "
                      "LEFT JOIN tasks p ON p.id = t.parent_id GROUP BY t.parent_id ORDER BY t.parent_id;"),
            "-:Alpha=0,Omega=1\nAlpha:Gamma=0,Beta=1\n");
  EXPECT_NE(sqlcipher(file_, "SELECT value FROM properties WHERE type = 'ui_tree_state';").find("selectedPath"),
            std::string::npos);

  window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  waitForRow(qiv->pid(), "Gamma");
  EXPECT_EQ(rows(qiv->pid(), all), (std::vector<std::string>{"Alpha", "Gamma", "Beta", "Omega"}))
      << "Alpha is open again";
  EXPECT_TRUE(waitForAccessible(qiv->pid(), "Gamma", "label")) << "Gamma is selected again";
  test::quitWithCtrlQ(qiv, window);
}

// The number of colours in a region of a PNG, as ImageMagick counts them.
int coloursIn(const fs::path& png, int x, int y, int width, int height) {
  const std::string count = run({"convert", png.string(), "-crop",
                                 std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                                     std::to_string(y),
                                 "+repage", "-format", "%k", "info:"});
  return count.empty() ? -1 : std::stoi(count);
}

// Each of A, B under A, C under B in turn gains its first child while the
// outline shows: each row shows its child count at once, at every depth,
// and the childless last row shows none.
TEST_F(BundleOutlineTest, EveryRowThatGainsAChildShowsItsCountAtOnceAtEveryDepth) {
  file_ = test::freshDatabase("child_counts.qiv");
  std::optional<Qiv> qiv;
  Window window = test::startOn(x_, qiv, file_);
  ASSERT_NE(window, 0u);
  const GPid pid = qiv->pid();
  const std::vector<std::string> chain{"Alpha", "Beta", "Gamma", "Delta"};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    rename(pid, [&] { pressKey(i == 0 ? "ctrl+n" : "ctrl+shift+n"); }, chain[i], [] { pressKey("Return"); });
    waitForRow(pid, chain[i]);
  }
  // The count sits at the right end of a row, left of the narrow column of
  // the running mark: one colour there (the row's background) means no
  // count is drawn.
  const fs::path shot = test::scratchDir() / "child-counts.png";
  std::optional<Accessible> table;
  ASSERT_TRUE(waitFor([&] { return (table = largestAccessible(pid, "tree table")).has_value(); }))
      << describeShown(pid);
  const auto badgeColours = [&](const std::string& title) {
    const Geometry shown = test::geometryOf(window);
    const Accessible cell = waitForRow(pid, title);
    return coloursIn(shot, table->x - shown.x + table->width - 28 - 34, cell.y - shown.y + 3, 32, cell.height - 6);
  };
  std::map<std::string, int> colours;
  EXPECT_TRUE(waitFor([&] {
    if (!test::saveScreenshot(window, shot)) return false;
    for (const std::string& title : chain) colours[title] = badgeColours(title);
    return colours["Alpha"] > 2 && colours["Beta"] > 2 && colours["Gamma"] > 2;
  })) << testing::PrintToString(colours);
  EXPECT_EQ(colours["Delta"], 1) << "a row without children shows no count";
  test::quitWithCtrlQ(qiv, window);
}

// A user who types as soon as the window shows, before the library has
// loaded, and a title right after Ctrl+N, loses nothing: the window holds
// the keys until the outline can take them, and the outline holds the
// title until its rename field opens.
TEST_F(BundleOutlineTest, KeysTypedAsSoonAsTheWindowShowsAndRightAfterCtrlNMakeTheTasks) {
  file_ = test::freshDatabase("typed_ahead.qiv");
  std::optional<Qiv> qiv;
  qiv.emplace(std::vector<std::string>{file_.string()});
  const GPid pid = qiv->pid();
  std::optional<Window> early;
  ASSERT_TRUE(waitFor([&] {
    const std::vector<Window> shown = x_.shownWindowsOf(pid);
    if (!shown.empty()) early = shown.front();
    return early.has_value();
  }));
  focusWindow(*early);
  // The launcher sets the icon once the library's first frame is drawn.
  const bool beforeTheLibrary = x_.cardinals(*early, "_NET_WM_ICON").empty();
  pressKey("ctrl+n");
  typeText("Early");
  pressKey("Return");
  std::optional<Window> window = waitForMainWindow(x_, pid, file_);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitFor([&] { return row(pid, "Early").has_value(); }))
      << (beforeTheLibrary ? "typed before the library's first frame" : "typed after the first frame")
      << "; shown:" << describeShown(pid);
  pressKey("ctrl+n");
  typeText("Right after");
  pressKey("Return");
  EXPECT_TRUE(waitFor([&] { return row(pid, "Right after").has_value(); })) << "shown:" << describeShown(pid);
  test::quitWithCtrlQ(qiv, *window);
  EXPECT_EQ(sqlcipher(file_, "SELECT title FROM tasks WHERE removed = 0 ORDER BY order_id;"), "Early\nRight after\n");
}

}  // namespace
}  // namespace qiv::test
