// How the menus open the preferences and the update dialog. Each is a
// provider of its own, so the real dialogs are wired where the process is
// put together (app_main) and tests of the menus can watch the openings.
// The defaults say the dialog is not in this build. Main loop only.
#pragma once

#include <functional>

#include "core/async/task.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

// Opens the preferences over `context`'s window and returns at once.
using PreferencesOpener = std::function<void(ViewContext context, ProviderContainer& container)>;
// Opens the update dialog and returns at once; `beforeRestart` is awaited
// before a restart, which happens only when it answers true.
using UpdateOpener = std::function<void(ViewContext context, ProviderContainer& container,
                                        std::function<Task<bool>()> beforeRestart)>;

extern const Provider<PreferencesOpener> preferencesDialogProvider;
extern const Provider<UpdateOpener> updateDialogProvider;

// The real dialogs, as app_main wires them.
PreferencesOpener preferencesDialogOpener();
UpdateOpener updateDialogOpener();

}  // namespace qiv
