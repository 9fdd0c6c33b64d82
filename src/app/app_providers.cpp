/*
 * Hands close requests to the menu bar's exit sequence, run on the container the caller passes.
 */
#include "app/app_providers.h"

#include "presentation/widgets/app_menu_bar.h"

namespace qiv {

const Provider<ExitSequence> exitSequenceProvider("exitSequenceProvider", [](ProviderRef&) -> ExitSequence {
  return [](ProviderContainer& container) { return AppMenuBar::runExitSequence(container); };
});

}  // namespace qiv
