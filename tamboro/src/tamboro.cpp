/*
 * Drives recording and playback by turning each operation into synchronous calls on the native
 * library and each failing status into an exception. The facade owns one recorder and one player
 * and is the sole receiver of native events, which it uses to tell the player that a playback
 * ended. The recorder tracks its own state in state_, while the player asks the library for its
 * state and keeps only the loaded memo and its completion. Position updates come from a GLib timer
 * that polls the player through the facade.
 */
#include "tamboro/src/tamboro.h"

#include <string>

namespace qiv::tamboro {
namespace {

// Fetched anew for each call, because installForTesting() replaces the library object and a kept
// reference would dangle.
TamboroLibrary& lib() { return TamboroLibrary::instance(); }
TamboroBindings& tb() { return TamboroLibrary::instance().bindings(); }

// Measures, then reads the name through sizedCall, and cuts it at the first NUL. `ok` is false
// only when a library call failed; a measured size below 2 gives an empty name with `ok` true.
std::string nameOf(std::int32_t kind, std::int32_t index, bool& ok) {
  auto bytes = TamboroLibrary::sizedCall(
      [&](std::uint8_t* out, std::int32_t* len) {
        return tb().tb_device_name(kind, index, reinterpret_cast<char*>(out), len);
      },
      2);
  ok = bytes.has_value();
  if (!bytes) return {};
  auto end = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
  return std::string(bytes->begin(), end);
}

}  // namespace

// ---- facade ----------------------------------------------------------------

Tamboro& Tamboro::instance() {
  static Tamboro* facade = new Tamboro();  // lives as long as the process
  return *facade;
}

// The handler is set before the library learns the callback, so the first event already finds it.
// Capturing `this` is sound because the facade is never destroyed.
Task<void> Tamboro::initialize() {
  if (initialised_) co_return;
  lib().checkResult(tb().tb_initialize());
  initialised_ = true;
  TamboroLibrary::setEventHandler(
      [this](std::int32_t type, std::int32_t a, std::int32_t b) { onNativeEvent(type, a, b); });
  lib().checkResult(tb().tb_set_event_callback(TamboroLibrary::eventEntry()));
}

// Reads five of the nine slots; any nonzero value in slots 5 to 8 counts as true.
TamboroSettings Tamboro::settings() {
  TbConfig config;
  lib().checkResult(tb().tb_get_config(&config));
  return TamboroSettings{config.slot[0], config.slot[5] != 0, config.slot[6] != 0, config.slot[7] != 0,
                         config.slot[8] != 0};
}

// Checks the rate before any library call, so a rate such as 44100 throws with native code 0 and
// changes nothing.
Task<void> Tamboro::applySettings(TamboroSettings settings) {
  std::int32_t rate = settings.sampleRate;
  if (rate != 8000 && rate != 16000 && rate != 48000)
    throw TamboroException(TamboroErrorKind::unsupportedSampleRate,
                           std::to_string(rate) + " Hz is not supported - use 8000, 16000, 48000", 0);
  // Read, change, write back: slots 1 to 4 have no field in TamboroSettings and would be zeroed if
  // a fresh TbConfig were sent.
  TbConfig config;
  lib().checkResult(tb().tb_get_config(&config));
  config.slot[0] = rate;
  config.slot[5] = settings.agc;
  config.slot[6] = settings.ns;
  config.slot[7] = settings.flag7;
  config.slot[8] = settings.flag8;
  // A refused configuration is reported as busy whatever the status was.
  lib().checkResult(tb().tb_set_config(&config), TamboroErrorKind::busy);
  co_return;
}

// Lists one kind: 1 for microphones, 0 for speakers. A failed count throws, but a device whose
// name cannot be read is left out. AudioDevice::index therefore keeps the library's number, not
// the list position: if device 1 of 3 fails, the list holds indexes 0 and 2.
std::vector<AudioDevice> Tamboro::devices(std::int32_t kind) {
  std::int32_t count = 0;
  lib().checkResult(tb().tb_device_count(kind, &count));
  std::int32_t def = -1;
  // Having no default is not an error: -1 equals no index, so no device is marked.
  if (tb().tb_device_default_index(kind, &def) != 0) def = -1;
  std::vector<AudioDevice> list;
  for (std::int32_t i = 0; i < count; ++i) {
    bool ok = false;
    std::string name = nameOf(kind, i, ok);
    if (ok) list.push_back(AudioDevice{i, std::move(name), i == def});
  }
  return list;
}

Task<std::vector<AudioDevice>> Tamboro::microphones() { co_return devices(1); }
Task<std::vector<AudioDevice>> Tamboro::speakers() { co_return devices(0); }

Task<void> Tamboro::rescanDevices() {
  lib().checkResult(tb().tb_device_rescan());
  co_return;
}

// Type 3 ends the playback: it unloads the memo and completes done() without a tb_play_stop call.
// Other types are ignored.
void Tamboro::onNativeEvent(std::int32_t type, std::int32_t, std::int32_t) {
  if (type == 3) player_.finish();
}

// ---- capture ---------------------------------------------------------------

Task<void> VoiceRecorder::start(std::optional<AudioDevice> device) {
  // state_ changes only after tb_record_start succeeds, so a failed selection or start leaves the
  // recorder idle and start() can be called again.
  if (state_ == RecorderState::recording)
    throw TamboroException(TamboroErrorKind::busy, "already recording", 0);
  if (device) lib().checkResult(tb().tb_device_select(1, device->index));
  lib().checkResult(tb().tb_record_start(24000, 0, 10), TamboroErrorKind::deviceUnavailable);
  state_ = RecorderState::recording;
  co_return;
}

// A failing tb_record_stop throws before state_ changes; once it succeeds the recorder is idle,
// whatever happens while the bytes are read.
Task<VoiceMemo> VoiceRecorder::stop() {
  lib().checkResult(tb().tb_record_stop());
  state_ = RecorderState::idle;
  std::int32_t cell = 0;
  // The null buffer asks only for the size; the second call fills a buffer of that size.
  lib().checkResult(tb().tb_record_copy(nullptr, &cell));
  if (cell < 1) throw TamboroException(TamboroErrorKind::failed, "nothing was recorded", 0);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(cell));
  std::int32_t measured = cell;
  lib().checkResult(tb().tb_record_copy(bytes.data(), &cell));
  // Keeps the bytes the second call reports, within the buffer: measured 100, an answer of 80
  // keeps 80 and one of 120 keeps 100.
  bytes.resize(static_cast<size_t>(std::clamp(cell, 0, measured)));
  co_return VoiceMemo(std::move(bytes));
}

Task<void> VoiceRecorder::cancel() {
  // Idle whatever the library says, so a failing stop cannot leave the
  // recorder "recording" for good; the first failure is still reported.
  std::int32_t stopped = tb().tb_record_stop();
  // Runs before `stopped` is checked, since that check may throw and the recording would then not
  // be cleared.
  std::int32_t cleared = tb().tb_record_clear();
  state_ = RecorderState::idle;
  lib().checkResult(stopped);
  lib().checkResult(cleared);
  co_return;
}

// Scales the 16-bit peak to a fraction: 32767 gives 1.0 and 16384 about 0.5. The divisor is a
// double, so the division does not truncate to 0.
double VoiceRecorder::level() {
  std::int32_t level = 0;
  lib().checkResult(tb().tb_record_level(&level, nullptr));
  return level / 32767.0;
}

std::chrono::milliseconds VoiceRecorder::duration() {
  std::int32_t ms = 0;
  lib().checkResult(tb().tb_record_duration_ms(&ms));
  return std::chrono::milliseconds(ms);
}

// ---- playback --------------------------------------------------------------

Task<void> VoicePlayer::play(VoiceMemo memo, std::optional<AudioDevice> device) {
  co_await stop();
  if (device) lib().checkResult(tb().tb_player_device_select(device->index));
  std::vector<std::uint8_t> copy = memo.bytes();
  lib().checkResult(tb().tb_play_start(copy.data(), static_cast<std::int32_t>(copy.size()), 0, 0));
  loaded_ = std::move(memo);
  done_ = std::make_shared<Completion>();
}

// When tb_play_stop fails it throws before finish(), so the memo stays loaded and its completion
// stays pending.
Task<void> VoicePlayer::stop() {
  if (!loaded_) co_return;
  lib().checkResult(tb().tb_play_stop());
  finish();
}

// Shared by stop() and the native end event. done_ is moved out before complete() runs, so code
// reached from there sees an unloaded player, and a second finish() completes nothing.
void VoicePlayer::finish() {
  loaded_.reset();
  if (auto done = std::move(done_)) done->complete();
}

void VoicePlayer::requireLoaded(const char* operation) const {
  if (!loaded_)
    throw TamboroException(TamboroErrorKind::failed,
                           std::string("cannot ") + operation +
                               ": playback has finished or was never started - call play() again",
                           0);
}

Task<void> VoicePlayer::pause() {
  requireLoaded("pause");
  lib().checkResult(tb().tb_play_pause(1));
  co_return;
}

Task<void> VoicePlayer::resume() {
  requireLoaded("resume");
  lib().checkResult(tb().tb_play_pause(0));
  co_return;
}

// Seconds become whole milliseconds, with the fraction cut off: 1.5 gives 1500 and 0.0019 gives 1.
Task<void> VoicePlayer::seek(std::chrono::duration<double> position) {
  requireLoaded("seek");
  lib().checkResult(tb().tb_play_seek_ms(static_cast<std::int32_t>(position.count() * 1000)));
  co_return;
}

PlayerState VoicePlayer::state() {
  std::int32_t s = 0;
  lib().checkResult(tb().tb_play_state(&s));
  // Checked before the cast, which would otherwise yield a PlayerState with no enumerator; 0, 1
  // and 2 match the enum's explicit values.
  if (s < 0 || s > 2)
    throw TamboroException(TamboroErrorKind::failed, "unknown playback state " + std::to_string(s), 0);
  return static_cast<PlayerState>(s);
}

std::chrono::milliseconds VoicePlayer::position() {
  std::int32_t ms = 0;
  lib().checkResult(tb().tb_play_position_ms(&ms));
  return std::chrono::milliseconds(ms);
}

std::unique_ptr<PositionSubscription> VoicePlayer::positionUpdates(
    std::function<void(std::chrono::milliseconds)> onPosition, std::function<void()> onClosed) {
  return std::make_unique<PositionSubscription>(std::move(onPosition), std::move(onClosed));
}

PositionSubscription::PositionSubscription(std::function<void(std::chrono::milliseconds)> onPosition,
                                           std::function<void()> onClosed)
    : onPosition_(std::move(onPosition)), onClosed_(std::move(onClosed)) {
  // The timer holds a raw `this`, so the object must not move; the deleted copy operations also
  // rule out moves. The first tick comes after about 100 ms, not at once.
  timer_ = g_timeout_add(100, &PositionSubscription::onTick, this);
}

PositionSubscription::~PositionSubscription() {
  // Zero means the timer has already ended itself, so there is no source left to remove.
  if (timer_) g_source_remove(timer_);
}

gboolean PositionSubscription::onTick(gpointer data) {
  auto* self = static_cast<PositionSubscription*>(data);
  auto& player = Tamboro::instance().player();
  try {
    if (!player.isPlaying()) {
      // Cleared before onClosed_ runs, because returning G_SOURCE_REMOVE ends the source and the
      // destructor must not remove it again.
      self->timer_ = 0;
      if (self->onClosed_) self->onClosed_();
      return G_SOURCE_REMOVE;
    }
    auto at = player.position();
    if (self->onPosition_) self->onPosition_(at);
  } catch (const std::exception&) {
    // A failed query is not delivered; the next tick asks again.
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace qiv::tamboro
