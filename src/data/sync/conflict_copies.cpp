/*
 * Turns the applier's conflict requests into extra tasks that hold the losing text. The note
 * methods filter requests into pending_, one entry per task. After a middle chunk that list goes
 * into a JSON store property under the packet's key; after the last chunk it is joined with the
 * stored list and the tasks are created. The packet must be set before anything is loaded or
 * stored, because origin_ and counter_ form the key. pending_ serves both as the queue and as the
 * load buffer, so loading replaces whatever was queued.
 */
#include "data/sync/conflict_copies.h"

#include <glib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/utils/instant.h"
#include "core/utils/qiv_date_utils.h"
#include "data/database/qiv_database.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/sync_journal.h"

namespace qiv {
namespace {

// The copies asked for by chunks of packets not yet applied to their end:
// an object from "<origin>:<counter>" (or "orphans" for orphan retry) to
// the list of its copies.
constexpr std::string_view kStoredCopiesProperty = "sync_conflict_copies_v1";
constexpr std::string_view kOrphanRetryKey = "orphans";

// A missing text is written as null and textOrNone reads it back as none, which keeps it distinct
// from a text that is present but empty.
nlohmann::json optionalText(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::optional<std::string> textOrNone(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

nlohmann::json storedCopies(QivDatabase& database) {
  const std::optional<std::string> text = database.getProperty(kStoredCopiesProperty);
  // Parsing runs with exceptions off, so unreadable text gives a non-object, which the next line
  // turns into an empty object. The empty text storePending writes when no entry is left takes the
  // same path.
  nlohmann::json all = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json::object();
  return all.is_object() ? all : nlohmann::json::object();
}

Instant now() { return instantNow(); }

std::optional<Instant> instantOf(const std::string& text) { return QivDatabase::parseIso(text); }

// The task's value of its text field `field`.
std::optional<std::string> textOf(const TaskRow& task, std::string_view field) {
  return field == "title" ? std::optional<std::string>(task.title) : task.content;
}

// `text` becomes the value of text field `field` that the copy keeps.
void keepLosing(PendingConflictCopy& copy, std::string_view field, const std::optional<std::string>& text) {
  if (field == "title") {
    // A title without a value becomes an empty text, so losingTitle is still set and the title
    // still counts as lost.
    copy.losingTitle = text.value_or("");
  } else {
    copy.losingContent = text;
  }
}

// Keeps the later of two times: with 10:05 kept, 10:02 changes nothing and 10:07 replaces it. A
// time that does not parse is ignored.
void takeLater(std::optional<Instant>& kept, const std::string& text) {
  const std::optional<Instant> time = instantOf(text);
  if (time && (!kept || *time > *kept)) kept = time;
}

bool isTextField(std::string_view field) { return field == "title" || field == "content"; }

}  // namespace

ConflictCopies::ConflictCopies(QivDatabase& database, std::string ownDeviceId, WatermarkSource cachedTaskWatermark)
    : database_(database),
      ownDeviceId_(std::move(ownDeviceId)),
      cachedTaskWatermark_(std::move(cachedTaskWatermark)),
      stamp_(conflictCopyLocalStamp) {}

void ConflictCopies::setPacket(std::optional<std::string> origin, std::optional<std::int64_t> counter) {
  origin_ = std::move(origin);
  counter_ = counter;
}

// Translates the sender's counter for this device into the highest task-history id it covers,
// through the push log. If the sender has seen counter 7 and the log answers 120, row 125 is
// unseen and row 118 is seen.
bool ConflictCopies::senderHadNotSeen(std::int64_t historyId, const std::optional<SyncVector>& senderVector) {
  if (senderVector) {
    const std::int64_t seen = senderVector->counterFor(ownDeviceId_);
    // Counter 0 means the sender holds nothing from this device, so every local row is unseen.
    if (seen == 0) return true;
    if (const std::optional<std::int64_t> covered = database_.getPushLogTaskHidAtOrBelow(seen)) {
      return historyId > *covered;
    }
  }
  // Reached without a vector, or when the push log has no row id for the counter. The cached
  // watermark is preferred over the stored one.
  std::optional<std::int64_t> watermark = cachedTaskWatermark_ ? cachedTaskWatermark_() : std::nullopt;
  if (!watermark) watermark = readWatermark(database_, kPushedTaskWatermark);
  return historyId > *watermark;
}

// The search is linear so that pending_ keeps queued order. The reference points into the vector,
// so it must not be used after another call that may add an entry.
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
  // A creation of a task this device holds is another device's conflict
  // copy of the same text (their ids agree): its name may show another
  // clock, which is no edit to keep a copy of.
  if (fullState || change.isCreation || !isTextField(change.field)) return;
  // Without a local latest edit of this field there is no clash between two devices' texts, so
  // nothing is queued.
  if (!latest || latest->isRemote != 0) return;
  if (change.value == textOf(task, change.field)) return;
  if (!senderHadNotSeen(latest->id, senderVector)) return;
  // The remote value is what lost here, so it is kept, stamped with the remote change's time;
  // noteOverwrittenEdit keeps the local text instead.
  PendingConflictCopy& copy = pendingFor(task);
  keepLosing(copy, change.field, change.value);
  takeLater(copy.conflictTime, change.timestamp);
}

void ConflictCopies::noteOverwrittenEdit(const TaskRow& task, const SyncChange& change,
                                         const std::optional<HistoryTaskData>& overwritten, bool fullState) {
  if (fullState || change.isCreation || !isTextField(change.field)) return;
  if (!overwritten || overwritten->isRemote != 0) return;
  // `task` has to carry the row as it was before the remote write; with the new value already in
  // it, the comparison below would find both equal and keep nothing.
  const std::optional<std::string> current = textOf(task, change.field);
  if (change.value == current) return;
  PendingConflictCopy& copy = pendingFor(task);
  keepLosing(copy, change.field, current);
  takeLater(copy.conflictTime, overwritten->timestamp);
}

void ConflictCopies::noteRemovalConflict(const TaskRow& task, const SyncChange& removal,
                                         const std::optional<SyncVector>& senderVector, bool fullState) {
  if (fullState || task.removed != 0) return;
  // One unseen local edit in either field is enough. Only the deleted flag is queued, not the
  // texts, because the copy takes both title and content from the task's row when it is made.
  for (const char* field : {"title", "content"}) {
    const std::optional<HistoryTaskData> latest = database_.getLatestTaskHistoryForField(task.id, field);
    if (!latest || latest->isRemote != 0) continue;
    if (senderHadNotSeen(latest->id, senderVector)) {
      PendingConflictCopy& copy = pendingFor(task);
      copy.deleted = true;
      takeLater(copy.conflictTime, removal.timestamp);
      return;
    }
  }
}

// Origin "a1" with counter 42 gives "a1:42"; if either is missing, the orphan key is used.
std::string ConflictCopies::storeKey() const {
  if (!origin_ || !counter_) return std::string(kOrphanRetryKey);
  return *origin_ + ":" + std::to_string(*counter_);
}

void ConflictCopies::loadStored() {
  pending_.clear();
  const nlohmann::json all = storedCopies(database_);
  const auto found = all.find(storeKey());
  if (found == all.end() || !found->is_array()) return;
  for (const nlohmann::json& item : *found) {
    // An entry without a text world id and an integer task id cannot be tied to a task, so it is
    // skipped and the rest still load.
    if (!item.is_object() || !item.value("world", nlohmann::json()).is_string() ||
        !item.value("task", nlohmann::json()).is_number_integer()) {
      continue;
    }
    PendingConflictCopy copy{.taskId = item["task"].get<std::int64_t>(),
                             .losingTitle = textOrNone(item.value("title", nlohmann::json())),
                             .losingContent = textOrNone(item.value("content", nlohmann::json())),
                             .deleted = item.value("deleted", false)};
    if (const std::optional<std::string> time = textOrNone(item.value("time", nlohmann::json()))) {
      copy.conflictTime = instantOf(*time);
    }
    pending_.emplace_back(item["world"].get<std::string>(), std::move(copy));
  }
}

void ConflictCopies::storePending() {
  nlohmann::json all = storedCopies(database_);
  const std::string key = storeKey();
  if (pending_.empty()) {
    // With no entry to remove, the property is left unwritten.
    if (!all.contains(key)) return;
    all.erase(key);
  } else {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [worldId, copy] : pending_) {
      list.push_back({{"world", worldId},
                      {"task", copy.taskId},
                      {"title", optionalText(copy.losingTitle)},
                      {"content", optionalText(copy.losingContent)},
                      {"deleted", copy.deleted},
                      {"time", copy.conflictTime ? nlohmann::json(QivDatabase::formatIso(*copy.conflictTime))
                                                 : nlohmann::json(nullptr)}});
    }
    all[key] = std::move(list);
  }
  database_.setProperty(kStoredCopiesProperty, all.empty() ? std::string() : all.dump());
}

// The stored list is loaded first because storePending replaces the whole entry: without it, a
// second chunk's requests would wipe out those of the first. pending_ is emptied afterwards since
// the store now holds the list.
void ConflictCopies::keepRequests(std::vector<SyncConflictRequest>& requests) {
  if (requests.empty()) return;
  loadStored();
  takeRequests(requests);
  storePending();
  pending_.clear();
}

void ConflictCopies::finishChunk(const SyncPacket& packet, RemoteChangeApplier& applier, bool last) {
  setPacket(packet.deviceId, packet.counter);
  // Drops anything still queued from before, such as by a chunk that threw, which would otherwise
  // be filed under this packet.
  pending_.clear();
  if (last) {
    takeRequests(applier.conflicts());
    materializeConflictCopies();
  } else {
    keepRequests(applier.conflicts());
  }
}

void ConflictCopies::takeRequests(std::vector<SyncConflictRequest>& requests) {
  for (const SyncConflictRequest& request : requests) {
    if (request.kind == SyncConflictRequest::Kind::edit) {
      noteEditConflict(request.task, request.change, request.latest, request.senderVector, request.fullState);
    } else if (request.kind == SyncConflictRequest::Kind::overwrite) {
      noteOverwrittenEdit(request.task, request.change, request.latest, request.fullState);
    } else {
      noteRemovalConflict(request.task, request.change, request.senderVector, request.fullState);
    }
  }
  // Emptying the applier's own list keeps the next chunk from noting the same requests again.
  requests.clear();
}

std::int64_t ConflictCopies::materializeConflictCopies() {
  // What earlier transactions stored comes first, then what was queued
  // since, merged per task as if it had all been queued in one go.
  std::vector<std::pair<std::string, PendingConflictCopy>> queued;
  // The queue is set aside first because loadStored clears pending_.
  queued.swap(pending_);
  loadStored();
  const bool stored = !pending_.empty();
  for (auto& [worldId, copy] : queued) {
    auto same = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == worldId; });
    if (same == pending_.end()) {
      pending_.emplace_back(worldId, std::move(copy));
      continue;
    }
    PendingConflictCopy& into = same->second;
    // A text queued later replaces the stored one, field by field. A stored losing title and a
    // queued losing content therefore end up in one copy, while deleted stays set once either side
    // has it.
    if (copy.losingTitle) into.losingTitle = std::move(copy.losingTitle);
    if (copy.losingContent) into.losingContent = std::move(copy.losingContent);
    into.deleted = into.deleted || copy.deleted;
    if (copy.conflictTime && (!into.conflictTime || *copy.conflictTime > *into.conflictTime)) {
      into.conflictTime = copy.conflictTime;
    }
  }
  std::vector<std::pair<std::string, PendingConflictCopy>> copies;
  // The swap also leaves pending_ empty, which makes storePending remove the packet's entry.
  // Removal and creation share the caller's transaction, so a rollback brings the entry back.
  copies.swap(pending_);
  if (stored) storePending();
  if (copies.empty()) return 0;
  std::int64_t made = 0;
  for (const auto& [worldId, copy] : copies) {
    const std::optional<TaskRow> task = database_.getTaskById(copy.taskId);
    if (!task) continue;
    // A field that did not lose is filled from the task's present row: if only the content lost,
    // the copy pairs the task's current title with the losing content. For a removal both fields
    // come from the row.
    const std::string title = copy.deleted ? task->title : copy.losingTitle.value_or(task->title);
    const std::optional<std::string> content = copy.deleted ? task->content
                                               : copy.losingContent ? copy.losingContent
                                                                    : task->content;
    const std::optional<MadeConflictCopy> copyMade =
        createConflictCopy(database_, *task, title, content, copy.conflictTime.value_or(now()), stamp_);
    // No result means no new task was made, so it is neither counted nor journalled.
    if (!copyMade) continue;
    const std::string& copyId = copyMade->worldId;
    const std::string& name = copyMade->title;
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
                 .detail = nlohmann::ordered_json{{"copy_world_id", copyId}, {"copy_title", name}},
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

// The parameters are taken by value because the coroutine can suspend and outlive the caller's
// arguments; references could dangle after the first co_await.
Task<void> journalNoteSaveOverChange(std::shared_ptr<SyncJournal> journal, std::string deviceId,
                                     std::string taskWorldId, bool merged,
                                     std::optional<MadeConflictCopy> copy) {
  SyncLogRun run = co_await journal->begin(std::string(sync_log_trigger::noteSave), std::move(deviceId), std::nullopt);
  SyncLogEvent event{.entityType = std::string("task"), .field = std::string("content"), .worldId = taskWorldId};
  if (!merged) {
    // Without a copy the warning is still journalled, only without the detail naming it.
    if (copy) event.detail = nlohmann::ordered_json{{"copy_world_id", copy->worldId}, {"copy_title", copy->title}};
    event.level = SyncLogLevel::warning;
    event.message = "Note changed elsewhere while edited here: the other text kept as a conflict copy";
    run.add(sync_log_kind::conflictCopy, std::move(event));
  } else {
    event.message = "Note changed elsewhere while edited here: both edits merged";
    run.add(sync_log_kind::note, std::move(event));
  }
  co_await run.finish();
}

}  // namespace qiv
