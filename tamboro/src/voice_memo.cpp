/*
 * Turns raw bytes into memo objects and back into Ogg Opus or PCM, with libtamboro doing all the
 * stream work. Both the throwing constructor and the Ogg import end in tryParse, the one place
 * where bytes are checked and measured. Conversions whose output size is unknown go through
 * sizedOver, which adds the input to the library's measure-then-fill protocol.
 */
#include "tamboro/src/voice_memo.h"

#include "tamboro/src/tamboro_library.h"

#include <cstring>

namespace qiv::tamboro {
namespace {

// Hands `input` to a sized function through a copy of its own, as the
// library may not keep or change what it is given.
std::optional<std::vector<std::uint8_t>> sizedOver(
    const std::vector<std::uint8_t>& input,
    const std::function<std::int32_t(std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t*)>& function) {
  // Must outlive both the measuring and the filling call, which read it through the lambda's
  // reference.
  std::vector<std::uint8_t> copy = input;
  return TamboroLibrary::sizedCall([&](std::uint8_t* out, std::int32_t* len) {
    return function(copy.data(), static_cast<std::int32_t>(copy.size()), out, len);
  });
}

}  // namespace

VoiceMemo::VoiceMemo(std::vector<std::uint8_t> bytes, std::chrono::milliseconds duration, std::int32_t rate)
    : bytes_(std::move(bytes)), duration_(duration), sampleRate_(rate) {}

// Moves the parsed memo over the default members; when parsing fails, the throw means no object
// exists.
VoiceMemo::VoiceMemo(std::vector<std::uint8_t> bytes) {
  auto parsed = tryParse(bytes);
  if (!parsed) throw MemoFormatError("not a tamboro recording");
  *this = std::move(*parsed);
}

std::optional<VoiceMemo> VoiceMemo::tryParse(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  auto& lib = TamboroLibrary::instance().bindings();
  std::vector<std::uint8_t> copy = bytes;
  auto len = static_cast<std::int32_t>(copy.size());
  // Here 0 means refused, while the three calls below return 0 for success.
  if (lib.tb_stream_is_valid(copy.data(), len) == 0) return std::nullopt;
  std::int32_t ms = 0, hz = 0, frames = 0;
  if (lib.tb_stream_duration_ms(copy.data(), len, &ms) != 0) return std::nullopt;
  if (lib.tb_stream_sample_rate(copy.data(), len, &hz) != 0) return std::nullopt;
  // The count itself is dropped, but a stream whose frames cannot be counted is refused.
  if (lib.tb_stream_frame_count(copy.data(), len, &frames) != 0) return std::nullopt;
  return VoiceMemo(bytes, std::chrono::milliseconds(ms), hz);
}

std::optional<VoiceMemo> VoiceMemo::tryParseOgg(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  auto& lib = TamboroLibrary::instance().bindings();
  auto stream = sizedOver(bytes, [&](std::uint8_t* in, std::int32_t len, std::uint8_t* out, std::int32_t* outLen) {
    return lib.tb_stream_import_ogg(in, len, out, outLen);
  });
  // An import that yields no bytes passes this check and is refused by tryParse as empty.
  if (!stream) return std::nullopt;
  return tryParse(*stream);
}

std::vector<std::uint8_t> VoiceMemo::oggBytes() const {
  auto& lib = TamboroLibrary::instance().bindings();
  auto ogg = sizedOver(bytes_, [&](std::uint8_t* in, std::int32_t len, std::uint8_t* out, std::int32_t* outLen) {
    return lib.tb_stream_export_ogg_buffer(in, len, out, outLen);
  });
  if (!ogg) throw TamboroException(TamboroErrorKind::failed, "the recording could not be framed as Ogg Opus", 0);
  return std::move(*ogg);
}

// The coroutine reads bytes_ through this, so the memo must live until the body has run.
Task<std::vector<std::int16_t>> VoiceMemo::decodeToPcm() const {
  auto& lib = TamboroLibrary::instance().bindings();
  auto pcm = sizedOver(bytes_, [&](std::uint8_t* in, std::int32_t len, std::uint8_t* out, std::int32_t* outLen) {
    return lib.tb_stream_decode_pcm(in, len, 16000, out, outLen);
  });
  if (!pcm) throw TamboroException(TamboroErrorKind::failed, "the recording could not be decoded", 0);
  // Two bytes make one sample and an odd last byte is dropped: 7 bytes give 3 samples.
  std::vector<std::int16_t> samples(pcm->size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    std::int16_t v;
    // Copies in the machine's own byte order, without casting the byte buffer to a wider type.
    std::memcpy(&v, pcm->data() + 2 * i, 2);
    samples[i] = v;
  }
  co_return samples;
}

std::string VoiceMemo::toString() const {
  return "VoiceMemo(" + std::to_string(duration_.count()) + " ms, " + std::to_string(bytes_.size()) + " bytes, " +
         std::to_string(sampleRate_) + " Hz)";
}

}  // namespace qiv::tamboro
