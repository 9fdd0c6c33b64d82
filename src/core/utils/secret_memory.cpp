#include "core/utils/secret_memory.h"

#include <sys/resource.h>

#include <openssl/crypto.h>

namespace qiv {

void wipeSecret(std::string& secret) noexcept {
  // The whole capacity: a shorter value may have been assigned over a
  // longer one in the same buffer.
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void wipeSecret(std::optional<std::string>& secret) noexcept {
  if (secret) wipeSecret(*secret);
  secret.reset();
}

bool disableCoreDumps() noexcept {
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_CORE, &none) == 0;
}

}  // namespace qiv
