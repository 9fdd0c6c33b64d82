// The C interface of libtamboro, the voice-audio library of qiv: capture from
// PulseAudio into Ogg Opus in memory, decoding, playback and device lists.
//
// Every function returns 0 on success and non-zero on failure, except
// tb_last_error_code and tb_stream_is_valid. Variable-size outputs follow a
// two-call protocol: call with a null buffer to learn the size in *len, then
// with a buffer of that size; both calls write the exact size into *len.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TB_EXPORT __attribute__((visibility("default")))

typedef struct TbConfig {
  int32_t slot[9];  // 0 sample rate; 5 agc; 6 ns; 7, 8 spare switches
} TbConfig;

typedef void (*TbEventCallback)(int32_t type, int32_t a, int32_t b);

// Event types handed to the callback.
enum { TB_EVENT_RECORD_STARTED = 1, TB_EVENT_RECORD_STOPPED = 2, TB_EVENT_PLAY_ENDED = 3 };

TB_EXPORT int32_t tb_initialize(void);
TB_EXPORT int32_t tb_last_error_code(void);
TB_EXPORT int32_t tb_last_error_message(char* buf, int32_t* len);
TB_EXPORT int32_t tb_get_config(TbConfig* config);
TB_EXPORT int32_t tb_set_config(TbConfig* config);
TB_EXPORT int32_t tb_device_count(int32_t kind, int32_t* count);
TB_EXPORT int32_t tb_device_name(int32_t kind, int32_t index, char* buf, int32_t* len);
TB_EXPORT int32_t tb_device_default_index(int32_t kind, int32_t* index);
TB_EXPORT int32_t tb_device_select(int32_t kind, int32_t index);
TB_EXPORT int32_t tb_device_rescan(void);
TB_EXPORT int32_t tb_player_device_select(int32_t index);
TB_EXPORT int32_t tb_record_start(int32_t a, int32_t b, int32_t c);
TB_EXPORT int32_t tb_record_stop(void);
TB_EXPORT int32_t tb_record_clear(void);
TB_EXPORT int32_t tb_record_duration_ms(int32_t* ms);
TB_EXPORT int32_t tb_record_level(int32_t* level, int32_t* second);
TB_EXPORT int32_t tb_record_copy(uint8_t* buf, int32_t* len);
TB_EXPORT int32_t tb_play_start(uint8_t* data, int32_t len, int32_t a, int32_t b);
TB_EXPORT int32_t tb_play_stop(void);
TB_EXPORT int32_t tb_play_pause(int32_t pause);
TB_EXPORT int32_t tb_play_seek_ms(int32_t ms);
TB_EXPORT int32_t tb_play_state(int32_t* state);
TB_EXPORT int32_t tb_play_position_ms(int32_t* ms);
TB_EXPORT int32_t tb_stream_is_valid(uint8_t* data, int32_t len);
TB_EXPORT int32_t tb_stream_duration_ms(uint8_t* data, int32_t len, int32_t* ms);
TB_EXPORT int32_t tb_stream_sample_rate(uint8_t* data, int32_t len, int32_t* hz);
TB_EXPORT int32_t tb_stream_frame_count(uint8_t* data, int32_t len, int32_t* frames);
TB_EXPORT int32_t tb_stream_export_ogg_buffer(uint8_t* in, int32_t len, uint8_t* out, int32_t* outLen);
TB_EXPORT int32_t tb_stream_import_ogg(uint8_t* in, int32_t len, uint8_t* out, int32_t* outLen);
TB_EXPORT int32_t tb_stream_decode_pcm(uint8_t* in, int32_t len, int32_t rate, uint8_t* out, int32_t* outLen);
TB_EXPORT int32_t tb_set_event_callback(TbEventCallback cb);

#ifdef __cplusplus
}
#endif
