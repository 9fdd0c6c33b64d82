// Dropping the cached task lookups after bulk changes of the store (a sync,
// an import, agent writes). Kept apart from task_providers.h, whose domain
// record qiv::Task cannot share a file with the coroutine type.
#pragma once

namespace qiv {

class ProviderContainer;

// Drops every unwatched entry of taskByIdProvider and reloads the others.
void dropCachedTaskLookups(ProviderContainer& container);

}  // namespace qiv
