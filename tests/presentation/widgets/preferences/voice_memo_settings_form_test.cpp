// The Voice memos page in a window: device lists, the model list and its
// status, a model downloaded from a loopback server with progress, cancel
// and removal, and the check's buttons.
#include "presentation/widgets/preferences/voice_memo_settings_form.h"

#include <filesystem>
#include <fstream>

#include "core/async/spawn.h"
#include "core/utils/hashing.h"
#include "data/services/http/https_client.h"
#include "presentation/providers/audio_check_notifier.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/providers/voice_memo_providers.h"
#include "presentation/widgets/shell_command_fixture.h"
#include "support/release_server.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::VoiceMemoModel;
using test::runMainLoopUntil;
using test::runTask;

// A device source whose answers the tests change while the form is up. Only microphones() heeds
// the failing flag, so one list can break while the speaker list still loads.
class FakeDevices : public audio::AudioDeviceSource {
 public:
  // The co_return makes this a coroutine, so the exception is raised inside its body and goes
  // through the Task's promise instead of leaving a plain function call.
  Task<std::vector<audio::AudioDevice>> microphones() override {
    if (failing) throw std::runtime_error("no sound server");
    co_return mics;
  }
  Task<std::vector<audio::AudioDevice>> speakers() override { co_return std::vector<audio::AudioDevice>{{0, "Null Output", true}}; }
  Task<void> rescan() override {
    rescans++;
    co_return;
  }
  std::vector<audio::AudioDevice> mics{{1, "Speech", true}, {2, "USB Mic", false}};
  bool failing = false;
  int rescans = 0;
};

// Reads column 0 of each row in list order, which is the text the user sees. The ids the tests
// select by are a separate matter.
std::vector<std::string> entries(ClassicDropdown& dropdown) {
  std::vector<std::string> out;
  auto model = dropdown.list().get_model();
  for (const auto& row : model->children()) {
    Glib::ustring text;
    row.get_value(0, text);
    out.push_back(text);
  }
  return out;
}

class VoiceMemoSettingsFormTest : public test::ShellCommandTest {
 protected:
  // The base runs first because it makes the scratch folder and the container that the overrides
  // go into. No form exists yet: form() builds it on first use, after the overrides are in place.
  void SetUp() override {
    test::ShellCommandTest::SetUp();
    model_.assign(400000, 7);
    // Byte i becomes i * 31 modulo 256, so byte 8 is 248 and byte 9 is 23 (279 - 256). The same
    // vector is written to model.bin and hashed below, which keeps the served file and its
    // expected hash in step.
    for (std::size_t i = 0; i < model_.size(); ++i) model_[i] = static_cast<std::uint8_t>(i * 31);
    std::ofstream(server_.folder() / "model.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(model_.data()), static_cast<std::streamsize>(model_.size()));
    models_ = scratch_ / "models";
    container().overrideWith(audioDeviceSourceProvider, std::shared_ptr<audio::AudioDeviceSource>(devices_));
    // The real service runs here, with its folder, HTTP client, address and expected file
    // replaced. The lambdas hold the fixture's this pointer, so the service may not be used after
    // the fixture is gone; the base's TearDown drops the container before that.
    container().overrideWith(whisperServiceFactoryProvider, WhisperServiceFactory([this] {
      return std::make_shared<audio::WhisperService>(
          [this] { return models_.string(); },
          [this] {
            return std::make_shared<HttpsClient>(
                HttpsClientOptions{.userAgent = "qiv", .trustedCertificates = server_.caFile(), .idleTimeout = 10s});
          },
          [this](domain::WhisperModel model) { return domain::whisperModelUri(model, server_.url("/repo/")); },
          [this](VoiceMemoModel) {
            // Gives the size and hash of the 400000 test bytes whichever model is asked for. The
            // 141 MB in the page's texts therefore does not come from here.
            return audio::PinnedModelFile{static_cast<std::int64_t>(model_.size()), sha256Hex(model_)};
          });
    }));
    // Tests read and change settings straight away, so they may start only once the stored ones
    // are loaded.
    ASSERT_TRUE(runMainLoopUntil([&] { return settings().isLoaded(); }));
  }
  // The form was built with a reference to the container, so it leaves the window first. The loop
  // then gets 100 ms for work still under way before the base destroys the container.
  void TearDown() override {
    form_ = nullptr;
    for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
    test::runMainLoopFor(100ms);
    test::ShellCommandTest::TearDown();
  }
  // Builds the form on the first call and returns the same one afterwards. A test that wants a
  // setting or override in place at construction must make it before calling this or waitStatus.
  VoiceMemoSettingsForm& form() {
    if (!form_) {
      form_ = Gtk::make_managed<VoiceMemoSettingsForm>(container(), ClassicMetrics{});
      content_.add(*form_);
      content_.show_all();
      EXPECT_TRUE(test::waitUntilDrawn(*form_));
    }
    return *form_;
  }
  // Compares only the beginning, since the rest of a progress line varies. "0% of" matches a text
  // starting that way but not "10% of", where it sits at position 1.
  bool waitStatus(const std::string& start) {
    return runMainLoopUntil([&] { return form().modelStatusForTesting().rfind(start, 0) == 0; }, 20s);
  }
  // Sets how the server answers for the base model's file, the one model these tests download.
  // Call it before the click that starts the download.
  void route(nlohmann::json answer) { server_.setRoutes({{"/repo/resolve/main/ggml-base.bin", std::move(answer)}}); }

  test::ReleaseServer server_;
  std::vector<std::uint8_t> model_;
  fs::path models_;
  // Shared with the container, so a test can change the flag or the list after the override.
  std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
  // Not owned: the widget is managed by content_, and TearDown clears this pointer before removing
  // it.
  VoiceMemoSettingsForm* form_ = nullptr;
};

TEST_F(VoiceMemoSettingsFormTest, DeviceListsShowDefaultsAndAMissingDeviceAndStoreByName) {
  // Saved before the form exists and absent from the fake's list, so the form has to add an entry
  // for it to keep the choice visible.
  runTask(settings().setVoiceMemoInputDevice("Old Headset"));
  ASSERT_TRUE(runMainLoopUntil([&] { return form().microphoneForTesting() && form().speakerForTesting(); }));
  EXPECT_EQ(entries(*form().microphoneForTesting()),
            (std::vector<std::string>{"System default", "Speech (default)", "USB Mic", "Old Headset (not connected)"}));
  EXPECT_EQ(form().microphoneForTesting()->list().get_active_id(), "Old Headset");
  EXPECT_EQ(entries(*form().speakerForTesting()), (std::vector<std::string>{"System default", "Null Output (default)"}));
  form().microphoneForTesting()->list().set_active_id("");
  ASSERT_TRUE(runMainLoopUntil([&] { return settings().settings()->voiceMemoInputDevice.empty(); }));
  // The list may be missing for a moment after a change, so the pointer is fetched again rather
  // than kept from before.
  ASSERT_TRUE(runMainLoopUntil([&] { return form().microphoneForTesting() != nullptr; }));
  form().microphoneForTesting()->list().set_active_id("USB Mic");
  ASSERT_TRUE(runMainLoopUntil([&] { return settings().settings()->voiceMemoInputDevice == "USB Mic"; }));

  devices_->failing = true;
  runTask(refreshAudioDevices(container()));
  EXPECT_EQ(devices_->rescans, 1);
  // Runs for a fixed time instead of waiting for null: the list could also be absent while it
  // reloads, and a null seen then would prove nothing.
  test::runMainLoopFor(300ms);
  EXPECT_EQ(form().microphoneForTesting(), nullptr);
  // The speaker list stays usable.
  ASSERT_NE(form().speakerForTesting(), nullptr);
  EXPECT_EQ(entries(*form().speakerForTesting()).size(), 2u);
}

TEST_F(VoiceMemoSettingsFormTest, ModelOffDisablesTheRestAndAnUnknownLanguageShowsEnglish) {
  runTask(settings().setVoiceMemoLanguage(""));
  EXPECT_EQ(entries(form().modelForTesting()),
            (std::vector<std::string>{"Off", "Tiny · 74 MB", "Base · 141 MB · recommended", "Small · 465 MB"}));
  EXPECT_FALSE(form().transcribeForTesting().get_sensitive());
  EXPECT_FALSE(form().languageForTesting().get_sensitive());
  EXPECT_EQ(form().languageForTesting().list().get_active_text(), "English");
  // English is only what the list displays; showing it must not write anything back to the
  // setting.
  EXPECT_EQ(settings().settings()->voiceMemoLanguage, "");
  EXPECT_EQ(form().modelButtonForTesting(), nullptr);
  // A megabyte is 1048576 bytes here: the sum is 2097152, exactly two of them.
  EXPECT_EQ(VoiceMemoSettingsForm::megabytes(1572864 + 524288), "2 MB");
  // The sum is 1572863, one byte short of one and a half megabytes, so it must not show as 2.
  EXPECT_EQ(VoiceMemoSettingsForm::megabytes(1048576 + 524287), "1 MB");
}

TEST_F(VoiceMemoSettingsFormTest, AModelDownloadsWithProgressCancelsAndIsRemoved) {
  runTask(settings().setVoiceMemoModel(VoiceMemoModel::base));
  ASSERT_TRUE(waitStatus("Not downloaded — 141 MB from HuggingFace."));
  EXPECT_TRUE(form().transcribeForTesting().get_sensitive());

  // A download that stalls: progress shows, the list is locked, Cancel ends it.
  route({{"stall", true}, {"length", model_.size()}});
  form().modelButtonForTesting()->clicked();
  // Checked without running the loop, so the list has to be locked within the click handler
  // itself.
  EXPECT_FALSE(form().modelForTesting().get_sensitive());
  ASSERT_TRUE(waitStatus("0% of"));
  EXPECT_EQ(form().modelButtonForTesting()->get_label(), "Cancel");
  test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/voice-memo-settings-downloading.png");
  // The same accessor yields the button for download, Cancel and Remove in turn, so each click
  // depends on the status waited for just before it.
  form().modelButtonForTesting()->clicked();
  ASSERT_TRUE(waitStatus("Download cancelled."));
  EXPECT_TRUE(form().modelForTesting().get_sensitive());
  EXPECT_FALSE(fs::exists(models_ / "ggml-base.bin.part"));

  // A whole one.
  route({{"file", (server_.folder() / "model.bin").string()}});
  form().modelButtonForTesting()->clicked();
  ASSERT_TRUE(waitStatus("Base is downloaded and ready."));
  EXPECT_TRUE(fs::exists(models_ / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(models_ / "ggml-base.bin.part"));
  EXPECT_EQ(form().modelButtonForTesting()->get_label(), "Remove");
  test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/voice-memo-settings-wide.png");
  const int wide = window_->get_allocated_width();
  window_->resize(380, 700);
  // The result is not checked: if the width never changes, the wait runs out and the picture is
  // taken anyway.
  runMainLoopUntil([&] { return window_->get_allocated_width() != wide; });
  test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/voice-memo-settings-compact.png");

  form().modelButtonForTesting()->clicked();
  ASSERT_TRUE(waitStatus("Not downloaded — 141 MB"));
  EXPECT_FALSE(fs::exists(models_ / "ggml-base.bin"));
}

TEST_F(VoiceMemoSettingsFormTest, TheCheckButtonsFollowTheCheck) {
  EXPECT_EQ(form().checkButtonForTesting().get_label(), "Test");
  EXPECT_FALSE(form().checkCancelForTesting().get_visible());
  // No microphone can be made: the check fails and says why.
  container().overrideWith(voiceMemoRecorderFactoryProvider, VoiceMemoRecorderFactory());
  // The factory was replaced after the form was built, so the check must use the container's
  // current one.
  form().checkButtonForTesting().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return form().checkStatusForTesting() == "The check did not finish."; }));
  EXPECT_NE(form().checkDetailsForTesting().find("The microphone would not open"), std::string::npos);
  EXPECT_EQ(form().checkButtonForTesting().get_label(), "Test again");
}

}  // namespace
}  // namespace qiv
