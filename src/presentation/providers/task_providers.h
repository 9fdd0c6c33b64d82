// The per-task families: one asynchronous entry per task id.
//
// Note: this header brings the domain record qiv::Task, which cannot share a
// translation unit with the coroutine type of core/async/task.h (same name
// in one namespace); code that needs both keeps them in separate files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "data/database/tables.h"
#include "domain/entities/task.h"
#include "domain/entities/time_line.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class QivDatabase;

// How the families read the store. The store's task, time-record and
// attachment operations supply them (overridden at start-up); a family
// whose reader is missing yields a failure, never an invented value.
struct TaskStoreReaders {
  // The task with its note content, or none (QivDatabase::getTaskById).
  std::function<std::optional<Task>(QivDatabase&, std::int64_t taskId)> taskById;
  // The live time records, start ascending (QivDatabase::getTimelineForTask).
  std::function<std::vector<TimelineEntry>(QivDatabase&, std::int64_t taskId)> timelineForTask;
  // The number of live attachments.
  std::function<std::int64_t(QivDatabase&, std::int64_t taskId)> attachmentCount;
  // The live attachments, without their bytes (content left empty).
  std::function<std::vector<FileEntry>(QivDatabase&, std::int64_t taskId)> attachmentsForTask;
};
extern const Provider<TaskStoreReaders> taskStoreReadersProvider;

// Dropped as soon as nothing watches it; none for an id without a row or
// without a database.
extern const FamilyProvider<std::optional<Task>> taskByIdProvider;
// Dropped as soon as nothing watches it; empty without a database; reloads
// when timelineRefreshProvider is raised.
extern const FamilyProvider<TimeLine> taskTimelineProvider;
// Kept for the process; 0 without a database; reloads when
// attachmentRefreshProvider is raised.
extern const FamilyProvider<std::int64_t> attachmentCountProvider;
// Kept for the process; empty without a database; reloads as above.
extern const FamilyProvider<std::vector<FileEntry>> taskAttachmentsProvider;

}  // namespace qiv
