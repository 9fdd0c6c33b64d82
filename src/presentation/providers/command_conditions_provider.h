// What the commands of the menus and shortcuts depend on before they can
// run. Main loop only.
#pragma once

#include "presentation/providers/provider_container.h"

namespace qiv {

struct CommandConditions {
  bool databaseOpen = false;
  // A sync service exists: sync is enabled with what it needs to start
  // (whether a relay server is among it is the command's own message).
  bool syncSetUp = false;

  bool operator==(const CommandConditions&) const = default;
};

// Follows the open database and the sync service; notifies only when one
// of the conditions turns.
extern const Provider<CommandConditions> commandConditionsProvider;

}  // namespace qiv
