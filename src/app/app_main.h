// Start-up of the application library: prepares the window, enforces a
// single instance when asked to, restores the window bounds, starts the
// background services and runs the root view in the process's one provider
// container. Main loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace qiv {

namespace engine {
class EngineContext;
}

// The command-line database path to use: the first argument when anything
// but a folder exists there (what is not a regular file is refused with a
// message when opened) or, when nothing exists there, its parent folder
// exists (a bare file name counts as in the working folder); none
// otherwise, and none for a folder. The path is kept exactly as typed.
std::optional<std::string> commandLineDatabasePath(const std::vector<std::string>& arguments);

// Runs start-up and completes once the root view is in `context`'s root
// container. Ends the process itself: with status 0 after handing the
// arguments to a running instance, 255 when the single-instance socket
// cannot be made, 1 when the window cannot be controlled. `context` is not
// owned and outlives the process's main loop.
[[nodiscard]] Task<void> main(std::vector<std::string> arguments, engine::EngineContext* context);

}  // namespace qiv
