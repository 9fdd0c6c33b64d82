// The contract between the engine and the application library it starts.
//
// The library exports `qiv_library_entry` with C linkage. The engine calls it
// once, on the main loop, on the first turn after its view is realised, when
// the embedder has registered its plug-ins; the library then adds its root
// content as the one child of `rootContainer()` (the view itself), now or
// later, and may reach the registered plug-ins. The context lives as long as
// the view. An exception escaping the entry is caught and reported by the
// engine with g_critical.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "qiv/engine/plugin_registry.h"

namespace qiv::engine {

class EngineContext {
 public:
  virtual ~EngineContext();
  // Exactly the arguments the launcher stored, without the program name.
  virtual const std::vector<std::string>& arguments() const = 0;
  // The container the library's root content goes into.
  virtual GtkContainer* rootContainer() = 0;
  virtual PluginRegistry& plugins() = 0;
  // The folder holding the running executable, libqiv.so and data/.
  virtual const std::string& bundleDirectory() const = 0;
};

}  // namespace qiv::engine

extern "C" {
typedef void (*QivLibraryEntry)(qiv::engine::EngineContext* context);
}

#define QIV_LIBRARY_ENTRY_SYMBOL "qiv_library_entry"
