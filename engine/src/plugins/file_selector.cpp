/*
 * Gives the file selector interface its out-of-line virtual destructor.
 */
#include "qiv/engine/plugins/file_selector.h"

namespace qiv::engine {

FileSelector::~FileSelector() = default;

}  // namespace qiv::engine
