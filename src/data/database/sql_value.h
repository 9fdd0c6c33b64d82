// The values that travel between the program and SQL. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qiv {

// The bytes of a BLOB column.
using Blob = std::vector<std::uint8_t>;

// The storage classes the schema uses.
enum class SqlType { Integer, Real, Text, Blob };

// SQL NULL as a bindable value.
struct SqlNull {
  friend bool operator==(SqlNull, SqlNull) = default;
};

// One SQL value of any storage class; the column maps of insert records are
// made of these.
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, Blob>;

// The C++ type of a column of SQL type T: INTEGER is a 64-bit signed integer,
// TEXT a UTF-8 string, BLOB a byte array.
template <SqlType T>
struct SqlCppType;
template <>
struct SqlCppType<SqlType::Integer> {
  using type = std::int64_t;
};
template <>
struct SqlCppType<SqlType::Real> {
  using type = double;
};
template <>
struct SqlCppType<SqlType::Text> {
  using type = std::string;
};
template <>
struct SqlCppType<SqlType::Blob> {
  using type = Blob;
};

inline SqlValue toSqlValue(std::int64_t v) { return v; }
inline SqlValue toSqlValue(double v) { return v; }
inline SqlValue toSqlValue(const std::string& v) { return v; }
inline SqlValue toSqlValue(const Blob& v) { return v; }
template <class T>
SqlValue toSqlValue(const std::optional<T>& v) {
  return v ? toSqlValue(*v) : SqlValue{SqlNull{}};
}

}  // namespace qiv
