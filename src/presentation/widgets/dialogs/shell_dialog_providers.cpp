/*
 * Supplies the openers for the preferences and update dialogs in two forms. The providers yield
 * openers that only report the dialog as unavailable in a message bar, while the two functions
 * return openers of the same types that start the real dialog.
 */
#include "presentation/widgets/dialogs/shell_dialog_providers.h"

#include "core/async/spawn.h"
#include "presentation/widgets/dialogs/update_dialog.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/preferences/preferences_dialog.h"

namespace qiv {

const Provider<PreferencesOpener> preferencesDialogProvider("preferencesDialogProvider", [](ProviderRef&) {
  return PreferencesOpener([](ViewContext context, ProviderContainer&) {
    MessageBar::show(context, "Preferences is not available in this build", MessageKind::failure);
  });
});

const Provider<UpdateOpener> updateDialogProvider("updateDialogProvider", [](ProviderRef&) {
  return UpdateOpener([](ViewContext context, ProviderContainer&, std::function<Task<bool>()>) {
    MessageBar::show(context, "The update check is not available in this build", MessageKind::failure);
  });
});

// The opener hands the dialog's task to spawn() and does not await it; the view context goes
// unused.
PreferencesOpener preferencesDialogOpener() {
  return [](ViewContext, ProviderContainer& container) { spawn(PreferencesDialog::show(container)); };
}

// beforeRestart is moved on into the dialog, which receives it as its own callback.
UpdateOpener updateDialogOpener() {
  return [](ViewContext, ProviderContainer& container, std::function<Task<bool>()> beforeRestart) {
    spawn(UpdateDialog::show(container, std::move(beforeRestart)));
  };
}

}  // namespace qiv
