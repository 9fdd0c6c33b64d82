// Set-up shared by the bundle tests of sync: a keyed file made through our
// own store, and the relay stand-in's account with the preferences that
// sign in to it. Header-only; its users link libqiv.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// A device of a local-network sync test before it starts: preferences that
// sign it in to `account` as `id` and `name`, probing and listening on
// loopback only, and a keyed file `file` in its Documents holding one task.
struct LanDevice {
  std::string id, name, file, task;

  std::filesystem::path path(const BundleHome& home) const { return home.home() / "Documents" / file; }

  void prepare(const BundleHome& home, const std::string& account, const std::string& password) const {
    const std::filesystem::path config = home.config() / "io.zelvar.qiv";
    std::filesystem::create_directories(config);
    std::ofstream(config / "preferences.json") << nlohmann::json{{"sync_enabled", true},
                                                                 {"sync_username", account},
                                                                 {"sync_device_id", id},
                                                                 {"sync_device_name", name},
                                                                 {"sync_on_start", false},
                                                                 {"sync_lan_probe_address", "127.255.255.255"},
                                                                 {"sync_lan_listen_address", "127.0.0.1"}}
                                                      .dump();
    ASSERT_NO_FATAL_FAILURE(makeKeyedDatabaseWithTask(path(home), password, task));
  }
};

}  // namespace qiv::test
