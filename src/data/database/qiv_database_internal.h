// What the store's own .cpp files and its tests reach inside QivDatabase.
// Not for other subsystems: they use the operations of qiv_database.h.
#pragma once

#include "data/database/qiv_database.h"

namespace qiv {

class QivDatabaseInternals {
 public:
  static SqlConnection& connection(QivDatabase& db) { return db.connection_; }
  static QivSchema& schema(QivDatabase& db) { return db.schema_; }
};

}  // namespace qiv
