// The engine's plug-ins, the bundle folder and what start-up derives from
// them, as providers. Start-up overrides each with what the engine handed
// over (ProviderContainer::overrideWith); tests override them with fakes.
// Unless overridden every plug-in provider answers null: code reading one
// handles its absence as "no such service".
#pragma once

#include <filesystem>
#include <memory>

#include "presentation/providers/provider_container.h"

namespace qiv {

class FontLicences;
class WindowStateStore;
namespace engine {
class AudioPlayerFactory;
class FileSelector;
class Pasteboard;
class ScreenRetriever;
class UrlLauncher;
class WindowManager;
}  // namespace engine

extern const Provider<std::shared_ptr<engine::WindowManager>> windowManagerProvider;
extern const Provider<std::shared_ptr<engine::ScreenRetriever>> screenRetrieverProvider;
extern const Provider<std::shared_ptr<engine::Pasteboard>> pasteboardProvider;
extern const Provider<std::shared_ptr<engine::UrlLauncher>> urlLauncherProvider;
extern const Provider<std::shared_ptr<engine::FileSelector>> fileSelectorProvider;
extern const Provider<std::shared_ptr<engine::AudioPlayerFactory>> audioPlayerFactoryProvider;

// The folder holding the running program, libqiv.so and data/; empty
// unless overridden.
extern const Provider<std::filesystem::path> bundleDirectoryProvider;

// The licence texts of the bundled fonts, read from the bundle when first
// listed (nothing is read before).
extern const Provider<std::shared_ptr<FontLicences>> fontLicencesProvider;

// The window-state store of the process; null unless overridden (without a
// window there is nothing to save).
extern const Provider<std::shared_ptr<WindowStateStore>> windowStateStoreProvider;

}  // namespace qiv
