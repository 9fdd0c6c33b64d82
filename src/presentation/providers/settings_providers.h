// The settings of the process and the providers derived from them.
#pragma once

#include "presentation/providers/app_settings.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class SettingsNotifier;

// The one SettingsNotifier; its record is settings(). Every replacement of
// the record reaches the watchers. Lives for the process.
extern const NotifierProvider<SettingsNotifier> settingsProvider;
// The current themeMode; its watchers are told only when it differs.
extern const Provider<ThemeMode> themeModeProvider;

}  // namespace qiv
