/*
 * Plays one source at a time through a playbin and reports its progress to handlers. Opening
 * stores the URI and asks for PAUSED; the ASYNC_DONE message that follows applies an early seek,
 * starts playback if wanted, emits duration and position, and answers the completion. Errors, end
 * of stream and the open timeout instead go through `rewind`, which resets the shared flags before
 * a handler is called. A handler may destroy the player, so code that continues after one first
 * checks a weak copy of `alive_`.
 */
#include "gst_audio_player.h"

#include <algorithm>
#include <utility>

namespace qiv::plugins {

using engine::AudioPlayerState;
using std::chrono::milliseconds;

namespace {

// playbin's GstPlayFlags: audio, with volume done in software. No video and
// no subtitles, so a file with a picture stream opens no window.
constexpr guint kPlayFlags = 0x00000002 | 0x00000010;

// Gives a URI as it stands and converts a file name, so "/tmp/a b.ogg" becomes a file URI with the
// space written as %20. The answer is empty for empty input or a failed conversion, which `open`
// reports as an error.
std::string toUri(const std::string& source) {
  if (source.empty()) return {};
  if (gst_uri_is_valid(source.c_str())) return source;
  gchar* uri = gst_filename_to_uri(source.c_str(), nullptr);
  std::string answer = uri != nullptr ? uri : "";
  g_free(uri);
  return answer;
}

// Judges the host by its text, with no name lookup: "localhost" in any case and numeric loopback
// addresses count, while another name that merely resolves to this machine does not.
bool isLoopbackUrl(const char* url) {
  if (url == nullptr) return false;
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* host = g_uri_get_host(uri);
  bool loopback = false;
  if (host != nullptr) {
    if (g_ascii_strcasecmp(host, "localhost") == 0) {
      loopback = true;
    } else if (GInetAddress* address = g_inet_address_new_from_string(host)) {
      loopback = g_inet_address_get_is_loopback(address);
      g_object_unref(address);
    }
  }
  g_uri_unref(uri);
  return loopback;
}

// Our own loopback streams (the attachment media server) go straight to the
// socket: a desktop or environment proxy would be asked for them and may
// refuse. Only these sources: every other URL, and the rest of the process,
// keep the system's proxy. Runs on whichever thread playbin makes the source.
void onSourceSetup(GstElement*, GstElement* source, gpointer) {
  // The element depends on the kind of URI, and a file source, for one, has a location but no
  // proxy. Checking both properties first avoids GObject warnings for such elements.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "proxy") == nullptr ||
      g_object_class_find_property(G_OBJECT_GET_CLASS(source), "location") == nullptr) {
    return;
  }
  gchar* location = nullptr;
  g_object_get(source, "location", &location, nullptr);
  if (isLoopbackUrl(location)) g_object_set(source, "proxy", "direct://", nullptr);
  g_free(location);
}

// Rounds towards zero: 1,999,999 ns gives 1 ms.
milliseconds fromNanoseconds(gint64 ns) { return milliseconds(ns / GST_MSECOND); }

// Carries the completion without any pointer to the player, so that it can still be answered after
// the player has been destroyed.
struct LateCompletion {
  engine::AudioPlayer::Completion done;
  std::string error;
};

gboolean runLateCompletion(gpointer data) {
  std::unique_ptr<LateCompletion> late(static_cast<LateCompletion*>(data));
  if (late->done) late->done(std::move(late->error));
  return G_SOURCE_REMOVE;
}

// An unset completion schedules nothing, so callers need not check. The idle source's id is not
// kept: once queued, the answer is not withdrawn.
void completeLater(engine::AudioPlayer::Completion done, std::string error) {
  if (done) g_idle_add(&runLateCompletion, new LateCompletion{std::move(done), std::move(error)});
}

}  // namespace

// Without a playbin the constructor leaves `playbin_` null; `open` then answers with an error, and
// `uri_` stays empty, which turns the other playback calls into no-ops.
GstAudioPlayer::GstAudioPlayer(const std::string& audioSink) {
  playbin_ = gst_element_factory_make("playbin", nullptr);
  if (playbin_ == nullptr) return;
  // The factory returns a floating reference; sinking it makes it ours, to match the unref in the
  // destructor.
  gst_object_ref_sink(playbin_);
  g_object_set(playbin_, "flags", kPlayFlags, nullptr);
  g_signal_connect(playbin_, "source-setup", G_CALLBACK(&onSourceSetup), nullptr);
  if (!audioSink.empty()) {
    GError* error = nullptr;
    // TRUE gives the bin ghost pads for its unlinked pads, without which playbin could not link to
    // it. The parser may set an error even when it returns a bin, so the error is cleared on both
    // paths.
    GstElement* sink = gst_parse_bin_from_description(audioSink.c_str(), TRUE, &error);
    if (sink != nullptr) {
      g_object_set(playbin_, "audio-sink", sink, nullptr);
    } else {
      g_warning("Audio output \"%s\" unusable, using the default: %s", audioSink.c_str(), error->message);
    }
    g_clear_error(&error);
  }
  // This call returns a new reference; the watch holds its own, so ours is dropped at once.
  GstBus* bus = gst_element_get_bus(playbin_);
  busWatch_ = gst_bus_add_watch(bus, &GstAudioPlayer::onBusMessage, this);
  gst_object_unref(bus);
}

GstAudioPlayer::~GstAudioPlayer() {
  // Expires the token first, so that a call further up the stack, from which a handler destroyed
  // the player, sees it on return.
  alive_.reset();
  failPendingLater("The player was released");
  // These sources hold a bare `this`, so they must go before the object does. The completion
  // queued just above does not, and still runs.
  for (guint* source : {&busWatch_, &positionTimer_, &stateIdle_, &openTimer_}) {
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
  if (playbin_ != nullptr) {
    // GStreamer requires an element to be in NULL before its last reference is dropped.
    gst_element_set_state(playbin_, GST_STATE_NULL);
    gst_object_unref(playbin_);
  }
}

void GstAudioPlayer::setEvents(engine::AudioPlayerEvents events) { events_ = std::move(events); }

// Takes effect at the next `stop` or end of stream, where it decides whether the source is kept.
void GstAudioPlayer::setReleaseMode(engine::AudioReleaseMode mode) { releaseMode_ = mode; }

void GstAudioPlayer::setSource(std::string source, Completion done) { open(std::move(source), std::move(done), false); }

void GstAudioPlayer::play(std::string source, Completion done) { open(std::move(source), std::move(done), true); }

// The previous completion is failed before anything is reset, so each open gets its own answer.
// The new one arrives through a bus message, the timeout, or a later call that replaces or stops
// this open.
void GstAudioPlayer::open(std::string source, Completion done, bool thenPlay) {
  failPendingLater("Replaced by another source");
  if (playbin_ == nullptr) {
    completeLater(std::move(done), "Audio playback is not available (no GStreamer playbin)");
    return;
  }
  std::string uri = toUri(source);
  // Going to NULL lets playbin take a new URI and makes the pipeline flush its bus, so that
  // messages queued by the old source are not taken for the new one's.
  gst_element_set_state(playbin_, GST_STATE_NULL);
  prerolled_ = false;
  seekInFlight_ = false;
  pendingSeek_.reset();
  duration_.reset();
  emittedPosition_.reset();
  if (uri.empty()) {
    uri_.clear();
    setState(AudioPlayerState::stopped);
    completeLater(std::move(done), "Not a file or URL: " + source);
    return;
  }
  uri_ = std::move(uri);
  g_object_set(playbin_, "uri", uri_.c_str(), nullptr);
  pending_ = std::move(done);
  // Covers a source that neither prerolls nor posts an error; 20000 ms is 20 seconds.
  openTimer_ = g_timeout_add(kOpenTimeoutMs, &GstAudioPlayer::onOpenTimeout, this);
  playWhenPrerolled_ = thenPlay;
  // The state says playing while the source is still opening; `playWhenPrerolled_` remembers to
  // start it.
  setState(thenPlay ? AudioPlayerState::playing : AudioPlayerState::paused);
  // A failure here also posts an error on the bus, which answers `done`.
  gst_element_set_state(playbin_, GST_STATE_PAUSED);
}

void GstAudioPlayer::pause() {
  if (uri_.empty() || state_ != AudioPlayerState::playing) return;
  // If the source is still opening, this makes preroll end in PAUSED instead of starting playback.
  playWhenPrerolled_ = false;
  gst_element_set_state(playbin_, GST_STATE_PAUSED);
  setState(AudioPlayerState::paused);
}

// Also restarts a source kept by `stop` or by the end of playback. After a rewind that forgot the
// source, `uri_` is empty and nothing happens.
void GstAudioPlayer::resume() {
  if (uri_.empty() || state_ == AudioPlayerState::playing) return;
  if (prerolled_) {
    gst_element_set_state(playbin_, GST_STATE_PLAYING);
  } else {
    // Preroll first, so that a seek made while stopped applies before the
    // first sample is heard.
    playWhenPrerolled_ = true;
    gst_element_set_state(playbin_, GST_STATE_PAUSED);
  }
  setState(AudioPlayerState::playing);
}

void GstAudioPlayer::stop() {
  if (uri_.empty()) return;
  failPendingLater("Stopped");
  // Only the `stop` release mode keeps the source for a later `resume`; any other mode forgets it.
  rewind(releaseMode_ == engine::AudioReleaseMode::stop);
  setState(AudioPlayerState::stopped);
}

// Clamps to the known length: with a duration of 5000 ms, 7000 becomes 5000 and -50 becomes 0.
// Before preroll the target is only stored, and the ASYNC_DONE handler applies it.
void GstAudioPlayer::seek(milliseconds position) {
  if (uri_.empty()) return;
  position = std::max(position, milliseconds(0));
  if (duration_) position = std::min(position, *duration_);
  if (prerolled_) {
    gst_element_seek_simple(playbin_, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                            gint64(position.count()) * GST_MSECOND);
    // `position` answers with `pendingSeek_` while the early seek is in flight, so it must follow
    // the newest target.
    if (seekInFlight_) pendingSeek_ = position;
  } else {
    pendingSeek_ = position;
  }
}

void GstAudioPlayer::release() {
  failPendingLater("The source was released");
  rewind(false);
  setState(AudioPlayerState::stopped);
}

AudioPlayerState GstAudioPlayer::state() { return state_; }

// Until the pipeline is ready and any early seek is done, answers with the place where playback
// will start: the stored target, or 0.
std::optional<milliseconds> GstAudioPlayer::position() {
  if (uri_.empty()) return std::nullopt;
  if (!prerolled_ || seekInFlight_) return pendingSeek_.value_or(milliseconds(0));
  return queryPosition();
}

std::optional<milliseconds> GstAudioPlayer::duration() {
  if (uri_.empty()) return std::nullopt;
  return duration_;
}

// Resets the pipeline and its flags but leaves `state_`, the completion and the open timer to the
// caller. A kept source keeps its duration, so a seek while stopped is still clamped.
void GstAudioPlayer::rewind(bool keepSource) {
  if (playbin_ != nullptr) gst_element_set_state(playbin_, keepSource ? GST_STATE_READY : GST_STATE_NULL);
  prerolled_ = false;
  seekInFlight_ = false;
  playWhenPrerolled_ = false;
  pendingSeek_.reset();
  emittedPosition_.reset();
  if (!keepSource) {
    uri_.clear();
    duration_.reset();
  }
}

std::optional<milliseconds> GstAudioPlayer::queryPosition() {
  gint64 ns = 0;
  if (playbin_ == nullptr || !gst_element_query_position(playbin_, GST_FORMAT_TIME, &ns) || ns < 0) {
    return std::nullopt;
  }
  return fromNanoseconds(ns);
}

// Cancels the timer first; left running, it would later rewind whatever source was opened next.
// Emptying `pending_` ensures that a completion is answered once.
void GstAudioPlayer::failPendingLater(const std::string& error) {
  if (openTimer_ != 0) {
    g_source_remove(openTimer_);
    openTimer_ = 0;
  }
  completeLater(std::exchange(pending_, nullptr), error);
}

// Calls the completion directly, so it may open another source or destroy the player. `pending_`
// is emptied beforehand and no member is touched afterwards.
void GstAudioPlayer::completePending(std::optional<std::string> error) {
  if (openTimer_ != 0) {
    g_source_remove(openTimer_);
    openTimer_ = 0;
  }
  if (Completion done = std::exchange(pending_, nullptr)) done(std::move(error));
}

// `state` answers with the new value at once; the event follows from the main loop.
void GstAudioPlayer::setState(AudioPlayerState state) {
  state_ = state;
  updatePositionTimer();
  scheduleStateEvent();
}

// Changes made before the idle runs merge into one event: `play` then `pause` on a stopped player
// reports only paused.
void GstAudioPlayer::scheduleStateEvent() {
  // Deferred so that no handler runs inside a call on the player.
  if (stateIdle_ == 0 && state_ != emittedState_) stateIdle_ = g_idle_add(&GstAudioPlayer::onStateIdle, this);
}

bool GstAudioPlayer::emitState() {
  if (state_ == emittedState_) return true;
  // Recorded before the call, so that a state change made by the handler is compared with what it
  // has just been told.
  emittedState_ = state_;
  std::weak_ptr<char> alive = alive_;
  if (events_.stateChanged) events_.stateChanged(state_);
  return !alive.expired();
}

// A failed query, as for a stream of unknown length, reports nothing and returns true: the player
// still exists.
bool GstAudioPlayer::emitDuration() {
  gint64 ns = 0;
  if (!gst_element_query_duration(playbin_, GST_FORMAT_TIME, &ns) || ns < 0) return true;
  milliseconds now = fromNanoseconds(ns);
  if (duration_ == now) return true;
  duration_ = now;
  std::weak_ptr<char> alive = alive_;
  if (events_.durationChanged) events_.durationChanged(now);
  return !alive.expired();
}

bool GstAudioPlayer::emitPosition() {
  std::optional<milliseconds> now = queryPosition();
  if (!now || now == emittedPosition_) return true;
  emittedPosition_ = now;
  std::weak_ptr<char> alive = alive_;
  if (events_.positionChanged) events_.positionChanged(*now);
  return !alive.expired();
}

// Safe to repeat: the timer id shows whether one is running, so a second `playing` does not start
// another.
void GstAudioPlayer::updatePositionTimer() {
  bool wanted = state_ == AudioPlayerState::playing;
  if (wanted && positionTimer_ == 0) {
    positionTimer_ = g_timeout_add(kPositionIntervalMs, &GstAudioPlayer::onPositionTick, this);
  } else if (!wanted && positionTimer_ != 0) {
    g_source_remove(positionTimer_);
    positionTimer_ = 0;
  }
}

gboolean GstAudioPlayer::onBusMessage(GstBus*, GstMessage* message, gpointer self) {
  static_cast<GstAudioPlayer*>(self)->handleMessage(message);
  // Returning G_SOURCE_CONTINUE after the player is gone is harmless: its
  // destructor has removed this watch already.
  return G_SOURCE_CONTINUE;
}

bool GstAudioPlayer::handleMessage(GstMessage* message) {
  std::weak_ptr<char> alive = alive_;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string text = error != nullptr ? error->message : "Playback failed";
      g_clear_error(&error);
      // A failure while opening goes to the completion, a later one to the error event, never
      // both.
      const bool opening = static_cast<bool>(pending_);
      // An error of a source leaves nothing worth keeping.
      rewind(false);
      setState(AudioPlayerState::stopped);
      if (opening) {
        completePending(std::move(text));
      } else if (events_.error) {
        events_.error(text);
      }
      return !alive.expired();
    }
    case GST_MESSAGE_EOS: {
      rewind(releaseMode_ == engine::AudioReleaseMode::stop);
      // Bypasses `setState` and drops any queued state event, so that the completed event comes
      // before the state change. `emitState` then reports whatever state the handler left, for
      // instance playing if it started another source.
      state_ = AudioPlayerState::completed;
      updatePositionTimer();
      if (stateIdle_ != 0) {
        g_source_remove(stateIdle_);
        stateIdle_ = 0;
      }
      if (events_.completed) events_.completed();
      return !alive.expired() && emitState();
    }
    case GST_MESSAGE_ASYNC_DONE: {
      // Child elements' messages and those arriving after the source was forgotten are ignored.
      if (GST_MESSAGE_SRC(message) != GST_OBJECT(playbin_) || uri_.empty()) return true;
      if (!prerolled_ && pendingSeek_ && *pendingSeek_ > milliseconds(0)) {
        // A seek made before the source was ready. Its own ASYNC_DONE goes
        // on below, so that playback, the first position and the
        // completion all start from the sought place.
        prerolled_ = true;
        // `prerolled_` is already true here, so the seek's own ASYNC_DONE skips this block instead
        // of seeking again. If the seek is refused, playback starts from the beginning.
        seekInFlight_ = gst_element_seek_simple(playbin_, GST_FORMAT_TIME,
                                                GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                                gint64(pendingSeek_->count()) * GST_MSECOND) != FALSE;
        if (seekInFlight_) return true;
      }
      prerolled_ = true;
      seekInFlight_ = false;
      pendingSeek_.reset();
      // Cleared as it is read: a later flushing seek also ends in ASYNC_DONE and must not start a
      // paused player.
      if (std::exchange(playWhenPrerolled_, false)) gst_element_set_state(playbin_, GST_STATE_PLAYING);
      // Both come before the completion, so that its caller finds the duration already stored when
      // it is known. If a handler destroyed the player, the destructor has queued the completion.
      if (!emitDuration() || !emitPosition()) return false;
      completePending(std::nullopt);
      return !alive.expired();
    }
    case GST_MESSAGE_DURATION_CHANGED:
      // Before preroll the change can wait, since ASYNC_DONE queries the duration anyway.
      return prerolled_ ? emitDuration() : true;
    default:
      return true;
  }
}

gboolean GstAudioPlayer::onPositionTick(gpointer self) {
  static_cast<GstAudioPlayer*>(self)->emitPosition();
  // The timer is removed with the player or when playback ends.
  return G_SOURCE_CONTINUE;
}

gboolean GstAudioPlayer::onStateIdle(gpointer self) {
  auto* player = static_cast<GstAudioPlayer*>(self);
  // Cleared first, so that the handler can cause a new idle to be queued, and so that the
  // destructor does not remove this source a second time.
  player->stateIdle_ = 0;
  player->emitState();
  return G_SOURCE_REMOVE;
}

gboolean GstAudioPlayer::onOpenTimeout(gpointer self) {
  auto* player = static_cast<GstAudioPlayer*>(self);
  // This source ends by its return value; with the id cleared, `completePending` does not try to
  // remove it.
  player->openTimer_ = 0;
  player->rewind(false);
  player->setState(AudioPlayerState::stopped);
  player->completePending("Timed out opening the source");
  return G_SOURCE_REMOVE;
}

GstAudioPlayerFactory::GstAudioPlayerFactory(std::string audioSink) : audioSink_(std::move(audioSink)) {}

std::unique_ptr<engine::AudioPlayer> GstAudioPlayerFactory::createPlayer() {
  // At the first player rather than at registration: the launcher registers
  // every plug-in at start-up, and most runs never play through this one.
  // Idempotent; a failure leaves players that answer every source with an
  // error instead of ending the process.
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    g_warning("GStreamer unavailable: %s", error != nullptr ? error->message : "unknown error");
  }
  g_clear_error(&error);
  return std::make_unique<GstAudioPlayer>(audioSink_);
}

}  // namespace qiv::plugins
