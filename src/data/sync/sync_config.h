// The sync settings the relay client and the engine work with, built from
// the application settings by syncConfigProvider. An immutable value; any
// thread. `password` is a secret: it is never logged or journalled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qiv {

struct SyncConfig {
  bool enabled = false;
  std::optional<std::string> serverUrl;  // relay base URL; paths are appended directly
  std::optional<std::string> username;   // account name; also the key derivation's salt
  std::optional<std::string> password;   // the relay account password (not the database's)
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceName;
  std::int64_t autoInterval = 0;  // minutes between automatic runs; 0 is off

  // Sync is on with a user name and a device id: enough for peer sync.
  bool isIdentityConfigured() const {
    return enabled && username && !username->empty() && deviceId && !deviceId->empty();
  }
  // The identity plus a server URL and a password: enough for the relay.
  bool isRelayConfigured() const {
    return isIdentityConfigured() && serverUrl && !serverUrl->empty() && password && !password->empty();
  }

  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

}  // namespace qiv
