/*
 * Forwards keyring requests to a storage object created by a separately loaded module, and answers
 * by itself when there is none. Read, write and remove all go through backend(), which makes one
 * attempt and keeps its result. In the fallback, answerLater reports the failure from an idle
 * callback, so the completion does not run inside the request itself.
 */
#include "lazy_secure_storage.h"

#include <glib.h>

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
  // The idle source owns Pending: its destroy notify deletes it after the callback has run, or if
  // the source is removed first.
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

LazySecureStorage::~LazySecureStorage() = default;

engine::SecureStorage* LazySecureStorage::backend() {
  if (!backendTried_) {
    // Set before the attempt, so a failed load is final and later requests go straight to the
    // fallback.
    backendTried_ = true;
    auto create = reinterpret_cast<QivLibsecretBackendNew>(engine::openBackendModuleSymbol(
        reinterpret_cast<const void*>(&qiv_secure_storage_plugin_register_with_registrar), QIV_LIBSECRET_BACKEND_FILE,
        QIV_LIBSECRET_BACKEND_SYMBOL));
    // The new object belongs to the caller, so it goes into the unique_ptr.
    if (create != nullptr) backend_.reset(create());
  }
  return backend_.get();
}

void LazySecureStorage::read(std::string key, ReadCompletion done) {
  if (engine::SecureStorage* storage = backend()) {
    storage->read(std::move(key), std::move(done));
  } else {
    // The same answer as for a key that the keyring does not hold.
    answerLater(std::move(done), std::optional<std::string>());
  }
}

void LazySecureStorage::write(std::string key, std::string value, WriteCompletion done) {
  if (engine::SecureStorage* storage = backend()) {
    storage->write(std::move(key), std::move(value), std::move(done));
  } else {
    answerLater(std::move(done), false);
  }
}

void LazySecureStorage::remove(std::string key, WriteCompletion done) {
  if (engine::SecureStorage* storage = backend()) {
    storage->remove(std::move(key), std::move(done));
  } else {
    answerLater(std::move(done), false);
  }
}

}  // namespace qiv::plugins
