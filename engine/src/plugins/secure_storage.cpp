/*
 * Gives the secure storage interface its out-of-line virtual destructor.
 */
#include "qiv/engine/plugins/secure_storage.h"

namespace qiv::engine {

SecureStorage::~SecureStorage() = default;

}  // namespace qiv::engine
