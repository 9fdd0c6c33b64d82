/*
 * Answers a vault import with one of two failures, without reading a note or touching the
 * database.
 */
#include "data/services/obsidian_import_service.h"

#include <filesystem>
#include <system_error>

namespace qiv {

ObsidianImportService::ObsidianImportService(QivDatabase& database, std::function<std::string()> newWorldId)
    : database_(database), newWorldId_(std::move(newWorldId)) {}

ObsidianImportService::~ObsidianImportService() = default;

Task<ObsidianImportResult> ObsidianImportService::importVault(std::string folder) {
  std::error_code error;
  // The overload taking an error_code does not throw: a path that cannot be examined counts as no
  // directory.
  if (!std::filesystem::is_directory(folder, error)) {
    co_return ObsidianImportResult{.error = "Directory does not exist: " + folder};
  }
  co_return ObsidianImportResult{.error = "Import failed: vault import is not available in this build"};
}

}  // namespace qiv
