/*
 * Builds the settings notifier from the preferences store and the keyring plugin, and derives the
 * theme mode from its record; themeModeProvider watches the notifier, so it is computed again
 * after each replacement of the record.
 */
#include "presentation/providers/settings_providers.h"

#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"

namespace qiv {

const NotifierProvider<SettingsNotifier> settingsProvider("settingsProvider", [](ProviderRef& ref) {
  // Read, not watched: the notifier is never rebuilt.
  ProviderContainer& container = ref.container();
  return std::make_unique<SettingsNotifier>(container.read(preferencesStoreProvider),
                                            container.read(secureStoragePluginProvider));
});

const Provider<ThemeMode> themeModeProvider("themeModeProvider", [](ProviderRef& ref) {
  return ref.watch(settingsProvider).settings()->themeMode;
});

}  // namespace qiv
