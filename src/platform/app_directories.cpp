#include "platform/app_directories.h"

#include <glib.h>

#include <filesystem>

namespace qiv {

std::string documentsDirectory() {
  // GLib caches the user-dirs file for the process; tests get a fresh HOME
  // per process, so that is fine.
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); documents && *documents) {
    return documents;
  }
  return (std::filesystem::path(g_get_home_dir()) / "Documents").string();
}

std::string configDirectory() {
  return (std::filesystem::path(g_get_user_config_dir()) / kApplicationId).string();
}

std::string applicationSupportDirectory() {
  return (std::filesystem::path(g_get_user_data_dir()) / kApplicationId).string();
}

}  // namespace qiv
