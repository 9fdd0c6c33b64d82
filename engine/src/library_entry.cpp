/*
 * Defines the context interface's virtual destructor out of line, in one place.
 */
#include "qiv/engine/library_entry.h"

namespace qiv::engine {

EngineContext::~EngineContext() = default;

}  // namespace qiv::engine
