/*
 * Gives the pasteboard interface its out-of-line virtual destructor.
 */
#include "qiv/engine/plugins/pasteboard.h"

namespace qiv::engine {

Pasteboard::~Pasteboard() = default;

}  // namespace qiv::engine
