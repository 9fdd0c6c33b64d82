// The presence check that may guard the use of a password remembered in the
// keyring. Main loop only.
#pragma once

#include "core/async/task.h"

namespace qiv {

class BiometricGate {
 public:
  BiometricGate() = delete;

  // Whether the user passed a presence check. This platform offers none, so
  // it answers false, at once and every time. Throws nothing.
  [[nodiscard]] static Task<bool> authenticate();
};

}  // namespace qiv
