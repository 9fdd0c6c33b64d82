// The sync keys of a database password and relay user name, derived once
// per test process and pair: the slow key derivation takes seconds under
// the sanitiser. Header-only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "data/sync/sync_crypto.h"
#include "support/async_test.h"

namespace qiv::test {

inline SyncCrypto& derivedSyncKeys(const std::string& password, const std::string& user) {
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<SyncCrypto>> made;
  std::unique_ptr<SyncCrypto>& keys = made[{password, user}];
  if (!keys) {
    keys = std::make_unique<SyncCrypto>();
    runTask(keys->deriveKey(password, user), std::chrono::seconds(90));
  }
  return *keys;
}

}  // namespace qiv::test
