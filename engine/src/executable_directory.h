// Where the running program lies. Internal to the engine.
#pragma once

#include <optional>
#include <string>

namespace qiv::engine::internal {

// The folder of the resolved /proc/self/exe; nullopt when the link does not
// resolve.
std::optional<std::string> executableDirectory();

}  // namespace qiv::engine::internal
