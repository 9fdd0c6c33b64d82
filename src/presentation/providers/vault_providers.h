// How the vault commands make their export and import services: by default
// the vault services over the open store; tests put fakes in their place.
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
