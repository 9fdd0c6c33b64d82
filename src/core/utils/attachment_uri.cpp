/*
 * Builds attachment links and reads the world id back out of them.
 */
#include "core/utils/attachment_uri.h"

#include "core/utils/uuid.h"

namespace qiv {

// Does not check `worldId`: attachmentWorldIdOf() refuses the link unless it is a canonical UUID.
std::string attachmentUri(std::string_view worldId) {
  return std::string(kAttachmentUriScheme) + std::string(worldId);
}

std::optional<std::string> attachmentWorldIdOf(std::optional<std::string_view> link) {
  if (!link || !link->starts_with(kAttachmentUriScheme)) return std::nullopt;
  const std::string_view rest = link->substr(kAttachmentUriScheme.size());
  if (!isCanonicalUuid(rest)) return std::nullopt;
  return std::string(rest);
}

}  // namespace qiv
