/*
 * Derives everything bound to the open store from the one DatabaseManager. Its notification makes
 * databaseProvider read the store pointer again, and the outline's controller and the table
 * followers, which watch that pointer, are torn down and built anew for another store. What a
 * build hooks up is undone in its onDispose callback, so a hook added to a build needs its
 * counterpart there.
 */
#include "presentation/providers/database_providers.h"

#include <glibmm/main.h>

#include "core/async/next_idle.h"
#include "core/async/scoped_connection.h"
#include "core/async/spawn.h"
#include "data/database/qiv_database.h"
#include "data/services/database_manager.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_tree_controller.h"

namespace qiv {

std::unique_ptr<DatabaseManager> DatabaseManagerNotifier::build(ProviderRef& ref) {
  // Read, not watched: a changed preferences store does not replace the manager.
  auto manager = std::make_unique<DatabaseManager>(ref.container().read(preferencesStoreProvider));
  DatabaseManager* raw = manager.get();
  ref.onDispose([raw] { raw->dispose(); });
  return manager;
}

std::shared_ptr<TaskTreeController> TaskTreeControllerNotifier::build(ProviderRef& ref) {
  QivDatabase* database = ref.watch(databaseProvider);
  if (!database) return nullptr;
  const TaskTreeControllerFactory& factory = ref.container().read(taskTreeControllerFactoryProvider);
  if (!factory) return nullptr;
  std::shared_ptr<TaskTreeController> controller = factory(*database);
  if (!controller) return nullptr;

  ProviderContainer& container = ref.container();
  controller->selectedIdGetter = [&container] { return container.read(selectedTaskIdProvider); };
  controller->onRestoreSelection = [&container](std::optional<std::int64_t> id) {
    container.controller(selectedTaskIdProvider).value(id);
  };
  TaskTreeController* raw = controller.get();
  sigc::connection selection =
      container.listen(selectedTaskIdProvider, [raw] { raw->scheduleUiStateSave(); });
  sigc::connection forwarding = controller->signalChanged().connect([ref]() mutable { ref.notifyDependants(); });
  // The connections go before dispose(), so that nothing the controller does while closing can
  // notify dependants or schedule a save through them. Capturing the shared pointer keeps the
  // controller alive until this has run.
  ref.onDispose([controller, selection, forwarding]() mutable {
    selection.disconnect();
    forwarding.disconnect();
    controller->selectedIdGetter = nullptr;
    controller->onRestoreSelection = nullptr;
    controller->dispose();
  });
  // Started last, so that the selection hooks and the forwarding are in place before the load can
  // run.
  spawn(controller->loadTree());
  return controller;
}

const NotifierProvider<DatabaseManager> databaseManagerProvider("databaseManagerProvider",
                                                                &DatabaseManagerNotifier::build);

const Provider<QivDatabase*> databaseProvider("databaseProvider", [](ProviderRef& ref) {
  return ref.watch(databaseManagerProvider).database();
});

const Provider<std::optional<std::string>> currentDatabasePathProvider(
    "currentDatabasePathProvider", [](ProviderRef& ref) -> std::optional<std::string> {
      DatabaseManager& manager = ref.watch(databaseManagerProvider);
      // The path is given only while a store is open, whatever currentPath() would answer
      // otherwise.
      if (!manager.database()) return std::nullopt;
      return manager.currentPath();
    });

const Provider<std::optional<std::string>> currentDatabaseFileNameProvider(
    "currentDatabaseFileNameProvider", [](ProviderRef& ref) -> std::optional<std::string> {
      DatabaseManager& manager = ref.watch(databaseManagerProvider);
      if (!manager.database()) return std::nullopt;
      return manager.currentFileName();
    });

const Provider<TaskTreeControllerFactory> taskTreeControllerFactoryProvider(
    "taskTreeControllerFactoryProvider", [](ProviderRef&) { return TaskTreeControllerFactory(); });

const Provider<std::shared_ptr<TaskTreeController>> taskTreeControllerProvider("taskTreeControllerProvider",
                                                                              &TaskTreeControllerNotifier::build);

Provider<std::shared_ptr<const void>> commitsTo(std::string name, std::set<std::string> tableNames) {
  TableSet tables(tableNames.begin(), tableNames.end());
  return Provider<std::shared_ptr<const void>>(
      std::move(name), [tables](ProviderRef& ref) -> std::shared_ptr<const void> {
        QivDatabase* database = ref.watch(databaseProvider);
        if (!database) return nullptr;
        struct Follow {
          ProviderRef ref;
          ScopedConnection watch;
          ScopedConnection pending;
        };
        auto follow = std::make_shared<Follow>(Follow{ref});
        // The callbacks take a raw pointer, because a shared one would let the holder's own
        // callbacks keep it alive.
        follow->watch = database->subscribeToTables(tables, [raw = follow.get()](const TableSet&) {
          // Three commits before the loop is idle give one notification: the first schedules it
          // and the other two find it pending. Returning false removes the idle source, so the
          // next commit can schedule again.
          if (raw->pending.connected()) return;
          raw->pending = connectIdle([raw] {
            raw->ref.notifyDependants();
            return false;
          });
        });
        ref.onDispose([follow] {
          follow->watch.disconnect();
          follow->pending.disconnect();
        });
        return follow;
      });
}

}  // namespace qiv
