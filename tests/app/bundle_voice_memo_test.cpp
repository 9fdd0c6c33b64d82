// Voice memos as a user meets them in the real bundle, beside a private
// PulseAudio daemon fed with recorded speech: a memo recorded from the
// editor's button and stopped from the memo bar lands in the task's
// attachment list, and the Voice memos page of the preferences shows its
// devices and options. The sqlcipher tool reads the stored memo after the
// exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_process.h"
#include "support/speech_feeder.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Accessible;
using test::AccessibilityBus;
using test::Qiv;
using test::XServer;
using test::accessibleTree;
using test::clickAccessible;
using test::pressKey;
using test::run;
using test::typeText;
using test::waitFor;
using test::waitForAccessible;

class BundleVoiceMemoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new AccessibilityBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(x_.display(), nullptr);
    ASSERT_TRUE(bus_->ready()) << "no accessibility bus";
    file_ = fs::path(std::getenv("QIV_TEST_SCRATCH")) / "memos.qiv";
    fs::remove(file_);
    run({"sqlite3", file_.string(), "CREATE TABLE scratch(a); DROP TABLE scratch;"});
  }
  // The name of the memo the attachment list shows, once it shows one.
  static std::optional<std::string> listedMemo(GPid pid) {
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.role == "label" && object.name.rfind("memo ", 0) == 0 && object.name.ends_with(".opus"))
        return object.name;
    }
    return std::nullopt;
  }

  static AccessibilityBus* bus_;
  XServer x_;
  fs::path file_;
};

AccessibilityBus* BundleVoiceMemoTest::bus_ = nullptr;

TEST_F(BundleVoiceMemoTest, AMemoRecordedFromTheBarIsListedAndTheSettingsPageShowsTheDevices) {
  Qiv qiv({file_.string()});
  const GPid pid = qiv.pid();
  std::optional<Window> window = x_.waitForWindowTitled(pid, "Qiv \u2014 memos.qiv", 120s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitForAccessible(pid, "File", "menu"));
  // Wide enough for the whole editor toolbar, the record button at its end.
  run({"xdotool", "windowsize", "--sync", std::to_string(*window), "1800", "1000"});
  test::focusWindow(*window);
  pressKey("ctrl+n");
  std::this_thread::sleep_for(1500ms);
  typeText("Robot");
  pressKey("Return");
  std::this_thread::sleep_for(800ms);
  std::optional<Accessible> row = waitForAccessible(pid, "Robot", "table cell");
  ASSERT_TRUE(row);
  run({"xdotool", "mousemove", std::to_string(row->centreX() + 40), std::to_string(row->centreY()), "click", "1"});

  {
    test::SpeechFeeder speech(test::kGoForwardRaw);
    ASSERT_TRUE(clickAccessible(pid, "Record voice memo", "push button"));
    ASSERT_TRUE(waitForAccessible(pid, "Stop recording", "push button")) << "the editor's button follows the recording";
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(clickAccessible(pid, "Stop", "push button"));
    ASSERT_TRUE(waitForAccessible(pid, "Record voice memo", "push button"));
  }

  ASSERT_TRUE(clickAccessible(pid, "Attachments \u2014 click to show", "push button"));
  std::optional<std::string> memo;
  ASSERT_TRUE(waitFor([&] { return (memo = listedMemo(pid)).has_value(); })) << "the memo is not in the list";

  // The bar's buttons leave the focus where it was, so the window's
  // shortcuts still answer after Stop.
  test::focusWindow(*window);
  pressKey("ctrl+comma");
  ASSERT_TRUE(x_.waitForWindowTitled(pid, "Preferences", test::kBundleTimeout)) << "Ctrl+, opened nothing";
  ASSERT_TRUE(clickAccessible(pid, "Voice memos", "page tab"));
  // Off until a model is chosen.
  std::optional<Accessible> transcribe = waitForAccessible(pid, "Transcribe after recording", "check box");
  ASSERT_TRUE(transcribe);
  EXPECT_FALSE(transcribe->enabled);
  EXPECT_TRUE(waitForAccessible(pid, "Microphone:", "label"));
  EXPECT_TRUE(waitForAccessible(pid, "Refresh", "push button")) << "the device lists can be read again";
  ASSERT_TRUE(clickAccessible(pid, "Cancel", "push button"));
  std::this_thread::sleep_for(500ms);

  test::focusWindow(*window);
  pressKey("ctrl+q");
  ASSERT_EQ(qiv.waitForExit(), 0);
  const std::string stored =
      run({"sqlcipher", file_.string(), "SELECT filename || '|' || length(content) FROM file WHERE removed = 0;"});
  EXPECT_EQ(stored.rfind(*memo + "|", 0), 0u) << stored;
  EXPECT_GT(std::stoi(stored.substr(memo->size() + 1)), 1000) << stored;
}

}  // namespace
}  // namespace qiv
