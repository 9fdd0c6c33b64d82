/*
 * Invalidates the whole taskByIdProvider family at once, not a single id.
 */
#include "presentation/providers/task_lookup_cache.h"

#include "presentation/providers/task_providers.h"

namespace qiv {

void dropCachedTaskLookups(ProviderContainer& container) { container.invalidate(taskByIdProvider); }

}  // namespace qiv
