// The 31 C functions of libtamboro.so, each looked up by its exported name at
// its first call and kept for every later one. Main loop only: no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace qiv::tamboro {

// The library's configuration record: nine consecutive int32 in machine order.
struct TbConfig {
  std::int32_t slot[9] = {};
};
static_assert(sizeof(TbConfig) == 36);

using TbEventEntry = void (*)(std::int32_t type, std::int32_t a, std::int32_t b);

// A function the library does not export; what() is the loader's error.
class TamboroLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TamboroBindings {
 public:
  // `lookup` answers a symbol's address, or nullptr and the loader's error
  // text through its second argument.
  using Lookup = std::function<void*(const char* name, std::string& error)>;
  explicit TamboroBindings(Lookup lookup);

  // Each returns the C function's status; a missing function throws
  // TamboroLoadError from that call and is looked up again next time.
  std::int32_t tb_initialize();
  std::int32_t tb_last_error_code();
  std::int32_t tb_last_error_message(char* buf, std::int32_t* len);
  std::int32_t tb_get_config(TbConfig* config);
  std::int32_t tb_set_config(TbConfig* config);
  std::int32_t tb_device_count(std::int32_t kind, std::int32_t* count);
  std::int32_t tb_device_name(std::int32_t kind, std::int32_t index, char* buf, std::int32_t* len);
  std::int32_t tb_device_default_index(std::int32_t kind, std::int32_t* index);
  std::int32_t tb_device_select(std::int32_t kind, std::int32_t index);
  std::int32_t tb_device_rescan();
  std::int32_t tb_player_device_select(std::int32_t index);
  std::int32_t tb_record_start(std::int32_t a, std::int32_t b, std::int32_t c);
  std::int32_t tb_record_stop();
  std::int32_t tb_record_clear();
  std::int32_t tb_record_duration_ms(std::int32_t* ms);
  std::int32_t tb_record_level(std::int32_t* level, std::int32_t* second);
  std::int32_t tb_record_copy(std::uint8_t* buf, std::int32_t* len);
  std::int32_t tb_play_start(std::uint8_t* data, std::int32_t len, std::int32_t a, std::int32_t b);
  std::int32_t tb_play_stop();
  std::int32_t tb_play_pause(std::int32_t pause);
  std::int32_t tb_play_seek_ms(std::int32_t ms);
  std::int32_t tb_play_state(std::int32_t* state);
  std::int32_t tb_play_position_ms(std::int32_t* ms);
  std::int32_t tb_stream_is_valid(std::uint8_t* data, std::int32_t len);
  std::int32_t tb_stream_duration_ms(std::uint8_t* data, std::int32_t len, std::int32_t* ms);
  std::int32_t tb_stream_sample_rate(std::uint8_t* data, std::int32_t len, std::int32_t* hz);
  std::int32_t tb_stream_frame_count(std::uint8_t* data, std::int32_t len, std::int32_t* frames);
  std::int32_t tb_stream_export_ogg_buffer(std::uint8_t* in, std::int32_t len, std::uint8_t* out, std::int32_t* outLen);
  std::int32_t tb_stream_import_ogg(std::uint8_t* in, std::int32_t len, std::uint8_t* out, std::int32_t* outLen);
  std::int32_t tb_stream_decode_pcm(std::uint8_t* in, std::int32_t len, std::int32_t rate, std::uint8_t* out,
                                    std::int32_t* outLen);
  std::int32_t tb_set_event_callback(TbEventEntry entry);

 private:
  template <typename Signature>
  struct Bound {
    void* address = nullptr;
    std::function<Signature> call;
  };
  template <typename Signature>
  std::function<Signature>& bind(Bound<Signature>& slot, const char* name);

  Lookup lookup_;
  Bound<std::int32_t()> initialize_, lastErrorCode_, deviceRescan_, recordStop_, recordClear_, playStop_;
  Bound<std::int32_t(char*, std::int32_t*)> lastErrorMessage_;
  Bound<std::int32_t(TbConfig*)> getConfig_, setConfig_;
  Bound<std::int32_t(std::int32_t, std::int32_t*)> deviceCount_, deviceDefaultIndex_;
  Bound<std::int32_t(std::int32_t, std::int32_t, char*, std::int32_t*)> deviceName_;
  Bound<std::int32_t(std::int32_t, std::int32_t)> deviceSelect_;
  Bound<std::int32_t(std::int32_t)> playerDeviceSelect_, playPause_, playSeekMs_;
  Bound<std::int32_t(std::int32_t, std::int32_t, std::int32_t)> recordStart_;
  Bound<std::int32_t(std::int32_t*)> recordDurationMs_, playState_, playPositionMs_;
  Bound<std::int32_t(std::int32_t*, std::int32_t*)> recordLevel_;
  Bound<std::int32_t(std::uint8_t*, std::int32_t*)> recordCopy_;
  Bound<std::int32_t(std::uint8_t*, std::int32_t, std::int32_t, std::int32_t)> playStart_;
  Bound<std::int32_t(std::uint8_t*, std::int32_t)> streamIsValid_;
  Bound<std::int32_t(std::uint8_t*, std::int32_t, std::int32_t*)> streamDurationMs_, streamSampleRate_,
      streamFrameCount_;
  Bound<std::int32_t(std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t*)> streamExportOgg_, streamImportOgg_;
  Bound<std::int32_t(std::uint8_t*, std::int32_t, std::int32_t, std::uint8_t*, std::int32_t*)> streamDecodePcm_;
  Bound<std::int32_t(TbEventEntry)> setEventCallback_;
};

}  // namespace qiv::tamboro
