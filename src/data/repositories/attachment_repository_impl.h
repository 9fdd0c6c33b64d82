// AttachmentRepository over the open store. Holds no state of its own.
// Main loop only; borrows the store, which must outlive it (the provider
// rebuilds it whenever another database is opened). Its operations never
// suspend: each has finished when the call returns.
#pragma once

#include "data/database/qiv_database.h"
#include "domain/repositories/attachment_repository.h"

namespace qiv {

class AttachmentRepositoryImpl final : public domain::AttachmentRepository {
 public:
  explicit AttachmentRepositoryImpl(QivDatabase& database) : database_(database) {}

  [[nodiscard]] Task<std::vector<domain::Attachment>> getAttachmentsForTask(std::int64_t taskId) override;
  [[nodiscard]] Task<std::optional<domain::Attachment>> getAttachmentByWorldId(std::string worldId) override;
  [[nodiscard]] Task<std::int64_t> getAttachmentCount(std::int64_t taskId) override;
  [[nodiscard]] Task<domain::Attachment> createAttachment(std::vector<std::uint8_t> content, std::string filename,
                                                  std::int64_t taskId) override;
  [[nodiscard]] Task<domain::Attachment> loadAttachmentContent(domain::Attachment attachment) override;
  [[nodiscard]] Task<void> updateAttachment(domain::Attachment attachment) override;
  [[nodiscard]] Task<void> replaceAttachmentContent(std::int64_t id, std::vector<std::uint8_t> content,
                                                    std::string filename) override;
  [[nodiscard]] Task<void> deleteAttachment(std::int64_t id) override;

 private:
  QivDatabase& database_;
};

}  // namespace qiv
