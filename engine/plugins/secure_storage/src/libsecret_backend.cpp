/*
 * Entry point found by name, returning a new LibsecretSecureStorage.
 */
#include "libsecret_backend.h"

#include "libsecret_secure_storage.h"

qiv::engine::SecureStorage* qiv_libsecret_secure_storage_new() {
  return new qiv::plugins::LibsecretSecureStorage();
}
