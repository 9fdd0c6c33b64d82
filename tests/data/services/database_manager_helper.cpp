// Helper process for the database manager tests:
//   database_manager_helper <path>
// opens the plain file at <path> through a DatabaseManager and prints
// "<opened 0|1> <error kind 0..2> <needsPassword 0|1> <message>". Used with
// a plain sqlite3 preloaded, which a manager must report as such.
#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"

namespace {

qiv::Task<void> open(qiv::DatabaseManager& manager, std::string path, int& opened) {
  opened = (co_await manager.openDatabase(std::move(path))) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto preferences = std::make_shared<qiv::JsonPreferencesStore>(std::string(argv[1]) + ".prefs.json");
  qiv::DatabaseManager manager(preferences);
  int opened = -1;
  qiv::Task<void> task = open(manager, argv[1], opened);
  while (!task.isDone()) g_main_context_iteration(nullptr, TRUE);
  std::printf("%d %d %d %s\n", opened, static_cast<int>(manager.error()), manager.needsPassword() ? 1 : 0,
              manager.errorMessage().value_or("").c_str());
  manager.dispose();
  return 0;
}
