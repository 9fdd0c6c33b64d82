/*
 * Turns entity types into names and back; the reverse lookup compares against the forward one, so
 * the spellings stand in one place.
 */
#include "domain/entities/history_entity_type.h"

namespace qiv::domain {

std::string_view historyEntityTypeName(HistoryEntityType type) {
  switch (type) {
    case HistoryEntityType::task:
      return "task";
    case HistoryEntityType::file:
      return "file";
    case HistoryEntityType::timeline:
      return "timeline";
  }
  return "task";  // not reached: every enumerator is handled above
}

std::optional<HistoryEntityType> historyEntityTypeFromName(std::string_view name) {
  // A new enumerator must be added to this list too, or its name would be written but read back as
  // nullopt.
  for (HistoryEntityType type : {HistoryEntityType::task, HistoryEntityType::file, HistoryEntityType::timeline}) {
    if (historyEntityTypeName(type) == name) return type;
  }
  return std::nullopt;
}

}  // namespace qiv::domain
