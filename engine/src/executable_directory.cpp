/*
 * Reads the kernel's link to the running executable and cuts the file name off the path it gives.
 */
#include "executable_directory.h"

#include <glib.h>

namespace qiv::engine::internal {

std::optional<std::string> executableDirectory() {
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return std::nullopt;
  g_autofree char* dir = g_path_get_dirname(exe);
  return std::string(dir);
}

}  // namespace qiv::engine::internal
