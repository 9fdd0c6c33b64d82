/*
 * Gives the window manager interface its out-of-line virtual destructor.
 */
#include "qiv/engine/plugins/window_manager.h"

namespace qiv::engine {

WindowManager::~WindowManager() = default;

}  // namespace qiv::engine
