// Adopting an applied full-state packet's coverage: the counters it covers
// count as held (baseline vector) and as applied (applied vector) from
// then on, and the stored packets they cover are deleted. Main loop only;
// runs after the packet's transaction committed.
#pragma once

#include <string_view>

#include "data/database/sync_records.h"
#include "data/sync/sync_packet.h"

namespace qiv {

class QivDatabase;
class SyncLogRun;

// The packet's vector, its sender raised to counter - 1, this device's own
// entry lowered to what it stores of its own stream, entries of 0 or less
// dropped. Adopts that coverage unless it is empty, journals
// "snapshot-adopted" on `run` when given, and answers the deleted packets'
// bytes and count. Throws what the store throws.
SyncPacketStorage adoptSnapshotCoverage(QivDatabase& database, const SyncPacket& packet, std::string_view ownDeviceId,
                                        SyncLogRun* run);

}  // namespace qiv
