/*
 * Keeps plug-ins by name. The registry makes a registrar that carries one name and the view, and
 * whatever is published through it is stored in that registry under that name. A registrar refers
 * back to its registry, so it must not outlive it.
 */
#include "qiv/engine/plugin_registry.h"

#include <utility>

#include "qiv/engine/engine.h"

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
  // Publishing again under the same name replaces the earlier entry.
  plugins_[name] = std::move(plugin);
}

}  // namespace qiv::engine

qiv::engine::PluginRegistrar* qiv_engine_plugin_registry_get_registrar_for_plugin(
    qiv::engine::PluginRegistry* registry, const char* name) {
  g_return_val_if_fail(registry != nullptr, nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  // Ownership leaves the smart pointer here; the caller ends it with
  // qiv_engine_plugin_registrar_release.
  return registry->registrarFor(name).release();
}

void qiv_engine_plugin_registrar_release(qiv::engine::PluginRegistrar* registrar) {
  delete registrar;
}
