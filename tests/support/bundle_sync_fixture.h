// Set-up shared by the bundle tests of sync: a keyed file made through our
// own store, and the relay stand-in's account with the preferences that
// sign in to it. Header-only; its users link libqiv.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace qiv::test
