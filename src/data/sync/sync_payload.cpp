#include "data/sync/sync_payload.h"

#include <zlib.h>

#include <cstring>

#include "core/utils/hashing.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_format_error.h"

namespace qiv {

namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindow = 15 + 16;  // 15-bit window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kSlice = 64 * 1024;

}  // namespace

std::vector<std::uint8_t> gzipText(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib deflateInit2 failed");
  }
  std::vector<std::uint8_t> out(deflateBound(&stream, text.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("zlib deflate failed");
  out.resize(written);
  return out;
}

std::string gunzipText(std::span<const std::uint8_t> bytes, std::size_t maxBytes) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindow) != Z_OK) throw std::runtime_error("zlib inflateInit2 failed");
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (out.size() > maxBytes) {
      inflateEnd(&stream);
      throw SyncFormatError("Packet inflates to more than " + std::to_string(maxBytes >> 20) + " MiB");
    }
    const std::size_t before = out.size();
    out.resize(before + kSlice);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(kSlice);
    result = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + (kSlice - stream.avail_out));
    if (result == Z_BUF_ERROR && stream.avail_in == 0) result = Z_DATA_ERROR;  // cut short
    if (result != Z_OK && result != Z_STREAM_END) {
      const std::string reason = stream.msg ? stream.msg : "truncated data";
      inflateEnd(&stream);
      throw SyncFormatError("Packet is not valid gzip data: " + reason);
    }
  }
  inflateEnd(&stream);
  if (out.size() > maxBytes) {
    throw SyncFormatError("Packet inflates to more than " + std::to_string(maxBytes >> 20) + " MiB");
  }
  return out;
}

std::string_view syncDecodeStageName(SyncDecodeStage stage) {
  switch (stage) {
    case SyncDecodeStage::decrypt: return "decrypt";
    case SyncDecodeStage::parse: return "parse";
    case SyncDecodeStage::identity: return "identity";
  }
  return "parse";
}

std::vector<std::uint8_t> encodePacketPayload(const SyncCrypto& crypto, const SyncPacket& packet) {
  return encodePacketPayload(crypto.relayKeyForWorker(), packet);
}

std::vector<std::uint8_t> encodePacketPayload(const std::optional<crypto::SecretKey>& relayKey,
                                              const SyncPacket& packet) {
  const std::vector<std::uint8_t> compressed = gzipText(packet.serialize());
  return SyncCrypto::encryptWith(relayKey, compressed, SyncCrypto::packetAad(packet.deviceId, packet.counter));
}

SyncPacket decodePacketPayload(const SyncCrypto& crypto, std::span<const std::uint8_t> payload,
                               std::string_view origin, std::int64_t counter) {
  return decodePacketPayload(crypto.relayKeyForWorker(), payload, origin, counter);
}

SyncPacket decodePacketPayload(const std::optional<crypto::SecretKey>& relayKey,
                               std::span<const std::uint8_t> payload, std::string_view origin, std::int64_t counter) {
  std::vector<std::uint8_t> compressed;
  try {
    compressed = SyncCrypto::decryptWith(relayKey, payload, SyncCrypto::packetAad(origin, counter));
  } catch (const std::exception& error) {
    throw SyncDecodeError(SyncDecodeStage::decrypt, error.what());
  }
  SyncPacket packet;
  try {
    packet = SyncPacket::deserialize(gunzipText(compressed));
  } catch (const std::exception& error) {
    throw SyncDecodeError(SyncDecodeStage::parse, error.what());
  }
  if (packet.version != 2 && packet.version != 3) {
    throw SyncDecodeError(SyncDecodeStage::identity, "Unsupported packet version " + std::to_string(packet.version));
  }
  if (packet.deviceId != origin || packet.counter != counter) {
    throw SyncDecodeError(SyncDecodeStage::identity, "Packet names " + packet.deviceId + ":" +
                                                         std::to_string(packet.counter) + " but was sent as " +
                                                         std::string(origin) + ":" + std::to_string(counter));
  }
  return packet;
}

std::string payloadHash(std::span<const std::uint8_t> payload) { return sha256Hex(payload); }

}  // namespace qiv
