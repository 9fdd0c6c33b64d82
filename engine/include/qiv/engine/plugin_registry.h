// The plug-in registry of one engine view: the launcher asks it for one
// registrar per plug-in name, each plug-in's registration function publishes
// its implementation through that registrar, and the application library
// finds the published implementations by name.
//
// Main loop only. The registry belongs to its view and lives as long as it.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qiv::engine {

// Base of every plug-in interface (window manager, secure storage, ...).
// Its out-of-line destructor anchors the type information in the engine
// library, so that `PluginRegistry::find` can cast across shared objects.
class Plugin {
 public:
  virtual ~Plugin();
};

class PluginRegistry;

// Hands one plug-in what it needs to set itself up: the view it serves and
// the place to publish its implementation. Owned by the caller of
// `qiv_engine_plugin_registry_get_registrar_for_plugin` until released.
class PluginRegistrar {
 public:
  PluginRegistrar(PluginRegistry& registry, std::string name, GtkWidget* view);

  const std::string& pluginName() const { return name_; }
  // The engine view; its toplevel is the application window once added.
  GtkWidget* view() const { return view_; }

  // Makes `plugin` the implementation registered under this registrar's
  // name, replacing an earlier one.
  void publish(std::shared_ptr<Plugin> plugin);

 private:
  PluginRegistry& registry_;
  std::string name_;
  GtkWidget* view_;  // not owned; outlives the registrar
};

class PluginRegistry {
 public:
  explicit PluginRegistry(GtkWidget* view) : view_(view) {}
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // A registrar for `name`; the caller owns it.
  std::unique_ptr<PluginRegistrar> registrarFor(std::string name);

  void publish(const std::string& name, std::shared_ptr<Plugin> plugin);

  // The implementation published under `name` if it is a `T`; nullptr when
  // nothing was published under that name or it is of another type.
  template <class T>
  std::shared_ptr<T> find(std::string_view name) const {
    auto it = plugins_.find(std::string(name));
    if (it == plugins_.end()) return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
  }

 private:
  GtkWidget* view_;  // not owned
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
};

}  // namespace qiv::engine
