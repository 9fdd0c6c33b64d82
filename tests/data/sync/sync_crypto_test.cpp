#include "data/sync/sync_crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/utils/hashing.h"
#include "data/database/sql_error.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using crypto::Bytes;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

crypto::SecretKey keyOf(std::string_view text) {
  crypto::SecretKey key;
  const Bytes bytes = hex(text);
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

// RFC 5869, appendix A, the three SHA-256 cases.
TEST(CryptoPrimitivesTest, HkdfMatchesRfc5869) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233343536"
       "3738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919293949596"
       "9798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6"
       "e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toHex(crypto::hkdfSha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length)), c.okm) << c.okm;
  }
}

// RFC 4231, test cases 1, 2, 3, 4, 6 and 7 (5 truncates the tag).
TEST(CryptoPrimitivesTest, HmacMatchesRfc4231) {
  const std::string longKey(262, 'a');
  struct Case {
    std::string key;
    const char* message;
    const char* mac;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819",
       "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd",
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {longKey,
       "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {longKey,
       "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206b657920616e642061"
       "206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b6579206e6565647320746f206265206861736865"
       "64206265666f7265206265696e6720757365642062792074686520484d414320616c676f726974686d2e",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(toHex(crypto::hmacSha256(hex(c.key), hex(c.message))), c.mac) << c.mac;
}

// RFC 7914, section 12 (the first 32 bytes of each 64-byte key).
TEST(CryptoPrimitivesTest, ScryptMatchesRfc7914) {
  struct Case {
    const char* password;
    const char* salt;
    crypto::ScryptCost cost;
    const char* key;
  };
  const Case cases[] = {
      {"", "", {16, 1, 1}, "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
      {"password", "NaCl", {1024, 8, 16}, "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"},
      {"pleaseletmein", "SodiumChloride", {16384, 8, 1},
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toHex(crypto::scrypt(crypto::bytesOf(c.password), crypto::bytesOf(c.salt), c.cost).bytes), c.key);
  }
}

// NIST SP 800-38D validation vectors (gcmEncryptExtIV256.rsp, 96-bit IV,
// 128-bit tag), each with associated data: seal gives CT|Tag, open gives PT
// back, and a changed tag or AAD is refused.
TEST(CryptoPrimitivesTest, AesGcmMatchesNistVectorsWithAad) {
  struct Case {
    const char* key;
    const char* iv;
    const char* plain;
    const char* aad;
    const char* cipher;
    const char* tag;
  };
  const Case cases[] = {
      {"78dc4e0aaf52d935c3c01eea57428f00ca1fd475f5da86a49c8dd73d68c8e223", "d79cf22d504cc793c3fb6c8a", "",
       "b96baa8c1c75a671bfb2d08d06be5f36", "", "3e5d486aa2e30b22e040b85723a06e76"},
      {"37ccdba1d929d6436c16bba5b5ff34deec88ed7df3d15d0f4ddf80c0c731ee1f", "5c1b21c8998ed6299006d3f9",
       "ad4260e3cdc76bcc10c7b2c06b80b3be948258e5ef20c508a81f51e96a518388", "22ed235946235a85a45bc5fad7140bfa",
       "3b335f8b08d33ccdcad228a74700f1007542a4d1e7fc1ebe3f447fe71af29816", "1fbf49cc46f458bf6e88f6370975e6d4"},
      {"24501ad384e473963d476edcfe08205237acfd49b5b8f33857f8114e863fec7f", "9ff18563b978ec281b3f2794",
       "27f348f9cdc0c5bd5e66b1ccb63ad920ff2219d14e8d631b3872265cf117ee86757accb158bd9abb3868fdc0d0b074b5f01b2c",
       "adb5ec720ccf9898500028bf34afccbcaca126ef",
       "eb7cb754c824e8d96f7c6d9b76c7d26fb874ffbf1d65c6f64a698d839b0b06145dae82057ad55994cf59ad7f67c0fa5e85fab8",
       "bc95c532fecc594c36d1550286a7a3f0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const crypto::SecretKey key = keyOf(c.key);
    const Bytes sealed = crypto::aesGcmSeal(key, hex(c.iv), hex(c.plain), hex(c.aad));
    EXPECT_EQ(toHex(sealed), std::string(c.cipher) + c.tag);
    EXPECT_EQ(crypto::aesGcmOpen(key, hex(c.iv), sealed, hex(c.aad)), hex(c.plain));

    Bytes badTag = sealed;
    badTag.back() ^= 0x01;
    EXPECT_THROW(crypto::aesGcmOpen(key, hex(c.iv), badTag, hex(c.aad)), crypto::AuthenticationError);
    Bytes otherAad = hex(c.aad);
    otherAad[0] ^= 0x80;
    EXPECT_THROW(crypto::aesGcmOpen(key, hex(c.iv), sealed, otherAad), crypto::AuthenticationError);
  }
  // gcmDecrypt256.rsp, a case NIST marks FAIL.
  EXPECT_THROW(crypto::aesGcmOpen(keyOf("9a0343f850a6427120f764789ffec6d237447b898fbf51d2182f065d3861497d"),
                                  hex("3deef6f453dd70d92143adcd"),
                                  hex("e93165935ac18e3a2845d15fe31a9286f5fc50d18766bc3d9e16dd136d45816b"),
                                  hex("dbb8226a624520863db6897017b2a4f8")),
               crypto::AuthenticationError);
}

// One derivation per test program: the stretching is slow by design.
class SyncCryptoTest : public ::testing::Test {
 protected:
  static SyncCrypto& alice() {
    static SyncCrypto* crypto = [] {
      auto* made = new SyncCrypto;
      test::runTask(made->deriveKey("correct horse", "alice"), std::chrono::seconds(60));
      return made;
    }();
    return *crypto;
  }
};

TEST_F(SyncCryptoTest, NothingWorksBeforeTheKeysAreDerived) {
  SyncCrypto crypto;
  EXPECT_FALSE(crypto.hasKeys());
  auto expectNoKey = [](auto task) {
    try {
      test::runTask(std::move(task));
      ADD_FAILURE() << "no failure";
    } catch (const StateError& error) {
      EXPECT_STREQ(error.what(), "Key not derived. Call deriveKey() first.");
    }
  };
  expectNoKey(crypto.encrypt(Bytes{1, 2}, "a:1"));
  expectNoKey(crypto.decrypt(Bytes(28), "a:1"));
  expectNoKey(crypto.peerHmac(Bytes{1}));
  expectNoKey(crypto.accountFingerprint());
}

TEST_F(SyncCryptoTest, TwoDevicesWithTheSameInputsShareKeysAndAnotherNameDoesNot) {
  SyncCrypto& first = alice();
  ASSERT_TRUE(first.hasKeys());
  SyncCrypto second;
  test::runTask(second.deriveKey("correct horse", "alice"), std::chrono::seconds(60));
  SyncCrypto other;
  test::runTask(other.deriveKey("correct horse", "bob"), std::chrono::seconds(60));

  const Bytes plain = {'h', 'i'};
  const Bytes one = test::runTask(first.encrypt(plain, "dev:7"));
  const Bytes two = test::runTask(first.encrypt(plain, "dev:7"));
  EXPECT_NE(one, two) << "each encryption draws a fresh nonce";
  EXPECT_EQ(one.size(), 12 + plain.size() + 16);
  EXPECT_EQ(test::runTask(second.decrypt(one, "dev:7")), plain);
  EXPECT_EQ(test::runTask(second.decrypt(two, "dev:7")), plain);
  EXPECT_THROW(test::runTask(other.decrypt(one, "dev:7")), crypto::AuthenticationError);

  const std::string fingerprint = test::runTask(first.accountFingerprint());
  EXPECT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(test::runTask(second.accountFingerprint()), fingerprint);
  EXPECT_NE(test::runTask(other.accountFingerprint()), fingerprint);
  const std::string mac = test::runTask(first.peerHmac(
      Bytes(SyncCrypto::kFingerprintLabel.begin(), SyncCrypto::kFingerprintLabel.end())));
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(mac.substr(0, 16), fingerprint);
}

TEST_F(SyncCryptoTest, DecryptRefusesShortWrongAndAlteredData) {
  SyncCrypto& crypto = alice();
  // Encryption of nothing is exactly 28 bytes and opens to nothing.
  const Bytes empty = test::runTask(crypto.encrypt(Bytes{}, "dev:1"));
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(test::runTask(crypto.decrypt(empty, "dev:1")).empty());
  try {
    test::runTask(crypto.decrypt(Bytes(empty.begin(), empty.end() - 1), "dev:1"));
    ADD_FAILURE() << "27 bytes opened";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Data too short to contain nonce and MAC");
  }

  const Bytes sealed = test::runTask(crypto.encrypt(Bytes{1, 2, 3, 4}, "dev:1"));
  struct Case {
    const char* what;
    std::size_t flip;  // byte to change, or npos
    const char* aad;
  };
  const Case cases[] = {
      {"another counter", std::string::npos, "dev:2"},
      {"another origin", std::string::npos, "other:1"},
      {"a changed nonce", 0, "dev:1"},
      {"a changed ciphertext", 13, "dev:1"},
      {"a changed tag", sealed.size() - 1, "dev:1"},
  };
  for (const Case& c : cases) {
    Bytes data = sealed;
    if (c.flip != std::string::npos) data[c.flip] ^= 0x40;
    EXPECT_THROW(test::runTask(crypto.decrypt(data, c.aad)), crypto::AuthenticationError) << c.what;
  }
}

TEST_F(SyncCryptoTest, AssociatedTextsAreExactlyTheirParts) {
  EXPECT_EQ(SyncCrypto::packetAad("d-1", 42), "d-1:42");
  EXPECT_EQ(SyncCrypto::packetAad("", 0), ":0");
  EXPECT_EQ(SyncCrypto::blobAad("ab12"), "blob:ab12");
  EXPECT_EQ(SyncCrypto::kRelayKeyLabel.size(), 11u);
  EXPECT_EQ(SyncCrypto::kPeerKeyLabel.size(), 10u);
  EXPECT_EQ(SyncCrypto::kFingerprintLabel.size(), 6u);
}

TEST_F(SyncCryptoTest, StretchingRunsOnceAndOffTheMainLoop) {
  SyncCrypto crypto;
  // While the worker derives, the main loop keeps turning.
  int turns = 0;
  guint ticker = g_timeout_add(5, +[](gpointer count) -> gboolean {
    ++*static_cast<int*>(count);
    return G_SOURCE_CONTINUE;
  }, &turns);
  const auto start = std::chrono::steady_clock::now();
  test::runTask(crypto.deriveKey("pw", "carol"), std::chrono::seconds(60));
  const auto first = std::chrono::steady_clock::now() - start;
  g_source_remove(ticker);
  EXPECT_GT(turns, 2) << "the loop stalled during the derivation";
  EXPECT_TRUE(crypto.hasKeys());
  const Bytes sealed = test::runTask(crypto.encrypt(Bytes{9}, "x:1"));

  // The same inputs again install nothing new and take no time.
  const auto again = std::chrono::steady_clock::now();
  test::runTask(crypto.deriveKey("pw", "carol"));
  EXPECT_LT(std::chrono::steady_clock::now() - again, first / 4);
  EXPECT_EQ(test::runTask(crypto.decrypt(sealed, "x:1")), Bytes{9});

  // A changed password replaces both keys.
  test::runTask(crypto.deriveKey("pw2", "carol"), std::chrono::seconds(60));
  EXPECT_THROW(test::runTask(crypto.decrypt(sealed, "x:1")), crypto::AuthenticationError);
}

}  // namespace
}  // namespace qiv
