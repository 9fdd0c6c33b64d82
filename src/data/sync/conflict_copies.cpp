#include "data/sync/conflict_copies.h"

#include <glib.h>

#include "data/database/qiv_database.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/sync_journal.h"

namespace qiv {
namespace {

constexpr std::int64_t kAgentHiddenFlag = 2;

// The local time now as "YYYY-MM-DD HH:MM".
std::string localStamp() {
  GDateTime* now = g_date_time_new_now_local();
  gchar* text = g_date_time_format(now, "%Y-%m-%d %H:%M");
  std::string stamp(text ? text : "");
  g_free(text);
  g_date_time_unref(now);
  return stamp;
}

std::string newWorldId() {
  gchar* id = g_uuid_string_random();
  std::string text(id);
  g_free(id);
  return text;
}

bool isTextField(std::string_view field) { return field == "title" || field == "content"; }

}  // namespace

ConflictCopies::ConflictCopies(QivDatabase& database, std::string ownDeviceId, WatermarkSource cachedTaskWatermark)
    : database_(database),
      ownDeviceId_(std::move(ownDeviceId)),
      cachedTaskWatermark_(std::move(cachedTaskWatermark)),
      stamp_(localStamp) {}

void ConflictCopies::setPacket(std::optional<std::string> origin, std::optional<std::int64_t> counter) {
  origin_ = std::move(origin);
  counter_ = counter;
}

bool ConflictCopies::senderHadNotSeen(std::int64_t historyId, const std::optional<SyncVector>& senderVector) {
  if (senderVector) {
    const std::int64_t seen = senderVector->counterFor(ownDeviceId_);
    if (seen == 0) return true;
    if (const std::optional<std::int64_t> covered = database_.getPushLogTaskHidAtOrBelow(seen)) {
      return historyId > *covered;
    }
  }
  std::optional<std::int64_t> watermark = cachedTaskWatermark_ ? cachedTaskWatermark_() : std::nullopt;
  if (!watermark) watermark = readWatermark(database_, kPushedTaskWatermark);
  return historyId > *watermark;
}

PendingConflictCopy& ConflictCopies::pendingFor(const TaskRow& task) {
  for (auto& [worldId, copy] : pending_) {
    if (worldId == task.worldId) return copy;
  }
  pending_.emplace_back(task.worldId, PendingConflictCopy{.taskId = task.id});
  return pending_.back().second;
}

void ConflictCopies::noteEditConflict(const TaskRow& task, const SyncChange& change,
                                      const std::optional<HistoryTaskData>& latest,
                                      const std::optional<SyncVector>& senderVector, bool fullState) {
  if (fullState || !isTextField(change.field)) return;
  if (!latest || latest->isRemote != 0) return;
  const std::optional<std::string> current =
      change.field == "title" ? std::optional<std::string>(task.title) : task.content;
  if (change.value == current) return;
  if (!senderHadNotSeen(latest->id, senderVector)) return;
  PendingConflictCopy& copy = pendingFor(task);
  if (change.field == "title") {
    copy.losingTitle = change.value.value_or("");
  } else {
    copy.losingContent = change.value;
  }
}

void ConflictCopies::noteRemovalConflict(const TaskRow& task, const std::optional<SyncVector>& senderVector,
                                         bool fullState) {
  if (fullState || task.removed != 0) return;
  for (const char* field : {"title", "content"}) {
    const std::optional<HistoryTaskData> latest = database_.getLatestTaskHistoryForField(task.id, field);
    if (!latest || latest->isRemote != 0) continue;
    if (senderHadNotSeen(latest->id, senderVector)) {
      pendingFor(task).deleted = true;
      return;
    }
  }
}

void ConflictCopies::takeRequests(std::vector<SyncConflictRequest>& requests) {
  for (const SyncConflictRequest& request : requests) {
    if (request.kind == SyncConflictRequest::Kind::edit) {
      noteEditConflict(request.task, request.change, request.latest, request.senderVector, request.fullState);
    } else {
      noteRemovalConflict(request.task, request.senderVector, request.fullState);
    }
  }
  requests.clear();
}

std::int64_t ConflictCopies::materializeConflictCopies() {
  if (pending_.empty()) return 0;
  std::vector<std::pair<std::string, PendingConflictCopy>> copies;
  copies.swap(pending_);
  std::int64_t made = 0;
  for (const auto& [worldId, copy] : copies) {
    const std::optional<TaskRow> task = database_.getTaskById(copy.taskId);
    if (!task) continue;
    std::optional<std::int64_t> parent;
    if (task->parentId) {
      const std::optional<TaskRow> parentRow = database_.getTaskById(*task->parentId);
      if (parentRow && parentRow->removed == 0) parent = task->parentId;
    }
    std::int64_t flags = task->flags;
    // A copy moved to the top level would leave the hidden branch it came
    // from; it stays hidden from agents as its original was.
    if (!parent && task->parentId && database_.isTaskMcpExcluded(task->id)) flags |= kAgentHiddenFlag;

    const std::string title = copy.deleted ? task->title : copy.losingTitle.value_or(task->title);
    const std::optional<std::string> content = copy.deleted ? task->content
                                               : copy.losingContent ? copy.losingContent
                                                                    : task->content;
    const std::string suffix = "(conflict " + stamp_() + ")";
    const std::string name = title.empty() ? suffix : title + " " + suffix;
    const std::string copyWorldId = newWorldId();
    database_.createTask({.orderId = task->orderId,
                          .parentId = parent,
                          .title = name,
                          .worldId = copyWorldId,
                          .content = content,
                          .flags = flags});
    ++made;
    if (run_) {
      std::string message;
      if (copy.deleted) {
        message = "Deleted remotely while edited here: local text kept as a conflict copy";
      } else {
        std::string parts;
        if (copy.losingTitle) parts = "title";
        if (copy.losingContent) parts += parts.empty() ? "content" : " and content";
        message = "Edited on both devices: the losing " + parts + " kept as a conflict copy";
      }
      run_->add(sync_log_kind::conflictCopy,
                {.counter = counter_,
                 .detail = nlohmann::ordered_json{{"copy_world_id", copyWorldId}, {"copy_title", name}},
                 .direction = std::string(sync_log_direction::in),
                 .entityType = std::string("task"),
                 .level = SyncLogLevel::warning,
                 .message = std::move(message),
                 .originDevice = origin_,
                 .worldId = worldId});
    }
  }
  return made;
}

}  // namespace qiv
