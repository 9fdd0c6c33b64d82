// What the program knows about itself. Any thread.
#pragma once

#include <string>

#include "core/async/task.h"

namespace qiv {

// The program's version ("0.1.0"), from the build.
std::string appVersion();

// appVersion, answered from a later main-loop turn as the application
// metadata would be. Main loop only.
[[nodiscard]] Task<std::string> loadAppVersion();

}  // namespace qiv
