/*
 * Builds the vault export and import services over whichever database is open at the time of the
 * call. Without one the answer is null and the factories are not read.
 */
#include "presentation/providers/vault_providers.h"

#include "data/services/vault/obsidian_export_service.h"
#include "data/services/vault/obsidian_import_service.h"
#include "presentation/providers/database_providers.h"

namespace qiv {

const Provider<VaultServiceFactories> vaultServiceFactoriesProvider(
    "vaultServiceFactoriesProvider", [](ProviderRef&) {
      // The factories capture nothing and get the database with each call, so the same value
      // serves whichever store is open.
      return VaultServiceFactories{
          .makeExporter = [](QivDatabase& database) { return std::make_unique<ObsidianExportService>(database); },
          .makeImporter =
              [](QivDatabase& database, std::function<std::string()> newWorldId) {
                return std::make_unique<ObsidianImportService>(database, std::move(newWorldId));
              },
      };
    });

std::unique_ptr<ObsidianExportService> makeExporterForOpenStore(ProviderContainer& container) {
  QivDatabase* database = container.read(databaseProvider);
  if (!database) return nullptr;
  return container.read(vaultServiceFactoriesProvider).makeExporter(*database);
}

std::unique_ptr<ObsidianImportService> makeImporterForOpenStore(ProviderContainer& container,
                                                                std::function<std::string()> newWorldId) {
  QivDatabase* database = container.read(databaseProvider);
  // This test must come before the dereference below, which has no null case of its own.
  if (!database) return nullptr;
  return container.read(vaultServiceFactoriesProvider).makeImporter(*database, std::move(newWorldId));
}

}  // namespace qiv
