#include "qiv/engine/plugin_backend.h"

#include <dlfcn.h>
#include <glib.h>

namespace qiv::engine {

void* openBackendModuleSymbol(const void* anchor, const char* fileName, const char* symbol) {
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) {
    g_warning("Cannot find the folder of the plug-in that needs %s", fileName);
    return nullptr;
  }
  g_autofree char* dir = g_path_get_dirname(info.dli_fname);
  g_autofree char* path = g_build_filename(dir, fileName, nullptr);
  // Lazy binding, as for the application library: a backend calls a small
  // part of what it links. dlopen of an open module returns the same handle.
  void* handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    g_warning("Failed to load the plug-in backend %s: %s", path, dlerror());
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle, symbol);
  if (const char* error = dlerror(); address == nullptr) {
    g_warning("The plug-in backend %s has no %s: %s", path, symbol, error != nullptr ? error : "null symbol");
    return nullptr;
  }
  return address;
}

}  // namespace qiv::engine
