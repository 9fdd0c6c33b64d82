#include "presentation/providers/task_providers.h"

#include <stdexcept>

#include "data/database/qiv_database.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/shared_value_providers.h"

namespace qiv {

namespace {

template <typename F>
const F& require(const F& reader, const char* what) {
  if (!reader) throw std::logic_error(std::string("no store reader for ") + what);
  return reader;
}

// Start and end texts are the store's own; one that does not parse is
// reported, not guessed at.
Instant parseStored(const std::string& text) {
  std::optional<Instant> time = QivDatabase::parseIso(text);
  if (!time) throw std::runtime_error("unreadable time record timestamp");
  return *time;
}

}  // namespace

const Provider<TaskStoreReaders> taskStoreReadersProvider("taskStoreReadersProvider",
                                                          [](ProviderRef&) { return TaskStoreReaders(); });

const FamilyProvider<std::optional<Task>> taskByIdProvider(
    "taskByIdProvider", /*autoDispose=*/true, [](ProviderRef& ref, const std::int64_t& id) -> std::optional<Task> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return std::nullopt;
      return require(ref.container().read(taskStoreReadersProvider).taskById, "tasks")(*database, id);
    });

const FamilyProvider<TimeLine> taskTimelineProvider(
    "taskTimelineProvider", /*autoDispose=*/true, [](ProviderRef& ref, const std::int64_t& id) {
      ref.watch(timelineRefreshProvider);
      QivDatabase* database = ref.watch(databaseProvider);
      TimeLine line;
      if (!database) return line;
      for (const TimelineEntry& row :
           require(ref.container().read(taskStoreReadersProvider).timelineForTask, "time records")(*database, id)) {
        TimeRecord record{.id = row.id,
                          .taskId = row.taskId,
                          .worldId = WorldId::fromString(row.worldId),
                          .start = parseStored(row.startTime)};
        if (row.endTime) record.end = parseStored(*row.endTime);
        line.records.push_back(std::move(record));
      }
      return line;
    });

const FamilyProvider<std::int64_t> attachmentCountProvider(
    "attachmentCountProvider", /*autoDispose=*/false, [](ProviderRef& ref, const std::int64_t& id) -> std::int64_t {
      ref.watch(attachmentRefreshProvider);
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return 0;
      return require(ref.container().read(taskStoreReadersProvider).attachmentCount, "attachments")(*database, id);
    });

const FamilyProvider<std::vector<FileEntry>> taskAttachmentsProvider(
    "taskAttachmentsProvider", /*autoDispose=*/false, [](ProviderRef& ref, const std::int64_t& id) {
      ref.watch(attachmentRefreshProvider);
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return std::vector<FileEntry>();
      return require(ref.container().read(taskStoreReadersProvider).attachmentsForTask, "attachments")(*database,
                                                                                                     id);
    });

}  // namespace qiv
