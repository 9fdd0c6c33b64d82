/*
 * Checks that a blob reference is accepted only in its one exact spelling, and that parsing,
 * encoding and building from a bare hash agree with each other.
 */
#include "domain/entities/blob_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv {
namespace {

TEST(BlobRefTest, ParsesOnlyBlobAnd64LowerCaseHexDigits) {
  const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto ref = domain::BlobRef::tryParse("blob:" + hash);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->hash(), hash);
  EXPECT_EQ(ref->encode(), "blob:" + hash);
  EXPECT_EQ(domain::BlobRef::fromHash(hash), ref);

  std::string upper = hash;
  // Index 10 holds the first "a", so only the letter's case changes.
  upper[10] = 'A';
  // The lengths tried include 63 and 65 digits, one either side of the limit.
  for (const std::string& bad : {std::string(), std::string("blob:"), hash, "blob:" + hash.substr(1),
                                 "blob:" + hash + "0", "blob:" + upper, "Blob:" + hash, " blob:" + hash,
                                 "blob:" + hash + "\n", "blob:" + hash.substr(0, 63) + "g"}) {
    EXPECT_EQ(domain::BlobRef::tryParse(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(domain::BlobRef::fromHash(upper), std::nullopt);
}

}  // namespace
}  // namespace qiv
