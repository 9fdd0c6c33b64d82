// The links by which a note refers to an attachment (an inline image):
// "qiv-attachment://" followed by the attachment's world id. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv {

inline constexpr std::string_view kAttachmentUriScheme = "qiv-attachment://";

// The link to the attachment with world id `worldId`.
std::string attachmentUri(std::string_view worldId);

// The world id a link names: the text after the scheme when that is a
// UUID in canonical form (returned as written). nullopt for no text, for
// any other scheme, and for anything else after it (empty, padded, a
// path or query appended).
std::optional<std::string> attachmentWorldIdOf(std::optional<std::string_view> link);

}  // namespace qiv
