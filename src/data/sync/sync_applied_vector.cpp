/*
 * Loads a counter per origin from one JSON property and rewrites that whole property when an entry
 * rises, so an advance costs one read and at most one write.
 */
#include "data/sync/sync_applied_vector.h"

#include <nlohmann/json.hpp>

#include "core/utils/bounded_json.h"
#include "data/database/qiv_database.h"

namespace qiv {

SyncVector readAppliedVector(QivDatabase& database) {
  const std::optional<std::string> text = database.getProperty(kAppliedVectorProperty);
  if (!text || text->empty()) return {};
  const nlohmann::ordered_json json = parseBoundedJson<nlohmann::ordered_json>(*text);
  if (!json.is_object()) return {};
  SyncVector vector;
  for (const auto& [origin, counter] : json.items()) {
    // Entries already read are dropped too, so the result is never a partial vector.
    if (!counter.is_number_integer()) return {};
    vector.set(origin, counter.get<std::int64_t>());
  }
  return vector;
}

void advanceApplied(QivDatabase& database, std::string_view origin, std::int64_t counter) {
  SyncVector vector = readAppliedVector(database);
  // With 7 stored, a counter of 5 or 7 ends here; 8 goes on to the write.
  if (!vector.raise(origin, counter)) return;
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : vector) json[key] = value;
  database.setProperty(kAppliedVectorProperty, json.dump());
}

}  // namespace qiv
