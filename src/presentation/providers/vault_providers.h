// How the vault commands make their export and import services. The vault
// subsystem overrides the factories with its own services; by default they
// make the base services, which answer "not available".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "presentation/providers/provider_container.h"

namespace qiv {

class QivDatabase;
class ObsidianExportService;
class ObsidianImportService;

struct VaultServiceFactories {
  std::function<std::unique_ptr<ObsidianExportService>(QivDatabase&)> makeExporter;
  // The second argument answers a fresh UUID version 4 per call.
  std::function<std::unique_ptr<ObsidianImportService>(QivDatabase&, std::function<std::string()>)> makeImporter;
};

extern const Provider<VaultServiceFactories> vaultServiceFactoriesProvider;

}  // namespace qiv
