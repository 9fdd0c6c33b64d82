/*
 * Runs one cached SQLite statement for its holder: bind() fills the parameters, step() or run()
 * executes it, and the column readers convert the current row. The compiled statement belongs to
 * the connection; a Statement points at it and hands it back when destroyed or assigned over.
 * Failures of bind and step go through the connection's throwEngineError with the statement's
 * text. After a step, reset() must come before new values are bound, since SQLite refuses to bind
 * to a statement that has not been reset.
 */
#include "data/database/statement.h"

#include <sqlite3.h>

#include <cstring>

#include "data/database/sql_connection.h"
#include "data/database/sql_connection_internal.h"
#include "data/database/sql_error.h"

namespace qiv {

Statement::Statement(SqlConnection& connection, CachedStatement* cached)
    : connection_(&connection), cached_(cached) {}

// The source is left with null pointers, so its destructor does not hand the same cached statement
// back a second time.
Statement::Statement(Statement&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)),
      columnNames_(std::move(other.columnNames_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement goes back through the old connection, so this has to come before both
    // pointers are overwritten.
    if (cached_) connection_->releaseStatement(cached_);
    connection_ = std::exchange(other.connection_, nullptr);
    cached_ = std::exchange(other.cached_, nullptr);
    columnNames_ = std::move(other.columnNames_);
  }
  return *this;
}

Statement::~Statement() {
  if (cached_) connection_->releaseStatement(cached_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) connection_->throwEngineError(rc, cached_->sql);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(cached_->stmt, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(cached_->stmt, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the step.
  check(sqlite3_bind_text64(cached_->stmt, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> value) {
  // An empty span may hold a null pointer, which SQLite would bind as NULL; the address of a real
  // byte with size 0 gives an empty blob instead.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  check(sqlite3_bind_blob64(cached_->stmt, index, data, value.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, SqlNull) {
  check(sqlite3_bind_null(cached_->stmt, index));
  return *this;
}

Statement& Statement::bind(int index, const SqlValue& value) {
  std::visit([&](const auto& v) { bind(index, v); }, value);
  return *this;
}

bool Statement::step() {
  sqlite3* db = sqlite3_db_handle(cached_->stmt);
  const bool writes = !cached_->writes.empty();
  if (writes && connection_->depth_ > 0 && sqlite3_get_autocommit(db)) {
    // The engine dropped the open transaction after a failure; a write now
    // would commit on its own, outside the unit its caller believes in.
    throw SqlError(SQLITE_ABORT, "the transaction was rolled back by the database engine after an earlier failure",
                   cached_->sql);
  }
  // This counter covers the whole connection and includes rows changed by triggers. An UPDATE that
  // matches no row leaves it as it was, say 10 before and 10 after, and then no table is noted as
  // written.
  const int before = writes ? sqlite3_total_changes(db) : 0;
  const int rc = sqlite3_step(cached_->stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (writes && sqlite3_total_changes(db) != before) connection_->noteWrites(cached_->writes);
    return false;
  }
  // With sqlite3_prepare_v2 the step's own code is already the specific one.
  sqlite3_reset(cached_->stmt);
  connection_->throwEngineError(rc, cached_->sql);
}

std::int64_t Statement::run() {
  sqlite3* db = sqlite3_db_handle(cached_->stmt);
  while (step()) {
  }
  // sqlite3_changes keeps the count of the connection's last write, so it is asked only for a
  // statement that writes: a SELECT run after a DELETE of 3 rows answers 0, not 3.
  const std::int64_t changed = cached_->writes.empty() ? 0 : sqlite3_changes(db);
  sqlite3_reset(cached_->stmt);
  return changed;
}

void Statement::reset() { sqlite3_reset(cached_->stmt); }

int Statement::columnCount() const { return sqlite3_column_count(cached_->stmt); }

int Statement::columnIndex(std::string_view name) const { return columnIndex(name, -1); }

int Statement::columnIndex(std::string_view name, int hint) const {
  if (columnNames_.empty()) {
    const int count = columnCount();
    columnNames_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* n = sqlite3_column_name(cached_->stmt, i);
      columnNames_.emplace_back(n ? n : "");
    }
  }
  // A hint of -1 or past the last column falls through to the search. When two columns share a
  // name, the hinted one wins, otherwise the first.
  if (hint >= 0 && static_cast<std::size_t>(hint) < columnNames_.size() &&
      columnNames_[static_cast<std::size_t>(hint)] == name) {
    return hint;
  }
  for (std::size_t i = 0; i < columnNames_.size(); ++i) {
    if (columnNames_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string_view Statement::columnName(int column) const {
  const char* n = sqlite3_column_name(cached_->stmt, column);
  return n ? std::string_view(n) : std::string_view();
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(cached_->stmt, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(cached_->stmt, column); }

double Statement::real(int column) const { return sqlite3_column_double(cached_->stmt, column); }

std::string Statement::text(int column) const {
  // The text is asked for before the size, because this call may convert the value to UTF-8 and
  // the size must be that of the converted form. Building the string from the size keeps zero
  // bytes inside the text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(cached_->stmt, column));
  const int size = sqlite3_column_bytes(cached_->stmt, column);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string_view Statement::textView(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(cached_->stmt, column));
  const int size = sqlite3_column_bytes(cached_->stmt, column);
  return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

Blob Statement::blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(cached_->stmt, column));
  const int size = sqlite3_column_bytes(cached_->stmt, column);
  return data ? Blob(data, data + size) : Blob();
}

std::optional<std::int64_t> Statement::optionalInt64(int column) const {
  // NULL is tested before the value is read, because SQLite leaves the column type undefined once
  // a read has converted the value.
  if (isNull(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

std::optional<Blob> Statement::optionalBlob(int column) const {
  if (isNull(column)) return std::nullopt;
  return blob(column);
}

std::string_view Statement::sql() const { return cached_->sql; }

}  // namespace qiv
