/*
 * Provides the speech service that transcribes memos, the model the settings choose and whether
 * that model is ready. The service comes from a replaceable factory and is released when its
 * provider is disposed. bundleWhisperServiceFactory makes a factory for real use, with its
 * directory, HTTPS client and model addresses.
 */
#include "presentation/providers/voice_memo_providers.h"

#include <glib.h>

#include <exception>

#include "core/async/spawn.h"
#include "core/constants/settings_keys.h"
#include "data/services/audio/whisper_service.h"
#include "data/services/http/https_client.h"
#include "platform/app_directories.h"
#include "platform/preferences_store.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"

namespace qiv {

namespace {
// Release failures reach nobody: the model is unloaded with the process
// anyway.
Task<void> releaseQuietly(std::shared_ptr<audio::WhisperService> service) {
  try {
    co_await service->release();
  } catch (const std::exception& failure) {
    g_printerr("Could not unload the speech model: %s\n", failure.what());
  }
}
}  // namespace

// An empty factory by default: unless this is overridden, the service below is null and memos are
// stored without a transcript.
const Provider<WhisperServiceFactory> whisperServiceFactoryProvider(
    "whisperServiceFactoryProvider", [](ProviderRef&) { return WhisperServiceFactory(); });

const Provider<std::shared_ptr<audio::WhisperService>> whisperServiceProvider(
    "whisperServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<audio::WhisperService> {
      const WhisperServiceFactory& factory = ref.container().read(whisperServiceFactoryProvider);
      // Calling an empty std::function would throw, so this case gives null instead.
      if (!factory) return nullptr;
      std::shared_ptr<audio::WhisperService> service = factory();
      // The callback holds its own pointer, which keeps the service alive until the release is
      // spawned.
      ref.onDispose([service] {
        if (service) spawn(releaseQuietly(service));
      });
      return service;
    });

const Provider<domain::VoiceMemoModel> voiceMemoModelProvider(
    "voiceMemoModelProvider",
    [](ProviderRef& ref) { return ref.watch(settingsProvider).settings()->voiceMemoModel; });

const FamilyProvider<bool> voiceMemoModelReadyProvider(
    "voiceMemoModelReadyProvider", false, [](ProviderRef ref, std::int64_t) -> Task<bool> {
      const domain::VoiceMemoModel choice = ref.watch(voiceMemoModelProvider);
      std::shared_ptr<audio::WhisperService> service = ref.watch(whisperServiceProvider);
      // A choice without a model is never ready, and the service is not asked about it.
      if (!service || !domain::voiceMemoModelInfo(choice).model) co_return false;
      co_return co_await service->isPresent(choice);
    });

WhisperServiceFactory bundleWhisperServiceFactory(std::shared_ptr<PreferencesStore> preferences) {
  return [preferences] {
    return std::make_shared<audio::WhisperService>(
        [] { return applicationSupportDirectory(); },
        [] { return std::make_shared<HttpsClient>(HttpsClientOptions{.userAgent = "qiv"}); },
        [preferences](domain::WhisperModel model) {
          // Read whenever the service asks for an address, so a changed repository counts without
          // a new service.
          std::optional<std::string> repository =
              preferences ? preferences->getString(settings_keys::kVoiceModelRepository) : std::nullopt;
          // A stored but empty setting counts as missing and gives the default repository.
          if (!repository || repository->empty()) repository = domain::kDefaultModelRepositoryUri;
          return domain::whisperModelUri(model, *repository);
        });
  };
}

}  // namespace qiv
