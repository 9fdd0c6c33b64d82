/*
 * Answers every presence check with false, without suspending for anything.
 */
#include "platform/biometric_gate.h"

namespace qiv {

Task<bool> BiometricGate::authenticate() { co_return false; }

}  // namespace qiv
