// Table descriptions and the generic work on them: the creation statement,
// the integrity check of insert records, and insert / update / select /
// delete built from an insert record's present columns with bound values.
// The concrete tables and their records are generated in tables.h.
// Main loop only, like the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/database/sql_connection.h"
#include "data/database/sql_error.h"
#include "data/database/sql_value.h"
#include "data/database/value.h"

namespace qiv {

// How a column may hold values.
enum class ColumnKind {
  RowId,     // INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT: the engine assigns it
  NotNull,   // NOT NULL
  Nullable,  // NULL allowed; the field is std::optional
};

// One column of a table, in declaration order.
struct ColumnInfo {
  std::string_view field;  // lower camel case, as in the records
  std::string_view name;   // SQL name, lower snake case
  SqlType type;
  ColumnKind kind;
  const char* defaultLiteral;  // SQL literal ("0", "''", "'running'") or nullptr
  // Required on insert: NOT NULL without default and not filled by the
  // engine (row id, or the single INTEGER primary key of a table without id).
  bool required;
};

// The column as the table's creation statement defines it: quoted name,
// type, NULL or NOT NULL and its DEFAULT, without the key clause. ALTER TABLE
// ADD COLUMN with this text leaves the schema text a new file has.
std::string columnDefinition(const ColumnInfo& column);


// A table: name, columns in declaration order, primary key columns.
struct TableInfo {
  std::string_view name;
  std::string_view rowRecord;  // class names, for messages and text forms
  std::string_view insertRecord;
  std::span<const ColumnInfo> columns;
  std::span<const std::string_view> primaryKey;  // empty for tables keyed by `id`

  // "CREATE TABLE IF NOT EXISTS "name" (...);" exactly as the file format
  // fixes it: column definitions, then a PRIMARY KEY clause for a table
  // without an auto-increment column.
  std::string createStatement() const;
  // True when the table's first column is the auto-increment `id`.
  bool hasRowId() const { return !columns.empty() && columns.front().kind == ColumnKind::RowId; }
};

// The field type of a column: the C++ type of its SQL type, optional when
// nullable.
template <SqlType T, ColumnKind K>
using FieldType = std::conditional_t<K == ColumnKind::Nullable, std::optional<typename SqlCppType<T>::type>,
                                     typename SqlCppType<T>::type>;

namespace record_detail {

// Text forms: integers in decimal, texts as they are, bytes as a count
// ("<3 bytes>"), no value as null.
void appendText(std::string& out, std::int64_t v);
void appendText(std::string& out, const std::string& v);
void appendText(std::string& out, const Blob& v);
template <class T>
void appendText(std::string& out, const std::optional<T>& v) {
  if (v) {
    appendText(out, *v);
  } else {
    out += "null";
  }
}
template <class T>
void appendText(std::string& out, const Value<T>& v) {
  if (!v.present()) {
    out += "absent";
    return;
  }
  out += "Value(";
  appendText(out, v.get());
  out += ")";
}

// JSON forms: numbers, strings, bytes as an array of byte values, null.
inline nlohmann::ordered_json toJson(std::int64_t v) { return v; }
inline nlohmann::ordered_json toJson(const std::string& v) { return v; }
nlohmann::ordered_json toJson(const Blob& v);
template <class T>
nlohmann::ordered_json toJson(const std::optional<T>& v) {
  return v ? toJson(*v) : nlohmann::ordered_json(nullptr);
}

// Reads column `name` (under "prefix.name" when a prefix is given) of the
// current row of `statement` into `out`, looking at column `at` first and
// leaving `at` just after the column read. Throws InvalidDataError when the
// result has no such column or a NOT NULL column holds NULL.
void readField(const Statement& statement, std::string_view prefix, std::string_view name,
               std::string_view record, std::int64_t& out, int& at);
void readField(const Statement& statement, std::string_view prefix, std::string_view name,
               std::string_view record, std::string& out, int& at);
void readField(const Statement& statement, std::string_view prefix, std::string_view name,
               std::string_view record, Blob& out, int& at);
void readField(const Statement& statement, std::string_view prefix, std::string_view name,
               std::string_view record, std::optional<std::int64_t>& out, int& at);
void readField(const Statement& statement, std::string_view prefix, std::string_view name,
               std::string_view record, std::optional<std::string>& out, int& at);
void readField(const Statement& statement, std::string_view prefix, std::string_view name,
               std::string_view record, std::optional<Blob>& out, int& at);

inline void hashCombine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
inline std::size_t hashOf(std::int64_t v) { return std::hash<std::int64_t>{}(v); }
inline std::size_t hashOf(const std::string& v) { return std::hash<std::string>{}(v); }
std::size_t hashOf(const Blob& v);
template <class T>
std::size_t hashOf(const std::optional<T>& v) {
  return v ? hashOf(*v) + 1 : 0;
}

template <class T>
void appendColumn(std::vector<std::pair<std::string_view, SqlValue>>& out, std::string_view name,
                  const Value<T>& v) {
  if (v.present()) out.emplace_back(name, toSqlValue(v.get()));
}

}  // namespace record_detail

// The column map of an insert record: the present columns in column order.
using ColumnMap = std::vector<std::pair<std::string_view, SqlValue>>;

// Checks an insert record's column map against its table. While inserting,
// every required column must be present; in inserts and updates, a NOT NULL
// column must not be present as NULL. Throws InvalidDataError naming each
// failing field and showing `recordText`.
void checkIntegrity(const TableInfo& table, const ColumnMap& columns, bool inserting,
                    const std::string& recordText);
// The same check's failures as one text ("" when it passes), for callers
// that make the record's text only when they need it.
std::string integrityProblems(const TableInfo& table, const ColumnMap& columns, bool inserting);
[[noreturn]] void throwIntegrityError(const TableInfo& table, bool inserting, const std::string& problems,
                                      const std::string& recordText);

// How an insert treats a row with the same key.
enum class InsertMode {
  Insert,   // fails with SqlError (SQLITE_CONSTRAINT_...)
  Replace,  // INSERT OR REPLACE: the old row goes
};

// Table object: one table of one connection, with the generic statements
// built from records. `Row` and `Companion` are a generated pair from
// tables.h. Holds the connection by reference; it must outlive the table.
template <class Row, class Companion>
class Table {
 public:
  explicit Table(SqlConnection& connection) : connection_(connection) {}

  static const TableInfo& info() { return Row::kTable; }
  static std::string_view name() { return Row::kTable.name; }

  // Inserts the present columns of `record` (absent ones get the SQL
  // defaults) and answers the new rowid. Throws InvalidDataError when the
  // record fails the integrity check (nothing is written), SqlError on a
  // key violation or engine failure.
  std::int64_t insert(const Companion& record, InsertMode mode = InsertMode::Insert) {
    const ColumnMap columns = checkedColumns(record, true);
    Statement statement = connection_.prepare(insertSql(columns, mode));
    bindColumns(statement, columns);
    statement.run();
    return connection_.lastInsertRowId();
  }

  // Inserts every record in order as one unit (a savepoint inside an open
  // transaction); all or none are written. Answers the number inserted.
  // Records with the same present columns share one prepared statement.
  std::size_t insertAll(std::span<const Companion> records, InsertMode mode = InsertMode::Insert) {
    return connection_.transaction([&] {
      std::optional<Statement> statement;
      std::vector<std::string_view> names;
      for (const Companion& record : records) {
        const ColumnMap columns = checkedColumns(record, true);
        if (!statement || !sameNames(columns, names)) {
          statement.reset();
          statement.emplace(connection_.prepare(insertSql(columns, mode)));
          names.clear();
          for (const auto& column : columns) names.push_back(column.first);
        }
        bindColumns(*statement, columns);
        statement->run();
      }
      return records.size();
    });
  }

  // Sets the present columns of `record` on the rows matching `where` (an
  // SQL condition written by the store, with `?` for `args`); answers the
  // number of rows changed. A record without present columns runs no
  // statement and answers 0. Throws InvalidDataError / SqlError.
  template <class... Args>
  std::int64_t updateWhere(const Companion& record, std::string_view where, const Args&... args) {
    return update("UPDATE ", record, where, args...);
  }

  // updateWhere by the `id` column; only for tables keyed by `id`.
  std::int64_t updateById(std::int64_t id, const Companion& record) {
    static_assert(Row::kHasRowId, "updateById needs a table keyed by id");
    // One row, whose constraints are all checked before it is written, so
    // a failure has nothing of the statement to undo: OR FAIL spares the
    // statement journal that NOT NULL columns otherwise make the engine
    // write (every page the update touches, encrypted), and fails the
    // same way.
    return update("UPDATE OR FAIL ", record, "\"id\" = ?", id);
  }

  // The rows of `SELECT * FROM <table> <tail>`, where `tail` is written by
  // the store ("WHERE removed = 0 ORDER BY order_id", may be empty) with `?`
  // for `args`; in the tail's order.
  template <class... Args>
  std::vector<Row> select(std::string_view tail = {}, const Args&... args) {
    Statement statement = connection_.prepare(selectSql(tail));
    statement.bindAll(args...);
    std::vector<Row> rows;
    while (statement.step()) rows.push_back(Row::read(statement));
    return rows;
  }

  // The first row of select(tail, args...); nullopt when there is none.
  template <class... Args>
  std::optional<Row> selectOne(std::string_view tail, const Args&... args) {
    Statement statement = connection_.prepare(selectSql(tail));
    statement.bindAll(args...);
    if (!statement.step()) return std::nullopt;
    return Row::read(statement);
  }

  // Deletes the rows matching `where`; answers how many.
  template <class... Args>
  std::int64_t deleteWhere(std::string_view where, const Args&... args) {
    std::string sql = "DELETE FROM " + quoteIdentifier(name()) + " WHERE ";
    sql += where;
    return connection_.execute(sql, args...);
  }

  // Deletes every row; answers how many.
  std::int64_t deleteAll() { return connection_.execute("DELETE FROM " + quoteIdentifier(name())); }

 private:
  // The record's present columns; throws InvalidDataError when they fail
  // the integrity check (the record's text is made only then).
  static ColumnMap checkedColumns(const Companion& record, bool inserting) {
    ColumnMap columns = record.toColumns();
    const std::string problems = integrityProblems(info(), columns, inserting);
    if (!problems.empty()) throwIntegrityError(info(), inserting, problems, record.toString());
    return columns;
  }

  static std::string insertSql(const ColumnMap& columns, InsertMode mode) {
    std::string sql = mode == InsertMode::Replace ? "INSERT OR REPLACE INTO " : "INSERT INTO ";
    sql += quoteIdentifier(name());
    if (columns.empty()) return sql + " DEFAULT VALUES";
    std::string names;
    for (const auto& [column, value] : columns) names += (names.empty() ? "" : ", ") + quoteIdentifier(column);
    return sql + " (" + names + ") VALUES (" + sqlPlaceholders(columns.size()) + ")";
  }

  static void bindColumns(Statement& statement, const ColumnMap& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) statement.bind(static_cast<int>(i) + 1, columns[i].second);
  }

  static bool sameNames(const ColumnMap& columns, const std::vector<std::string_view>& names) {
    if (columns.size() != names.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (columns[i].first != names[i]) return false;
    }
    return true;
  }

  template <class... Args>
  std::int64_t update(std::string_view verb, const Companion& record, std::string_view where, const Args&... args) {
    const ColumnMap columns = checkedColumns(record, false);
    if (columns.empty()) return 0;
    std::string sql = std::string(verb) + quoteIdentifier(name()) + " SET ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quoteIdentifier(columns[i].first) + " = ?";
    sql += " WHERE ";
    sql += where;
    Statement statement = connection_.prepare(sql);
    int index = 0;
    for (const auto& column : columns) statement.bind(++index, column.second);
    (statement.bind(++index, args), ...);
    return statement.run();
  }

  static std::string selectSql(std::string_view tail) {
    std::string sql = "SELECT * FROM " + quoteIdentifier(name());
    if (!tail.empty()) {
      sql += " ";
      sql += tail;
    }
    return sql;
  }

  SqlConnection& connection_;
};

}  // namespace qiv
