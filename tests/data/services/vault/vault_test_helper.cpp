// Helper process for the vault tests:
//   vault_test_helper import-until-killed <vault> <path> <password>
//     imports the vault into the file one task per transaction; once more
//     than a third of its tasks are stored, prints "stored" on standard
//     output and waits to be killed.
// A process of its own, not a fork of the test: a forked copy of a process
// whose worker threads have run holds their pool without the threads, and
// an import in it would wait for its reads for ever.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/vault/obsidian_import_service.h"

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[1]) != "import-until-killed") {
    std::fprintf(stderr, "usage: vault_test_helper import-until-killed <vault> <path> <password>\n");
    return 2;
  }
  auto store = qiv::QivDatabase::fromPath(argv[3], std::string(argv[4]));
  if (!store->verifyAccess()) return 1;
  qiv::ObsidianImportService service(*store, &qiv::generateUuidV4);
  service.setStoreSliceForTesting(std::chrono::microseconds(0));
  service.setProgressListener([](const qiv::VaultProgress& step) {
    if (step.stage == qiv::VaultProgress::Stage::storing && step.done > step.total / 3 && step.done < step.total) {
      std::printf("stored\n");
      std::fflush(stdout);
      for (;;) ::pause();
    }
  });
  std::optional<qiv::ObsidianImportResult> result;
  qiv::spawn([&]() -> qiv::Task<void> { result = co_await service.importVault(argv[2]); });
  while (!result) g_main_context_iteration(nullptr, TRUE);
  std::printf("ended %s\n", result->success ? "with success" : result->error.value_or("").c_str());
  return 3;
}
