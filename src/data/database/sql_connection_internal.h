// What Statement and SqlConnection share inside the SQL layer.
#pragma once

#include <string>
#include <vector>

struct sqlite3_stmt;

namespace qiv {

// A compiled statement owned by its connection's cache.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  std::string sql;
  // Tables the statement inserts into, updates or deletes from, as the
  // engine's authoriser reported them while compiling it.
  std::vector<std::string> writes;
  bool inUse = false;
};

}  // namespace qiv
