// The preferences as a user meets them in the real bundle: Ctrl+, opens
// them over the main screen, clicks through the X server change settings
// that the main window shows at once, and every way out but OK leaves the
// preferences file as it was, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mean brightness, 0 .. 65535, of a screenshot's left strip (the outline
// pane, which the centred dialog does not cover), read by ImageMagick.
double brightness(const fs::path& png) {
  std::string mean = run({"convert", png.string(), "-crop", "200x400+0+40", "-colorspace", "Gray", "-format",
                          "%[fx:mean*65535]", "info:"});
  return mean.empty() ? -1 : std::stod(mean);
}

class BundlePreferencesTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    config_ = test::freshConfigDir();
    database_ = test::freshDatabase("plain.qiv");
  }
  fs::path screenshot(const std::string& name) const { return fs::path(QIV_SCREENSHOT_DIR) / (name + ".png"); }
  fs::path preferences() const { return config_ / "preferences.json"; }

  Window openPreferences(Qiv& qiv, Window main) {
    test::focusWindow(main);
    pressKey("ctrl+comma");
    std::optional<Window> dialog = x_.waitForWindowTitled(qiv.pid(), "Preferences", test::kBundleTimeout);
    EXPECT_TRUE(dialog) << "Ctrl+, opened no preferences";
    if (dialog) EXPECT_TRUE(waitForAccessible(qiv.pid(), "Appearance", "page tab"));
    return dialog.value_or(0);
  }

  // The number field of the "Size:" row of the font group titled `group`
  // (the first row of that label below the group's title).
  std::optional<Accessible> sizeField(GPid pid, const std::string& group) {
    std::optional<Accessible> found;
    waitFor([&] {
      const std::vector<Accessible> tree = accessibleTree(pid);
      std::optional<Accessible> title, size;
      for (const Accessible& object : tree) {
        if (object.role == "label" && object.name == group && object.width > 0) title = object;
      }
      for (const Accessible& object : tree) {
        if (title && object.role == "label" && object.name == "Size:" && object.y > title->y &&
            (!size || object.y < size->y)) {
          size = object;
        }
      }
      found.reset();
      for (const Accessible& object : tree) {
        if (size && object.role == "text" && object.x > size->x && std::abs(object.centreY() - size->centreY()) < 12) {
          found = object;
        }
      }
      return found.has_value();
    });
    return found;
  }
  // Selects what the field at `field` of the dialog `dialog` holds and
  // types `text` over it.
  void typeInto(Window dialog, const Accessible& field, const std::string& text) {
    test::focusWindow(dialog);
    test::clickShown(field);
    pressKey("ctrl+a");
    typeText(text);
  }
  // Starts the bundle on the test's store into `qiv` and opens the
  // preferences from its main window `main`: `dialog`.
  void startAndOpenPreferences(std::optional<Qiv>& qiv, Window& main, Window& dialog) {
    main = test::startOn(x_, qiv, database_);
    ASSERT_NE(main, 0u);
    dialog = openPreferences(*qiv, main);
    ASSERT_NE(dialog, 0u);
  }
  // Clicks OK in the dialog `dialog` and waits until it has gone.
  void closeWithOk(GPid pid, Window dialog) {
    ASSERT_TRUE(clickAccessible(pid, "OK", "push button"));
    ASSERT_TRUE(waitFor([&] { return !x_.viewable(dialog); }));
  }
  bool holds(const std::string& text) { return test::fileText(preferences()).find(text) != std::string::npos; }

  fs::path config_, database_;
};

// A size typed and never entered counts when OK is clicked and when the
// focus moves on; one that is refused says why beside the box.
TEST_F(BundlePreferencesTest, ATypedSizeCountsOnOkAndWhenTheFocusMovesOnAndARefusedOneSaysWhy) {
  std::optional<Qiv> qiv;
  Window main = 0, dialog = 0;
  ASSERT_NO_FATAL_FAILURE(startAndOpenPreferences(qiv, main, dialog));
  const GPid pid = qiv->pid();
  std::optional<Accessible> editor = sizeField(pid, "Editor font (the text of a note)");
  ASSERT_TRUE(editor) << test::describeShown(pid);
  typeInto(dialog, *editor, "18");
  ASSERT_NO_FATAL_FAILURE(closeWithOk(pid, dialog));
  EXPECT_TRUE(waitFor([&] { return holds("\"font_size\": 18"); })) << test::fileText(preferences());

  dialog = openPreferences(*qiv, main);
  ASSERT_NE(dialog, 0u);
  std::optional<Accessible> tree = sizeField(pid, "Tree font (the outline)");
  ASSERT_TRUE(tree) << test::describeShown(pid);
  typeInto(dialog, *tree, "16");
  pressKey("Tab");
  EXPECT_TRUE(waitFor([&] { return holds("\"tree_font_size\": 16"); })) << test::fileText(preferences());
  typeInto(dialog, *tree, "60");
  pressKey("Tab");
  EXPECT_TRUE(waitForAccessible(pid, "\u201c60\u201d is not a size from 8 to 48 pt; the size stays 16.", "label"))
      << test::describeShown(pid);
  EXPECT_TRUE(holds("\"tree_font_size\": 16"));
  ASSERT_NO_FATAL_FAILURE(closeWithOk(pid, dialog));
  test::quitWithCtrlQ(qiv, main);
}

TEST_F(BundlePreferencesTest, ChangesShowAtOnceAndEveryWayOutButOkPutsTheFileBack) {
  // A first visit that ends with OK stores the settings the test changes
  // later, so that the file holds each of their keys.
  std::optional<Qiv> qiv;
  Window main = 0, dialog = 0;
  ASSERT_NO_FATAL_FAILURE(startAndOpenPreferences(qiv, main, dialog));
  const GPid pid = qiv->pid();
  ASSERT_TRUE(clickAccessible(pid, "Light", "radio button"));
  ASSERT_TRUE(waitFor([&] { return holds("\"theme_mode\""); }));
  ASSERT_TRUE(clickAccessible(pid, "Behavior", "page tab"));
  for (const char* box : {"Show seconds", "Insert tabs as spaces"}) {
    for (int click = 0; click < 2; ++click) {
      // Each click is stored at once: the next waits until the file moved.
      const std::string stored = test::fileText(preferences());
      ASSERT_TRUE(clickAccessible(pid, box, "check box"));
      ASSERT_TRUE(waitFor([&] { return test::fileText(preferences()) != stored; })) << box << " was not stored";
    }
  }
  ASSERT_TRUE(waitFor([&] {
    return holds("\"show_seconds\": false") && holds("\"editor_tab_as_spaces\": true");
  })) << test::fileText(preferences());
  ASSERT_NO_FATAL_FAILURE(closeWithOk(pid, dialog));
  const std::string before = test::fileText(preferences());
  ASSERT_FALSE(before.empty());

  for (const std::string way : {"Cancel", "Escape", "click outside"}) {
    SCOPED_TRACE(way);
    dialog = openPreferences(*qiv, main);
    ASSERT_NE(dialog, 0u);
    const std::string tag = way == "click outside" ? "outside" : way == "Escape" ? "escape" : "cancel";
    ASSERT_TRUE(test::saveScreenshot(main, screenshot("preferences-bundle-" + tag + "-light")));
    ASSERT_TRUE(clickAccessible(pid, "Dark", "radio button"));
    ASSERT_TRUE(waitFor([&] { return test::fileText(preferences()) != before; })) << "stored at once";
    const fs::path light = screenshot("preferences-bundle-" + tag + "-light");
    const fs::path dark = screenshot("preferences-bundle-" + tag + "-dark");
    EXPECT_TRUE(waitFor([&] {
      return test::saveScreenshot(main, dark) && brightness(dark) < brightness(light) - 5000;
    }, 20s)) << "the main window turns dark while the dialog is open";
    ASSERT_TRUE(clickAccessible(pid, "Behavior", "page tab"));
    ASSERT_TRUE(clickAccessible(pid, "Show seconds", "check box"));
    ASSERT_TRUE(clickAccessible(pid, "Insert tabs as spaces", "check box"));
    ASSERT_TRUE(waitFor([&] { return holds("\"show_seconds\": true") && holds("\"editor_tab_as_spaces\": false"); }));

    if (way == "Cancel") {
      ASSERT_TRUE(clickAccessible(pid, "Cancel", "push button"));
    } else if (way == "Escape") {
      test::focusWindow(dialog);
      pressKey("Escape");
    } else {
      // A spot of the main window that the dialog does not cover.
      test::Geometry shown = test::geometryOf(dialog), window = test::geometryOf(main);
      int x = shown.x + shown.width + 40 < window.x + window.width ? shown.x + shown.width + 20 : window.x + 20;
      test::clickAt(x, window.y + window.height - 60);
    }
    ASSERT_TRUE(waitFor([&] { return !x_.viewable(dialog); })) << "the dialog closed";
    EXPECT_TRUE(waitFor([&] { return test::fileText(preferences()) == before; }, 10s)) << test::fileText(preferences());
  }
  test::quitWithCtrlQ(qiv, main);
}

}  // namespace
}  // namespace qiv::test
