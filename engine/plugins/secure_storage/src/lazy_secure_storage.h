// The secure storage plug-in as registered: it opens the libsecret backend
// module at the first request, so that a run that never asks the keyring
// never maps libsecret. When the backend cannot be opened it behaves as a
// keyring that cannot be reached. Main loop only.
#pragma once

#include <memory>

#include "qiv/engine/plugins/secure_storage.h"

namespace qiv::plugins {

class LazySecureStorage final : public engine::SecureStorage {
 public:
  LazySecureStorage();
  ~LazySecureStorage() override;

  void read(std::string key, ReadCompletion done) override;
  void write(std::string key, std::string value, WriteCompletion done) override;
  void remove(std::string key, WriteCompletion done) override;

 private:
  // The backend, opened at the first call; nullptr when it cannot be.
  engine::SecureStorage* backend();

  bool backendTried_ = false;
  std::unique_ptr<engine::SecureStorage> backend_;
};

}  // namespace qiv::plugins
