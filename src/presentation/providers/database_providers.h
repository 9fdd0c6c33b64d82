// The database manager and the providers bound to the open store. The
// store-bound ones are recomputed on every notification of the manager and
// are empty (null / none) while no database is open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "presentation/providers/provider_container.h"

namespace qiv {

class DatabaseManager;
class QivDatabase;
class TaskTreeController;

// Makes the one DatabaseManager: every change notification of the manager
// reaches the provider's watchers (the object stays the same); on disposal
// the forwarding goes and the manager is disposed, closing its store.
struct DatabaseManagerNotifier {
  static std::unique_ptr<DatabaseManager> build(ProviderRef& ref);
};

// Makes the outline's controller for the open database: hooks it to the
// selection, forwards its notifications, disposes it when the database
// changes, and starts its first load.
struct TaskTreeControllerNotifier {
  static std::shared_ptr<TaskTreeController> build(ProviderRef& ref);
};

extern const NotifierProvider<DatabaseManager> databaseManagerProvider;
// The open store, or null. Valid while the value stays the same.
extern const Provider<QivDatabase*> databaseProvider;
extern const Provider<std::optional<std::string>> currentDatabasePathProvider;
extern const Provider<std::optional<std::string>> currentDatabaseFileNameProvider;

// The open store's commits to the tables `tableNames` (SQL names), as a
// provider to watch or listen to: its dependants hear once per turn of the
// loop after commits that changed any of them, whoever wrote (a sync's
// chunks, an agent, a view's own save). Its value is null and means
// nothing. For a provider defined at namespace scope.
Provider<std::shared_ptr<const void>> commitsTo(std::string name, std::set<std::string> tableNames);

// How the outline makes its controller for a database; the outline
// overrides it. Without a factory there is no controller.
using TaskTreeControllerFactory = std::function<std::shared_ptr<TaskTreeController>(QivDatabase&)>;
extern const Provider<TaskTreeControllerFactory> taskTreeControllerFactoryProvider;
// The outline's controller for the open store, or null.
extern const Provider<std::shared_ptr<TaskTreeController>> taskTreeControllerProvider;

}  // namespace qiv
