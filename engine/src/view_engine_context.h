// The EngineContext a view hands to the application library. Internal to the
// engine; owned by the view and living as long as it.
#pragma once

#include <string>
#include <vector>

#include "qiv/engine/library_entry.h"

namespace qiv::engine::internal {

class ViewEngineContext final : public EngineContext {
 public:
  // `container` and `plugins` are borrowed and outlive the context.
  ViewEngineContext(std::vector<std::string> arguments, GtkContainer* container,
                    PluginRegistry& plugins, std::string bundleDirectory);

  const std::vector<std::string>& arguments() const override { return arguments_; }
  GtkContainer* rootContainer() override { return container_; }
  PluginRegistry& plugins() override { return plugins_; }
  const std::string& bundleDirectory() const override { return bundleDirectory_; }

 private:
  const std::vector<std::string> arguments_;
  GtkContainer* const container_;
  PluginRegistry& plugins_;
  const std::string bundleDirectory_;
};

}  // namespace qiv::engine::internal
