// The speech model service's providers: one service for the container, the
// readiness of the chosen model, and the bundle's download address setting.
#include "presentation/providers/voice_memo_providers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/constants/settings_keys.h"
#include "data/services/audio/whisper_service.h"
#include "platform/app_directories.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "support/async_test.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using domain::VoiceMemoModel;
using test::runMainLoopUntil;
using test::runTask;

// Runs the providers over a fresh container per test, with settings backed by a preferences file
// in the scratch directory.
class VoiceMemoProvidersTest : public testing::Test {
 protected:
  VoiceMemoProvidersTest() {
    directory_ = fs::path(std::getenv("QIV_TEST_SCRATCH")) / "models";
    preferences_ = test::usePreferencesFile(container_, fs::path(std::getenv("QIV_TEST_SCRATCH")) / "p.json");
    settings_ = &container_.read(settingsProvider);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(runMainLoopUntil([&] { return settings_->isLoaded(); }));
  }

  // The readiness once computed.
  std::optional<bool> ready() {
    // An AsyncValue is a snapshot, so it is read again on each pass of the loop. An empty result
    // means a timeout or an error, which keeps both apart from a plain false.
    AsyncValue<bool> value = container_.read(voiceMemoModelReadyProvider, std::int64_t{0});
    if (!runMainLoopUntil([&] {
          value = container_.read(voiceMemoModelReadyProvider, std::int64_t{0});
          return !value.isLoading();
        }))
      return std::nullopt;
    return value.hasValue() ? std::optional<bool>(value.value()) : std::nullopt;
  }

  // Not created here, so the base model starts out without a file or even a folder.
  fs::path directory_;
  std::shared_ptr<JsonPreferencesStore> preferences_;
  ProviderContainer container_;
  SettingsNotifier* settings_ = nullptr;
};

// Walks one subscription through model choice, file and invalidation to show which of them trigger
// a new computation.
TEST_F(VoiceMemoProvidersTest, ReadinessFollowsTheChosenModelAndItsFile) {
  int made = 0;
  container_.overrideWith(whisperServiceFactoryProvider, WhisperServiceFactory([&] {
                            ++made;
                            return std::make_shared<audio::WhisperService>(
                                [this] { return directory_.string(); }, [] { return nullptr; },
                                [](domain::WhisperModel) { return std::string(); });
                          }));
  // Held for the whole test. The callback is empty because the answers are read through ready().
  FamilySubscription watching = container_.watch(voiceMemoModelReadyProvider, std::int64_t{0}, [] {});
  EXPECT_EQ(ready(), false);  // Off
  runTask(settings_->setVoiceMemoModel(VoiceMemoModel::base));
  EXPECT_EQ(ready(), false);  // no file yet
  fs::create_directories(directory_);
  std::ofstream(directory_ / "ggml-base.bin") << "model";
  EXPECT_EQ(ready(), false);  // nothing told it
  // The new file alone changed nothing, as the computed answer was kept. Invalidating makes the
  // next read look at the disk again.
  container_.invalidate(voiceMemoModelReadyProvider);
  EXPECT_EQ(ready(), true);
  // Other settings leave it alone.
  runTask(settings_->setVoiceMemoLanguage("de"));
  // A recomputation would show up as loading here, since the value is read directly instead of
  // through ready(), which would wait it out.
  EXPECT_FALSE(container_.read(voiceMemoModelReadyProvider, std::int64_t{0}).isLoading());
  runTask(settings_->setVoiceMemoModel(VoiceMemoModel::small));
  // Only the base file exists, so switching to small turns the answer back to false.
  EXPECT_EQ(ready(), false);
  EXPECT_EQ(container_.read(whisperServiceProvider), container_.read(whisperServiceProvider));
  // Several recomputations and reads have passed by now, all on the one service.
  EXPECT_EQ(made, 1);
}

// The base model is chosen so that the false comes from the missing service and not from the
// feature being off.
TEST_F(VoiceMemoProvidersTest, WithoutAFactoryThereIsNoServiceAndNoModelIsReady) {
  runTask(settings_->setVoiceMemoModel(VoiceMemoModel::base));
  EXPECT_EQ(container_.read(whisperServiceProvider), nullptr);
  EXPECT_EQ(ready(), false);
}

TEST_F(VoiceMemoProvidersTest, TheBundlesServiceKeepsModelsInTheSupportDirectoryAndDownloadsFromTheSetting) {
  std::shared_ptr<audio::WhisperService> service = bundleWhisperServiceFactory(preferences_)();
  EXPECT_EQ(service->pathFor(VoiceMemoModel::tiny), applicationSupportDirectory() + "/ggml-tiny.bin");
  // Nothing listens on port 1: the failure names the address asked.
  preferences_->setString(settings_keys::kVoiceModelRepository, "https://127.0.0.1:1/mirror/");
  try {
    runTask(service->downloadModel(VoiceMemoModel::tiny, [](audio::ModelDownloadProgress) {}));
    // Reached only if the download finishes without throwing, which must fail the test.
    ADD_FAILURE();
  } catch (const audio::ModelDownloadException& failure) {
    EXPECT_EQ(failure.uri(), "https://127.0.0.1:1/mirror/resolve/main/ggml-tiny.bin");
  }
  // A failed download must not leave its partial file behind.
  EXPECT_FALSE(fs::exists(applicationSupportDirectory() + "/ggml-tiny.bin.part"));
  EXPECT_EQ(domain::whisperModelUri(domain::WhisperModel::small, domain::kDefaultModelRepositoryUri),
            std::string(domain::kDefaultModelRepositoryUri) + "/resolve/main/ggml-small.bin");
}

}  // namespace
}  // namespace qiv
