/*
 * Checks that an attachment link is the scheme followed by an id, and that reading it back yields
 * the id only if nothing but a hyphenated UUID follows the scheme. Other input gives an empty
 * optional, not an error.
 */
#include "core/utils/attachment_uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qiv {
namespace {

constexpr const char* kId = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f";

TEST(AttachmentUriTest, LinksRoundTrip) {
  EXPECT_EQ(attachmentUri(kId), std::string("qiv-attachment://") + kId);
  EXPECT_EQ(attachmentWorldIdOf(attachmentUri(kId)), kId);
}

TEST(AttachmentUriTest, OnlyACanonicalUuidAfterTheSchemeIsAWorldId) {
  const std::string prefix = "qiv-attachment://";
  // Letter case counts in the scheme but not in the id, whose capitals are accepted and returned
  // unchanged.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {prefix, std::nullopt},
      {prefix + "abc", std::nullopt},
      {prefix + "3F2A9C1E-7B4D-4E8A-9C0F-1A2B3C4D5E6F", "3F2A9C1E-7B4D-4E8A-9C0F-1A2B3C4D5E6F"},  // as written
      {prefix + kId + "/../x", std::nullopt},
      {prefix + kId + "?size=2", std::nullopt},
      {prefix + " " + kId, std::nullopt},
      {prefix + "3f2a9c1e7b4d4e8a9c0f1a2b3c4d5e6f", std::nullopt},
      {std::string("QIV-ATTACHMENT://") + kId, std::nullopt},
      {std::string("https://example.org/") + kId, std::nullopt},
      {std::string(kId), std::nullopt},
  };
  for (const auto& [link, expected] : cases) {
    // The view points into `link`. A missing link stays an empty optional, distinct from the empty
    // string of the second case.
    const std::optional<std::string_view> view = link ? std::optional<std::string_view>(*link) : std::nullopt;
    EXPECT_EQ(attachmentWorldIdOf(view), expected) << link.value_or("<none>");
  }
}

}  // namespace
}  // namespace qiv
