// The preferences store as one JSON object in a file.
//
// Main loop only. Every change rewrites the whole file atomically (a
// temporary file in the same folder, fsync, rename), so a crash leaves the
// old or the new file, never a torn one. A file that is not a JSON object
// loads as empty and is kept beside the store as "<file>.broken" before the
// first write replaces it, so nothing the user had is silently destroyed.
// A file over 1 MiB or nested deeper than 32 levels counts as broken too.
// No call throws; a write that fails answers false.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "platform/preferences_store.h"

namespace qiv {

class JsonPreferencesStore final : public PreferencesStore {
 public:
  // Loads `path` at once; a missing file is an empty store. The folder is
  // created at the first write.
  explicit JsonPreferencesStore(std::string path);

  // "$XDG_CONFIG_HOME/io.zelvar.qiv/preferences.json".
  static std::string defaultPath();

  const std::string& path() const { return path_; }

  bool contains(std::string_view key) const override;
  std::optional<bool> getBool(std::string_view key) const override;
  std::optional<std::int64_t> getInt(std::string_view key) const override;
  std::optional<double> getDouble(std::string_view key) const override;
  std::optional<std::string> getString(std::string_view key) const override;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const override;

  bool setBool(std::string_view key, bool value) override;
  bool setInt(std::string_view key, std::int64_t value) override;
  bool setDouble(std::string_view key, double value) override;
  bool setString(std::string_view key, std::string_view value) override;
  bool setStringList(std::string_view key, const std::vector<std::string>& value) override;
  bool remove(std::string_view key) override;
  void reload() override;

 private:
  const nlohmann::json* find(std::string_view key) const;
  bool store(std::string_view key, nlohmann::json value);
  bool persist();
  bool writeFile();

  std::string path_;  // fixed after construction
  nlohmann::json values_ = nlohmann::json::object();
  bool keepBrokenFile_ = false;  // the file on disk did not parse
};

}  // namespace qiv
