/*
 * Gives the URL launcher interface its out-of-line virtual destructor.
 */
#include "qiv/engine/plugins/url_launcher.h"

namespace qiv::engine {

UrlLauncher::~UrlLauncher() = default;

}  // namespace qiv::engine
