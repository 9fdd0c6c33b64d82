#include "data/sync/sync_crypto.h"

#include <gio/gio.h>

#include <memory>
#include <stdexcept>

#include "core/async/gio_operation.h"
#include "core/utils/hashing.h"
#include "data/database/sql_error.h"

namespace qiv {

namespace {

constexpr const char* kNoKey = "Key not derived. Call deriveKey() first.";

// What the worker thread gets and gives back. Owned by the GTask (freed by
// its destroy notify, after the callback on the main loop has read it).
struct DeriveJob {
  std::string password;
  std::string salt;
  std::optional<crypto::SecretKey> relayKey;
  std::optional<crypto::SecretKey> peerKey;
  std::string error;

  ~DeriveJob() {
    OPENSSL_cleanse(password.data(), password.size());
  }
};

}  // namespace

SyncCrypto::Derived SyncCrypto::derive(const std::string& password, const std::string& salt) {
  const crypto::SecretKey stretched = crypto::scrypt(crypto::bytesOf(password), crypto::bytesOf(salt), kKdfCost);
  Derived derived;
  auto expand = [&](std::string_view label, crypto::SecretKey& into) {
    crypto::Bytes okm = crypto::hkdfSha256(stretched.bytes, crypto::bytesOf(salt), crypto::bytesOf(label),
                                           crypto::kKeyBytes);
    std::copy(okm.begin(), okm.end(), into.bytes.begin());
    OPENSSL_cleanse(okm.data(), okm.size());
  };
  expand(kRelayKeyLabel, derived.relayKey);
  expand(kPeerKeyLabel, derived.peerKey);
  return derived;
}

crypto::Bytes SyncCrypto::inputTag(std::string_view password, std::string_view salt) {
  if (!tagKey_) {
    tagKey_.emplace();
    const crypto::Bytes random = crypto::randomBytes(crypto::kKeyBytes);
    std::copy(random.begin(), random.end(), tagKey_->bytes.begin());
  }
  // Length-prefixed, so ("ab", "c") and ("a", "bc") differ.
  std::string message = std::to_string(password.size()) + ":";
  message.append(password);
  message.append(salt);
  const auto mac = crypto::hmacSha256(tagKey_->bytes, crypto::bytesOf(message));
  OPENSSL_cleanse(message.data(), message.size());
  return crypto::Bytes(mac.begin(), mac.end());
}

Task<void> SyncCrypto::deriveKey(std::string password, std::string salt) {
  const crypto::Bytes tag = inputTag(password, salt);
  if (hasKeys() && crypto::constantTimeEqual(tag, heldInputs_)) {
    OPENSSL_cleanse(password.data(), password.size());
    co_return;
  }
  const std::uint64_t generation = ++generation_;

  auto job = std::make_unique<DeriveJob>();
  job->password = std::move(password);
  job->salt = std::move(salt);
  AsyncResultPtr result = co_await gioOperation([&](GCancellable* cancellable, GAsyncReadyCallback callback,
                                                    gpointer data) {
    GTask* task = g_task_new(nullptr, cancellable, callback, data);
    g_task_set_task_data(task, job.release(), [](gpointer p) { delete static_cast<DeriveJob*>(p); });
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer taskData, GCancellable*) {
      auto* work = static_cast<DeriveJob*>(taskData);
      try {
        Derived derived = derive(work->password, work->salt);
        work->relayKey = derived.relayKey;
        work->peerKey = derived.peerKey;
      } catch (const std::exception& error) {
        work->error = error.what();
      }
      g_task_return_boolean(running, TRUE);
    });
    g_object_unref(task);
  });
  // The job stays alive with the GTask, which `result` holds.
  GTask* task = G_TASK(result.get());
  auto* done = static_cast<DeriveJob*>(g_task_get_task_data(task));
  if (!done->error.empty()) throw std::runtime_error(done->error);
  if (generation != generation_) co_return;  // a later derivation replaces this one
  relayKey_ = *done->relayKey;
  peerKey_ = *done->peerKey;
  heldInputs_ = tag;
}

crypto::Bytes SyncCrypto::encryptNow(std::span<const std::uint8_t> plain, std::string_view associated) const {
  if (!relayKey_) throw StateError(kNoKey);
  crypto::Bytes out = crypto::randomBytes(crypto::kNonceBytes);
  const crypto::Bytes sealed =
      crypto::aesGcmSeal(*relayKey_, std::span(out.data(), crypto::kNonceBytes), plain, crypto::bytesOf(associated));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

crypto::Bytes SyncCrypto::decryptNow(std::span<const std::uint8_t> data, std::string_view associated) const {
  if (data.size() < crypto::kNonceBytes + crypto::kTagBytes) {
    throw std::invalid_argument("Data too short to contain nonce and MAC");
  }
  if (!relayKey_) throw StateError(kNoKey);
  return crypto::aesGcmOpen(*relayKey_, data.first(crypto::kNonceBytes), data.subspan(crypto::kNonceBytes),
                            crypto::bytesOf(associated));
}

crypto::AesGcmOpener SyncCrypto::openSealed(std::span<const std::uint8_t> nonce, std::string_view associated) const {
  if (!relayKey_) throw StateError(kNoKey);
  return crypto::AesGcmOpener(*relayKey_, nonce, crypto::bytesOf(associated));
}

Task<crypto::Bytes> SyncCrypto::encrypt(crypto::Bytes plain, std::string associated) {
  co_return encryptNow(plain, associated);
}

Task<crypto::Bytes> SyncCrypto::decrypt(crypto::Bytes data, std::string associated) {
  co_return decryptNow(data, associated);
}

std::string SyncCrypto::packetAad(std::string_view deviceId, std::int64_t counter) {
  return std::string(deviceId) + ":" + std::to_string(counter);
}

std::string SyncCrypto::blobAad(std::string_view blobId) { return "blob:" + std::string(blobId); }

std::string SyncCrypto::peerHmacNow(std::span<const std::uint8_t> bytes) const {
  if (!peerKey_) throw StateError(kNoKey);
  const auto mac = crypto::hmacSha256(peerKey_->bytes, bytes);
  return toHex(mac);
}

Task<std::string> SyncCrypto::peerHmac(crypto::Bytes bytes) { co_return peerHmacNow(bytes); }

Task<std::string> SyncCrypto::accountFingerprint() {
  co_return peerHmacNow(crypto::bytesOf(kFingerprintLabel)).substr(0, 16);
}

}  // namespace qiv
