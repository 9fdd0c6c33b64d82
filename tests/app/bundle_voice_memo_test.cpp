// Voice memos as a user meets them in the real bundle, beside a private
// PulseAudio daemon fed with recorded speech: a memo recorded from the
// editor's button and stopped from the memo bar lands in the task's
// attachment list, and the Voice memos page of the preferences shows its
// devices and options. The sqlcipher tool reads the stored memo after the
// exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"
#include "support/release_server.h"
#include "support/speech_feeder.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BundleVoiceMemoTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    file_ = test::freshDatabase("memos.qiv");
  }
  // The name of the memo the attachment list shows, once it shows one.
  static std::optional<std::string> listedMemo(GPid pid) {
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.role == "label" && object.name.rfind("memo ", 0) == 0 && object.name.ends_with(".opus"))
        return object.name;
    }
    return std::nullopt;
  }

  // What the sound server calls its capture sources (monitors left out) and
  // its sinks: the names the page's lists must show.
  static std::vector<std::string> pulseDevices() {
    std::vector<std::string> names;
    for (const char* kind : {"sources", "sinks"}) {
      for (const nlohmann::json& device : nlohmann::json::parse(run({"pactl", "--format=json", "list", kind}))) {
        const std::string monitorOf = device.value("monitor_source", "");
        if (std::string(kind) == "sources" && !monitorOf.empty() && monitorOf != "n/a") continue;
        names.push_back(device.at("description").get<std::string>());
      }
    }
    return names;
  }
  // Opens the list on the row of the field labelled `field` and returns the
  // entries it shows; a list shows them only while it is open.
  static std::vector<Accessible> openList(GPid pid, const std::string& field) {
    std::optional<Accessible> label = waitForAccessible(pid, field, "label");
    if (!label) return {};
    std::optional<Accessible> list;
    // The list whose top is nearest the label's, right of it: the field's
    // notes below the list move the label's centre, not its top.
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.role != "combo box" || object.x < label->x || std::abs(object.y - label->y) > 40) continue;
      if (!list || std::abs(object.y - label->y) < std::abs(list->y - label->y)) list = object;
    }
    if (!list) return {};
    run({"xdotool", "mousemove", std::to_string(list->centreX()), std::to_string(list->centreY()), "click", "1"});
    std::vector<Accessible> entries;
    waitFor([&] {
      entries.clear();
      for (const Accessible& object : accessibleTree(pid)) {
        if (object.role == "menu item") entries.push_back(object);
      }
      return !entries.empty();
    });
    return entries;
  }
  // Whether no list is open: the next click then reaches the page.
  static bool listClosed(GPid pid) {
    for (const Accessible& object : accessibleTree(pid)) {
      if (object.role == "menu item") return false;
    }
    return true;
  }
  static std::vector<std::string> listEntries(GPid pid, const std::string& field) {
    std::vector<std::string> names;
    for (const Accessible& entry : openList(pid, field)) names.push_back(entry.name);
    pressKey("Escape");
    EXPECT_TRUE(waitFor([&] { return listClosed(pid); })) << "the list of " << field << " stayed open";
    return names;
  }
  // Picks the entry of the field's list that starts with `prefix`.
  static bool choose(GPid pid, const std::string& field, const std::string& prefix) {
    for (const Accessible& entry : openList(pid, field)) {
      if (entry.name.rfind(prefix, 0) != 0) continue;
      run({"xdotool", "mousemove", std::to_string(entry.centreX()), std::to_string(entry.centreY()), "click", "1"});
      return waitFor([&] { return listClosed(pid); });
    }
    pressKey("Escape");
    return false;
  }
  // The model page's status line, once one starting with `prefix` shows.
  static std::optional<std::string> modelStatus(GPid pid, const std::string& prefix) {
    std::optional<std::string> status;
    waitFor([&] {
      for (const Accessible& object : accessibleTree(pid)) {
        if (object.role == "label" && object.name.rfind(prefix, 0) == 0) status = object.name;
      }
      return status.has_value();
    });
    return status;
  }
  // Whether the memo bar shows a recording time ("m:ss") of at least
  // `seconds`.
  static bool showsRecordedFor(GPid pid, int seconds) {
    for (const Accessible& object : accessibleTree(pid)) {
      const std::string& name = object.name;
      const std::size_t colon = name.find(':');
      if (object.role != "label" || colon == 0 || colon == std::string::npos || name.size() != colon + 3) continue;
      if (name.find_first_not_of("0123456789:") != std::string::npos) continue;
      if (std::stoi(name.substr(0, colon)) * 60 + std::stoi(name.substr(colon + 1)) >= seconds) return true;
    }
    return false;
  }
  static bool listed(const std::vector<std::string>& entries, const std::string& device) {
    for (const std::string& entry : entries) {
      if (entry == device || entry == device + " (default)") return true;
    }
    return false;
  }

  fs::path file_;
};

TEST_F(BundleVoiceMemoTest, AMemoRecordedFromTheBarIsListedAndTheSettingsPageShowsTheDevices) {
  test::ReleaseServer repository;
  test::writePreferences({{"voice_model_repository", repository.url("/models")}});
  Qiv qiv({file_.string()});
  const GPid pid = qiv.pid();
  std::optional<Window> window = test::waitForMainWindow(x_, pid, file_);
  ASSERT_TRUE(window);
  // Wide enough for the whole editor toolbar, the record button at its end.
  run({"xdotool", "windowsize", "--sync", std::to_string(*window), "1800", "1000"});
  test::focusWindow(*window);
  test::addTaskByKeys("Robot");
  std::optional<Accessible> row = waitForAccessible(pid, "Robot", "table cell");
  ASSERT_TRUE(row);
  run({"xdotool", "mousemove", std::to_string(row->centreX() + 40), std::to_string(row->centreY()), "click", "1"});

  {
    test::SpeechFeeder speech(test::kGoForwardRaw);
    ASSERT_TRUE(clickAccessible(pid, "Record voice memo", "push button"));
    ASSERT_TRUE(waitForAccessible(pid, "Stop recording", "push button")) << "the editor's button follows the recording";
    // Long enough for the fed speech; a read of the tree may take over a
    // second under load, so any time from 0:02 on will do.
    ASSERT_TRUE(waitFor([&] { return showsRecordedFor(pid, 2); })) << describeShown(pid);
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
  const std::optional<Window> preferences = x_.waitForWindowTitled(pid, "Preferences", test::kBundleTimeout);
  ASSERT_TRUE(preferences) << "Ctrl+, opened nothing";
  ASSERT_TRUE(clickAccessible(pid, "Voice memos", "page tab"));
  // Off until a model is chosen.
  std::optional<Accessible> transcribe = waitForAccessible(pid, "Transcribe after recording", "check box");
  ASSERT_TRUE(transcribe);
  EXPECT_FALSE(transcribe->enabled);
  EXPECT_TRUE(waitForAccessible(pid, "Microphone:", "label"));
  EXPECT_TRUE(waitForAccessible(pid, "Refresh", "push button")) << "the device lists can be read again";
  std::vector<std::string> entries = listEntries(pid, "Microphone:");
  const std::vector<std::string> speakers = listEntries(pid, "Speaker:");
  entries.insert(entries.end(), speakers.begin(), speakers.end());
  const std::vector<std::string> devices = pulseDevices();
  ASSERT_GE(devices.size(), 2u) << "the harness has a pipe source and a null sink";
  for (const std::string& device : devices) EXPECT_TRUE(listed(entries, device)) << "the page does not list " << device;
  for (const std::string& entry : entries) EXPECT_EQ(entry.rfind("Monitor of ", 0), std::string::npos) << "a monitor is no microphone";

  // The model comes from the repository the preferences name: here a
  // loopback server whose certificate no system authority signed, so the
  // download fails as it must, and leaves nothing behind.
  const fs::path models = fs::path(g_get_user_data_dir()) / "io.zelvar.qiv";
  ASSERT_TRUE(choose(pid, "Model:", "Tiny"));
  EXPECT_TRUE(modelStatus(pid, "Not downloaded"));
  ASSERT_TRUE(clickAccessible(pid, "Download", "push button"));
  std::optional<std::string> failed = modelStatus(pid, "Download failed: ");
  ASSERT_TRUE(failed) << "the download did not end";
  EXPECT_NE(failed->find("certificate"), std::string::npos) << *failed;
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin.part")) << *failed;
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin")) << *failed;

  // A model already on disk is offered for removal, and Remove deletes it.
  fs::create_directories(models);
  std::ofstream(models / "ggml-tiny.bin") << "model";
  ASSERT_TRUE(choose(pid, "Model:", "Base"));
  ASSERT_TRUE(choose(pid, "Model:", "Tiny"));
  ASSERT_TRUE(modelStatus(pid, "Tiny is downloaded and ready."));
  ASSERT_TRUE(clickAccessible(pid, "Remove", "push button"));
  EXPECT_TRUE(modelStatus(pid, "Not downloaded")) << "the page follows the removal";
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin"));

  ASSERT_TRUE(clickAccessible(pid, "Cancel", "push button"));
  ASSERT_TRUE(waitFor([&] { return !x_.viewable(*preferences); })) << "Cancel left the preferences open";

  test::focusWindow(*window);
  pressKey("ctrl+q");
  ASSERT_EQ(qiv.waitForExit(), 0);
  const std::string stored =
      run({"sqlcipher", file_.string(), "SELECT filename || '|' || length(content) FROM file WHERE removed = 0;"});
  EXPECT_EQ(stored.rfind(*memo + "|", 0), 0u) << stored;
  EXPECT_GT(std::stoi(stored.substr(memo->size() + 1)), 1000) << stored;
}

}  // namespace
}  // namespace qiv::test
