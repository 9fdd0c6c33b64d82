// The settings pages that other subsystems put into the preferences dialog
// (Sync, Voice memos, MCP). Each is made by a factory behind a provider of
// its own; a subsystem overrides its provider in app_main with its form.
// The defaults are pages saying that the settings are not in this build.
//
// A page reads the settings from settingsProvider and writes each change at
// once through SettingsNotifier, so the dialog's OK and Cancel treat its
// changes like those of the other tabs. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

#include "presentation/providers/app_settings.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/classic/classic_metrics.h"

namespace qiv {

// Makes one page, managed (owned by the container it is added to); it must
// not outlive `container`. The dialog puts it in a vertically scrolling tab.
using SettingsPageFactory = std::function<Gtk::Widget*(ProviderContainer& container, const ClassicMetrics& metrics)>;

extern const Provider<SettingsPageFactory> syncSettingsPageProvider;
extern const Provider<SettingsPageFactory> voiceMemoSettingsPageProvider;
extern const Provider<SettingsPageFactory> mcpSettingsPageProvider;

// While the preferences dialog is open: merges `changes` into the settings
// its Cancel writes back, for a change a page makes that must survive a
// Cancel (the device id a successful identity reset gave up must never
// return). Set by the dialog; does nothing while no dialog is open.
using KeepOnCancel = std::function<void(const AppSettingsChanges& changes)>;
extern const ValueProvider<KeepOnCancel> preferencesKeepOnCancelProvider;

}  // namespace qiv
