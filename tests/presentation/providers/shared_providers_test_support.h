// What shared_providers_test.cpp needs from code that uses coroutines: the
// domain record qiv::Task and the coroutine type share a name, so the two
// sides live in separate files.
#pragma once

#include <string>

#include "presentation/providers/database_providers.h"

namespace qiv::test {

struct FakeTreeStats {
  int made = 0;
  int loads = 0;
  int saves = 0;
  int disposed = 0;
  // The hooks of the newest controller, called as the outline would.
  std::function<std::optional<std::int64_t>()> selectedId;
  std::function<void(std::optional<std::int64_t>)> restoreSelection;
  std::function<void()> announceChange;
};

TaskTreeControllerFactory fakeTreeControllerFactory(FakeTreeStats& stats);

// Opens (creating) the plain file at `path` through the container's manager.
bool openInContainer(ProviderContainer& container, const std::string& path);

}  // namespace qiv::test
