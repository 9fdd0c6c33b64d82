/*
 * Wraps OpenSSL's EVP calls so that callers deal in spans, byte vectors and exceptions instead of
 * contexts and return codes. The one-shot functions build a context, feed it and release it within
 * one call. Sealing, opening and piecewise opening all start from gcmContext, which checks the
 * nonce and sets the key; associated data goes in next, then the text, and the tag comes last. A
 * failing library call surfaces as a runtime_error naming the step, while a tag that does not
 * verify surfaces as AuthenticationError.
 */
#include "data/sync/crypto_primitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace qiv::crypto {

namespace {

// Being noreturn, it lets callers use a pointer or result right after testing it. The text names
// the step that failed; OpenSSL's own error queue is not read.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("OpenSSL failed: ") + what); }

// Releases the cipher context on each way out, including a throw from a later step.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes no null pointer for an empty input.
const unsigned char* dataOf(std::span<const std::uint8_t> bytes) {
  // Static, so the address stays valid after the return. The byte itself is not read, because
  // callers pass the span's size of 0 along with it.
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

CipherCtx gcmContext(const SecretKey& key, std::span<const std::uint8_t> nonce, bool encrypt) {
  // OpenSSL's default GCM nonce length is 12 bytes and is not changed here, so init reads exactly
  // 12 bytes from the pointer whatever the span's size. Another length has to be refused first.
  if (nonce.size() != kNonceBytes) throw std::invalid_argument("AES-GCM nonce must be 12 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("EVP_CIPHER_CTX_new");
  // The direction is fixed here: a context set up for sealing takes EncryptUpdate and
  // EncryptFinal, one for opening takes their Decrypt counterparts.
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes.data(), nonce.data(), nullptr)
                         : EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes.data(), nonce.data(), nullptr);
  if (ok != 1) fail("AES-GCM init");
  return ctx;
}

}  // namespace

Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fail("EVP_KDF_fetch HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so the fetched one can be dropped before
  // the context is used.
  EVP_KDF_free(kdf);
  if (!ctx) fail("EVP_KDF_CTX_new");
  char digest[] = "SHA256";
  // The entries hold pointers, not copies, so `digest` and the caller's spans must stay alive
  // until the derive call. The const_casts only satisfy the constructors' signatures; the inputs
  // are read, not written. Length 0 for the digest name means it is measured as a C string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(dataOf(ikm)), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(dataOf(salt)), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(dataOf(info)), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  // The size of `out` decides how much is expanded. HKDF stops at 255 blocks of 32 bytes, which is
  // 8160, and a longer request fails here.
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is looked at, so a failed derivation releases it too.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fail("HKDF derive");
  return out;
}

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // HMAC returns null on failure and reports the length it wrote. Both are checked, so a result of
  // another length cannot pass for a 32-byte code.
  if (!HMAC(EVP_sha256(), dataOf(key), static_cast<int>(key.size()), dataOf(message), message.size(), out.data(),
            &length) ||
      length != out.size()) {
    fail("HMAC");
  }
  return out;
}

// The memory ceiling is twice the 128 * n * r of scrypt's main table plus 1 MiB. With n = 32768
// and r = 8 the table takes 32 MiB and the ceiling is 64 + 1 = 65 MiB, which leaves room for the
// smaller working buffers.
SecretKey scrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, ScryptCost cost) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (!kdf) fail("EVP_KDF_fetch SCRYPT");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) fail("EVP_KDF_CTX_new");
  std::uint64_t n = cost.n;
  std::uint32_t r = cost.r;
  std::uint32_t p = cost.p;
  // OpenSSL's default ceiling (32 MiB) is below what the cost needs.
  std::uint64_t maxMemory = 256 * n * r + (std::uint64_t{1} << 20);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<unsigned char*>(dataOf(password)),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(dataOf(salt)), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMemory),
      OSSL_PARAM_construct_end(),
  };
  // Derived straight into a SecretKey, so this function keeps no copy of the secret in a buffer
  // that is not wiped.
  SecretKey key;
  // A cost scrypt does not accept, such as the zeros of a default ScryptCost or an n that is no
  // power of two, fails here.
  const int ok = EVP_KDF_derive(ctx, key.bytes.data(), key.bytes.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fail("scrypt derive");
  return key;
}

// The caller supplies the nonce and must not use one twice under the same key: GCM's guarantees
// depend on that, and a repeat is not noticed here.
Bytes aesGcmSeal(const SecretKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain,
                 std::span<const std::uint8_t> aad) {
  CipherCtx ctx = gcmContext(key, nonce, true);
  int length = 0;
  // A null output pointer marks the input as associated data, which the tag covers but the output
  // does not contain. It must go in before any text.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    fail("AES-GCM aad");
  }
  // GCM ciphertext is as long as its plaintext: 100 bytes give 116, with the tag at offset 100.
  // Empty plaintext gives the 16 tag bytes alone.
  Bytes out(plain.size() + kTagBytes);
  int written = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1) {
    fail("AES-GCM encrypt");
  }
  int tail = 0;
  // Adds no bytes in GCM but completes the tag, so the tag can be fetched only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) fail("AES-GCM final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + plain.size()) !=
      1) {
    fail("AES-GCM tag");
  }
  return out;
}

Bytes aesGcmOpen(const SecretKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                 std::span<const std::uint8_t> aad) {
  // Input too short to hold a tag counts as not authentic. The test also keeps the subtraction
  // below from wrapping; exactly 16 bytes is an empty text that is still verified.
  if (sealed.size() < kTagBytes) throw AuthenticationError();
  const std::size_t cipherLength = sealed.size() - kTagBytes;
  CipherCtx ctx = gcmContext(key, nonce, false);
  int length = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    fail("AES-GCM aad");
  }
  // Holds unverified plaintext until the final call succeeds, so it must not leave the function
  // earlier.
  Bytes out(cipherLength);
  int written = 0;
  if (cipherLength > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(cipherLength)) != 1) {
    fail("AES-GCM decrypt");
  }
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<std::uint8_t*>(sealed.data() + cipherLength)) != 1) {
    fail("AES-GCM tag");
  }
  int tail = 0;
  unsigned char scratch[kTagBytes];  // GCM writes nothing at the end; OpenSSL still wants a buffer
  if (EVP_DecryptFinal_ex(ctx.get(), out.empty() ? scratch : out.data() + written, &tail) != 1) {
    // Wipes the unverified plaintext before the vector's memory is given back.
    OPENSSL_cleanse(out.data(), out.size());
    throw AuthenticationError();
  }
  return out;
}

// Defined here so that the header needs no EVP types; the class holds only a pointer to it.
struct AesGcmOpener::State {
  CipherCtx ctx;
};

AesGcmOpener::AesGcmOpener(const SecretKey& key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> aad)
    : state_(new State{gcmContext(key, nonce, false)}) {
  int length = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(state_->ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    // A destructor does not run for an object whose constructor threw, so the state is freed by
    // hand before fail() throws.
    delete state_;
    fail("AES-GCM aad");
  }
}

AesGcmOpener::~AesGcmOpener() { delete state_; }

// Pieces may have any length and need not align to 16-byte blocks: 5 bytes in give 5 bytes out.
// They must arrive in ciphertext order, without the tag.
void AesGcmOpener::update(std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out) {
  if (cipher.empty()) return;
  // OpenSSL is not told the size of `out`, so this test is what keeps it from writing past the
  // end.
  if (out.size() < cipher.size()) throw std::invalid_argument("AES-GCM output shorter than its input");
  int written = 0;
  if (EVP_DecryptUpdate(state_->ctx.get(), out.data(), &written, cipher.data(), static_cast<int>(cipher.size())) != 1) {
    fail("AES-GCM decrypt");
  }
}

// Call it once, after the last update(). Plaintext already handed out is not wiped on failure;
// discarding it is up to the caller.
void AesGcmOpener::finish(std::span<const std::uint8_t> tag) {
  if (tag.size() != kTagBytes) throw AuthenticationError();
  if (EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    fail("AES-GCM tag");
  }
  int tail = 0;
  unsigned char scratch[kTagBytes];
  if (EVP_DecryptFinal_ex(state_->ctx.get(), scratch, &tail) != 1) throw AuthenticationError();
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  // RAND_bytes reports success as 1 alone, so both 0 and -1 end in the exception. A count of 0
  // gives an empty vector without asking it.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("RAND_bytes");
  return out;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // A difference in length returns at once; for equal lengths the time does not depend on where
  // the contents differ.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qiv::crypto
