/*
 * Stores passwords and a token under string keys in a platform store whose callback calls become
 * awaitable tasks. The save, get and delete methods pick a key and go through `read`, `write` and
 * `remove`, the only places that touch the store. Without a store, reads give nothing and writes
 * and removals give false. Database passwords have a key per path, and older entries move to it
 * when first read.
 */
#include "data/services/secure_storage_service.h"

#include <utility>

#include "core/async/callback_operation.h"
#include "core/utils/hashing.h"
#include "qiv/engine/plugins/secure_storage.h"

namespace qiv {

SecureStorageService::SecureStorageService(std::shared_ptr<engine::SecureStorage> storage)
    : storage_(std::move(storage)) {}

// The path is hashed exactly as given, so two spellings of one file have two entries. The key
// holds the digest, not the path itself.
std::string SecureStorageService::passwordKey(const std::string& path) {
  if (path.empty()) return kDatabasePasswordKey;
  return std::string(kDatabasePasswordKey) + ":" + sha256Hex(std::string_view(path));
}

// `key` is taken by value so that it lives in the coroutine frame; the lambda below refers to it.
Task<std::optional<std::string>> SecureStorageService::read(std::string key) {
  if (!storage_) co_return std::nullopt;
  std::shared_ptr<engine::SecureStorage> storage = storage_;  // kept alive across the wait
  co_return co_await callbackOperation<std::optional<std::string>>(
      [&](auto done) { storage->read(std::move(key), std::move(done)); });
}

Task<bool> SecureStorageService::write(std::string key, std::string value) {
  if (!storage_) co_return false;
  std::shared_ptr<engine::SecureStorage> storage = storage_;
  co_return co_await callbackOperation<bool>(
      [&](auto done) { storage->write(std::move(key), std::move(value), std::move(done)); });
}

Task<bool> SecureStorageService::remove(std::string key) {
  if (!storage_) co_return false;
  std::shared_ptr<engine::SecureStorage> storage = storage_;
  co_return co_await callbackOperation<bool>(
      [&](auto done) { storage->remove(std::move(key), std::move(done)); });
}

Task<void> SecureStorageService::savePassword(std::string password, std::string path) {
  co_await write(passwordKey(path), std::move(password));
}

Task<std::optional<std::string>> SecureStorageService::getPassword(std::string path) {
  const std::string key = passwordKey(path);
  if (std::optional<std::string> value = co_await read(key)) co_return value;
  // For an empty path both keys are the same. Going on would write the entry and then remove that
  // very entry, losing the password.
  if (key == kDatabasePasswordKey) co_return std::nullopt;
  // The first path without its own entry takes over the shared one; once it has moved, other paths
  // find nothing here. If the write fails, the password is still returned and the next call tries
  // again.
  std::optional<std::string> legacy = co_await read(kDatabasePasswordKey);
  if (!legacy) co_return std::nullopt;
  // Deleting the only copy before the new one is stored would forget it.
  if (co_await write(key, *legacy)) co_await remove(kDatabasePasswordKey);
  co_return legacy;
}

Task<void> SecureStorageService::deletePassword(std::string path) { co_await remove(passwordKey(path)); }

Task<void> SecureStorageService::saveMcpToken(std::string token) { co_await write(kMcpTokenKey, std::move(token)); }
Task<std::optional<std::string>> SecureStorageService::getMcpToken() { co_return co_await read(kMcpTokenKey); }
Task<void> SecureStorageService::deleteMcpToken() { co_await remove(kMcpTokenKey); }

// Kept under one fixed key, independent of any database path.
Task<void> SecureStorageService::saveServerPassword(std::string password) {
  co_await write(kSyncServerPasswordKey, std::move(password));
}
Task<std::optional<std::string>> SecureStorageService::getServerPassword() {
  co_return co_await read(kSyncServerPasswordKey);
}
Task<void> SecureStorageService::deleteServerPassword() { co_await remove(kSyncServerPasswordKey); }

}  // namespace qiv
