// The store-bound services and the per-task families: one asynchronous entry
// per task id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "domain/entities/attachment.h"
#include "domain/entities/task.h"
#include "domain/entities/time_line.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class HistoryService;
class TaskSearchService;
class TimeReportService;
class TaskWriteService;
namespace domain {
class AttachmentRepository;
}

// A new history service over the open store, or null; made anew with every
// database.
extern const Provider<std::shared_ptr<HistoryService>> historyServiceProvider;
// The write service over the open store, or null; made anew with every
// database. Every view and command writes tasks and time records through it.
extern const Provider<std::shared_ptr<TaskWriteService>> taskWriteServiceProvider;
// The task search over the open store, or null; made anew with every
// database.
extern const Provider<std::shared_ptr<TaskSearchService>> taskSearchServiceProvider;
// The time report over the open store, or null; made anew with every
// database. A report still running when another database opens stops at
// its next yield (StateError).
extern const Provider<std::shared_ptr<TimeReportService>> timeReportServiceProvider;
// A new attachment repository over the open store, or null; made anew with
// every database.
extern const Provider<std::shared_ptr<domain::AttachmentRepository>> attachmentRepositoryProvider;

// Announce, once per turn of the loop, commits that changed tasks /
// attachments, whoever made them (null value; only their notifications
// count). Watched by the families below, and by any view of stored tasks or
// attachment bytes that reads them some other way.
extern const Provider<std::shared_ptr<const void>> taskCommitsProvider;
extern const Provider<std::shared_ptr<const void>> attachmentCommitsProvider;

// The families below follow the store: an entry reloads once per turn of
// the loop after commits that changed its table, whoever made them.
//
// The task with its note content (QivDatabase::getTaskById); none for an id
// without a row or without a database. Dropped as soon as nothing watches it.
extern const FamilyProvider<std::optional<domain::Task>> taskByIdProvider;
// The task's live time records, start ascending; empty without a database.
// Dropped as soon as nothing watches it.
extern const FamilyProvider<domain::TimeLine> taskTimelineProvider;
// The number of live attachments; 0 without a database. Kept for the
// process.
extern const FamilyProvider<std::int64_t> attachmentCountProvider;
// The live attachments without their bytes; empty without a database. Kept
// for the process.
extern const FamilyProvider<std::vector<domain::Attachment>> taskAttachmentsProvider;

}  // namespace qiv
