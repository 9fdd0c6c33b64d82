/*
 * The digests are checked against known SHA-256 values and then against each other, sliced input
 * against whole input. Base64 is checked by round trips, fixed encodings and a list of malformed
 * texts.
 */
#include "core/utils/hashing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv {
namespace {

// The span points into the text without copying, so the text must outlive its use.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Hashing, Sha256OfKnownTextsInOneGoAndInSlices) {
  EXPECT_EQ(sha256Hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher hasher;
  hasher.update(bytesOf("a"));
  hasher.update(bytesOf("bc"));
  EXPECT_EQ(toHex(hasher.finish()), sha256Hex(std::string_view("abc")));
  hasher.update(bytesOf("abc"));  // starts over after finish
  EXPECT_EQ(toHex(hasher.finish()), sha256Hex(std::string_view("abc")));
}

TEST(Hashing, Base64RoundTripsAndRefusesWhatIsNotStrictBase64) {
  // Lengths 0 to 6 cover endings with no, one and two padding signs. The last text gives its
  // length because it starts with a zero byte.
  for (const std::string& text : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto encoded = base64Encode(bytesOf(text));
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
  EXPECT_EQ(base64Encode(bytesOf("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(bytesOf("fo")), "Zm8=");
  // Missing, misplaced and surplus padding, white space, and signs outside the alphabet must each
  // fail the whole decode.
  for (const char* bad : {"Zm8", "Zm=8", "Zm8==", "Z===", "Zm9v YmFy", "Zm9v\nYmFy", "****", "=Zm8"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace qiv
