#include "presentation/providers/vault_providers.h"

#include "data/services/vault/obsidian_export_service.h"
#include "data/services/vault/obsidian_import_service.h"

namespace qiv {

const Provider<VaultServiceFactories> vaultServiceFactoriesProvider(
    "vaultServiceFactoriesProvider", [](ProviderRef&) {
      return VaultServiceFactories{
          .makeExporter = [](QivDatabase& database) { return std::make_unique<ObsidianExportService>(database); },
          .makeImporter =
              [](QivDatabase& database, std::function<std::string()> newWorldId) {
                return std::make_unique<ObsidianImportService>(database, std::move(newWorldId));
              },
      };
    });

}  // namespace qiv
