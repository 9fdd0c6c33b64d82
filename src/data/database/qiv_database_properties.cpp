// Properties: one text value per key, per database file.
#include "data/database/qiv_database.h"

namespace qiv {

std::optional<std::string> QivDatabase::getProperty(std::string_view key) {
  const std::optional<Property> row = schema_.properties.selectOne("WHERE \"type\" = ?", key);
  if (!row) return std::nullopt;
  return row->value;
}

void QivDatabase::setProperty(std::string_view key, std::string_view value) {
  schema_.properties.insert(PropertiesCompanion{.type = std::string(key), .value = std::string(value)},
                            InsertMode::Replace);
}

}  // namespace qiv
