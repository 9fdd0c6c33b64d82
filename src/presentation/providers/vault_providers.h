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

// The services the factories make over the open store, for one run; null
// while no database is open. Each holds the store it was made over: make a
// new one after a suspension in which another file may have been opened.
std::unique_ptr<ObsidianExportService> makeExporterForOpenStore(ProviderContainer& container);
std::unique_ptr<ObsidianImportService> makeImporterForOpenStore(ProviderContainer& container,
                                                                std::function<std::string()> newWorldId);

}  // namespace qiv
