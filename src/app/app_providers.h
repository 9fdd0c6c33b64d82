// Providers of the root view's own seams.
#pragma once

#include <functional>

#include "core/async/task.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

// The exit sequence the window's close button runs: true to go on and
// destroy the window, false to keep it. By default the menu bar's
// (AppMenuBar::runExitSequence).
using ExitSequence = std::function<Task<bool>(ProviderContainer&)>;
extern const Provider<ExitSequence> exitSequenceProvider;

}  // namespace qiv
