// A field of an insert record: absent, or present with a value. For a
// nullable column T is std::optional<U>, so "present without a value"
// (SQL NULL) and "absent" (column left out of the statement) differ:
//   TasksCompanion c{.content = std::nullopt};   // content present, NULL
//   TasksCompanion d{};                          // content absent
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace qiv {

template <class T>
class Value {
 public:
  // Absent.
  Value() = default;
  // Present with `value`; implicit so that designated initialisers read
  // like named arguments: TasksCompanion{.title = "Inbox"}.
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Value> && std::constructible_from<T, U &&>)
  Value(U&& value) : value_(std::in_place, std::forward<U>(value)) {}

  static Value absent() { return Value(); }

  bool present() const { return value_.has_value(); }
  // The value; only while present().
  const T& get() const { return *value_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::optional<T> value_;
};

}  // namespace qiv
