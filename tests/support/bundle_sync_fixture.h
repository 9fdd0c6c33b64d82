// Set-up shared by the bundle tests of sync: a keyed file made through our
// own store, and the relay stand-in's account with the preferences that
// sign in to it. Header-only; its users link libqiv.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "support/bundle_fixture.h"
#include "support/relay_stand_in.h"

namespace qiv::test {

// A keyed database at `file` (anything there first is removed) holding
// one top-level task titled `title`.
inline void makeKeyedDatabaseWithTask(const std::filesystem::path& file, const std::string& password,
                                      const std::string& title) {
  std::filesystem::remove(file);
  auto db = QivDatabase::fromPath(file.string(), password);
  ASSERT_TRUE(db->verifyAccess()) << file;
  db->createTask({.title = title, .worldId = generateUuidV4()});
  db->close();
}

// The relay stand-in holds the account relayPreferences signs in with, and
// those preferences are written for `deviceId`.
inline void useRelayAccount(RelayStandIn& relay, const std::string& deviceId) {
  relay.control("seed-user", {{"username", "dana"}, {"password", "relay login"}});
  writePreferences(relayPreferences(relay.url(), deviceId));
}

// A start-up run's dialog that stays long after the run's success, so a
// step that acts while it shows cannot pass by luck of timing: the
// environment a bundle is started with.
inline const std::map<std::string, std::string> kLingeringSyncDialog = {
    {"QIV_SYNC_AUTO_CLOSE_MS_FOR_TESTING", "600000"}};

// The note text a change carries, as the editor stores it.
inline std::string noteDelta(const std::string& text) {
  return nlohmann::json::array({{{"insert", text + "\n"}}}).dump();
}

// The plain text of a stored note (Delta JSON, trailing line ends as the
// sqlcipher tool prints them), paragraphs joined as the editor holds them;
// what the tool said when it is no note.
inline std::string noteText(std::string stored) {
  while (!stored.empty() && stored.back() == '\n') stored.pop_back();
  const nlohmann::json ops = nlohmann::json::parse(stored, nullptr, false);
  if (!ops.is_array()) return "<not a note: " + stored + ">";
  std::string text;
  for (const nlohmann::json& op : ops) {
    if (op.contains("insert") && op["insert"].is_string()) text += op["insert"].get<std::string>();
  }
  return text;
}

// The texts of the live notes in `file`, but those of tasks whose world id
// matches `except` (an SQL LIKE pattern), ordered by what they store (the
// same order on every device), each followed by "|": what a test looks for both devices' words in, merged or
// beside a conflict copy.
inline std::string liveNoteTexts(const std::filesystem::path& file, const std::string& password,
                                 const std::string& except = "") {
  const std::string notes = sqlcipher(file,
                                      "SELECT content FROM tasks WHERE removed = 0 AND content IS NOT NULL AND "
                                      "world_id NOT LIKE '" + except + "' ORDER BY content;",
                                      password);
  std::string texts;
  for (std::size_t at = 0, end; at < notes.size(); at = end + 1) {
    end = notes.find('\n', at);
    if (end == std::string::npos) end = notes.size();
    texts += noteText(notes.substr(at, end - at)) + "|";
  }
  return texts;
}

// `packet` (a version-3 packet's JSON) sealed by the independent python
// writer for the account `username`, bound to its device id and counter;
// its files are written in `scratch`.
inline std::vector<std::uint8_t> sealedByThePythonWriter(const nlohmann::json& packet, const std::string& password,
                                                         const std::string& username,
                                                         const std::filesystem::path& scratch) {
  const std::string aad = packet["device_id"].get<std::string>() + ":" + std::to_string(packet["counter"].get<int>());
  std::ofstream(scratch / "packet.json") << packet.dump();
  run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal", password, username, aad,
       (scratch / "packet.json").string(), (scratch / "payload.bin").string()});
  std::ifstream in(scratch / "payload.bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A device of a local-network sync test before it starts: preferences that
// sign it in to `account` as `id` and `name`, probing loopback and
// listening on `listenAddress` (loopback's first by default), with
// `preferences` added, and a keyed file `file` in its Documents holding one
// task.
struct LanDevice {
  std::string id, name, file, task;
  std::string listenAddress = "127.0.0.1";
  nlohmann::json preferences = nlohmann::json::object();

  std::filesystem::path path(const BundleHome& home) const { return home.home() / "Documents" / file; }

  void prepare(const BundleHome& home, const std::string& account, const std::string& password) const {
    const std::filesystem::path config = home.config() / "io.zelvar.qiv";
    std::filesystem::create_directories(config);
    nlohmann::json values = {{"sync_enabled", true},
                             {"sync_username", account},
                             {"sync_device_id", id},
                             {"sync_device_name", name},
                             {"sync_on_start", false},
                             {"sync_lan_probe_address", "127.255.255.255"},
                             {"sync_lan_listen_address", listenAddress}};
    values.update(preferences);
    std::ofstream(config / "preferences.json") << values.dump();
    ASSERT_NO_FATAL_FAILURE(makeKeyedDatabaseWithTask(path(home), password, task));
  }
};

// The port `pid`'s peer server listens on (its one TCP listener); 0 when it
// listens on none.
inline int peerServerPort(GPid pid) {
  std::istringstream lines(run({"ss", "-Htlnp"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, received, sent, local;
    fields >> state >> received >> sent >> local;
    return std::stoi(local.substr(local.rfind(':') + 1));
  }
  return 0;
}

}  // namespace qiv::test
