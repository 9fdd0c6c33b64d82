// The speech model service of the process and whether the chosen model can
// be used. Main loop only.
#pragma once

#include <functional>
#include <memory>

#include "domain/entities/voice_memo_model.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class PreferencesStore;
namespace audio {
class WhisperService;
}

using WhisperServiceFactory = std::function<std::shared_ptr<audio::WhisperService>()>;

// Makes the one service; the bundle sets it (app_main), tests give their
// own. Empty unless overridden.
extern const Provider<WhisperServiceFactory> whisperServiceFactoryProvider;

// The one WhisperService (null without a factory). It depends on nothing,
// so it lives as long as the container; when it goes it unloads the model
// without waiting.
extern const Provider<std::shared_ptr<audio::WhisperService>> whisperServiceProvider;

// The chosen model (voiceMemoModel of the settings); its watchers are told
// only when it differs.
extern const Provider<domain::VoiceMemoModel> voiceMemoModelProvider;

// Whether the chosen model can be used: false for a choice without a model
// file, else whether the file is present. One entry, key 0. Computed again
// when the choice changes; screens invalidate it after deleting a model.
extern const FamilyProvider<bool> voiceMemoModelReadyProvider;

// The bundle's service: model files in the application-support directory,
// downloads over https with the system's certificates, from the repository
// that `preferences` names (kVoiceModelRepository, read at each download)
// or the default one.
WhisperServiceFactory bundleWhisperServiceFactory(std::shared_ptr<PreferencesStore> preferences);

}  // namespace qiv
