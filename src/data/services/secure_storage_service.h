// The program's secrets in the desktop keyring: the remembered password of
// each database file, the agent server's token and the relay account's
// password. Nothing secret goes into the preferences or the database.
//
// Main loop only. Keeps no state: every call goes to the keyring through
// the secure-storage plug-in. Every failure is swallowed: a keyring that is
// missing, locked or refuses, and an absent plug-in, give reads that answer
// nullopt and writes and deletions that change nothing. Each operation
// resumes on the main loop and throws nothing. Values are never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace qiv {
namespace engine {
class SecureStorage;
}

// Keyring keys.
inline constexpr const char* kDatabasePasswordKey = "database_password";
inline constexpr const char* kMcpTokenKey = "mcp_token";
inline constexpr const char* kSyncServerPasswordKey = "sync_server_password";

class SecureStorageService {
 public:
  // `storage` may be null (no plug-in registered); the service then
  // remembers nothing. Shares the plug-in with its other users.
  explicit SecureStorageService(std::shared_ptr<engine::SecureStorage> storage);

  // The key of the password of the file at `path`: "database_password:"
  // and the lower-case hex SHA-256 of the path's bytes as given (no
  // normalisation); the bare "database_password" for an empty path.
  static std::string passwordKey(const std::string& path);

  [[nodiscard]] Task<void> savePassword(std::string password, std::string path);
  // The password remembered for `path`. When only the bare key of older
  // versions holds one, it is moved to the per-file key (the bare entry is
  // deleted only once the keyring confirmed the copy) and answered.
  [[nodiscard]] Task<std::optional<std::string>> getPassword(std::string path);
  [[nodiscard]] Task<void> deletePassword(std::string path);

  [[nodiscard]] Task<void> saveMcpToken(std::string token);
  [[nodiscard]] Task<std::optional<std::string>> getMcpToken();
  [[nodiscard]] Task<void> deleteMcpToken();

  [[nodiscard]] Task<void> saveServerPassword(std::string password);
  [[nodiscard]] Task<std::optional<std::string>> getServerPassword();
  [[nodiscard]] Task<void> deleteServerPassword();

 private:
  // The primitives; the plug-in's answer, or nullopt / false without one.
  Task<std::optional<std::string>> read(std::string key);
  Task<bool> write(std::string key, std::string value);
  Task<bool> remove(std::string key);

  std::shared_ptr<engine::SecureStorage> storage_;  // fixed after construction; may be null
};

}  // namespace qiv
