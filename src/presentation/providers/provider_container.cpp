/*
 * Erases entries whose family auto-disposes and whose watcher count is zero, keeping emptied
 * family maps.
 */
#include "presentation/providers/provider_container.h"

namespace qiv {

void ProviderContainer::sweepUnwatchedEntries() {
  for (auto& [family, entries] : families_) {
    std::erase_if(entries, [](const auto& item) { return item.second->autoDispose && item.second->watchers == 0; });
  }
}

}  // namespace qiv
