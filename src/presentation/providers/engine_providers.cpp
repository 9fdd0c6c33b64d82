/*
 * Sets the values that hold until something is overridden: null for the plug-ins and the
 * window-state store, an empty path for the bundle folder. The font licences are the exception, a
 * real object built from the bundle folder's current value. Consumers go through the same provider
 * constants whether or not a value has been replaced, so they need no second route to a service.
 */
#include "presentation/providers/engine_providers.h"

#include "core/theme/bundled_fonts.h"
#include "core/theme/font_licences.h"
#include "platform/window_state_store.h"
#include "qiv/engine/plugins/audio_player.h"
#include "qiv/engine/plugins/file_selector.h"
#include "qiv/engine/plugins/pasteboard.h"
#include "qiv/engine/plugins/screen_retriever.h"
#include "qiv/engine/plugins/url_launcher.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv {

namespace {
// One factory serves all the null defaults: the template argument gives each provider a null
// pointer of its own type, and the unused ProviderRef is there to fit the factory signature.
template <typename T>
std::shared_ptr<T> none(ProviderRef&) {
  return nullptr;
}
}  // namespace

const Provider<std::shared_ptr<engine::WindowManager>> windowManagerProvider("windowManagerProvider",
                                                                            &none<engine::WindowManager>);
const Provider<std::shared_ptr<engine::ScreenRetriever>> screenRetrieverProvider("screenRetrieverProvider",
                                                                                &none<engine::ScreenRetriever>);
const Provider<std::shared_ptr<engine::Pasteboard>> pasteboardProvider("pasteboardProvider",
                                                                      &none<engine::Pasteboard>);
const Provider<std::shared_ptr<engine::UrlLauncher>> urlLauncherProvider("urlLauncherProvider",
                                                                        &none<engine::UrlLauncher>);
const Provider<std::shared_ptr<engine::FileSelector>> fileSelectorProvider("fileSelectorProvider",
                                                                          &none<engine::FileSelector>);
const Provider<std::shared_ptr<engine::AudioPlayerFactory>> audioPlayerFactoryProvider(
    "audioPlayerFactoryProvider", &none<engine::AudioPlayerFactory>);

const Provider<std::filesystem::path> bundleDirectoryProvider("bundleDirectoryProvider",
                                                              [](ProviderRef&) { return std::filesystem::path(); });

// The folder is watched, not read, so a new bundle folder yields a new FontLicences object instead
// of leaving one tied to the old path.
const Provider<std::shared_ptr<FontLicences>> fontLicencesProvider("fontLicencesProvider", [](ProviderRef& ref) {
  return std::make_shared<FontLicences>(bundledFontsDirectory(ref.watch(bundleDirectoryProvider)));
});

const Provider<std::shared_ptr<WindowStateStore>> windowStateStoreProvider("windowStateStoreProvider",
                                                                          &none<WindowStateStore>);

}  // namespace qiv
