/*
 * Reduces the open database and the sync service to two non-null tests, worked out again when
 * either watched provider notifies, so dependants see no pointers.
 */
#include "presentation/providers/command_conditions_provider.h"

#include "presentation/providers/database_providers.h"
#include "presentation/providers/sync_providers.h"

namespace qiv {

const Provider<CommandConditions> commandConditionsProvider(
    "commandConditionsProvider", [](ProviderRef& ref) {
      return CommandConditions{.databaseOpen = ref.watch(databaseProvider) != nullptr,
                               .syncSetUp = ref.watch(syncServiceProvider) != nullptr};
    });

}  // namespace qiv
