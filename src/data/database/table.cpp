/*
 * Turns table descriptions into CREATE TABLE text, checks column maps against them, and reads
 * result rows into typed fields. The integrity check gathers the problems of a whole record before
 * it throws, so one InvalidDataError names them together. The readField overloads share a running
 * position, which the caller passes from field to field so that each column is first looked for
 * just after the last one found.
 */
#include "data/database/table.h"

#include <string>

namespace qiv {

std::string columnDefinition(const ColumnInfo& c) {
  std::string sql = quoteIdentifier(c.name);
  switch (c.type) {
    case SqlType::Integer: sql += " INTEGER"; break;
    case SqlType::Real: sql += " REAL"; break;
    case SqlType::Text: sql += " TEXT"; break;
    case SqlType::Blob: sql += " BLOB"; break;
  }
  sql += c.kind == ColumnKind::Nullable ? " NULL" : " NOT NULL";
  // The literal goes into the statement as it stands, so it must already be valid SQL, with its
  // quotes.
  if (c.defaultLiteral) {
    sql += " DEFAULT ";
    sql += c.defaultLiteral;
  }
  return sql;
}

std::string TableInfo::createStatement() const {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoteIdentifier(name) + " (";
  bool autoIncrement = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnInfo& c = columns[i];
    if (i) sql += ", ";
    sql += columnDefinition(c);
    if (c.kind == ColumnKind::RowId) {
      sql += " PRIMARY KEY AUTOINCREMENT";
      autoIncrement = true;
    }
  }
  // SQLite allows one primary key per table, so a RowId column, which carries the key in its own
  // definition, shuts out the primaryKey list. AUTOINCREMENT is accepted on INTEGER columns only,
  // so a RowId column must have that type.
  if (!autoIncrement && !primaryKey.empty()) {
    sql += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < primaryKey.size(); ++i) sql += (i ? ", " : "") + quoteIdentifier(primaryKey[i]);
    sql += ")";
  }
  return sql + ");";
}

std::string integrityProblems(const TableInfo& table, const ColumnMap& columns, bool inserting) {
  // The map holds its columns in column order, so one walk pairs them.
  std::string problems;
  std::size_t next = 0;
  for (const ColumnInfo& c : table.columns) {
    const SqlValue* value = nullptr;
    // An absent column leaves next where it is. With table columns id, title, note and a map of
    // title, note, id does not match title and the search below finds nothing; title then matches
    // at 0 and note at 1. A map in another order still works, through the search.
    if (next < columns.size() && columns[next].first == c.name) {
      value = &columns[next++].second;
    } else {
      for (const auto& [name, v] : columns) {
        if (name == c.name) value = &v;
      }
    }
    std::string problem;
    if (!value) {
      // An update may leave out any column, so absence is a problem only for an insert; an
      // explicit NULL in a column that is not Nullable is one for both.
      if (inserting && c.required) problem = "is required";
    } else if (c.kind != ColumnKind::Nullable && std::holds_alternative<SqlNull>(*value)) {
      problem = "must not be null";
    }
    if (!problem.empty()) {
      if (!problems.empty()) problems += ", ";
      problems += std::string(c.field) + " " + problem;
    }
  }
  return problems;
}

void throwIntegrityError(const TableInfo& table, bool inserting, const std::string& problems,
                         const std::string& recordText) {
  throw InvalidDataError(std::string("Invalid ") + (inserting ? "insert" : "update") + " into " +
                         std::string(table.name) + ": " + problems + " in " + recordText);
}

void checkIntegrity(const TableInfo& table, const ColumnMap& columns, bool inserting,
                    const std::string& recordText) {
  const std::string problems = integrityProblems(table, columns, inserting);
  if (!problems.empty()) throwIntegrityError(table, inserting, problems, recordText);
}

namespace record_detail {

void appendText(std::string& out, std::int64_t v) { out += std::to_string(v); }
void appendText(std::string& out, const std::string& v) { out += v; }
void appendText(std::string& out, const Blob& v) { out += "<" + std::to_string(v.size()) + " bytes>"; }

nlohmann::ordered_json toJson(const Blob& v) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (std::uint8_t b : v) array.push_back(b);
  return array;
}

// std::hash gives equal results for equal bytes only within one run of the program, so the value
// must not be stored or sent.
std::size_t hashOf(const Blob& v) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

namespace {

// `at` is where the column is expected (just after the previous field's),
// and afterwards the place after the one found.
int locate(const Statement& statement, std::string_view prefix, std::string_view name, std::string_view record,
           int& at) {
  // With prefix t and name id the result must have a column named exactly t.id. The key is a named
  // local because the view passed to columnIndex points into it.
  const std::string key = prefix.empty() ? std::string() : std::string(prefix) + "." + std::string(name);
  const int index = statement.columnIndex(prefix.empty() ? name : std::string_view(key), at);
  if (index < 0) {
    throw InvalidDataError("Cannot read " + std::string(record) + ": the result has no column " +
                           (prefix.empty() ? std::string(name) : key));
  }
  // Moves on from the column actually found, so after a column out of order the following fields
  // are again found at once.
  at = index + 1;
  return index;
}

int locateNotNull(const Statement& statement, std::string_view prefix, std::string_view name,
                  std::string_view record, int& at) {
  const int index = locate(statement, prefix, name, record, at);
  // Without this test a NULL would pass silently as 0, an empty text or no bytes.
  if (statement.isNull(index)) {
    throw InvalidDataError("Cannot read " + std::string(record) + ": column " + std::string(name) +
                           " is NULL but must have a value");
  }
  return index;
}

}  // namespace

// The type of out picks the rule for NULL: the overloads with a plain type throw InvalidDataError.
void readField(const Statement& s, std::string_view prefix, std::string_view name, std::string_view record,
               std::int64_t& out, int& at) {
  out = s.int64(locateNotNull(s, prefix, name, record, at));
}
void readField(const Statement& s, std::string_view prefix, std::string_view name, std::string_view record,
               std::string& out, int& at) {
  out = s.text(locateNotNull(s, prefix, name, record, at));
}
void readField(const Statement& s, std::string_view prefix, std::string_view name, std::string_view record,
               Blob& out, int& at) {
  out = s.blob(locateNotNull(s, prefix, name, record, at));
}
// The optional overloads turn NULL into nullopt, but a column missing from the result still
// throws, since locate() runs first.
void readField(const Statement& s, std::string_view prefix, std::string_view name, std::string_view record,
               std::optional<std::int64_t>& out, int& at) {
  out = s.optionalInt64(locate(s, prefix, name, record, at));
}
void readField(const Statement& s, std::string_view prefix, std::string_view name, std::string_view record,
               std::optional<std::string>& out, int& at) {
  out = s.optionalText(locate(s, prefix, name, record, at));
}
void readField(const Statement& s, std::string_view prefix, std::string_view name, std::string_view record,
               std::optional<Blob>& out, int& at) {
  out = s.optionalBlob(locate(s, prefix, name, record, at));
}

}  // namespace record_detail
}  // namespace qiv
