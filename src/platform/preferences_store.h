// The per-user preferences store: typed values under text keys.
//
// Main loop only. Reads answer nullopt when the key is absent or holds a
// value of another type, so one stray value never hides the others. Writes
// take effect at once in memory and are persisted before they return;
// `set*` and `remove` answer false when the change could not be persisted
// (the in-memory value is changed all the same). Never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

class PreferencesStore {
 public:
  virtual ~PreferencesStore();

  virtual bool contains(std::string_view key) const = 0;

  // A whole number: a JSON integer; nullopt otherwise.
  virtual std::optional<bool> getBool(std::string_view key) const = 0;
  virtual std::optional<std::int64_t> getInt(std::string_view key) const = 0;
  // A real number; a stored whole number counts as real.
  virtual std::optional<double> getDouble(std::string_view key) const = 0;
  virtual std::optional<std::string> getString(std::string_view key) const = 0;
  // nullopt when any element is not a text.
  virtual std::optional<std::vector<std::string>> getStringList(std::string_view key) const = 0;

  virtual bool setBool(std::string_view key, bool value) = 0;
  virtual bool setInt(std::string_view key, std::int64_t value) = 0;
  virtual bool setDouble(std::string_view key, double value) = 0;
  virtual bool setString(std::string_view key, std::string_view value) = 0;
  virtual bool setStringList(std::string_view key, const std::vector<std::string>& value) = 0;

  // True also when the key was absent.
  virtual bool remove(std::string_view key) = 0;

  // Reads the persisted values again, dropping what is in memory.
  virtual void reload() = 0;
};

}  // namespace qiv
