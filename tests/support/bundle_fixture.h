// What the bundle tests share beyond starting a process: files made and
// read with the sqlcipher and sqlite3 tools (not with our own store, so a
// fault there cannot hide itself), the password prompt answered as a user
// does, and a description of what a process shows for failure messages.
// Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// An empty database file, plain or keyed with `password`, for the bundle
// to open and set up.
inline void makeEmptyDatabase(const std::filesystem::path& file,
                              const std::optional<std::string>& password = std::nullopt) {
  const std::string sql = "CREATE TABLE scratch(a); DROP TABLE scratch;";
  if (password) {
    sqlcipher(file, sql, password);
  } else {
    run({"sqlite3", file.string(), sql});
  }
}

// Every named object `pid` shows, one a line, for a failure's message.
inline std::string describeShown(GPid pid) {
  std::string shown;
  for (const Accessible& object : accessibleTree(pid)) {
    if (!object.name.empty()) shown += "\n  " + object.role + " \"" + object.name + "\"";
  }
  return shown;
}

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

// Starts the program's preferences afresh in the test's XDG_CONFIG_HOME
// with `values`, as the file the program keeps them in.
inline void writePreferences(const nlohmann::json& values) {
  const std::filesystem::path config = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "io.zelvar.qiv";
  std::filesystem::remove_all(config);
  std::filesystem::create_directories(config);
  std::ofstream(config / "preferences.json") << values.dump();
}

// The preferences of a device syncing with the relay at `url` as "dana",
// without a sync at start.
inline nlohmann::json relayPreferences(const std::string& url, const std::string& deviceId) {
  return {{"sync_enabled", true},      {"sync_server_url", url},         {"sync_username", "dana"},
          {"sync_password", "relay login"}, {"sync_device_id", deviceId}, {"sync_device_name", "test desk"},
          {"sync_on_start", false}};
}

}  // namespace qiv::test
