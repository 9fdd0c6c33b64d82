#include "data/services/conflict_copy.h"

#include <glib.h>

#include "core/utils/qiv_date_utils.h"
#include "data/database/qiv_database.h"

namespace qiv {
namespace {

constexpr std::int64_t kAgentHiddenFlag = 2;

}  // namespace

std::string conflictCopyLocalStamp(Instant time) {
  const LocalDateTime local = LocalDateTime::fromInstant(time);
  return local.dateText() + " " + local.timeText(false);
}

std::optional<MadeConflictCopy> createConflictCopy(QivDatabase& database, const TaskRow& task,
                                                   const std::string& title,
                                                   const std::optional<std::string>& content, Instant when,
                                                   const std::function<std::string(Instant)>& stamp) {
  std::optional<std::int64_t> parent;
  if (task.parentId) {
    const std::optional<TaskRow> parentRow = database.getTaskById(*task.parentId);
    if (parentRow && parentRow->removed == 0) parent = task.parentId;
  }
  std::int64_t flags = task.flags;
  // A copy moved to the top level would leave the hidden branch it came
  // from; it stays hidden from agents as its original was.
  if (!parent && task.parentId && database.isTaskMcpExcluded(task.id)) flags |= kAgentHiddenFlag;

  const std::string suffix = "(conflict " + (stamp ? stamp(when) : conflictCopyLocalStamp(when)) + ")";
  const std::string name = title.empty() ? suffix : title + " " + suffix;
  // Each device whose own edit won makes the copy of the same losing
  // text; the first one made (here or arriving from elsewhere) is kept.
  // The id leaves out the local clock's rendering of the time, which
  // differs between time zones.
  std::string copyId = conflictCopyWorldId(task.worldId, title + "\n" + QivDatabase::formatIso(when), content);
  if (database.findTaskIdByWorldId(copyId)) return std::nullopt;
  const std::int64_t id = database.createTask({.orderId = task.orderId,
                                               .parentId = parent,
                                               .title = name,
                                               .worldId = copyId,
                                               .content = content,
                                               .flags = flags});
  return MadeConflictCopy{.id = id, .worldId = std::move(copyId), .title = name};
}

std::string conflictCopyWorldId(std::string_view worldId, std::string_view key,
                                const std::optional<std::string>& content) {
  // A namespace of our own keeps these ids apart from any other
  // name-based ids.
  static constexpr std::uint8_t kNamespace[16] = {0x8e, 0x4e, 0xe0, 0xde, 0xe7, 0xfc, 0x44, 0xca,
                                                  0xab, 0x04, 0xe0, 0xa3, 0x99, 0xe5, 0x6d, 0x43};
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, kNamespace, sizeof kNamespace);
  // Lengths first, so that no two different triples hash the same text.
  const std::string fields = std::to_string(worldId.size()) + ":" + std::string(worldId) +
                             std::to_string(key.size()) + ":" + std::string(key) +
                             (content ? std::to_string(content->size()) + ":" + *content : std::string("-"));
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(fields.data()), static_cast<gssize>(fields.size()));
  std::uint8_t digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sha1, digest, &length);
  g_checksum_free(sha1);
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace qiv
