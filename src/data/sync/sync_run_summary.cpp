/*
 * Turns a run's flat list of changes into display lines. summarizeChanges buckets the changes by
 * entity, and the summarizer for the bucket's type words the line: kindOf decides what happened,
 * the store supplies the current name, and the changes themselves fill in what the store lacks.
 * The summarizers read group.front(), so a group must hold at least one change, and the order
 * within it matters because lastField lets the latest value win. labelForWorldId stands apart and
 * works from the store alone.
 */
#include "data/sync/sync_run_summary.h"

#include <chrono>
#include <unordered_map>

#include "core/utils/qiv_date_utils.h"
#include "data/database/qiv_database.h"

namespace qiv {

namespace {

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Blank text has to return early: substr with npos as its start would throw std::out_of_range.
// Callers take the empty answer as their cue for a fallback label.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

bool has(const std::vector<SyncChange>& group, std::string_view field) { return lastField(group, field) != nullptr; }

// None, not an empty string, for no items, so an update that touched no listed field carries no
// detail at all.
std::optional<std::string> joined(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The stored title comes first, so the line shows the name as it stands now; the title in the
// changes serves when the row is gone or its title is empty.
std::optional<SyncEntityChange> summarizeTask(QivDatabase& database, const std::vector<SyncChange>& group) {
  const SyncEntityChangeKind kind = kindOf(group);
  const std::optional<TaskRow> task = database.getTaskByWorldId(group.front().worldId);
  const SyncChange* title = lastField(group, sync_field::title);
  std::string name;
  if (task && !task->title.empty()) {
    name = task->title;
  } else if (title && title->value && !title->value->empty()) {
    name = *title->value;
  } else {
    name = "Untitled";
  }
  SyncEntityChange line{kind, "Node " + inQuotes(name), std::nullopt};
  if (kind == SyncEntityChangeKind::updated) {
    std::vector<std::string> items;
    // Quotes the group's own last title, which can differ from the stored name in the label; a
    // null value reads as empty quotes.
    if (title) items.push_back("renamed to " + inQuotes(title->value.value_or("")));
    if (has(group, sync_field::content)) items.push_back("content edited");
    if (has(group, sync_field::parentId)) items.push_back("moved");
    if (has(group, sync_field::orderId)) items.push_back("reordered");
    if (has(group, sync_field::flags)) items.push_back("flags changed");
    line.detail = joined(items);
  }
  return line;
}

std::optional<SyncEntityChange> summarizeFile(QivDatabase& database, const std::vector<SyncChange>& group) {
  const SyncEntityChangeKind kind = kindOf(group);
  const std::optional<FileEntry> file = database.getAttachmentByWorldId(group.front().worldId);
  std::string name;
  // A stored row settles the name even when its file name is empty; the changes are consulted only
  // when there is no row.
  if (file) {
    name = file->filename.empty() ? "file" : file->filename;
  } else if (const SyncChange* filename = lastField(group, sync_field::filename);
             filename && filename->value && !filename->value->empty()) {
    name = *filename->value;
  } else {
    name = "file";
  }
  SyncEntityChange line{kind, "File " + inQuotes(name), std::nullopt};
  if (kind == SyncEntityChangeKind::updated) {
    std::vector<std::string> items;
    if (has(group, sync_field::filename)) items.push_back("renamed");
    if (has(group, sync_field::content)) items.push_back("content updated");
    if (has(group, sync_field::orderId)) items.push_back("reordered");
    line.detail = joined(items);
  }
  return line;
}

std::optional<SyncEntityChange> summarizeTimeline(QivDatabase& database, const std::vector<SyncChange>& group) {
  const SyncEntityChangeKind kind = kindOf(group);
  std::optional<std::string> taskWorldId;
  // The first change that names a task decides, and within one change parentWorldId goes before a
  // taskId value.
  for (const SyncChange& change : group) {
    if (change.parentWorldId) {
      taskWorldId = change.parentWorldId;
      break;
    }
    if (change.field == sync_field::taskId && change.value) {
      taskWorldId = change.value;
      break;
    }
  }
  std::optional<std::string> title;
  if (taskWorldId) {
    if (const std::optional<TaskRow> task = database.getTaskByWorldId(*taskWorldId); task && !task->title.empty()) {
      title = task->title;
    }
  }
  const SyncChange* start = lastField(group, sync_field::startTime);
  const SyncChange* end = lastField(group, sync_field::endTime);
  // A null value counts as no time, so a record whose end is null reads "from 09:00".
  const std::optional<std::string> startText = start && start->value ? std::optional(fmtTime(*start->value)) : std::nullopt;
  const std::optional<std::string> endText = end && end->value ? std::optional(fmtTime(*end->value)) : std::nullopt;
  std::optional<std::string> times;
  if (startText && endText) {
    times = *startText + "\u2013" + *endText;
  } else if (startText) {
    times = "from " + *startText;
  } else if (endText) {
    times = "until " + *endText;
  }
  const std::optional<std::string> titlePart = title ? std::optional("on " + inQuotes(*title)) : std::nullopt;
  std::optional<std::string> detail;
  // A removed record shows only its task, without times. Otherwise both parts are joined, as in
  // 09:00–10:30 on "Groceries", or whichever one exists stands alone.
  if (kind == SyncEntityChangeKind::removed) {
    detail = titlePart;
  } else if (times && titlePart) {
    detail = *times + " " + *titlePart;
  } else {
    detail = times ? times : titlePart;
  }
  return SyncEntityChange{kind, "Time chunk", detail};
}

}  // namespace

// Scans from the back, so the first match is the latest change. The pointer refers into `group`
// and is valid only while that vector is left unmodified.
const SyncChange* lastField(const std::vector<SyncChange>& group, std::string_view field) {
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    if (it->field == field) return &*it;
  }
  return nullptr;
}

SyncEntityChangeKind kindOf(const std::vector<SyncChange>& group) {
  // Tested before creation, so an entity both created and removed in the group counts as removed.
  // A "1" followed by a later "0" or null does not.
  if (const SyncChange* removed = lastField(group, sync_field::removed); removed && removed->value == "1") {
    return SyncEntityChangeKind::removed;
  }
  for (const SyncChange& change : group) {
    if (change.isCreation) return SyncEntityChangeKind::created;
  }
  return SyncEntityChangeKind::updated;
}

std::vector<SyncEntityChange> summarizeChanges(QivDatabase& database, const std::vector<SyncChange>& changes) {
  std::vector<std::vector<SyncChange>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const SyncChange& change : changes) {
    // groups.size() is the slot a new entity is about to get; for a known key try_emplace keeps
    // the old slot. Changes of A, B, A thus go to slots 0, 1, 0. The type in the key keeps equal
    // world ids of different types apart.
    const auto [it, inserted] = index.try_emplace(change.entityType + ":" + change.worldId, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(change);
  }
  std::vector<SyncEntityChange> lines;
  for (const std::vector<SyncChange>& group : groups) {
    const std::string& type = group.front().entityType;
    std::optional<SyncEntityChange> line;
    if (type == sync_entity::task) {
      line = summarizeTask(database, group);
    } else if (type == sync_entity::file) {
      line = summarizeFile(database, group);
    } else if (type == sync_entity::timeline) {
      line = summarizeTimeline(database, group);
    }
    if (line) lines.push_back(std::move(*line));
  }
  return lines;
}

std::string fmtTime(std::string_view text) {
  const std::optional<Instant> time = QivDatabase::parseIso(text);
  if (!time) return std::string(text);
  return LocalDateTime::fromInstant(*time).timeText(false);
}

std::optional<std::string> labelForWorldId(QivDatabase& database, std::string_view entityType,
                                           std::string_view worldId) {
  if (entityType == sync_entity::task) {
    const std::optional<TaskRow> task = database.getTaskByWorldId(worldId);
    if (!task) return std::nullopt;
    const std::string title = trimmed(task->title);
    // Trimming comes first, so a title of spaces alone also gets the fallback.
    return title.empty() ? "Untitled node" : title;
  }
  if (entityType == sync_entity::file) {
    const std::optional<FileEntry> file = database.getAttachmentByWorldId(worldId);
    if (!file) return std::nullopt;
    const std::string name = trimmed(file->filename);
    return name.empty() ? "Attachment" : name;
  }
  if (entityType == sync_entity::timeline) {
    const std::optional<TimelineEntry> record = database.getTimeRecordByWorldId(worldId);
    if (!record) return std::nullopt;
    const std::optional<TaskRow> task = database.getTaskById(record->taskId);
    // A missing task and a blank title both end up empty here and share the fallback.
    const std::string title = task ? trimmed(task->title) : std::string();
    return title.empty() ? std::string("Time entry") : "Time on " + inQuotes(title);
  }
  return std::nullopt;
}

}  // namespace qiv
