/*
 * Answers each vault export with a failed result; the folder argument is ignored and the database
 * is not read.
 */
#include "data/services/obsidian_export_service.h"

namespace qiv {

ObsidianExportService::ObsidianExportService(QivDatabase& database) : database_(database) {}

ObsidianExportService::~ObsidianExportService() = default;

Task<ObsidianExportResult> ObsidianExportService::exportVault(std::string) {
  co_return ObsidianExportResult{.error = "Export failed: vault export is not available in this build"};
}

}  // namespace qiv
