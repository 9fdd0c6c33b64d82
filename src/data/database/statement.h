// A prepared statement of a SqlConnection: bind values, step through the
// result, read columns. Main loop only, like its connection.
//
//   Statement s = connection.prepare("SELECT id, title FROM tasks WHERE parent_id = ?");
//   s.bind(1, parentId);                 // or s.bindAll(parentId)
//   while (s.step()) use(s.int64(0), s.text(1));
//
// Values reach SQL only through bind(); never splice them into the text.
// The statement is handed back to its connection's cache when it is
// destroyed, so it must not outlive the connection, and a connection that is
// closed while statements are alive fails their next step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <type_traits>

#include "data/database/sql_value.h"

struct sqlite3_stmt;

namespace qiv {

class SqlConnection;
struct CachedStatement;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based). Throws SqlError when the index is out
  // of range. A std::optional binds NULL when empty.
  Statement& bind(int index, std::int64_t value);
  // Any other integer (int, bool, std::size_t, ...) binds as a 64-bit integer.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, std::int64_t>)
  Statement& bind(int index, I value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::span<const std::uint8_t> value);
  Statement& bind(int index, const Blob& value) { return bind(index, std::span<const std::uint8_t>(value)); }
  Statement& bind(int index, SqlNull);
  Statement& bind(int index, std::nullopt_t) { return bind(index, SqlNull{}); }
  Statement& bind(int index, const SqlValue& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, SqlNull{});
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  Statement& bindAll(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Runs the statement to its next row: true when a row is ready, false when
  // the statement is done. Throws SqlError on failure (the statement is then
  // reset and may be stepped again from the start).
  bool step();
  // Steps to the end; answers the number of rows the statement changed.
  std::int64_t run();
  // Makes the statement ready to run again with its bindings kept.
  void reset();

  // Columns of the current row (0-based). Reading a NULL gives 0, 0.0, the
  // empty text or no bytes; ask isNull() first, or use the optional forms.
  int columnCount() const;
  // The result column named `name` (as SQLite names it: the alias after AS,
  // else the column name); -1 when there is none. Names are compared exactly.
  int columnIndex(std::string_view name) const;
  // The same, trying column `hint` first: a row mapper reading the columns
  // in their order finds each at once.
  int columnIndex(std::string_view name, int hint) const;
  std::string_view columnName(int column) const;
  bool isNull(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  // The column's text without a copy; valid until the next step or reset.
  std::string_view textView(int column) const;
  Blob blob(int column) const;
  std::optional<std::int64_t> optionalInt64(int column) const;
  std::optional<std::string> optionalText(int column) const;
  std::optional<Blob> optionalBlob(int column) const;

  // The statement text.
  std::string_view sql() const;

 private:
  friend class SqlConnection;
  Statement(SqlConnection& connection, CachedStatement* cached);

  void check(int rc) const;

  SqlConnection* connection_ = nullptr;
  CachedStatement* cached_ = nullptr;  // owned by the connection's cache
  // The result's column names, read once by columnIndex: a row reader asks
  // for every column of every row, and each engine call takes its mutex.
  mutable std::vector<std::string> columnNames_;
};

}  // namespace qiv
