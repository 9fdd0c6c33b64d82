// The secure storage plug-in over libsecret. Main loop only.
//
// Each key is one Secret Service item of the schema "io.zelvar.qiv" with the
// attribute "key" holding the key text, in the default collection.
#pragma once

#include <chrono>

#include "qiv/engine/plugins/secure_storage.h"

namespace qiv::plugins {

class LibsecretSecureStorage final : public engine::SecureStorage {
 public:
  // Long enough for the keyring daemon to start on demand, short enough that
  // start-up never waits long for a keyring that does not answer.
  static constexpr std::chrono::milliseconds kDefaultTimeout{8000};

  explicit LibsecretSecureStorage(std::chrono::milliseconds timeout = kDefaultTimeout);

  void read(std::string key, ReadCompletion done) override;
  void write(std::string key, std::string value, WriteCompletion done) override;
  void remove(std::string key, WriteCompletion done) override;

 private:
  std::chrono::milliseconds timeout_;  // fixed after construction
};

}  // namespace qiv::plugins
