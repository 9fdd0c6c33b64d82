/*
 * Feeds mono PCM to libopusenc, whose write callback appends the Ogg Opus output to a vector that
 * is moved out to the caller at the end.
 */
#include "memo_encoder.h"

#include <opus.h>
#include <opusenc.h>

namespace libtamboro {

std::unique_ptr<MemoEncoder> MemoEncoder::create(int rate, int bitrate, int complexity, std::string& error) {
  std::unique_ptr<MemoEncoder> memo(new MemoEncoder());
  OpusEncCallbacks callbacks{
      [](void* user, const unsigned char* ptr, opus_int32 len) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(user);
        bytes->insert(bytes->end(), ptr, ptr + len);
        return 0;
      },
      [](void*) { return 0; }};
  OggOpusComments* comments = ope_comments_create();
  int err = 0;
  // The encoder keeps the pointer to bytes_, which stays valid because the object lives on the
  // heap and cannot be copied.
  memo->encoder_ = ope_encoder_create_callbacks(&callbacks, &memo->bytes_, comments, rate, 1, 0, &err);
  ope_comments_destroy(comments);
  if (!memo->encoder_) {
    error = std::string("cannot make the Opus encoder: ") + ope_strerror(err);
    return nullptr;
  }
  if (bitrate > 0) ope_encoder_ctl(memo->encoder_, OPUS_SET_BITRATE(bitrate));
  if (complexity >= 0 && complexity <= 10) ope_encoder_ctl(memo->encoder_, OPUS_SET_COMPLEXITY(complexity));
  ope_encoder_ctl(memo->encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return memo;
}

MemoEncoder::~MemoEncoder() {
  if (encoder_) ope_encoder_destroy(encoder_);
}

void MemoEncoder::write(const std::int16_t* samples, int count) {
  if (encoder_) ope_encoder_write(encoder_, samples, count);
}

std::vector<std::uint8_t> MemoEncoder::finish() {
  if (encoder_) {
    // Draining pushes the audio still buffered through the callback, so it must precede the move
    // of bytes_.
    ope_encoder_drain(encoder_);
    ope_encoder_destroy(encoder_);
    // Null makes a later write do nothing and stops the destructor from freeing twice.
    encoder_ = nullptr;
  }
  return std::move(bytes_);
}

}  // namespace libtamboro
