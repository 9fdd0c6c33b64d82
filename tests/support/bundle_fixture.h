// What the bundle tests share beyond starting a process: files made and
// read with the sqlcipher and sqlite3 tools (not with our own store, so a
// fault there cannot hide itself), the password prompt answered as a user
// does, and a description of what a process shows for failure messages.
// Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/accessibility_tree.h"
#include "support/bundle_process.h"

namespace qiv::test {

// `text` as one word of a POSIX shell command.
inline std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string shellOutput(const std::string& command) { return run({"sh", "-c", command}); }

// The text a file is keyed with: base64 of the password's SHA-256.
inline std::string keyTextFor(const std::string& password) {
  std::string key = shellOutput("printf %s " + shellQuoted(password) + " | openssl dgst -sha256 -binary | base64");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

// What the sqlcipher tool answers (standard output and error) to `sql`
// on `file`, keyed with `password` when there is one.
inline std::string sqlcipher(const std::filesystem::path& file, const std::string& sql,
                             const std::optional<std::string>& password = std::nullopt) {
  if (!password) return shellOutput("sqlcipher " + shellQuoted(file.string()) + " " + shellQuoted(sql) + " 2>&1");
  const std::string script = "PRAGMA key = '" + keyTextFor(*password) + "';\n" + sql + "\n";
  return shellOutput("printf %s " + shellQuoted(script) + " | sqlcipher " + shellQuoted(file.string()) + " 2>&1");
}

// What the sqlite3 tool prints for `sql` on the plain `file`.
inline std::string sqlite3(const std::filesystem::path& file, const std::string& sql) {
  return run({"sqlite3", file.string(), sql});
}

// The whole of `file`, byte for byte; empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty database file, plain or keyed with `password`, for the bundle
// to open and set up.
inline void makeEmptyDatabase(const std::filesystem::path& file,
                              const std::optional<std::string>& password = std::nullopt) {
  const std::string sql = "CREATE TABLE scratch(a); DROP TABLE scratch;";
  if (password) {
    sqlcipher(file, sql, password);
  } else {
    sqlite3(file, sql);
  }
}

// The test's own scratch folder.
inline std::filesystem::path scratchDir() { return std::getenv("QIV_TEST_SCRATCH"); }

// A new empty database file called `name` in scratchDir() in place of
// any left there, plain or keyed with `password`.
inline std::filesystem::path freshDatabase(const std::string& name,
                                           const std::optional<std::string>& password = std::nullopt) {
  const std::filesystem::path file = scratchDir() / name;
  std::filesystem::remove(file);
  makeEmptyDatabase(file, password);
  return file;
}

// Every named object of `tree`, one a line, for a failure's message.
inline std::string describeTree(const std::vector<Accessible>& tree) {
  std::string shown;
  for (const Accessible& object : tree) {
    if (!object.name.empty()) shown += "\n  " + object.role + " \"" + object.name + "\"";
  }
  return shown;
}

// Every named object `pid` shows now, as describeTree() gives them.
inline std::string describeShown(GPid pid) { return describeTree(accessibleTree(pid)); }

// Answers the "Enter Password" prompt of the bundle `pid` with `password`
// and waits for its main window, titled `title`; none when either never
// came.
inline std::optional<Window> unlockWithPassword(XServer& x, GPid pid, const std::string& password,
                                                const std::string& title,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  std::optional<Window> prompt = x.waitForWindowTitled(pid, "Enter Password", timeout);
  if (!prompt) return std::nullopt;
  std::optional<Accessible> field;
  if (!waitFor([&] {
        for (const Accessible& object : accessibleTree(pid)) {
          if (object.role == "password text" && object.width > 0) field = object;
        }
        return field.has_value();
      })) {
    return std::nullopt;
  }
  focusWindow(*prompt);
  clickAt(field->centreX(), field->centreY());
  typeText(password);
  if (!clickAccessible(pid, "Open", "push button")) return std::nullopt;
  return x.waitForWindowTitled(pid, title, timeout);
}

// The folder the program keeps its preferences in, under the test's
// XDG_CONFIG_HOME.
inline std::filesystem::path configDir() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "io.zelvar.qiv";
}

// configDir(), emptied and made again, as on a first start.
inline std::filesystem::path freshConfigDir() {
  const std::filesystem::path config = configDir();
  std::filesystem::remove_all(config);
  std::filesystem::create_directories(config);
  return config;
}

// Starts the program's preferences afresh in the test's XDG_CONFIG_HOME
// with `values`, as the file the program keeps them in.
inline void writePreferences(const nlohmann::json& values) {
  std::ofstream(freshConfigDir() / "preferences.json") << values.dump();
}

// What the preferences file in configDir() holds now: an empty object
// while there is none, discarded JSON while it is half written.
inline nlohmann::json storedPreferences() {
  const std::string text = fileText(configDir() / "preferences.json");
  return nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
}

// Writes `text` as it stands (broken JSON too) as the preferences file in
// configDir(), which is there already.
inline void writePreferencesText(const std::string& text) { std::ofstream(configDir() / "preferences.json") << text; }

// The preferences of a device syncing with the relay at `url` as "dana",
// without a sync at start.
inline nlohmann::json relayPreferences(const std::string& url, const std::string& deviceId) {
  return {{"sync_enabled", true},      {"sync_server_url", url},         {"sync_username", "dana"},
          {"sync_password", "relay login"}, {"sync_device_id", deviceId}, {"sync_device_name", "test desk"},
          {"sync_on_start", false}};
}

}  // namespace qiv::test
