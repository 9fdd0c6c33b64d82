// The applied vector: per origin device the highest counter whose packet
// this device has dealt with, kept in property "sync_applied_v2" as a JSON
// object. It only grows. Main loop only.
#pragma once

#include <cstdint>
#include <string_view>

#include "data/database/sync_vector.h"

namespace qiv {

class QivDatabase;

inline constexpr std::string_view kAppliedVectorProperty = "sync_applied_v2";

// The stored vector; a missing or empty property, text that is not a JSON
// object, or any value that is not an integer gives an empty vector.
SyncVector readAppliedVector(QivDatabase& database);
// Raises the entry of `origin` to `counter` when it is lower (absent: 0)
// and stores the whole vector; writes nothing otherwise.
void advanceApplied(QivDatabase& database, std::string_view origin, std::int64_t counter);

}  // namespace qiv
