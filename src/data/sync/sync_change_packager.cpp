#include "data/sync/sync_change_packager.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/async/next_idle.h"
#include "core/utils/instant.h"
#include "core/utils/parallel_for.h"
#include "data/database/qiv_database.h"
#include "data/sync/sync_payload.h"
#include "domain/entities/history_entity_type.h"

namespace qiv {

namespace {

using domain::HistoryEntityType;
using domain::HistoryEntry;

// What changes merge under: entity type, world id (or, for an old row
// without one, the local id as text, so it never merges with a row that
// has one) and field. Views into the history and `localIds`, which outlive
// the keys.
struct ChangeKey {
  HistoryEntityType type;
  std::string_view id;
  std::string_view field;
  friend bool operator==(const ChangeKey&, const ChangeKey&) = default;
};

struct ChangeKeyHash {
  std::size_t operator()(const ChangeKey& key) const {
    const std::size_t id = std::hash<std::string_view>{}(key.id);
    const std::size_t field = std::hash<std::string_view>{}(key.field);
    return id ^ (field * 0x9E3779B97F4A7C15ULL) ^ static_cast<std::size_t>(key.type);
  }
};

ChangeKey keyFor(const HistoryEntry& entry, std::deque<std::string>& localIds) {
  if (entry.worldId) return {entry.entityType, *entry.worldId, entry.field};
  return {entry.entityType, localIds.emplace_back(std::to_string(entry.entityId)), entry.field};
}

// The fields a create operation writes, in the order it writes them: its
// history rows are those of one entity with consecutive ids in its table,
// each without an old value, starting at the first field. A later change
// from no value to one (a time record's end set when tracking stops, a
// first note) is an edit, not a creation: a receiver that lacks the entity
// must not build it from that field alone.
std::span<const std::string_view> createFields(HistoryEntityType type) {
  static constexpr std::string_view task[] = {"title", "content", "parentId", "orderId", "flags"};
  static constexpr std::string_view file[] = {"filename", "content", "orderId"};
  static constexpr std::string_view timeline[] = {"taskId", "startTime", "endTime"};
  switch (type) {
    case HistoryEntityType::task: return task;
    case HistoryEntityType::file: return file;
    case HistoryEntityType::timeline: return timeline;
  }
  return {};
}

// The positions in `history` of the rows written by create operations.
std::vector<bool> creationRows(const std::vector<HistoryEntry>& history) {
  std::vector<bool> creation(history.size(), false);
  std::vector<std::size_t> byId(history.size());
  for (std::size_t i = 0; i < byId.size(); ++i) byId[i] = i;
  std::sort(byId.begin(), byId.end(), [&](std::size_t a, std::size_t b) {
    if (history[a].entityType != history[b].entityType) return history[a].entityType < history[b].entityType;
    return history[a].id < history[b].id;
  });
  // Where the previous row of the same table stands in its create's fields.
  std::optional<std::size_t> previous;
  std::size_t fieldAt = 0;
  for (const std::size_t i : byId) {
    const HistoryEntry& row = history[i];
    const std::span<const std::string_view> fields = createFields(row.entityType);
    const bool fromNothing = !row.oldValue && row.newValue;
    std::optional<std::size_t> at;
    if (fromNothing && !fields.empty() && row.field == fields.front()) {
      at = 0;
    } else if (fromNothing && previous) {
      const HistoryEntry& before = history[*previous];
      if (before.entityType == row.entityType && before.entityId == row.entityId && before.id + 1 == row.id) {
        for (std::size_t f = fieldAt + 1; f < fields.size(); ++f) {
          if (fields[f] == row.field) at = f;
        }
      }
    }
    creation[i] = at.has_value();
    previous = at ? std::optional<std::size_t>(i) : std::nullopt;
    fieldAt = at.value_or(0);
  }
  return creation;
}

// A stored time text re-written in the wire form; unchanged when it does
// not parse.
std::string iso(const std::string& text) {
  const std::optional<Instant> time = QivDatabase::parseIso(text);
  return time ? QivDatabase::formatIsoMillis(*time) : text;
}

// The blob reference of an attachment row's bytes: its stored hash, else
// the hash of its bytes; none when it has neither.
std::optional<std::string> contentRef(const FileEntry& row) {
  if (!row.contentHash.empty()) return "blob:" + row.contentHash;
  if (row.content) return "blob:" + QivDatabase::blobId(*row.content);
  return std::nullopt;
}

bool releasedWhileRemoved(const FileEntry& row) { return row.removed != 0 && !row.content; }

// Above this many entries of one kind, reading the whole table once is
// cheaper than one lookup per entity.
constexpr std::size_t kBulkReadThreshold = 64;
// A large packet's changes are resolved on several threads, this many
// keys at a time.
constexpr std::size_t kKeysPerRange = 1024;

// The latest entry per key, in order of the key's first appearance; a key
// is a creation when any of its rows is. The keys view into the entries
// and `localIds`.
struct Slot {
  std::size_t latest;
  bool creation;
};
struct Coalesced {
  std::deque<std::string> localIds;
  std::vector<ChangeKey> order;
  std::unordered_map<ChangeKey, Slot, ChangeKeyHash> slots;
};

Coalesced coalesce(const std::vector<HistoryEntry>& history) {
  Coalesced out;
  out.order.reserve(history.size());
  out.slots.reserve(history.size());
  const std::vector<bool> creation = creationRows(history);
  for (std::size_t i = 0; i < history.size(); ++i) {
    const ChangeKey key = keyFor(history[i], out.localIds);
    const auto [it, inserted] = out.slots.try_emplace(key, Slot{i, creation[i]});
    if (inserted) {
      out.order.push_back(key);
    } else {
      it->second.latest = i;
      it->second.creation = it->second.creation || creation[i];
    }
  }
  return out;
}

}  // namespace

// Task and time-record rows by local id: looked up one by one for a small
// packet, read in one scan for a large one. Attachments are always looked
// up singly, since a scan would read every attachment's bytes.
class SyncChangePackager::Rows {
 public:
  Rows(QivDatabase& database, const std::vector<HistoryEntry>& history) : database_(database) {
    std::size_t tasks = 0;
    std::size_t records = 0;
    for (const HistoryEntry& entry : history) {
      // Attachments and time records look up their task as well.
      ++tasks;
      if (entry.entityType == HistoryEntityType::timeline) ++records;
    }
    hasRecords_ = records > 0;
    if (tasks > kBulkReadThreshold) {
      tasks_.emplace();
      taskRows_ = database_.getAllTaskRows();
      tasks_->reserve(taskRows_.size());
      for (const TaskRow& row : taskRows_) tasks_->emplace(row.id, &row);
    }
    if (records > kBulkReadThreshold) {
      records_.emplace();
      std::vector<TimelineEntry> rows = database_.getAllTimelineRows();
      records_->reserve(rows.size());
      for (TimelineEntry& row : rows) records_->emplace(row.id, std::move(row));
    }
  }

  // True when task() and record() read memory alone: every task row and
  // every time record the entries name was read up front. They may then
  // be called from several threads at once.
  bool inMemory() const { return tasks_ && (records_ || !hasRecords_); }

  // Borrowed until the Rows go.
  const TaskRow* task(std::int64_t id) {
    if (tasks_) {
      const auto it = tasks_->find(id);
      return it == tasks_->end() ? nullptr : it->second;
    }
    auto [it, inserted] = singleTasks_.try_emplace(id);
    if (inserted) it->second = database_.getTaskById(id);
    return it->second ? &*it->second : nullptr;
  }
  std::optional<TimelineEntry> record(std::int64_t id) {
    if (!records_) return database_.getTimeRecordById(id);
    const auto it = records_->find(id);
    if (it == records_->end()) return std::nullopt;
    return it->second;
  }

 private:
  QivDatabase& database_;
  bool hasRecords_ = false;
  std::vector<TaskRow> taskRows_;
  std::optional<std::unordered_map<std::int64_t, const TaskRow*>> tasks_;  // into taskRows_
  std::unordered_map<std::int64_t, std::optional<TaskRow>> singleTasks_;
  std::optional<std::unordered_map<std::int64_t, TimelineEntry>> records_;
};

std::vector<std::uint8_t> SyncChangePackager::compress(std::string_view text) { return gzipText(text); }

std::string SyncChangePackager::decompress(std::span<const std::uint8_t> bytes) { return gunzipText(bytes); }

Task<std::optional<SyncPacket>> SyncChangePackager::packageChanges(std::int64_t counter, std::string deviceId,
                                                                   std::vector<HistoryEntry> history,
                                                                   std::optional<SyncVector> vector) {
  if (history.empty()) co_return std::nullopt;

  Coalesced coalesced;
  std::optional<Rows> rows;
  if (history.size() >= 2 * kKeysPerRange) {
    // Coalescing needs the entries alone: it runs beside the reading of
    // the rows, which stays on this thread with the store.
    runAlongside([&] { coalesced = coalesce(history); }, [&] { rows.emplace(database_, history); });
  } else {
    coalesced = coalesce(history);
    rows.emplace(database_, history);
  }
  // Reading the rows and resolving the changes are each a stretch of their
  // own for a large packet.
  if (history.size() >= 2 * kKeysPerRange) co_await nextIdle();
  const std::vector<ChangeKey>& order = coalesced.order;
  std::vector<std::optional<SyncChange>> resolved(order.size());
  auto resolveAt = [&](std::size_t i) {
    const Slot& slot = coalesced.slots.at(order[i]);
    resolved[i] = resolveChange(*rows, history[slot.latest], slot.creation);
  };
  if (order.size() >= 2 * kKeysPerRange && rows->inMemory()) {
    // Attachments read their rows from the store, on this thread; with
    // every task and time record in memory, the other changes need nothing
    // else and are resolved on several threads, the copying of each note
    // with them.
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i].type == HistoryEntityType::file) resolveAt(i);
    }
    parallelFor((order.size() + kKeysPerRange - 1) / kKeysPerRange, [&](std::size_t range) {
      const std::size_t end = std::min(order.size(), (range + 1) * kKeysPerRange);
      for (std::size_t i = range * kKeysPerRange; i < end; ++i) {
        if (order[i].type != HistoryEntityType::file) resolveAt(i);
      }
    });
  } else {
    for (std::size_t i = 0; i < order.size(); ++i) resolveAt(i);
  }
  std::vector<SyncChange> changes;
  changes.reserve(order.size());
  for (std::optional<SyncChange>& change : resolved) {
    if (change) changes.push_back(std::move(*change));
  }
  if (changes.empty()) co_return std::nullopt;

  SyncPacket packet;
  packet.version = SyncPacket::kCurrentVersion;
  packet.deviceId = std::move(deviceId);
  packet.counter = counter;
  packet.timestamp = QivDatabase::formatIsoMillis(
      instantNow());
  packet.changes = std::move(changes);
  packet.vector = std::move(vector);
  packet.fullState = false;
  co_return packet;
}

std::optional<SyncChange> SyncChangePackager::resolveChange(Rows& rows, const HistoryEntry& entry, bool isCreation) {
  switch (entry.entityType) {
    case HistoryEntityType::task: return resolveTaskChange(rows, entry, isCreation);
    case HistoryEntityType::file: return resolveFileChange(rows, entry, isCreation);
    case HistoryEntityType::timeline: return resolveTimelineChange(rows, entry, isCreation);
  }
  return std::nullopt;
}

std::optional<SyncChange> SyncChangePackager::resolveTaskChange(Rows& rows, const HistoryEntry& entry,
                                                                 bool isCreation) {
  const TaskRow* row = rows.task(entry.entityId);
  if (!row) return std::nullopt;
  std::optional<std::string> parentWorldId;
  if (row->parentId) {
    if (const TaskRow* parent = rows.task(*row->parentId)) parentWorldId = parent->worldId;
  }
  SyncChange change{.entityType = std::string(sync_entity::task),
                    .worldId = row->worldId,
                    .field = entry.field,
                    .timestamp = QivDatabase::formatIsoMillis(entry.timestamp),
                    .isCreation = isCreation};
  if (entry.field == sync_field::title) {
    change.value = row->title;
  } else if (entry.field == sync_field::content) {
    change.value = row->content;
  } else if (entry.field == sync_field::parentId) {
    change.value = parentWorldId;
    change.parentWorldId = parentWorldId;
  } else if (entry.field == sync_field::orderId) {
    change.value = std::to_string(row->orderId);
  } else if (entry.field == sync_field::flags) {
    change.value = std::to_string(row->flags);
  } else if (entry.field == sync_field::removed) {
    change.value = std::to_string(row->removed);
  } else {
    return std::nullopt;
  }
  if (isCreation) change.parentWorldId = parentWorldId;
  return change;
}

std::optional<SyncChange> SyncChangePackager::resolveFileChange(Rows& rows, const HistoryEntry& entry,
                                                                 bool isCreation) {
  const std::optional<FileEntry> row = database_.getAttachmentWithContent(entry.entityId);
  if (!row) return std::nullopt;
  SyncChange change{.entityType = std::string(sync_entity::file),
                    .worldId = row->worldId,
                    .field = entry.field,
                    .timestamp = QivDatabase::formatIsoMillis(entry.timestamp),
                    .isCreation = isCreation};
  if (const TaskRow* task = rows.task(row->taskId)) change.parentWorldId = task->worldId;
  if (entry.field == sync_field::filename) {
    change.value = row->filename;
  } else if (entry.field == sync_field::content) {
    if (releasedWhileRemoved(*row)) return std::nullopt;
    change.value = contentRef(*row);
  } else if (entry.field == sync_field::orderId) {
    change.value = std::to_string(row->orderId);
  } else if (entry.field == sync_field::removed) {
    change.value = std::to_string(row->removed);
  } else {
    return std::nullopt;
  }
  return change;
}

std::optional<SyncChange> SyncChangePackager::resolveTimelineChange(Rows& rows, const HistoryEntry& entry,
                                                                     bool isCreation) {
  const std::optional<TimelineEntry> row = rows.record(entry.entityId);
  if (!row) return std::nullopt;
  SyncChange change{.entityType = std::string(sync_entity::timeline),
                    .worldId = row->worldId,
                    .field = entry.field,
                    .timestamp = QivDatabase::formatIsoMillis(entry.timestamp),
                    .isCreation = isCreation};
  const TaskRow* task = rows.task(row->taskId);
  if (task) change.parentWorldId = task->worldId;
  if (entry.field == sync_field::taskId) {
    change.value = task ? std::optional<std::string>(task->worldId) : std::nullopt;
  } else if (entry.field == sync_field::startTime) {
    change.value = row->startTime;
  } else if (entry.field == sync_field::endTime) {
    change.value = row->endTime;
  } else if (entry.field == sync_field::removed) {
    change.value = std::to_string(row->removed);
  } else {
    return std::nullopt;
  }
  return change;
}

Task<std::vector<SyncChange>> SyncChangePackager::buildFullStateChanges() {
  std::vector<SyncChange> changes;
  const std::vector<TaskRow> tasks = database_.getAllTaskRows();
  std::unordered_map<std::int64_t, const TaskRow*> byId;
  for (const TaskRow& task : tasks) byId.emplace(task.id, &task);
  auto taskWorldId = [&](std::optional<std::int64_t> id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    const auto it = byId.find(*id);
    if (it == byId.end()) return std::nullopt;
    return it->second->worldId;
  };

  for (const TaskRow& task : tasks) {
    if (task.worldId.empty()) continue;
    const std::optional<std::string> parent = taskWorldId(task.parentId);
    auto add = [&](std::string_view field, std::optional<std::string> value) {
      const std::optional<HistoryTaskData> latest = database_.getLatestTaskHistoryForField(task.id, field);
      changes.push_back(SyncChange{.entityType = std::string(sync_entity::task),
                                   .worldId = task.worldId,
                                   .field = std::string(field),
                                   .value = std::move(value),
                                   .timestamp = iso(latest ? latest->timestamp : task.timestamp),
                                   .isCreation = true,
                                   .parentWorldId = parent});
    };
    add(sync_field::title, task.title);
    if (task.content) add(sync_field::content, task.content);
    add(sync_field::parentId, parent);
    add(sync_field::orderId, std::to_string(task.orderId));
    add(sync_field::flags, std::to_string(task.flags));
    add(sync_field::removed, std::to_string(task.removed));
  }

  for (const FileEntry& file : database_.getAllFileRows()) {
    if (file.worldId.empty()) continue;
    const std::optional<std::string> parent = taskWorldId(file.taskId);
    if (!parent) continue;
    auto add = [&](std::string_view field, std::optional<std::string> value) {
      const std::optional<HistoryFileData> latest = database_.getLatestFileHistoryForField(file.id, field);
      changes.push_back(SyncChange{.entityType = std::string(sync_entity::file),
                                   .worldId = file.worldId,
                                   .field = std::string(field),
                                   .value = std::move(value),
                                   .timestamp = iso(latest ? latest->timestamp : file.timestamp),
                                   .isCreation = true,
                                   .parentWorldId = parent});
    };
    add(sync_field::filename, file.filename);
    if (!releasedWhileRemoved(file)) {
      if (std::optional<std::string> ref = contentRef(file)) add(sync_field::content, std::move(ref));
    }
    add(sync_field::orderId, std::to_string(file.orderId));
    add(sync_field::removed, std::to_string(file.removed));
  }

  for (const TimelineEntry& record : database_.getAllTimelineRows()) {
    if (record.worldId.empty()) continue;
    const std::optional<std::string> parent = taskWorldId(record.taskId);
    if (!parent) continue;
    auto add = [&](std::string_view field, std::optional<std::string> value) {
      const std::optional<HistoryTimelineData> latest = database_.getLatestTimelineHistoryForField(record.id, field);
      changes.push_back(SyncChange{.entityType = std::string(sync_entity::timeline),
                                   .worldId = record.worldId,
                                   .field = std::string(field),
                                   .value = std::move(value),
                                   .timestamp = iso(latest ? latest->timestamp : record.timestamp),
                                   .isCreation = true,
                                   .parentWorldId = parent});
    };
    add(sync_field::taskId, parent);
    add(sync_field::startTime, record.startTime);
    if (record.endTime) add(sync_field::endTime, record.endTime);
    add(sync_field::removed, std::to_string(record.removed));
  }
  co_return changes;
}

}  // namespace qiv
