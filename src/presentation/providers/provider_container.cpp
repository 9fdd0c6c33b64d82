#include "presentation/providers/provider_container.h"

namespace qiv {

gboolean ProviderContainer::sweep(gpointer self) {
  auto* container = static_cast<ProviderContainer*>(self);
  container->sweep_ = 0;
  container->sweepUnwatchedEntries();
  return G_SOURCE_REMOVE;
}

void ProviderContainer::sweepUnwatchedEntries() {
  for (auto& [family, entries] : families_) {
    std::erase_if(entries, [](const auto& item) { return item.second->autoDispose && item.second->watchers == 0; });
  }
}

}  // namespace qiv
