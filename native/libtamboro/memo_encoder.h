// Mono 16-bit PCM into an Ogg Opus file held in memory, as memos are
// encoded. One thread at a time per encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct OggOpusEnc;

namespace libtamboro {

class MemoEncoder {
 public:
  // Null with `error` set when libopusenc refuses the settings. A bitrate of
  // 0 or less keeps the encoder's own, as does a complexity outside 0..10.
  static std::unique_ptr<MemoEncoder> create(int rate, int bitrate, int complexity, std::string& error);
  ~MemoEncoder();
  MemoEncoder(const MemoEncoder&) = delete;
  MemoEncoder& operator=(const MemoEncoder&) = delete;

  void write(const std::int16_t* samples, int count);
  // Drains the encoder and hands out the whole file; write no more after.
  std::vector<std::uint8_t> finish();

 private:
  MemoEncoder() = default;
  OggOpusEnc* encoder_ = nullptr;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace libtamboro
