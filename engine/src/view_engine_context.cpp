/*
 * Builds the context from what the view passes: the arguments and bundle folder are moved in, the
 * container and registry merely referred to.
 */
#include "view_engine_context.h"

#include <utility>

namespace qiv::engine::internal {

ViewEngineContext::ViewEngineContext(std::vector<std::string> arguments, GtkContainer* container,
                                     PluginRegistry& plugins, std::string bundleDirectory)
    : arguments_(std::move(arguments)),
      container_(container),
      plugins_(plugins),
      bundleDirectory_(std::move(bundleDirectory)) {}

}  // namespace qiv::engine::internal
