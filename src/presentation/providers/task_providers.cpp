/*
 * Builds the services over the open database and the per-task entries read from it. Each service
 * provider watches databaseProvider and gives null while no database is open, so a change of
 * database rebuilds the service and whatever watches it. Each family also watches the commit
 * provider of its table; the value is ignored, since the notification alone makes an entry reload.
 */
#include "presentation/providers/task_providers.h"

#include <stdexcept>
#include <utility>

#include "data/database/qiv_database.h"
#include "data/database/task_mapping.h"
#include "data/database/time_record_mapping.h"
#include "data/repositories/attachment_repository_impl.h"
#include "data/services/history_service.h"
#include "data/services/task_search_service.h"
#include "data/services/task_write_service.h"
#include "data/services/time_report_service.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/shared_value_providers.h"

namespace qiv {

namespace {

// Stands for the table taskTimelineProvider reads, the only family here that watches it.
const Provider<std::shared_ptr<const void>> timelineCommitsProvider =
    commitsTo("timelineCommitsProvider", {"timeline"});

}  // namespace

const Provider<std::shared_ptr<const void>> taskCommitsProvider = commitsTo("taskCommitsProvider", {"tasks"});

const Provider<std::shared_ptr<const void>> attachmentCommitsProvider =
    commitsTo("attachmentCommitsProvider", {"file"});

const Provider<std::shared_ptr<HistoryService>> historyServiceProvider(
    "historyServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<HistoryService> {
      QivDatabase* database = ref.watch(databaseProvider);
      // No database is a normal state, not an error: whoever reads the service has to test for
      // null.
      if (!database) return nullptr;
      return std::make_shared<HistoryService>(*database);
    });

const Provider<std::shared_ptr<TaskWriteService>> taskWriteServiceProvider(
    "taskWriteServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<TaskWriteService> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      return std::make_shared<TaskWriteService>(*database);
    });

const Provider<std::shared_ptr<TaskSearchService>> taskSearchServiceProvider(
    "taskSearchServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<TaskSearchService> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      return std::make_shared<TaskSearchService>(*database);
    });

const Provider<std::shared_ptr<TimeReportService>> timeReportServiceProvider(
    "timeReportServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<TimeReportService> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      // Shared by the dispose hook and the check handed to the service. A report that outlives
      // this build still holds the flag and reads false from it, without touching `ref` or the
      // database.
      auto open = std::make_shared<bool>(true);
      ref.onDispose([open] { *open = false; });
      return std::make_shared<TimeReportService>(*database, [open] { return *open; });
    });

const Provider<std::shared_ptr<domain::AttachmentRepository>> attachmentRepositoryProvider(
    "attachmentRepositoryProvider", [](ProviderRef& ref) -> std::shared_ptr<domain::AttachmentRepository> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      return std::make_shared<AttachmentRepositoryImpl>(*database);
    });

const FamilyProvider<std::optional<domain::Task>> taskByIdProvider(
    "taskByIdProvider", /*autoDispose=*/true,
    [](ProviderRef ref, std::int64_t id) -> Task<std::optional<domain::Task>> {
      // Watched before any early return, so an entry that found no row reloads when a later commit
      // adds it.
      ref.watch(taskCommitsProvider);
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) co_return std::nullopt;
      // The read has no co_await before it, so the database pointer cannot go stale between the
      // check and its use.
      std::optional<TaskRow> row = database->getTaskById(id);
      if (!row) co_return std::nullopt;
      co_return taskFromRow(*row);
    });

const FamilyProvider<domain::TimeLine> taskTimelineProvider(
    "taskTimelineProvider", /*autoDispose=*/true, [](ProviderRef ref, std::int64_t id) -> Task<domain::TimeLine> {
      // As with the task, the watch comes first so that an empty timeline follows later commits
      // too.
      ref.watch(timelineCommitsProvider);
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) co_return domain::TimeLine{};
      co_return timeLineFromRows(database->getTimelineForTask(id));
    });

const FamilyProvider<std::int64_t> attachmentCountProvider(
    "attachmentCountProvider", /*autoDispose=*/false, [](ProviderRef ref, std::int64_t id) -> Task<std::int64_t> {
      ref.watch(attachmentCommitsProvider);
      // Watching the repository covers a change of database, as it is rebuilt with each one. The
      // local shared pointer keeps it alive across the co_await below.
      std::shared_ptr<domain::AttachmentRepository> repository = ref.watch(attachmentRepositoryProvider);
      if (!repository) co_return 0;
      co_return co_await repository->getAttachmentCount(id);
    });

const FamilyProvider<std::vector<domain::Attachment>> taskAttachmentsProvider(
    "taskAttachmentsProvider", /*autoDispose=*/false,
    [](ProviderRef ref, std::int64_t id) -> Task<std::vector<domain::Attachment>> {
      // The same commits that reload attachmentCountProvider, so the list and the count follow the
      // same table.
      ref.watch(attachmentCommitsProvider);
      std::shared_ptr<domain::AttachmentRepository> repository = ref.watch(attachmentRepositoryProvider);
      if (!repository) co_return std::vector<domain::Attachment>();
      co_return co_await repository->getAttachmentsForTask(id);
    });

}  // namespace qiv
