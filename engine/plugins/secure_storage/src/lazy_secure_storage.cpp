#include "lazy_secure_storage.h"

#include <optional>
#include <string>
#include <utility>

#include "libsecret_backend.h"
#include "qiv/engine/plugin_backend.h"
#include "qiv/plugins/secure_storage_plugin.h"

namespace qiv::plugins {

namespace {

// Calls `done(answer)` on a later main-loop turn, as every keyring answer
// comes; the completion travels alone, so it runs also when the plug-in is
// gone by then.
template <class Completion, class Answer>
void answerLater(Completion done, Answer answer) {
  struct Pending {
    Completion done;
    Answer answer;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        if (pending->done) pending->done(std::move(pending->answer));
        return G_SOURCE_REMOVE;
      },
      new Pending{std::move(done), std::move(answer)}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

}  // namespace

LazySecureStorage::LazySecureStorage() = default;

LazySecureStorage::~LazySecureStorage() {
  if (openIdle_ != 0) g_source_remove(openIdle_);
  std::vector<Request> waiting = std::move(waiting_);
  for (Request& request : waiting) request(nullptr);
}

void LazySecureStorage::submit(Request request) {
  if (backendTried_) {
    request(backend_.get());
    return;
  }
  waiting_.push_back(std::move(request));
  if (openIdle_ == 0) openIdle_ = g_idle_add_full(G_PRIORITY_LOW, &LazySecureStorage::onOpenIdle, this, nullptr);
}

gboolean LazySecureStorage::onOpenIdle(gpointer data) {
  auto* self = static_cast<LazySecureStorage*>(data);
  self->openIdle_ = 0;
  self->backendTried_ = true;
  auto create = reinterpret_cast<QivLibsecretBackendNew>(engine::openBackendModuleSymbol(
      reinterpret_cast<const void*>(&qiv_secure_storage_plugin_register_with_registrar), QIV_LIBSECRET_BACKEND_FILE,
      QIV_LIBSECRET_BACKEND_SYMBOL));
  if (create != nullptr) self->backend_.reset(create());
  // The backend answers later itself; a request cannot reach this plug-in
  // again from inside its call.
  std::vector<Request> waiting = std::move(self->waiting_);
  for (Request& request : waiting) request(self->backend_.get());
  return G_SOURCE_REMOVE;
}

void LazySecureStorage::read(std::string key, ReadCompletion done) {
  submit([key = std::move(key), done = std::move(done)](engine::SecureStorage* backend) mutable {
    if (backend != nullptr) {
      backend->read(std::move(key), std::move(done));
    } else {
      answerLater(std::move(done), std::optional<std::string>());
    }
  });
}

void LazySecureStorage::write(std::string key, std::string value, WriteCompletion done) {
  submit([key = std::move(key), value = std::move(value), done = std::move(done)](
             engine::SecureStorage* backend) mutable {
    if (backend != nullptr) {
      backend->write(std::move(key), std::move(value), std::move(done));
    } else {
      answerLater(std::move(done), false);
    }
  });
}

void LazySecureStorage::remove(std::string key, WriteCompletion done) {
  submit([key = std::move(key), done = std::move(done)](engine::SecureStorage* backend) mutable {
    if (backend != nullptr) {
      backend->remove(std::move(key), std::move(done));
    } else {
      answerLater(std::move(done), false);
    }
  });
}

}  // namespace qiv::plugins
