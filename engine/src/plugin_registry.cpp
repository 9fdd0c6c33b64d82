#include "qiv/engine/plugin_registry.h"

#include <utility>

namespace qiv::engine {

Plugin::~Plugin() = default;

PluginRegistrar::PluginRegistrar(PluginRegistry& registry, std::string name, GtkWidget* view)
    : registry_(registry), name_(std::move(name)), view_(view) {}

void PluginRegistrar::publish(std::shared_ptr<Plugin> plugin) {
  registry_.publish(name_, std::move(plugin));
}

std::unique_ptr<PluginRegistrar> PluginRegistry::registrarFor(std::string name) {
  return std::make_unique<PluginRegistrar>(*this, std::move(name), view_);
}

void PluginRegistry::publish(const std::string& name, std::shared_ptr<Plugin> plugin) {
  plugins_[name] = std::move(plugin);
}

}  // namespace qiv::engine
