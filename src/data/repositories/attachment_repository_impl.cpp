/*
 * Carries attachment calls to the store and turns its rows into domain attachments. Listing goes
 * through summary rows, which yield attachments without bytes; the bytes come with a lookup by
 * world id or a later load by id. Two flags travel with each attachment to tell bytes not fetched
 * from bytes the store lacks, and updating relies on the first to decide whether content may be
 * written.
 */
#include "data/repositories/attachment_repository_impl.h"

#include <algorithm>
#include <utility>

namespace qiv {

namespace {

// A summary has a size and a hash but no bytes, so `contentLoaded` is false even when the store
// holds them. No size together with a hash means missing; with neither, the attachment is not
// flagged.
domain::Attachment toAttachment(const QivDatabase::FileSummaryRow& row) {
  return domain::Attachment{
      .id = row.id,
      .taskId = row.taskId,
      .worldId = domain::WorldId::fromString(row.worldId),
      .filename = row.filename,
      .orderId = row.orderId,
      .content = std::nullopt,
      .contentLoaded = false,
      .contentMissing = !row.contentSize && !row.contentHash.empty(),
  };
}

domain::Attachment toAttachment(FileEntry row) {
  // Both flags are taken before `row.content` is moved from. Content that is present but empty
  // counts as loaded, not as missing.
  const bool missing = !row.content && !row.contentHash.empty();
  const bool loaded = row.content.has_value();
  return domain::Attachment{
      .id = row.id,
      .taskId = row.taskId,
      .worldId = domain::WorldId::fromString(std::move(row.worldId)),
      .filename = std::move(row.filename),
      .orderId = row.orderId,
      .content = std::move(row.content),
      .contentLoaded = loaded,
      .contentMissing = missing,
  };
}

}  // namespace

Task<std::vector<domain::Attachment>> AttachmentRepositoryImpl::getAttachmentsForTask(std::int64_t taskId) {
  std::vector<domain::Attachment> attachments;
  for (const auto& row : database_.getAttachmentSummariesForTask(taskId)) attachments.push_back(toAttachment(row));
  co_return attachments;
}

Task<std::optional<domain::Attachment>> AttachmentRepositoryImpl::getAttachmentByWorldId(std::string worldId) {
  std::optional<FileEntry> row = database_.getAttachmentByWorldId(worldId);
  // A row marked removed answers like no row at all.
  if (!row || row->removed != 0) co_return std::nullopt;
  co_return toAttachment(std::move(*row));
}

Task<std::int64_t> AttachmentRepositoryImpl::getAttachmentCount(std::int64_t taskId) {
  co_return database_.getAttachmentCount(taskId);
}

Task<domain::Attachment> AttachmentRepositoryImpl::createAttachment(std::vector<std::uint8_t> content, std::string filename,
                                                            std::int64_t taskId) {
  domain::WorldId worldId = domain::WorldId::generate();
  std::int64_t orderId = 0;
  const auto siblings = database_.getAttachmentSummariesForTask(taskId);
  // One past the highest order, not the number of siblings: orders 0 and 3 give 4, where a count
  // would give 2 and place the new file before the last. The first attachment gets 0.
  if (!siblings.empty()) {
    const auto last = std::max_element(siblings.begin(), siblings.end(),
                                       [](const auto& a, const auto& b) { return a.orderId < b.orderId; });
    orderId = last->orderId + 1;
  }
  // The bytes move in and back out: a copy of a large file would cost as
  // much as storing it.
  QivDatabase::NewAttachment created{
      .content = std::move(content),
      .filename = filename,
      .orderId = orderId,
      .taskId = taskId,
      .worldId = worldId.value,
  };
  const std::int64_t id = database_.createAttachment(created);
  content = std::move(created.content);
  co_return domain::Attachment{
      .id = id,
      .taskId = taskId,
      .worldId = std::move(worldId),
      .filename = std::move(filename),
      .orderId = orderId,
      .content = std::move(content),
      .contentLoaded = true,
      .contentMissing = false,
  };
}

Task<domain::Attachment> AttachmentRepositoryImpl::loadAttachmentContent(domain::Attachment attachment) {
  std::optional<FileEntry> row = database_.getAttachmentWithContent(attachment.id);
  // A missing row throws, while a row without bytes returns normally with empty `content`.
  if (!row) throw StateError("Attachment not found: " + std::to_string(attachment.id));
  domain::Attachment loaded = attachment.copyWith({.contentLoaded = true});
  // Assigned, not passed to copyWith: bytes that are gone from the store
  // must not survive from an earlier load.
  loaded.content = std::move(row->content);
  co_return loaded;
}

Task<void> AttachmentRepositoryImpl::updateAttachment(domain::Attachment attachment) {
  database_.updateAttachment(attachment.id, {.filename = attachment.filename, .orderId = attachment.orderId});
  // An attachment from a listing carries no bytes, so only its name and order are written; going
  // on would dereference an empty optional.
  if (!attachment.contentLoaded || !attachment.content) co_return;
  const std::optional<FileEntry> stored = database_.getAttachmentWithContent(attachment.id);
  // Equal bytes are not written again, so a rename of a loaded attachment costs a read and a
  // comparison but no content write.
  if (stored && stored->content == attachment.content) co_return;
  database_.updateAttachmentContent(attachment.id, *attachment.content);
}

Task<void> AttachmentRepositoryImpl::replaceAttachmentContent(std::int64_t id, std::vector<std::uint8_t> content,
                                                              std::string filename) {
  database_.updateAttachment(id, {.filename = std::move(filename)});
  // Written without comparing to the stored bytes, unlike in updateAttachment.
  database_.updateAttachmentContent(id, content);
  co_return;
}

Task<void> AttachmentRepositoryImpl::deleteAttachment(std::int64_t id) {
  database_.deleteAttachment(id);
  co_return;
}

}  // namespace qiv
