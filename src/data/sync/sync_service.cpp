/*
 * Defines the abstract service's defaulted virtual destructor out of line.
 */
#include "data/sync/sync_service.h"

namespace qiv {

SyncService::~SyncService() = default;

}  // namespace qiv
