// The attachments of tasks as screens, image actions and voice memos see
// them: Attachment records instead of table rows. Main loop only.
//
// Operations are coroutines (they may suspend in other implementations
// and in test fakes); take what they need by value and resume on the main
// loop. Every change is a local change that sync sends. Missing rows
// answer nullopt, an empty list or 0; failures of the store pass through
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "domain/entities/attachment.h"

namespace qiv::domain {

class AttachmentRepository {
 public:
  virtual ~AttachmentRepository() = default;

  // The task's live attachments by orderId, without bytes (contentLoaded
  // false).
  [[nodiscard]] virtual qiv::Task<std::vector<Attachment>> getAttachmentsForTask(std::int64_t taskId) = 0;
  // The live attachment with that world id, bytes included (none and
  // contentMissing while they are still to come); nullopt when there is
  // none or it was deleted.
  [[nodiscard]] virtual qiv::Task<std::optional<Attachment>> getAttachmentByWorldId(std::string worldId) = 0;
  // The number of the task's live attachments.
  [[nodiscard]] virtual qiv::Task<std::int64_t> getAttachmentCount(std::int64_t taskId) = 0;
  // Stores a new attachment after the task's last one, under a fresh world
  // id, and answers it with its bytes loaded.
  [[nodiscard]] virtual qiv::Task<Attachment> createAttachment(std::vector<std::uint8_t> content, std::string filename,
                                                          std::int64_t taskId) = 0;
  // A copy of `attachment` with the stored bytes (none while they are
  // still to come) and contentLoaded true. Throws StateError
  // "Attachment not found: <id>" when its row is gone.
  [[nodiscard]] virtual qiv::Task<Attachment> loadAttachmentContent(Attachment attachment) = 0;
  // Stores the name and order of `attachment`, and its bytes when they are
  // loaded and differ from the stored ones.
  [[nodiscard]] virtual qiv::Task<void> updateAttachment(Attachment attachment) = 0;
  // Renames the attachment, then replaces its bytes.
  [[nodiscard]] virtual qiv::Task<void> replaceAttachmentContent(std::int64_t id, std::vector<std::uint8_t> content,
                                                            std::string filename) = 0;
  // Deletes the attachment (soft: the row and its history stay).
  [[nodiscard]] virtual qiv::Task<void> deleteAttachment(std::int64_t id) = 0;
};

}  // namespace qiv::domain
