/*
 * Packs a packet into the bytes that are sent and unpacks them again. Encoding serializes, gzips
 * and encrypts; decoding undoes this in reverse and then checks that the packet names the origin
 * and counter it was received under, reporting a failure with the stage it happened in. Large
 * texts are compressed in parallel blocks, yet a single inflating loop reads both forms.
 * packetBreaks() comes before all this and decides how a run of changes is divided into packets.
 */
#include "data/sync/sync_payload.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/utils/hashing.h"
#include "core/utils/parallel_for.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_format_error.h"

namespace qiv {

namespace {

// The header in gzipInBlocks() is written by hand to suit this level; zlib sets its extra-flags
// byte differently at levels 1 and 9.
constexpr int kLevel = 6;
// For inflating, the added 16 means that gzip data alone is accepted, not a bare zlib stream.
constexpr int kGzipWindow = 15 + 16;  // 15-bit window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kSlice = 64 * 1024;

// A large text is deflated in blocks of this many input bytes, several at
// once, each primed with the window's worth of text before it: one gzip
// member that any inflater reads as it reads a single pass, a few bytes
// longer (an empty stored block closes each block on a byte boundary).
constexpr std::size_t kBlockBytes = 256 * 1024;
// Equal to the 15-bit window, 2^15 = 32768 bytes. Deflate cannot refer further back, so priming
// with more would gain nothing.
constexpr std::size_t kWindowBytes = 32 * 1024;
// Below this one pass is quicker than starting threads.
constexpr std::size_t kParallelFromBytes = 1024 * 1024;

std::vector<std::uint8_t> gzipInOnePass(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib deflateInit2 failed");
  }
  // Room for the worst case, so that a single deflate() call with Z_FINISH can complete and no
  // output loop is needed.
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

// Block `index` of `text`'s blocks.
std::string_view blockOf(std::string_view text, std::size_t index) {
  // The last block is whatever remains: 1100 KiB gives four blocks of 256 KiB and one of 76.
  return text.substr(index * kBlockBytes, kBlockBytes);
}

// Block `index` of `text` as raw deflate data: ended by a sync flush, or
// the final block of the stream when it is the last.
std::vector<std::uint8_t> deflateBlock(std::string_view text, std::size_t index) {
  const std::size_t start = index * kBlockBytes;
  const std::string_view block = blockOf(text, index);
  const bool last = start + block.size() == text.size();
  z_stream stream{};
  // Negative window bits ask for raw deflate data without header or checksum, as the blocks are to
  // be joined inside one gzip wrapper.
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, -15, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib deflateInit2 failed");
  }
  if (start > 0) {
    // An inflater has just produced these bytes when it reaches the block, so matches may point
    // into them. They have to be set before the first deflate() call.
    const std::size_t primed = std::min(start, kWindowBytes);
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(text.data() + start - primed),
                         static_cast<uInt>(primed));
  }
  // The bound covers a finished stream; a sync flush adds at most an empty
  // stored block and a few bits more.
  std::vector<std::uint8_t> out(deflateBound(&stream, block.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  stream.avail_in = static_cast<uInt>(block.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // Only the last block may carry the end-of-stream mark; an earlier one would make the inflater
  // stop there.
  const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  // A flush reports Z_OK even when the output ran full, so spare room is also required as proof
  // that all of it was written.
  const bool done = last ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (!done) throw std::runtime_error("zlib deflate failed");
  out.resize(written);
  return out;
}

// Gzip stores its trailer low byte first: 0x01020304 becomes 04 03 02 01, whatever the machine's
// own byte order.
void appendLittleEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Needs a text that is not empty, since without a block there would be no end-of-stream mark.
// gzipText() sends only large ones here.
std::vector<std::uint8_t> gzipInBlocks(std::string_view text) {
  const std::size_t count = (text.size() + kBlockBytes - 1) / kBlockBytes;
  std::vector<std::vector<std::uint8_t>> blocks(count);
  std::vector<uLong> crcs(count);
  parallelFor(count, [&](std::size_t i) {
    blocks[i] = deflateBlock(text, i);
    const std::string_view block = blockOf(text, i);
    crcs[i] = crc32(0L, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  });

  // Ten bytes of header, and eight of trailer for the checksum and the length.
  std::size_t total = 10 + 8;
  for (const std::vector<std::uint8_t>& block : blocks) total += block.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  // The header zlib writes at this level: no name, no time, Unix.
  out.insert(out.end(), {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3});
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t i = 0; i < count; ++i) {
    out.insert(out.end(), blocks[i].begin(), blocks[i].end());
    // Joins the checksums as if the text had been read in one go, which requires text order and
    // the length of each added block.
    crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(blockOf(text, i).size()));
  }
  appendLittleEndian32(out, static_cast<std::uint32_t>(crc));
  appendLittleEndian32(out, static_cast<std::uint32_t>(text.size()));
  return out;
}

}  // namespace

// Gives the end index of each packet, exclusive. Were the byte budget 10, sizes 4, 5 and 3 would
// give {2, 3}: 4 + 5 fits, adding 3 makes 12 and opens a new packet. No changes give no ends.
std::vector<std::size_t> packetBreaks(std::span<const SyncChange> changes) {
  std::vector<std::size_t> ends;
  std::size_t bytes = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::size_t size = SyncPacket::serializedSize(changes[i]);
    // The test on `count` lets a change larger than the whole budget travel alone, rather than
    // closing an empty packet before it.
    if (count > 0 && (bytes + size > kPacketBudgetBytes || count == kPacketBudgetChanges)) {
      ends.push_back(i);
      bytes = 0;
      count = 0;
    }
    bytes += size;
    ++count;
  }
  if (count > 0) ends.push_back(changes.size());
  return ends;
}

std::vector<std::uint8_t> gzipText(std::string_view text) {
  return text.size() < kParallelFromBytes ? gzipInOnePass(text) : gzipInBlocks(text);
}

std::string gunzipText(std::span<const std::uint8_t> bytes, std::size_t maxBytes) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindow) != Z_OK) throw std::runtime_error("zlib inflateInit2 failed");
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    // Checked before each growth, so the output passes the limit by one slice at most, however far
    // the data would inflate.
    if (out.size() > maxBytes) {
      inflateEnd(&stream);
      throw SyncLimitError("Packet inflates to more than " + std::to_string(maxBytes >> 20) + " MiB");
    }
    const std::size_t before = out.size();
    out.resize(before + kSlice);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(kSlice);
    result = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + (kSlice - stream.avail_out));
    if (result == Z_BUF_ERROR && stream.avail_in == 0) result = Z_DATA_ERROR;  // cut short
    if (result != Z_OK && result != Z_STREAM_END) {
      // zlib leaves no message when the input merely ends early, hence the wording of its own.
      const std::string reason = stream.msg ? stream.msg : "truncated data";
      inflateEnd(&stream);
      throw SyncFormatError("Packet is not valid gzip data: " + reason);
    }
  }
  inflateEnd(&stream);
  // The loop ends at the stream's end without coming back to its own check, so the last slice is
  // measured here. Exactly maxBytes is still accepted.
  if (out.size() > maxBytes) {
    throw SyncLimitError("Packet inflates to more than " + std::to_string(maxBytes >> 20) + " MiB");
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
  // Compression has to come first, as encrypted bytes hardly shrink.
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
    // The additional data comes from the caller's origin and counter and must equal what
    // encodePacketPayload() built from the packet's own.
    compressed = SyncCrypto::decryptWith(relayKey, payload, SyncCrypto::packetAad(origin, counter));
  } catch (const std::exception& error) {
    throw SyncDecodeError(SyncDecodeStage::decrypt, error.what());
  }
  SyncPacket packet;
  try {
    packet = SyncPacket::deserialize(gunzipText(compressed));
  } catch (const SyncLimitError& error) {
    // Handled apart from other failures so that the error carries the extra flag.
    throw SyncDecodeError(SyncDecodeStage::parse, error.what(), true);
  } catch (const std::exception& error) {
    throw SyncDecodeError(SyncDecodeStage::parse, error.what());
  }
  // deserialize() lets any integer through as version, so the check belongs here.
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

// Covers the payload bytes as given, so no key is needed to compute it.
std::string payloadHash(std::span<const std::uint8_t> payload) { return sha256Hex(payload); }

}  // namespace qiv
