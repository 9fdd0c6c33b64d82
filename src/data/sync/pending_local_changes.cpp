/*
 * Measures the local history tables against three stored watermarks to tell whether, and what,
 * this device has yet to package. The check and the preview both read the watermarks afresh on
 * each call, so they follow a packaging without being told of it. The preview folds history rows
 * into one group per entity, orders the groups, and looks up labels just for those it returns. The
 * watch covers the same three tables and carries no data, so a listener has to ask again.
 */
#include "data/sync/pending_local_changes.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "data/sync/outgoing_packets.h"

namespace qiv {
namespace {

using domain::HistoryEntityType;
using domain::HistoryEntry;

std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  // Blank text has no such position and comes back empty, which describeEntity treats like a
  // missing name. For " a b " first is 1 and last is 3, so 3 characters are kept and the inner
  // space survives.
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

HistoryWatermarks watermarks(QivDatabase& database) {
  return {.fileHistoryId = readWatermark(database, kPushedFileWatermark),
          .taskHistoryId = readWatermark(database, kPushedTaskWatermark),
          .timelineHistoryId = readWatermark(database, kPushedTimelineWatermark)};
}

}  // namespace

bool PendingLocalChanges::hasPendingLocalChanges() {
  const HistoryWatermarks marks = watermarks(database_);
  return database_.hasLocalHistoryAfterIds(marks.taskHistoryId, marks.fileHistoryId, marks.timelineHistoryId);
}

PendingChanges PendingLocalChanges::pendingLocalChanges(std::int64_t limit) {
  const std::vector<HistoryEntry> entries =
      history_.getLocalHistoryAfterIds(watermarks(database_), HistoryValues::presence);
  PendingChanges preview;
  if (entries.empty()) return preview;

  struct Group {
    HistoryEntityType type;
    std::int64_t entityId;
    std::vector<std::string> fields;
    Instant latest;
  };
  std::vector<Group> groups;
  // Holds positions in groups rather than pointers, since push_back may move the elements.
  std::map<std::pair<HistoryEntityType, std::int64_t>, std::size_t> index;
  for (const HistoryEntry& entry : entries) {
    // groups.size() is the slot a new group is about to take; for an entity already seen, the
    // stored slot stays as it was.
    const auto [it, fresh] = index.try_emplace({entry.entityType, entry.entityId}, groups.size());
    if (fresh) groups.push_back({entry.entityType, entry.entityId, {}, entry.timestamp});
    Group& group = groups[it->second];
    if (std::find(group.fields.begin(), group.fields.end(), entry.field) == group.fields.end()) {
      group.fields.push_back(entry.field);
    }
    group.latest = std::max(group.latest, entry.timestamp);
  }
  // Groups with equal times keep the order in which they were first met. Sorting makes the
  // positions in index stale, so index must not be used below.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.latest > b.latest; });

  preview.entityCount = static_cast<std::int64_t>(groups.size());
  preview.entryCount = static_cast<std::int64_t>(entries.size());
  // With 12 groups a limit of 8 shows 8 and hiddenEntities() gives 4; a limit of 20 shows 12. A
  // negative limit shows none, while both counts stay filled.
  const std::size_t shown = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, preview.entityCount));
  for (std::size_t i = 0; i < shown; ++i) {
    Group& group = groups[i];
    preview.changes.push_back({.type = group.type,
                               .label = describeEntity(group.type, group.entityId),
                               .fields = std::move(group.fields),
                               .latest = group.latest});
  }
  return preview;
}

sigc::connection PendingLocalChanges::watchLocalChanges(std::function<void()> listener) {
  return database_.subscribeToTables({"history_task", "history_file", "history_timeline"},
                                     [listener = std::move(listener)](const auto&...) { listener(); });
}

std::string PendingLocalChanges::describeEntity(HistoryEntityType type, std::int64_t localId) {
  const std::string id = std::to_string(localId);
  switch (type) {
    case HistoryEntityType::task: {
      const std::optional<TaskRow> task = database_.getTaskById(localId);
      std::string title = task ? trimmed(task->title) : std::string();
      return title.empty() ? "Task #" + id : title;
    }
    case HistoryEntityType::file: {
      const std::optional<QivDatabase::AttachmentLabel> label = database_.getAttachmentLabel(localId);
      std::string name = label ? trimmed(label->filename) : std::string();
      return name.empty() ? "Attachment #" + id : name;
    }
    case HistoryEntityType::timeline: {
      // Needs two lookups, record then task; if either finds nothing, or the title is blank, the
      // id label below is used.
      if (const std::optional<TimelineEntry> record = database_.getTimeRecordById(localId)) {
        if (const std::optional<TaskRow> task = database_.getTaskById(record->taskId)) {
          const std::string title = trimmed(task->title);
          if (!title.empty()) return "Time on \"" + title + "\"";
        }
      }
      return "Time entry #" + id;
    }
  }
  // Reached only by a value that matches none of the cases.
  return id;
}

}  // namespace qiv
