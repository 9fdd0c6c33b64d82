/*
 * Gives the screen retriever interface its out-of-line virtual destructor.
 */
#include "qiv/engine/plugins/screen_retriever.h"

namespace qiv::engine {

ScreenRetriever::~ScreenRetriever() = default;

}  // namespace qiv::engine
