// What a new user sees, in the real bundle: the screens in the light and the
// dark theme, wide and compact, saved as screenshots and measured (text and
// symbols against what lies behind them), the open note following the
// editor font of the preferences at once, and the desktop typing a .qiv
// file after the first start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"
#include "support/zone_override.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- Measuring a screenshot --------------------------------------------------------------

struct Colour {
  double r = 0, g = 0, b = 0;  // 0 .. 255
  long count = 0;              // pixels of this colour in the region
};

// The relative luminance of `c` as the contrast formula of the web's
// accessibility guidelines defines it.
double luminance(const Colour& c) {
  auto channel = [](double v) {
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(const Colour& a, const Colour& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A screenshot's pixels, decoded once by ImageMagick into 8-bit RGB: every
// region of it is measured here, not by a program started per region.
class Picture {
 public:
  explicit Picture(const fs::path& png) {
    const fs::path raw = test::scratchDir() / "picture.ppm";
    fs::remove(raw);
    run({"convert", png.string(), "-alpha", "off", "-depth", "8", "ppm:" + raw.string()});
    std::istringstream in(test::fileText(raw));
    // "P6 <width> <height> 255" and one byte of white space before the pixels.
    std::string magic;
    int maximum = 0;
    in >> magic >> width_ >> height_ >> maximum;
    in.get();
    if (magic != "P6" || maximum != 255 || width_ <= 0 || height_ <= 0) {
      width_ = height_ = 0;
      return;
    }
    pixels_.resize(static_cast<std::size_t>(width_) * height_ * 3);
    in.read(reinterpret_cast<char*>(pixels_.data()), static_cast<std::streamsize>(pixels_.size()));
    if (in.gcount() != static_cast<std::streamsize>(pixels_.size())) width_ = height_ = 0;
  }

  bool empty() const { return width_ == 0; }

  // The colours of the region (x, y, width, height in the image's pixels,
  // clipped to the image), with how many pixels show each.
  std::vector<Colour> histogram(int x, int y, int width, int height) const {
    std::map<std::uint32_t, long> counts;
    for (int row = std::max(y, 0); row < std::min(y + height, height_); ++row) {
      for (int column = std::max(x, 0); column < std::min(x + width, width_); ++column) {
        const std::uint8_t* p = &pixels_[(static_cast<std::size_t>(row) * width_ + column) * 3];
        ++counts[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]];
      }
    }
    std::vector<Colour> colours;
    for (const auto& [rgb, count] : counts) {
      colours.push_back({double(rgb >> 16), double((rgb >> 8) & 0xff), double(rgb & 0xff), count});
    }
    return colours;
  }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// How the content of a region stands out from its background: the
// commonest colour is taken for the background, the colour that differs
// most from it (among colours of at least two pixels, so one stray pixel
// of anti-aliasing decides nothing) for the text or symbol. None when the
// region shows a single colour.
std::optional<double> regionContrast(const Picture& picture, int x, int y, int width, int height) {
  std::vector<Colour> colours = picture.histogram(x, y, width, height);
  if (colours.size() < 2) return std::nullopt;
  const Colour background = *std::max_element(colours.begin(), colours.end(),
                                              [](const Colour& a, const Colour& b) { return a.count < b.count; });
  double best = 1.0;
  for (const Colour& c : colours) {
    if (c.count >= 2) best = std::max(best, contrast(c, background));
  }
  return best;
}

// Every object of `tree` that shows text or a symbol and takes input, with
// the contrast of its region in `png`, a screenshot of the window at
// `window`; the ones below `minimum` as "role 'name' 3.1:1" lines.
std::string lowContrastObjects(const std::vector<Accessible>& tree, const fs::path& png, const Geometry& window,
                               double minimum, int* measured) {
  const Picture picture(png);
  EXPECT_FALSE(picture.empty()) << "no pixels read from " << png;
  static const std::vector<std::string> kRoles = {"push button", "toggle button", "label",        "menu item",
                                                  "page tab",    "check box",     "radio button", "combo box",
                                                  "menu",        "table cell"};
  std::string low;
  for (const Accessible& object : tree) {
    if (std::find(kRoles.begin(), kRoles.end(), object.role) == kRoles.end() || !object.enabled) continue;
    // An unnamed cell is a row's empty column, which shows no text.
    if (object.role == "table cell" && object.name.empty()) continue;
    const int x = object.x - window.x, y = object.y - window.y;
    if (object.width < 8 || object.height < 8 || x < 0 || y < 0 || x + object.width > window.width ||
        y + object.height > window.height) {
      continue;
    }
    std::optional<double> ratio = regionContrast(picture, x, y, object.width, object.height);
    if (!ratio) continue;
    ++*measured;
    if (*ratio < minimum) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f:1", *ratio);
      low += object.role + " '" + object.name + "' at " + std::to_string(x) + "," + std::to_string(y) + " " + text +
             "\n";
    }
  }
  return low;
}

// --- The fixture -------------------------------------------------------------------------

struct TextFont {
  int x = 0, y = 0, width = 0, height = 0;
  std::string family, size;
};

// The fonts of the text objects `pid` shows, read over the accessibility bus.
std::vector<TextFont> textFonts(GPid pid) {
  std::vector<TextFont> fonts;
  std::istringstream lines(run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/atspi_text_font.py", std::to_string(pid)}));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() < 4) continue;
    fields.resize(6);
    fonts.push_back({std::stoi(fields[0]), std::stoi(fields[1]), std::stoi(fields[2]), std::stoi(fields[3]),
                     fields[4], fields[5]});
  }
  return fonts;
}

// The font of the largest text object: the note editor on the main screen.
std::optional<TextFont> editorFont(GPid pid) {
  std::optional<TextFont> best;
  for (const TextFont& font : textFonts(pid)) {
    if (!best || font.width * font.height > best->width * best->height) best = font;
  }
  return best;
}

class BundleLookTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    config_ = test::freshConfigDir();
    home_ = std::getenv("HOME");
  }

  // The bundles started here keep the test's zone: the interval put hours
  // before now stays on today's date (its day is the one shown open) at any
  // hour the test runs.
  test::ZoneOverride zone_{test::zoneWhereItIsNoonNow().c_str()};

  fs::path screenshot(const std::string& name) const { return fs::path(QIV_SCREENSHOT_DIR) / (name + ".png"); }
  fs::path preferences() const { return config_ / "preferences.json"; }

  // Asks for `width`; the window may keep a little more when its content
  // needs it, on the same side of the compact layout's 600 pixels.
  void resize(Window window, int width) {
    run({"xdotool", "windowsize", std::to_string(window), std::to_string(width), "720"});
    EXPECT_TRUE(waitFor(
        [&] {
          const int now = test::geometryOf(window).width;
          return now >= width && now < width + 60 && (now < 600) == (width < 600);
        },
        10s))
        << width << ": " << test::geometryOf(window);
  }

  // Waits until the screenshot of `window` at `file` stops changing (the
  // last frame drawn), then keeps it; false when it never settled.
  bool settledScreenshot(Window window, const fs::path& file) {
    std::string previous;
    return waitFor(
        [&] {
          if (!test::saveScreenshot(window, file)) return false;
          std::string now = test::fileText(file);
          const bool same = !previous.empty() && now == previous;
          previous = std::move(now);
          return same;
        },
        30s);
  }

  // Attaches a short Ogg Opus recording, made by GStreamer, to the selected
  // task through the status bar's attachments and GTK's chooser.
  void addVoiceMemo(Qiv& qiv) {
    const fs::path memo = test::scratchDir() / "memo 2025-03-05 09-30.opus";
    ASSERT_EQ(run({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=40", "!", "audioconvert", "!", "opusenc", "!",
                   "oggmux", "!", "filesink", "location=" + memo.string()}),
              "");
    ASSERT_TRUE(fs::exists(memo));
    ASSERT_TRUE(clickAccessible(qiv.pid(), "Attachments \u2014 click to show", "push button"))
        << test::describeShown(qiv.pid());
    ASSERT_TRUE(clickAccessible(qiv.pid(), "Add attachment", "push button"));
    std::optional<Window> chooser = x_.waitForWindowTitled(qiv.pid(), "Add Attachments", test::kBundleTimeout);
    ASSERT_TRUE(chooser) << "the chooser has a title";
    bool typed = false;
    for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
      test::focusWindow(*chooser);
      pressKey("ctrl+l");
      pressKey("ctrl+a");
      typeText(memo.string());
      typed = waitForAccessible(qiv.pid(), memo.string(), "text", 5s).has_value();
    }
    ASSERT_TRUE(typed) << test::describeShown(qiv.pid());
    pressKey("Return");
    ASSERT_TRUE(waitFor([&] { return !x_.viewable(*chooser); }));
    ASSERT_TRUE(waitForAccessible(qiv.pid(), memo.filename().string(), "label")) << test::describeShown(qiv.pid());
  }

  Window openPreferences(Qiv& qiv, Window main) {
    test::focusWindow(main);
    pressKey("ctrl+comma");
    std::optional<Window> dialog = x_.waitForWindowTitled(qiv.pid(), "Preferences", test::kBundleTimeout);
    EXPECT_TRUE(dialog) << "Ctrl+, opened no preferences";
    if (dialog) EXPECT_TRUE(waitForAccessible(qiv.pid(), "Appearance", "page tab"));
    return dialog.value_or(0);
  }

  // Checks the contrast of what `window` shows in `png` and says how many
  // objects it measured; only the objects of that window count.
  void expectReadable(Qiv& qiv, Window window, const fs::path& png) {
    int measured = 0;
    const std::string title = x_.titleOf(window);
    std::vector<Accessible> own;
    bool inWindow = false;
    for (const Accessible& object : accessibleTree(qiv.pid())) {
      if (object.depth == 0) inWindow = object.name == title;
      if (inWindow) own.push_back(object);
    }
    EXPECT_FALSE(own.empty()) << "no accessible window titled " << title;
    // Measured over the whole screen, where the bus's screen coordinates
    // hold whatever borders or shadows the window's own picture includes.
    const fs::path screen = test::scratchDir() / "screen.png";
    run({"import", "-window", "root", screen.string()});
    const std::string low = lowContrastObjects(own, screen, Geometry{0, 0, 1920, 1080}, 4.5, &measured);
    EXPECT_GT(measured, 0) << png;
    EXPECT_EQ(low, "") << "below 4.5:1 in " << png;
  }

  // The first shown object of `role` whose name `named` accepts, in the
  // window titled `title`.
  std::optional<Accessible> accessibleIn(GPid pid, const std::string& title, const std::string& role,
                                         const std::function<bool(const std::string&)>& named) {
    bool inWindow = false;
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.depth == 0) inWindow = object.name == title;
      if (inWindow && object.role == role && object.width > 0 && named(object.name)) return object;
    }
    return std::nullopt;
  }

  // Waits for the time-interval dialog titled `title`, keeps its screenshot
  // as `name` (measured in the dark theme) and cancels it.
  void intervalDialog(Qiv& qiv, const std::string& title, const std::string& name, bool dark) {
    std::optional<Window> dialog = x_.waitForWindowTitled(qiv.pid(), title, test::kBundleTimeout);
    ASSERT_TRUE(dialog) << test::describeShown(qiv.pid());
    const auto isCancel = [](const std::string& text) { return text == "Cancel"; };
    ASSERT_TRUE(waitFor([&] { return accessibleIn(qiv.pid(), title, "push button", isCancel).has_value(); }));
    const fs::path shot = screenshot(name);
    ASSERT_TRUE(settledScreenshot(*dialog, shot));
    if (dark) expectReadable(qiv, *dialog, shot);
    const std::optional<Accessible> cancel = accessibleIn(qiv.pid(), title, "push button", isCancel);
    ASSERT_TRUE(cancel);
    test::clickAt(cancel->centreX(), cancel->centreY());
    ASSERT_TRUE(waitFor([&] { return !x_.viewable(*dialog); }));
  }

  // Starts the bundle into `qiv` on a fresh store `name` that holds one
  // task, `title` with the note `note` (Delta JSON), written before with
  // `preferences` (JSON text) when given, and selects that task; `main` is
  // its main window.
  void startOnOneTask(std::optional<Qiv>& qiv, Window& main, const std::string& name, const std::string& title,
                      const std::string& note, const std::optional<std::string>& preferences = std::nullopt) {
    const fs::path file = test::freshDatabase(name);
    ASSERT_TRUE(test::makeTablesByAFirstStart(x_, file));
    ASSERT_EQ(test::sqlcipher(file, "INSERT INTO tasks (world_id, order_id, title, content, timestamp) VALUES "
                                    "('0000aaaa-0000-4000-8000-000000000003', 1, '" + title + "', '" + note +
                                        "', '2026-01-01T00:00:00.000Z'); SELECT count(*) FROM tasks;"),
              "1\n");
    if (preferences) test::writePreferencesText(*preferences);
    main = test::startOn(x_, qiv, file);
    ASSERT_NE(main, 0u);
    test::clickRow(qiv->pid(), title);
  }

  fs::path config_, home_;
};

TEST_F(BundleLookTest, EveryScreenInBothThemesAndLayoutsShowsItsTextAndSymbolsReadably) {
  const fs::path file = test::freshDatabase("look.qiv");
  // A task with a note and a child, written while the program is not
  // running, so that its first run shows them.
  ASSERT_TRUE(test::makeTablesByAFirstStart(x_, file));
  ASSERT_EQ(test::sqlcipher(file, "INSERT INTO tasks (world_id, order_id, title, content, timestamp) VALUES "
                                  "('0000aaaa-0000-4000-8000-000000000001', 1, 'Plan the week', "
                                  "'[{\"insert\":\"Call the printer about the invoice.\\n\"}]', "
                                  "'2026-01-01T00:00:00.000Z'); "
                                  "INSERT INTO tasks (parent_id, world_id, order_id, title, content, timestamp) "
                                  "SELECT id, '0000aaaa-0000-4000-8000-000000000002', 1, 'Order paper', "
                                  "'[{\"insert\":\"\\n\"}]', '2026-01-01T00:00:00.000Z' FROM tasks "
                                  "WHERE title = 'Plan the week'; "
                                  // A finished interval of 35 minutes today, for the Timeline to edit.
                                  "INSERT INTO timeline (task_id, world_id, start_time, end_time, timestamp) SELECT id, "
                                  "'0000aaaa-0000-4000-8000-000000000003', "
                                  "strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', '-3 hours'), "
                                  "strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', '-3 hours', '+35 minutes'), "
                                  "'2026-01-01T00:00:00.000Z' FROM tasks WHERE title = 'Plan the week'; "
                                  "SELECT count(*) FROM tasks;"),
            "2\n");
  struct Theme {
    const char* name;
    int mode;  // the stored theme_mode
  };
  for (const Theme theme : {Theme{"light", 1}, Theme{"dark", 2}}) {
    SCOPED_TRACE(theme.name);
    const std::string tag = theme.name;
    const bool dark = tag == "dark";
    test::writePreferencesText(R"({"theme_mode": )" + std::to_string(theme.mode) + "}");

    // The password dialog of a new file, with a message it showed and then
    // took back as the password grew.
    const fs::path created = test::scratchDir() / ("new-" + tag + ".qiv");
    {
      Qiv qiv({created.string()});
      // The first window of a start: as slow as an open on a loaded machine.
      std::optional<Window> dialog = x_.waitForWindowTitled(qiv.pid(), "Set Database Password", test::kOpenTimeout);
      ASSERT_TRUE(dialog);
      std::optional<Accessible> field;
      ASSERT_TRUE(waitFor([&] { return (field = largestAccessible(qiv.pid(), "password text")).has_value(); }));
      test::focusWindow(*dialog);
      test::clickAt(field->centreX(), field->centreY());
      typeText("abc");
      ASSERT_TRUE(clickAccessible(qiv.pid(), "Create", "push button"));
      ASSERT_TRUE(waitForAccessible(qiv.pid(), "Password must be at least 4 characters", "label"));
      test::clickAt(field->centreX(), field->centreY());
      pressKey("End");
      typeText("D3fg!x");
      EXPECT_TRUE(waitFor([&] {
        for (const Accessible& object : accessibleTree(qiv.pid())) {
          if (object.name == "Password must be at least 4 characters" && object.width > 0) return false;
        }
        return true;
      })) << "the length message follows the typed text";
      const fs::path shot = screenshot("look-password-typing-" + tag);
      ASSERT_TRUE(settledScreenshot(*dialog, shot));
      if (dark) expectReadable(qiv, *dialog, shot);
      ASSERT_TRUE(clickAccessible(qiv.pid(), "Cancel", "push button"));
      std::optional<Window> welcome = x_.waitForWindowTitled(qiv.pid(), "Qiv", test::kBundleTimeout);
      ASSERT_TRUE(welcome);
      x_.requestClose(*welcome);
      EXPECT_EQ(qiv.waitForExit(), 0);
    }

    std::optional<Qiv> qiv;
    Window main = test::startOn(x_, qiv, file);
    ASSERT_NE(main, 0u);
    test::clickRow(qiv->pid(), "Plan the week");
    if (!dark) addVoiceMemo(*qiv);
    // Wide, compact, and wide again: what each layout hides stays hidden
    // after a switch.
    int switches = 0;
    for (const int width : {1280, 500, 1280}) {
      const std::string layout = std::string(width < 600 ? "compact" : "wide") + (switches++ == 2 ? "-again" : "");
      SCOPED_TRACE(layout);
      resize(main, width);
      ASSERT_TRUE(waitForAccessible(qiv->pid(), "Plan the week", "table cell"));
      const fs::path shot = screenshot("look-main-" + layout + "-" + tag);
      ASSERT_TRUE(settledScreenshot(main, shot));
      if (dark) expectReadable(*qiv, main, shot);
    }
    resize(main, 1280);

    // At the default width the whole toolbar is reachable: what does not fit
    // waits in the "More" menu.
    ASSERT_TRUE(clickAccessible(qiv->pid(), "More commands", "push button")) << test::describeShown(qiv->pid());
    // The menu opens as a popup of its own, which the accessibility bus does
    // not list: the screen shows it.
    const fs::path moreShot = screenshot("look-toolbar-more-" + tag);
    run({"import", "-window", "root", moreShot.string()});
    pressKey("Escape");

    // A menu of the menu bar, which opens as a window of its own.
    test::focusWindow(main);
    ASSERT_TRUE(clickAccessible(qiv->pid(), "File", "menu"));
    ASSERT_TRUE(waitForAccessible(qiv->pid(), "Exit", "menu item"));
    const fs::path menuShot = screenshot("look-menu-" + tag);
    ASSERT_TRUE(waitFor([&] {
      run({"import", "-window", "root", menuShot.string()});
      return fs::exists(menuShot);
    }));
    if (dark) {
      int measured = 0;
      std::vector<Accessible> items;
      for (const Accessible& object : accessibleTree(qiv->pid())) {
        if (object.role == "menu item") items.push_back(object);
      }
      const std::string low = lowContrastObjects(items, menuShot, Geometry{0, 0, 1920, 1080}, 4.5, &measured);
      EXPECT_GT(measured, 3);
      EXPECT_EQ(low, "") << "below 4.5:1 in the File menu";
    }
    pressKey("Escape");

    // The time dialogs, opened by their keys; the timeline names its task.
    struct TimeDialog {
      const char* key;
      const char* title;
      const char* name;
    };
    for (const auto& [key, title, dialogName] :
         {TimeDialog{"ctrl+shift+r", "Time Report", "time-report"},
          TimeDialog{"ctrl+shift+t", "Timeline \u2014 Plan the week", "timeline"}}) {
      SCOPED_TRACE(title);
      test::focusWindow(main);
      pressKey(key);
      std::optional<Window> shown = x_.waitForWindowTitled(qiv->pid(), title, test::kBundleTimeout);
      ASSERT_TRUE(shown) << test::describeShown(qiv->pid());
      const std::string name = dialogName;
      const fs::path shot = screenshot("look-" + name + "-" + tag);
      ASSERT_TRUE(settledScreenshot(*shown, shot));
      if (dark) expectReadable(*qiv, *shown, shot);
      if (name == "timeline") {
        // Its interval dialogs: Add..., and a long press on the interval.
        ASSERT_TRUE(clickAccessible(qiv->pid(), "Add...", "push button")) << test::describeShown(qiv->pid());
        intervalDialog(*qiv, "Add Time Interval", "look-interval-add-" + tag, dark);
        // The interval's tile, a button named by its times ("12:05 - 12:40").
        std::optional<Accessible> interval;
        ASSERT_TRUE(waitFor([&] {
          interval = accessibleIn(qiv->pid(), title, "push button", [](const std::string& name) {
            return std::regex_match(name, std::regex(R"(\d\d:\d\d - \d\d:\d\d)"));
          });
          return interval.has_value();
        })) << test::describeShown(qiv->pid());
        test::focusWindow(*shown);
        run({"xdotool", "mousemove", std::to_string(interval->centreX()), std::to_string(interval->centreY()),
             "mousedown", "1", "sleep", "1.2", "mouseup", "1"});
        intervalDialog(*qiv, "Edit Time Interval", "look-interval-edit-" + tag, dark);
      }
      test::focusWindow(*shown);
      pressKey("Escape");
      ASSERT_TRUE(waitFor([&] { return !x_.viewable(*shown); }));
    }

    // The preferences: their first page and the agent server's page.
    Window dialog = openPreferences(*qiv, main);
    ASSERT_NE(dialog, 0u);
    const fs::path preferencesShot = screenshot("look-preferences-" + tag);
    ASSERT_TRUE(settledScreenshot(dialog, preferencesShot));
    if (dark) expectReadable(*qiv, dialog, preferencesShot);
    ASSERT_TRUE(clickAccessible(qiv->pid(), "MCP", "page tab"));
    ASSERT_TRUE(waitForAccessible(qiv->pid(), "Regenerate", "push button")) << test::describeShown(qiv->pid());
    for (const Accessible& object : accessibleTree(qiv->pid())) {
      EXPECT_FALSE(object.name == "Copied." && object.width > 0) << "nothing was copied yet";
    }
    const fs::path mcpShot = screenshot("look-preferences-mcp-" + tag);
    ASSERT_TRUE(settledScreenshot(dialog, mcpShot));
    if (dark) expectReadable(*qiv, dialog, mcpShot);
    test::focusWindow(dialog);
    pressKey("Escape");
    ASSERT_TRUE(waitFor([&] { return !x_.viewable(dialog); }));
    test::quitWithCtrlQ(qiv, main);
  }
}

TEST_F(BundleLookTest, TheOpenNoteTakesTheEditorFontFromThePreferencesAtOnce) {
  std::optional<Qiv> qiv;
  Window main = 0;
  ASSERT_NO_FATAL_FAILURE(startOnOneTask(qiv, main, "font.qiv", "Font check",
                                         R"([{"insert":"Some words to measure.\n"}])"));
  ASSERT_TRUE(waitForAccessible(qiv->pid(), "Some words to measure.", "text")) << test::describeShown(qiv->pid());
  std::optional<TextFont> before;
  ASSERT_TRUE(waitFor([&] { return (before = editorFont(qiv->pid())).has_value() && !before->size.empty(); }));

  Window dialog = openPreferences(*qiv, main);
  ASSERT_NE(dialog, 0u);
  // The "Size:" row of the editor font's group (the first below its title),
  // and the up arrow of that row's spin box (the upper of the two unnamed
  // buttons beside it).
  std::vector<Accessible> tree;
  std::optional<Accessible> group, size;
  ASSERT_TRUE(waitFor([&] {
    tree = accessibleTree(qiv->pid());
    group.reset();
    size.reset();
    for (const Accessible& object : tree) {
      if (object.role == "label" && object.name == "Editor font (the text of a note)") group = object;
    }
    for (const Accessible& object : tree) {
      if (group && object.role == "label" && object.name == "Size:" && object.y > group->y &&
          (!size || object.y < size->y)) {
        size = object;
      }
    }
    return size.has_value();
  })) << test::describeTree(tree);
  std::optional<Accessible> up;
  for (const Accessible& object : tree) {
    if (object.role != "push button" || !object.name.empty() || object.x <= size->x ||
        std::abs(object.centreY() - size->centreY()) > size->height + 6) {
      continue;
    }
    if (!up || object.y < up->y) up = object;
  }
  ASSERT_TRUE(up) << test::describeTree(tree);
  for (int step = 0; step < 4; ++step) {
    test::clickShown(*up);
  }
  ASSERT_TRUE(waitFor([&] { return test::fileText(preferences()).find("\"font_size\": 18") != std::string::npos; }))
      << test::fileText(preferences());

  // The note open behind the dialog shows the new size without another
  // task being opened.
  std::optional<TextFont> after;
  EXPECT_TRUE(waitFor([&] { return (after = editorFont(qiv->pid())).has_value() && after->size == "18"; }))
      << "before " << before->size << ", now " << (after ? after->size : "nothing");
  EXPECT_NE(before->size, "18");
  test::focusWindow(dialog);
  pressKey("Escape");
  ASSERT_TRUE(waitFor([&] { return !x_.viewable(dialog); }));
  test::quitWithCtrlQ(qiv, main);
}

// On the dark theme the bullets, numbers and check boxes of lists are
// drawn in the text colour, never darker than the page; with 24 pt text
// the gutter grows so that even "10." stands clear of the left edge.
TEST_F(BundleLookTest, ListMarksTakeTheThemesTextColourAndRoomFromTheTextSize) {
  std::string note = R"([{"insert":"Apples"},{"insert":"\n","attributes":{"list":"bullet"}})";
  for (int item = 1; item <= 10; ++item) {
    note += R"(,{"insert":"Pear )" + std::to_string(item) + R"("},{"insert":"\n","attributes":{"list":"ordered"}})";
  }
  note += R"(,{"insert":"Plums"},{"insert":"\n","attributes":{"list":"unchecked"}}])";
  std::optional<Qiv> qiv;
  Window main = 0;
  ASSERT_NO_FATAL_FAILURE(
      startOnOneTask(qiv, main, "lists.qiv", "Lists", note, R"({"theme_mode": 2, "font_size": 24})"));
  std::optional<Accessible> editor;
  ASSERT_TRUE(waitFor([&] {
    editor = largestAccessible(qiv->pid(), "text");
    return editor && editor->name.find("Plums") != std::string::npos;
  })) << test::describeShown(qiv->pid());
  const fs::path shot = screenshot("look-list-marks-dark");
  ASSERT_TRUE(settledScreenshot(main, shot));
  const Geometry window = test::geometryOf(main);
  const Picture picture(shot);
  ASSERT_FALSE(picture.empty());
  const int x = editor->x - window.x, y = editor->y - window.y;
  // The page: the commonest colour of the note.
  std::vector<Colour> colours = picture.histogram(x + 4, y + 4, editor->width - 8, editor->height - 8);
  ASSERT_FALSE(colours.empty());
  const Colour page = *std::max_element(colours.begin(), colours.end(),
                                        [](const Colour& a, const Colour& b) { return a.count < b.count; });
  ASSERT_LT(luminance(page), 0.1) << "a dark page";
  // Light text and marks on a dark page, with their anti-aliasing, are
  // never darker than the page; a mark in black is.
  long darker = 0, light = 0;
  for (const Colour& c : colours) {
    if (luminance(c) < luminance(page) && contrast(c, page) > 1.3) darker += c.count;
    if (contrast(c, page) >= 4.5) light += c.count;
  }
  EXPECT_EQ(darker, 0) << "pixels darker than the page in " << shot;
  EXPECT_GT(light, 200) << "no readable text or marks in " << shot;
  // The strip along the note's left edge shows the page alone.
  EXPECT_EQ(picture.histogram(x + 1, y + 4, 5, editor->height - 8).size(), 1u)
      << "a mark reaches the left edge in " << shot;
  test::quitWithCtrlQ(qiv, main);
}

// A click on the attachments chip opens their panel and shows the add
// button without moving any button of the status bar from under the
// pointer.
TEST_F(BundleLookTest, OpeningTheAttachmentsMovesNoButtonOfTheStatusBar) {
  std::optional<Qiv> qiv;
  Window main = 0;
  ASSERT_NO_FATAL_FAILURE(startOnOneTask(qiv, main, "buttons.qiv", "Buttons", R"([{"insert":"\n"}])"));
  const auto placeOf = [&](const std::string& name) -> std::optional<std::pair<int, int>> {
    std::optional<Accessible> button;
    if (!waitFor([&] { return (button = largestAccessible(qiv->pid(), "push button", name)).has_value(); })) {
      return std::nullopt;
    }
    return std::pair{button->x, button->y};
  };
  const std::vector<std::pair<std::string, std::string>> buttons{
      {"View timeline", "View timeline"},
      {"Start tracking", "Start tracking"},
      {"Attachments \u2014 click to show", "Hide attachments"}};
  std::vector<std::optional<std::pair<int, int>>> before;
  for (const auto& [closed, open] : buttons) {
    before.push_back(placeOf(closed));
    ASSERT_TRUE(before.back()) << closed << test::describeShown(qiv->pid());
  }
  test::clickAt(before.back()->first + 8, before.back()->second + 8);
  ASSERT_TRUE(waitForAccessible(qiv->pid(), "Add attachment", "push button")) << test::describeShown(qiv->pid());
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(placeOf(buttons[i].second), before[i]) << buttons[i].first << " moved";
  }
  test::quitWithCtrlQ(qiv, main);
}

// At the smallest window size, light and dark, the compact layout keeps a
// way to close the window: its own close button, which ends the program
// as the title bar's does.
TEST_F(BundleLookTest, AtTheSmallestSizeTheWindowShowsItsCloseButtonAndClosesByIt) {
  const fs::path file = test::freshDatabase("smallest.qiv");
  for (const auto& [tag, mode] : {std::pair<const char*, int>{"light", 1}, std::pair<const char*, int>{"dark", 2}}) {
    SCOPED_TRACE(tag);
    test::writePreferencesText(R"({"theme_mode": )" + std::to_string(mode) + "}");
    std::optional<Qiv> qiv;
    Window main = test::startOn(x_, qiv, file);
    ASSERT_NE(main, 0u);
    run({"xdotool", "windowsize", std::to_string(main), "480", "360"});
    ASSERT_TRUE(waitFor([&] { return test::geometryOf(main).width < 600; })) << test::geometryOf(main);
    std::optional<Accessible> close;
    ASSERT_TRUE(waitFor([&] {
      const Geometry window = test::geometryOf(main);
      close = largestAccessible(qiv->pid(), "push button", "Close");
      return close && close->x >= window.x && close->x + close->width <= window.x + window.width &&
             close->y >= window.y && close->y + close->height <= window.y + window.height;
    })) << test::geometryOf(main) << test::describeShown(qiv->pid());
    run({"xdotool", "mousemove", "1919", "1079"});  // no tooltip over the picture
    const fs::path shot = screenshot(std::string("look-main-smallest-") + tag);
    ASSERT_TRUE(settledScreenshot(main, shot));
    if (std::string(tag) == "dark") expectReadable(*qiv, main, shot);
    test::clickShown(*close);
    EXPECT_EQ(qiv->waitForExit(), 0);
    qiv.reset();
  }
}

TEST_F(BundleLookTest, AfterAFirstStartTheDesktopTypesAQivFile) {
  const fs::path file = test::freshDatabase("typed.qiv");
  const fs::path mimeCache = home_ / ".local" / "share" / "mime" / "mime.cache";
  fs::remove_all(home_ / ".local" / "share" / "mime");
  std::optional<Qiv> qiv;
  Window main = test::startOn(x_, qiv, file);
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(waitFor([&] { return fs::exists(mimeCache); })) << "the MIME database was never refreshed";
  test::quitWithCtrlQ(qiv, main);

  // Asked as a desktop asks: xdg-mime through GIO, over the user's data.
  const std::string typed = test::shellOutput("XDG_CURRENT_DESKTOP=GNOME XDG_DATA_HOME=" +
                                              test::shellQuoted((home_ / ".local" / "share").string()) +
                                              " xdg-mime query filetype " + test::shellQuoted(file.string()));
  EXPECT_EQ(typed, "application/x-qiv-database\n");
}

}  // namespace
}  // namespace qiv::test
