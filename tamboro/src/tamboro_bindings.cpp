/*
 * Forwards each call to a C function found by name, looking the symbol up on first use and reusing
 * it afterwards. Every wrapper goes through bind(), which fills that function's own slot or throws
 * when the symbol is missing. Wrappers hand back the raw status and leave its meaning to the
 * caller; results travel through the pointer arguments. The slots are unguarded shared state, so
 * calls must stay on one thread.
 */
#include "tamboro/src/tamboro_bindings.h"

namespace qiv::tamboro {

// Looks nothing up, so a library lacking a symbol fails at the call that needs it, not here.
TamboroBindings::TamboroBindings(Lookup lookup) : lookup_(std::move(lookup)) {}

// The signature comes from the slot's type, and nothing checks it against the real C function, so
// a wrong declaration in the header compiles and fails at run time. Each wrapper needs its own
// slot: a slot already bound ignores `name`, and two wrappers sharing one would both call
// whichever was bound first.
template <typename Signature>
std::function<Signature>& TamboroBindings::bind(Bound<Signature>& slot, const char* name) {
  if (!slot.call) {
    std::string error;
    void* address = lookup_(name, error);
    // Thrown before the slot is touched, so it stays unbound and the next call repeats the lookup.
    // The loader's text is preferred; the symbol's name stands in when that text is empty.
    if (!address) throw TamboroLoadError(error.empty() ? std::string(name) + ": symbol not found" : error);
    slot.address = address;
    // A set `call` is what marks the slot as bound; the cast turns the data pointer from the
    // lookup into a callable of the slot's signature.
    slot.call = reinterpret_cast<Signature*>(address);
  }
  return slot.call;
}

std::int32_t TamboroBindings::tb_initialize() {
  return bind(initialize_, "tb_initialize")();
}

std::int32_t TamboroBindings::tb_last_error_code() {
  return bind(lastErrorCode_, "tb_last_error_code")();
}

// A null `buf` asks for the size through `len`; checkResult() uses this by way of sizedCall().
std::int32_t TamboroBindings::tb_last_error_message(char* buf, std::int32_t* len) {
  return bind(lastErrorMessage_, "tb_last_error_message")(buf, len);
}

std::int32_t TamboroBindings::tb_get_config(TbConfig* config) {
  return bind(getConfig_, "tb_get_config")(config);
}

// The record is passed whole, so fill it with tb_get_config first to keep the slots that are not
// being changed.
std::int32_t TamboroBindings::tb_set_config(TbConfig* config) {
  return bind(setConfig_, "tb_set_config")(config);
}

std::int32_t TamboroBindings::tb_device_count(std::int32_t kind, std::int32_t* count) {
  return bind(deviceCount_, "tb_device_count")(kind, count);
}

// Follows the same size-then-fill pattern as tb_last_error_message.
std::int32_t TamboroBindings::tb_device_name(std::int32_t kind, std::int32_t index, char* buf, std::int32_t* len) {
  return bind(deviceName_, "tb_device_name")(kind, index, buf, len);
}

std::int32_t TamboroBindings::tb_device_default_index(std::int32_t kind, std::int32_t* index) {
  return bind(deviceDefaultIndex_, "tb_device_default_index")(kind, index);
}

// The recorder selects its microphone here with kind 1; playback goes through
// tb_player_device_select, which takes no kind.
std::int32_t TamboroBindings::tb_device_select(std::int32_t kind, std::int32_t index) {
  return bind(deviceSelect_, "tb_device_select")(kind, index);
}

std::int32_t TamboroBindings::tb_device_rescan() {
  return bind(deviceRescan_, "tb_device_rescan")();
}

std::int32_t TamboroBindings::tb_player_device_select(std::int32_t index) {
  return bind(playerDeviceSelect_, "tb_player_device_select")(index);
}

std::int32_t TamboroBindings::tb_record_start(std::int32_t a, std::int32_t b, std::int32_t c) {
  return bind(recordStart_, "tb_record_start")(a, b, c);
}

std::int32_t TamboroBindings::tb_record_stop() {
  return bind(recordStop_, "tb_record_stop")();
}

std::int32_t TamboroBindings::tb_record_clear() {
  return bind(recordClear_, "tb_record_clear")();
}

std::int32_t TamboroBindings::tb_record_duration_ms(std::int32_t* ms) {
  return bind(recordDurationMs_, "tb_record_duration_ms")(ms);
}

// `second` may be null; VoiceRecorder::level() passes null for it.
std::int32_t TamboroBindings::tb_record_level(std::int32_t* level, std::int32_t* second) {
  return bind(recordLevel_, "tb_record_level")(level, second);
}

std::int32_t TamboroBindings::tb_record_copy(std::uint8_t* buf, std::int32_t* len) {
  return bind(recordCopy_, "tb_record_copy")(buf, len);
}

std::int32_t TamboroBindings::tb_play_start(std::uint8_t* data, std::int32_t len, std::int32_t a, std::int32_t b) {
  return bind(playStart_, "tb_play_start")(data, len, a, b);
}

std::int32_t TamboroBindings::tb_play_stop() {
  return bind(playStop_, "tb_play_stop")();
}

// One function for both directions: 1 pauses and 0 resumes.
std::int32_t TamboroBindings::tb_play_pause(std::int32_t pause) {
  return bind(playPause_, "tb_play_pause")(pause);
}

std::int32_t TamboroBindings::tb_play_seek_ms(std::int32_t ms) {
  return bind(playSeekMs_, "tb_play_seek_ms")(ms);
}

std::int32_t TamboroBindings::tb_play_state(std::int32_t* state) {
  return bind(playState_, "tb_play_state")(state);
}

std::int32_t TamboroBindings::tb_play_position_ms(std::int32_t* ms) {
  return bind(playPositionMs_, "tb_play_position_ms")(ms);
}

// Has no output pointer, so the return value is all the caller gets.
std::int32_t TamboroBindings::tb_stream_is_valid(std::uint8_t* data, std::int32_t len) {
  return bind(streamIsValid_, "tb_stream_is_valid")(data, len);
}

std::int32_t TamboroBindings::tb_stream_duration_ms(std::uint8_t* data, std::int32_t len, std::int32_t* ms) {
  return bind(streamDurationMs_, "tb_stream_duration_ms")(data, len, ms);
}

std::int32_t TamboroBindings::tb_stream_sample_rate(std::uint8_t* data, std::int32_t len, std::int32_t* hz) {
  return bind(streamSampleRate_, "tb_stream_sample_rate")(data, len, hz);
}

std::int32_t TamboroBindings::tb_stream_frame_count(std::uint8_t* data, std::int32_t len, std::int32_t* frames) {
  return bind(streamFrameCount_, "tb_stream_frame_count")(data, len, frames);
}

// Shares its signature with tb_stream_import_ogg, so a mix-up of slot or name between the two
// would still compile.
std::int32_t TamboroBindings::tb_stream_export_ogg_buffer(std::uint8_t* in, std::int32_t len, std::uint8_t* out, std::int32_t* outLen) {
  return bind(streamExportOgg_, "tb_stream_export_ogg_buffer")(in, len, out, outLen);
}

std::int32_t TamboroBindings::tb_stream_import_ogg(std::uint8_t* in, std::int32_t len, std::uint8_t* out, std::int32_t* outLen) {
  return bind(streamImportOgg_, "tb_stream_import_ogg")(in, len, out, outLen);
}

// `rate` sits between the input and the output, unlike in the Ogg calls.
std::int32_t TamboroBindings::tb_stream_decode_pcm(std::uint8_t* in, std::int32_t len, std::int32_t rate, std::uint8_t* out, std::int32_t* outLen) {
  return bind(streamDecodePcm_, "tb_stream_decode_pcm")(in, len, rate, out, outLen);
}

// Takes a plain function pointer, so the entry cannot carry an object with it.
std::int32_t TamboroBindings::tb_set_event_callback(TbEventEntry entry) {
  return bind(setEventCallback_, "tb_set_event_callback")(entry);
}

}  // namespace qiv::tamboro
