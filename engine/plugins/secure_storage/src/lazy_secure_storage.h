// The secure storage plug-in as registered: it opens the libsecret backend
// module at the first request, so that a run that never asks the keyring
// never maps libsecret. The opening waits for an idle turn of low priority:
// the first request comes while the application builds its first frame,
// which should not wait for libsecret and its libraries to load. When the
// backend cannot be opened the plug-in behaves as a keyring that cannot be
// reached. Main loop only.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <vector>

#include "qiv/engine/plugins/secure_storage.h"

namespace qiv::plugins {

class LazySecureStorage final : public engine::SecureStorage {
 public:
  LazySecureStorage();
  // Requests still waiting for the backend are answered as by an
  // unreachable keyring, later on the main loop.
  ~LazySecureStorage() override;

  void read(std::string key, ReadCompletion done) override;
  void write(std::string key, std::string value, WriteCompletion done) override;
  void remove(std::string key, WriteCompletion done) override;

 private:
  // Runs with the backend, or with nullptr when it cannot be opened.
  using Request = std::function<void(engine::SecureStorage* backend)>;

  void submit(Request request);
  static gboolean onOpenIdle(gpointer self);

  bool backendTried_ = false;
  std::unique_ptr<engine::SecureStorage> backend_;  // null until opened, or when it failed
  std::vector<Request> waiting_;                    // until the backend was tried
  guint openIdle_ = 0;
};

}  // namespace qiv::plugins
