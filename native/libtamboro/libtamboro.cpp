// libtamboro: capture through PulseAudio into Ogg Opus held in memory,
// decoding, playback on its own thread, and the PulseAudio device lists.
// The memo stream handed out by this library is the Ogg Opus file itself.
#include "libtamboro.h"

#include "memo_encoder.h"

#include <ogg/ogg.h>
#include <opus.h>
#include <opusfile.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/annotated_mutex.h"

namespace {

// Results of the exported functions. kOk is zero, so `if (int32_t rc = require_init()) return rc;`
// passes on failures only.
enum Code : int32_t {
  kOk = 0,
  kInvalidArgument = 1,
  kNotInitialised = 2,
  kDeviceUnavailable = 3,
  kBusy = 4,
  kFormat = 5,
  kIo = 6,
  kBufferTooSmall = 7,
};

// Separate from g_mutex because fail() is called both with and without g_mutex held. Where both
// are held, g_mutex is taken first.
qiv::Mutex g_error_mutex;
int32_t g_error_code QIV_GUARDED_BY(g_error_mutex) = 0;
std::string g_error_message QIV_GUARDED_BY(g_error_mutex);

// Records the failure for tb_last_error_code and tb_last_error_message and hands the code back, so
// callers can return it directly. A later success does not clear the record, and all threads share
// the one record.
int32_t fail(int32_t code, std::string message) {
  qiv::MutexLock lock(g_error_mutex);
  g_error_code = code;
  g_error_message = std::move(message);
  return code;
}

// Hands out `bytes` by the two-call protocol.
int32_t sized(const void* bytes, size_t size, uint8_t* out, int32_t* len) {
  if (!len) return fail(kInvalidArgument, "the length pointer is null");
  if (size > INT32_MAX) return fail(kInvalidArgument, "the result is larger than 2 GiB");
  // Read before `*len` is overwritten with the needed size, which the caller receives even when
  // the copy is refused. With 10 bytes to hand out and `*len` at 4, `*len` becomes 10 and the
  // result is kBufferTooSmall.
  int32_t capacity = *len;
  *len = static_cast<int32_t>(size);
  // The sizing call: a null buffer asks for the length alone.
  if (!out) return kOk;
  if (capacity < static_cast<int32_t>(size))
    return fail(kBufferTooSmall, "the buffer holds " + std::to_string(capacity) + " bytes, " +
                                     std::to_string(size) + " are needed");
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (size) std::memcpy(out, bytes, size);
  return kOk;
}

std::atomic<TbEventCallback> g_callback{nullptr};
// Loads the pointer once, so a callback cleared by another thread between the test and the call
// cannot become a null call. The callback runs on the emitting thread, and the record events are
// emitted with g_mutex held, so it must not call back into functions that take that mutex.
void emit(int32_t type, int32_t a = 0, int32_t b = 0) {
  if (auto cb = g_callback.load()) cb(type, a, b);
}

// ---- devices ---------------------------------------------------------------

struct Device {
  std::string name;         // PulseAudio's name, what streams connect to
  std::string description;  // what users read
};

struct DeviceLists {
  std::vector<Device> sinks, sources;
  std::string default_sink, default_source;
};

// What the callbacks in read_devices fill in through their user pointer. `pending` counts the
// requests still unanswered, and `failed` is set when either list ends in an error.
struct Enumeration {
  DeviceLists lists;
  int pending = 0;
  bool failed = false;
};

// Reads the server's sinks and capture sources (monitors left out) with a
// private main loop, bounded in time.
std::optional<DeviceLists> read_devices(std::string& error) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tamboro");
  Enumeration state;
  // One limit for connecting and for all three requests together, not three seconds for each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Turns the loop until done() holds; false means the time ran out or the loop failed. The poll
  // timeout is in microseconds, so a quiet server is rechecked about every 50 ms and the deadline
  // is overshot by little more than that.
  auto spin = [&](auto done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        return false;
    }
    return true;
  };
  // The wait also ends when the context fails or terminates, so a refused connection does not use
  // up the whole deadline. That is why the state is compared with READY once more afterwards.
  bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0 && spin([&] {
    auto s = pa_context_get_state(context);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  }) && pa_context_get_state(context) == PA_CONTEXT_READY;
  if (ok) {
    // Set before the requests go out: server info, sinks and sources each take one off. A request
    // that could not be issued never does, so the wait below then ends at the deadline and the
    // lists are rejected.
    state.pending = 3;
    // Dropping the reference does not cancel the request; its callback still arrives through the
    // loop.
    auto finish = [](pa_operation* op) { if (op) pa_operation_unref(op); };
    finish(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* st = static_cast<Enumeration*>(user);
          if (info) {
            st->lists.default_sink = info->default_sink_name ? info->default_sink_name : "";
            st->lists.default_source = info->default_source_name ? info->default_source_name : "";
          }
          st->pending--;
        },
        &state));
    finish(pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* st = static_cast<Enumeration*>(user);
          // `eol` is zero for an entry, positive after the last entry and negative on an error.
          // Only this closing call lowers `pending`, however many devices were listed.
          if (eol) { st->failed |= eol < 0; st->pending--; return; }
          st->lists.sinks.push_back({info->name, info->description ? info->description : info->name});
        },
        &state));
    finish(pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* st = static_cast<Enumeration*>(user);
          if (eol) { st->failed |= eol < 0; st->pending--; return; }
          if (info->monitor_of_sink != PA_INVALID_INDEX) return;
          st->lists.sources.push_back({info->name, info->description ? info->description : info->name});
        },
        &state));
    ok = spin([&] { return state.pending <= 0; }) && !state.failed;
  }
  if (!ok) error = std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(context));
  // Torn down before `state` goes out of scope, because callbacks of unanswered requests still
  // point at it.
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  if (!ok) return std::nullopt;
  return state.lists;
}

// ---- Ogg Opus decoding -----------------------------------------------------

struct Decoded {
  std::vector<int16_t> samples;  // mono
};

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Decodes the first Opus stream of an Ogg file to mono at `rate`, dropping the
// pre-skip at the start and trimming the end to the last granule position.
std::optional<Decoded> decode(const uint8_t* data, size_t size, int rate, std::string& error) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  // The whole file goes into the sync layer at once, so the page loop never has to ask for more
  // input and simply ends when no further whole page comes out.
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(size));
  std::memcpy(buffer, data, size);
  ogg_sync_wrote(&sync, static_cast<long>(size));
  ogg_stream_state stream;
  bool have_stream = false;
  OpusDecoder* decoder = nullptr;
  int channels = 0, preskip = 0, packets = 0;
  int64_t last_granule = -1;
  std::vector<int16_t> out;
  // Room for the longest Opus packet, 120 ms, in two channels: at 48000 Hz that is 5760 samples
  // per channel, 11520 in all.
  std::vector<int16_t> frame(static_cast<size_t>(rate) * 120 / 1000 * 2);
  bool ok = true;
  ogg_page page;
  while (ok && ogg_sync_pageout(&sync, &page) == 1) {
    // The first page fixes which logical stream is decoded; pages with another serial number are
    // skipped below.
    if (!have_stream) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      have_stream = true;
    }
    if (ogg_page_serialno(&page) != stream.serialno) continue;
    ogg_stream_pagein(&stream, &page);
    // `packets` still holds the count from before this page, so the pages of the two header
    // packets are left out. A granule position of -1 means that no packet ends on the page, and
    // the previous value stands.
    if (ogg_page_granulepos(&page) >= 0 && packets >= 2) last_granule = ogg_page_granulepos(&page);
    ogg_packet packet;
    while (ok && ogg_stream_packetout(&stream, &packet) == 1) {
      if (packets == 0) {
        // The identification header has at least 19 bytes. Byte 18 is the channel mapping family,
        // and only family 0, mono or stereo, can go to the plain Opus decoder.
        if (packet.bytes < 19 || std::memcmp(packet.packet, "OpusHead", 8) != 0 || packet.packet[18] != 0) {
          error = "not an Ogg Opus stream of one or two channels";
          ok = false;
          break;
        }
        channels = packet.packet[9];
        // Little-endian, and counted in 48 kHz samples whatever `rate` is.
        preskip = packet.packet[10] | packet.packet[11] << 8;
        int err = 0;
        if (channels < 1 || channels > 2 || !(decoder = opus_decoder_create(rate, channels, &err))) {
          error = "the Opus decoder refused the stream";
          ok = false;
        }
      } else if (packets >= 2) {
        int n = opus_decode(decoder, packet.packet, static_cast<opus_int32>(packet.bytes), frame.data(),
                            static_cast<int>(frame.size() / channels), 0);
        if (n < 0) {
          error = std::string("corrupt Opus packet: ") + opus_strerror(n);
          ok = false;
          break;
        }
        for (int i = 0; i < n; ++i) {
          // Stereo is averaged in int, so the sum cannot overflow 16 bits: 30000 and 10000 give
          // 20000.
          int v = channels == 1 ? frame[i] : (frame[2 * i] + frame[2 * i + 1]) / 2;
          out.push_back(static_cast<int16_t>(v));
        }
      }
      packets++;
    }
  }
  if (have_stream) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  if (decoder) opus_decoder_destroy(decoder);
  if (!ok) return std::nullopt;
  // Both headers must have been seen. A stream with headers and no audio passes and decodes to
  // zero samples.
  if (packets < 2) {
    error = "not an Ogg Opus stream";
    return std::nullopt;
  }
  // Converts from 48 kHz units to `rate`: a pre-skip of 312 becomes 104 samples at 16000 Hz.
  int64_t skip = static_cast<int64_t>(preskip) * rate / 48000;
  // The granule position includes the pre-skip, so that is taken off first: 48312 with a pre-skip
  // of 312 leaves 48000, or 16000 samples at 16000 Hz. Without a granule position everything after
  // the pre-skip is kept.
  int64_t wanted = last_granule < 0 ? static_cast<int64_t>(out.size()) - skip
                                    : std::max<int64_t>(0, (last_granule - preskip) * rate / 48000);
  // Both values come from the file's headers, so they are limited to what was really decoded;
  // otherwise the iterators below could run past the end of `out` on a truncated file.
  skip = std::min<int64_t>(skip, static_cast<int64_t>(out.size()));
  wanted = std::clamp<int64_t>(wanted, 0, static_cast<int64_t>(out.size()) - skip);
  Decoded result;
  result.samples.assign(out.begin() + skip, out.begin() + skip + wanted);
  return result;
}

struct OpusInfo {
  int64_t samples48 = 0;
  int32_t input_rate = 48000;
};

// Opens the stream with opusfile to read its length and header without decoding the audio. Null,
// empty or unreadable input gives nullopt, which the exported functions turn into their own errors
// or zeros.
std::optional<OpusInfo> inspect(const uint8_t* data, int32_t len) {
  if (!data || len <= 0) return std::nullopt;
  int err = 0;
  OggOpusFile* file = op_open_memory(data, static_cast<size_t>(len), &err);
  if (!file) return std::nullopt;
  OpusInfo info;
  // The length of the whole file at 48 kHz with the pre-skip already left out; negative when it
  // cannot be determined.
  info.samples48 = op_pcm_total(file, -1);
  const OpusHead* head = op_head(file, -1);
  // The input rate is only a note in the header, and zero means unspecified; 48000 then stays.
  if (head && head->input_sample_rate) info.input_rate = static_cast<int32_t>(head->input_sample_rate);
  op_free(file);
  if (info.samples48 < 0) return std::nullopt;
  return info;
}

// ---- engine state ----------------------------------------------------------

// The engine's state, read and written by the calling threads; the capture
// and playback threads touch only their own Capture and Playback.
qiv::Mutex g_mutex;
bool g_initialised QIV_GUARDED_BY(g_mutex) = false;
// The first slot is the capture rate in Hz, the one value that tb_set_config checks and
// tb_record_start uses.
TbConfig g_config QIV_GUARDED_BY(g_mutex) = {{16000, 1, 0, 0, 0, 0, 0, 0, 0}};
// A snapshot taken by tb_initialize and tb_device_rescan. Device indexes refer to it and may
// change meaning after a rescan.
DeviceLists g_devices QIV_GUARDED_BY(g_mutex);
// Empty: the server's default.
std::string g_capture_device QIV_GUARDED_BY(g_mutex);
// Selections are kept as names, not indexes, so a rescan that reorders the lists does not move
// them to another device.
std::string g_playback_device QIV_GUARDED_BY(g_mutex);

// One recording. The capture thread writes `samples`, `level`, `failed` and the encoder, and the
// calling threads read the atomics meanwhile. `error` and the encoder are not atomic, so callers
// touch them only after joining the thread.
struct Capture {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> samples{0};
  std::atomic<int32_t> level{0};
  std::atomic<bool> failed{false};
  std::string error;
  std::unique_ptr<libtamboro::MemoEncoder> encoder;
  int rate = 16000;
  // The thread holds a raw pointer to this object, so it is stopped and joined before any member
  // is destroyed.
  ~Capture() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};
// Non-null exactly while a recording is under way; tb_record_stop moves it out.
std::unique_ptr<Capture> g_capture QIV_GUARDED_BY(g_mutex);
std::vector<uint8_t> g_recorded QIV_GUARDED_BY(g_mutex);

// One playback. `samples` is filled before the thread starts and not changed afterwards, so it
// needs no lock; the callers steer the thread through the atomics.
struct Playback {
  std::thread thread;
  std::vector<int16_t> samples;  // mono at 48 kHz
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> running{true};
  std::atomic<int64_t> position{0};  // next sample to write
  // A playback that ended by itself still holds its finished thread.
  ~Playback() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};
std::unique_ptr<Playback> g_playback QIV_GUARDED_BY(g_mutex);

constexpr int kPlayRate = 48000;

// Captures on its own PulseAudio main loop, polled 50 ms at a time, so a
// source that stops delivering (a silent pipe, a suspended device) never
// keeps a stop waiting: the stop flag is seen within one poll.
void capture_loop(Capture* c, std::string device) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tamboro");
  pa_stream* stream = nullptr;
  auto iterate = [&] {
    return pa_mainloop_prepare(loop, 50000) >= 0 && pa_mainloop_poll(loop) >= 0 && pa_mainloop_dispatch(loop) >= 0;
  };
  auto failWith = [&](const char* what) {
    // The text is stored before the flag is raised, so whoever sees `failed` finds the message
    // complete.
    c->error = std::string(what) + pa_strerror(pa_context_errno(context));
    c->failed = true;
  };
  // Connecting is bounded too: a server that never answers is a device
  // that cannot be opened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto waitUntil = [&](auto ready, auto good) {
    while (!ready()) {
      // The stop flag is checked on each turn, so a recording can also be abandoned while it is
      // still connecting.
      if (!good() || c->stop || std::chrono::steady_clock::now() > deadline || !iterate()) return false;
    }
    return true;
  };
  bool open = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0 &&
              waitUntil([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; },
                        [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
  if (open) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(c->rate), 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // Asks for 20 ms fragments: at 16000 Hz that is 320 samples, or 640 bytes.
    attr.fragsize = static_cast<uint32_t>(c->rate / 50 * 2);
    stream = pa_stream_new(context, "memo", &spec, nullptr);
    open = stream &&
           pa_stream_connect_record(stream, device.empty() ? nullptr : device.c_str(), &attr,
                                    PA_STREAM_ADJUST_LATENCY) >= 0 &&
           waitUntil([&] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
                     [&] { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
  }
  if (!open) {
    // A stop during connecting also leaves `open` false, but it is not a device failure and is not
    // reported as one.
    if (!c->stop) failWith("cannot open the capture device: ");
  } else {
    const size_t chunk = static_cast<size_t>(c->rate / 50);
    // Samples that do not yet fill a 20 ms chunk, carried over to the next round.
    std::vector<int16_t> pending;
    auto encode = [&](const int16_t* samples, size_t count) {
      int peak = 0;
      // The absolute value is taken in int because -32768 has no positive counterpart in int16_t;
      // its 32768 is then capped to 32767.
      for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
      c->level = std::min(peak, 32767);
      c->encoder->write(samples, static_cast<int>(count));
      c->samples += static_cast<int64_t>(count);
    };
    while (!c->stop) {
      if (!iterate() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        failWith("capture failed: ");
        break;
      }
      bool readFailed = false;
      while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
          readFailed = true;
          break;
        }
        // Nothing is buffered. There is no fragment to drop in this case, so the loop leaves
        // before pa_stream_drop.
        if (bytes == 0) break;
        const size_t count = bytes / 2;
        if (data) {
          const auto* samples = static_cast<const int16_t*>(data);
          pending.insert(pending.end(), samples, samples + count);
        } else {
          // PulseAudio reports a hole as a length without data. Zeros of the same length keep the
          // recording's timing and duration right.
          pending.insert(pending.end(), count, 0);  // a hole in the stream
        }
        // Each fragment that was peeked at, holes included, must be dropped, or the next peek
        // returns it again. Its samples are copied by now, since `data` is not valid afterwards.
        pa_stream_drop(stream);
      }
      if (readFailed) {
        failWith("capture failed: ");
        break;
      }
      size_t at = 0;
      // Encodes whole chunks only: with 500 samples waiting at 16000 Hz, 320 are encoded and 180
      // stay for the next round.
      for (; at + chunk <= pending.size(); at += chunk) encode(pending.data() + at, chunk);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // On a normal stop the rest, shorter than a chunk, is encoded too, so the end of the recording
    // is not lost. After a failure it is dropped.
    if (!pending.empty() && !c->failed) encode(pending.data(), pending.size());
  }
  if (stream) {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  // The context runs on the loop's API, so it is released before the loop is freed.
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}

void play_loop(Playback* p, std::string device) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, kPlayRate, 1};
  // A short server buffer keeps the written position close to what is heard,
  // and a pause takes effect within a few frames.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // Three frames of 20 ms: 960 samples of two bytes, times three, is 5760 bytes or 60 ms.
  attr.tlength = kPlayRate / 50 * 2 * 3;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "tamboro", PA_STREAM_PLAYBACK, device.empty() ? nullptr : device.c_str(),
                               "memo", &spec, nullptr, &attr, &err);
  const int64_t chunk = kPlayRate / 50;
  bool ended = false;
  if (s) {
    while (!p->stop) {
      // While paused nothing is written; sound already in the server's buffer still plays out. The
      // short sleep sets how fast a resume or a stop is noticed.
      if (p->paused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      int64_t at = p->position.load();
      int64_t total = static_cast<int64_t>(p->samples.size());
      if (at >= total) {
        // Waits until the server has played what it still buffers, so the end is not announced
        // while sound is still coming out.
        pa_simple_drain(s, &err);
        ended = true;
        break;
      }
      int64_t n = std::min(chunk, total - at);
      if (pa_simple_write(s, p->samples.data() + at, static_cast<size_t>(n) * 2, &err) < 0) {
        ended = true;
        break;
      }
      // A seek made during the write wins over the advance.
      p->position.compare_exchange_strong(at, at + n);
    }
    pa_simple_free(s);
  } else {
    ended = true;
  }
  // Lowered before the event goes out, so by then the playback already counts as ended. The event
  // is left out after a stop request; a device that cannot be opened and a failed write do send
  // it.
  p->running = false;
  if (ended && !p->stop) emit(TB_EVENT_PLAY_ENDED);
}

// Does nothing when there is no playback. The join happens with g_mutex held, which works because
// play_loop itself never takes that mutex; it returns once the loop notices the flag.
void stop_playback_locked() QIV_REQUIRES(g_mutex) {
  if (!g_playback) return;
  g_playback->stop = true;
  if (g_playback->thread.joinable()) g_playback->thread.join();
  g_playback.reset();
}

int32_t require_init() QIV_REQUIRES(g_mutex) {
  return g_initialised ? kOk : fail(kNotInitialised, "the voice-audio library is not initialised");
}

// Kind 1 is capture, kind 0 is playback, and any other kind gives null. The pointer leads into
// g_devices and holds only while g_mutex is held.
std::vector<Device>* list_of(int32_t kind) QIV_REQUIRES(g_mutex) {
  if (kind == 1) return &g_devices.sources;
  if (kind == 0) return &g_devices.sinks;
  return nullptr;
}

}  // namespace

extern "C" {

int32_t tb_initialize(void) {
  qiv::MutexLock lock(g_mutex);
  // A second call succeeds without reading the devices again; tb_device_rescan does that. After a
  // failure the flag stays false, so the call can be repeated.
  if (g_initialised) return kOk;
  std::string error;
  auto lists = read_devices(error);
  if (!lists) return fail(kDeviceUnavailable, error);
  g_devices = std::move(*lists);
  g_initialised = true;
  return kOk;
}

int32_t tb_last_error_code(void) {
  qiv::MutexLock lock(g_error_mutex);
  return g_error_code;
}

int32_t tb_last_error_message(char* buf, int32_t* len) {
  std::string text;
  {
    qiv::MutexLock lock(g_error_mutex);
    // Copied so that the lock is gone before sized() runs, which can call fail() and would take
    // the same mutex again.
    text = g_error_message;
  }
  return sized(text.c_str(), text.size() + 1, reinterpret_cast<uint8_t*>(buf), len);
}

int32_t tb_get_config(TbConfig* config) {
  if (!config) return fail(kInvalidArgument, "the configuration pointer is null");
  qiv::MutexLock lock(g_mutex);
  *config = g_config;
  return kOk;
}

int32_t tb_set_config(TbConfig* config) {
  if (!config) return fail(kInvalidArgument, "the configuration pointer is null");
  // Only the first slot is checked; the others are stored as given. A new rate applies from the
  // next tb_record_start.
  int32_t rate = config->slot[0];
  if (rate != 8000 && rate != 16000 && rate != 48000)
    return fail(kInvalidArgument, std::to_string(rate) + " Hz is not a capture rate of this library");
  qiv::MutexLock lock(g_mutex);
  if (g_capture) return fail(kBusy, "the configuration cannot change while recording");
  g_config = *config;
  return kOk;
}

int32_t tb_device_count(int32_t kind, int32_t* count) {
  if (!count) return fail(kInvalidArgument, "the count pointer is null");
  qiv::MutexLock lock(g_mutex);
  if (int32_t rc = require_init()) return rc;
  auto* list = list_of(kind);
  if (!list) return fail(kInvalidArgument, "device kind " + std::to_string(kind) + " is unknown");
  *count = static_cast<int32_t>(list->size());
  return kOk;
}

int32_t tb_device_name(int32_t kind, int32_t index, char* buf, int32_t* len) {
  qiv::MutexLock lock(g_mutex);
  if (int32_t rc = require_init()) return rc;
  auto* list = list_of(kind);
  if (!list || index < 0 || index >= static_cast<int32_t>(list->size()))
    return fail(kInvalidArgument, "no device " + std::to_string(index) + " of kind " + std::to_string(kind));
  // The readable description, not the name that streams connect to. The length includes the
  // closing zero, so "Mic" needs 4 bytes.
  const std::string& name = (*list)[static_cast<size_t>(index)].description;
  return sized(name.c_str(), name.size() + 1, reinterpret_cast<uint8_t*>(buf), len);
}

int32_t tb_device_default_index(int32_t kind, int32_t* index) {
  if (!index) return fail(kInvalidArgument, "the index pointer is null");
  qiv::MutexLock lock(g_mutex);
  if (int32_t rc = require_init()) return rc;
  auto* list = list_of(kind);
  if (!list) return fail(kInvalidArgument, "device kind " + std::to_string(kind) + " is unknown");
  // Matched by PulseAudio name. If the server's default source is a monitor, it is not in the
  // list, and the call fails with kDeviceUnavailable.
  const std::string& wanted = kind == 1 ? g_devices.default_source : g_devices.default_sink;
  for (size_t i = 0; i < list->size(); ++i)
    if ((*list)[i].name == wanted) {
      *index = static_cast<int32_t>(i);
      return kOk;
    }
  return fail(kDeviceUnavailable, "there is no default device of this kind");
}

int32_t tb_device_select(int32_t kind, int32_t index) {
  qiv::MutexLock lock(g_mutex);
  if (int32_t rc = require_init()) return rc;
  if (kind != 1) return fail(kInvalidArgument, "only capture devices are selected here");
  if (index < 0 || index >= static_cast<int32_t>(g_devices.sources.size()))
    return fail(kInvalidArgument, "no capture device " + std::to_string(index));
  // Takes effect at the next tb_record_start; a running capture keeps the device it was started
  // with.
  g_capture_device = g_devices.sources[static_cast<size_t>(index)].name;
  return kOk;
}

int32_t tb_device_rescan(void) {
  qiv::MutexLock lock(g_mutex);
  if (int32_t rc = require_init()) return rc;
  std::string error;
  auto lists = read_devices(error);
  // On failure the earlier lists stay in place, so existing indexes keep working.
  if (!lists) return fail(kDeviceUnavailable, error);
  g_devices = std::move(*lists);
  return kOk;
}

int32_t tb_player_device_select(int32_t index) {
  qiv::MutexLock lock(g_mutex);
  if (int32_t rc = require_init()) return rc;
  if (index < 0 || index >= static_cast<int32_t>(g_devices.sinks.size()))
    return fail(kInvalidArgument, "no playback device " + std::to_string(index));
  // Read by tb_play_start, so a playback already running stays on its device.
  g_playback_device = g_devices.sinks[static_cast<size_t>(index)].name;
  return kOk;
}

int32_t tb_record_start(int32_t bitrate, int32_t, int32_t complexity) {
  qiv::MutexLock lock(g_mutex);
  if (int32_t rc = require_init()) return rc;
  if (g_capture) return fail(kBusy, "already recording");
  auto capture = std::make_unique<Capture>();
  capture->rate = g_config.slot[0];
  std::string error;
  capture->encoder = libtamboro::MemoEncoder::create(capture->rate, bitrate, complexity, error);
  // Checked before the thread exists, so there is nothing to stop on this path.
  if (!capture->encoder) return fail(kIo, error);
  // The thread gets its own copy of the device name, so a later selection cannot change it
  // underneath. The raw pointer stays valid because Capture joins the thread before it goes away.
  capture->thread = std::thread(capture_loop, capture.get(), g_capture_device);
  // The capture thread fails fast on a device it cannot open; wait for either
  // the first samples or that failure, briefly.
  for (int i = 0; i < 100 && !capture->failed && capture->samples == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait lasts at most 100 times 5 ms. If neither samples nor a failure came by then, the
  // recording counts as started, and a later failure is reported by tb_record_stop.
  if (capture->failed) {
    capture->thread.join();
    return fail(kDeviceUnavailable, capture->error);
  }
  // Cleared only after the start has succeeded, so a failed attempt keeps the previous recording.
  g_recorded.clear();
  g_capture = std::move(capture);
  emit(TB_EVENT_RECORD_STARTED);
  return kOk;
}

int32_t tb_record_stop(void) {
  qiv::MutexLock lock(g_mutex);
  if (!g_capture) return kOk;  // stopping twice keeps the recorded stream
  auto capture = std::move(g_capture);
  capture->stop = true;
  // The encoder belongs to the capture thread until this join; only then may finish() be called on
  // it.
  capture->thread.join();
  g_recorded = capture->encoder->finish();
  emit(TB_EVENT_RECORD_STOPPED);
  // What was encoded before the failure is already in g_recorded, so it can still be copied
  // despite the error result.
  if (capture->failed) return fail(kIo, capture->error);
  return kOk;
}

int32_t tb_record_clear(void) {
  qiv::MutexLock lock(g_mutex);
  if (g_capture) return fail(kBusy, "stop the recording before clearing it");
  g_recorded.clear();
  // clear() alone keeps the capacity; this asks for the memory to be given back.
  g_recorded.shrink_to_fit();
  return kOk;
}

int32_t tb_record_duration_ms(int32_t* ms) {
  if (!ms) return fail(kInvalidArgument, "the duration pointer is null");
  qiv::MutexLock lock(g_mutex);
  // While recording, the time comes from the samples encoded so far: 8000 at 16000 Hz are 500 ms.
  // Afterwards it is read from the finished stream, and with nothing recorded it is 0.
  if (g_capture) {
    *ms = static_cast<int32_t>(g_capture->samples * 1000 / g_capture->rate);
  } else if (auto info = inspect(g_recorded.data(), static_cast<int32_t>(g_recorded.size()))) {
    *ms = static_cast<int32_t>(info->samples48 / 48);
  } else {
    *ms = 0;
  }
  return kOk;
}

int32_t tb_record_level(int32_t* level, int32_t* second) {
  if (!level) return fail(kInvalidArgument, "the level pointer is null");
  qiv::MutexLock lock(g_mutex);
  *level = g_capture ? g_capture->level.load() : 0;
  // Capture is mono, so the optional second level repeats the first.
  if (second) *second = *level;
  return kOk;
}

int32_t tb_record_copy(uint8_t* buf, int32_t* len) {
  qiv::MutexLock lock(g_mutex);
  if (g_capture) return fail(kBusy, "stop the recording before copying it");
  return sized(g_recorded.data(), g_recorded.size(), buf, len);
}

int32_t tb_play_start(uint8_t* data, int32_t len, int32_t, int32_t) {
  if (!data || len <= 0) return fail(kInvalidArgument, "no memo stream was given");
  std::string error;
  // Decoded before g_mutex is taken, so a long memo does not hold up other calls, and an
  // unreadable one leaves the current playback running. The samples are a copy; the caller's
  // buffer is not needed after the return.
  auto decoded = decode(data, static_cast<size_t>(len), kPlayRate, error);
  if (!decoded) return fail(kFormat, error);
  qiv::MutexLock lock(g_mutex);
  if (int32_t rc = require_init()) return rc;
  stop_playback_locked();
  g_playback = std::make_unique<Playback>();
  // Must be in place before the thread starts, because play_loop reads the samples without a lock.
  g_playback->samples = std::move(decoded->samples);
  g_playback->thread = std::thread(play_loop, g_playback.get(), g_playback_device);
  return kOk;
}

int32_t tb_play_stop(void) {
  qiv::MutexLock lock(g_mutex);
  stop_playback_locked();
  return kOk;
}

int32_t tb_play_pause(int32_t pause) {
  qiv::MutexLock lock(g_mutex);
  // `running` is checked as well, because a playback that ended by itself stays in g_playback
  // until it is stopped or replaced.
  if (!g_playback || !g_playback->running) return fail(kInvalidArgument, "nothing is playing");
  g_playback->paused = pause != 0;
  return kOk;
}

int32_t tb_play_seek_ms(int32_t ms) {
  qiv::MutexLock lock(g_mutex);
  if (!g_playback || !g_playback->running) return fail(kInvalidArgument, "nothing is playing");
  if (ms < 0) return fail(kInvalidArgument, "a position cannot be negative");
  // 1500 ms become sample 72000. A position past the end is limited to the length, which makes
  // play_loop drain and finish. Seeking also works while paused.
  int64_t at = std::min<int64_t>(static_cast<int64_t>(ms) * kPlayRate / 1000,
                                 static_cast<int64_t>(g_playback->samples.size()));
  g_playback->position = at;
  return kOk;
}

int32_t tb_play_state(int32_t* state) {
  if (!state) return fail(kInvalidArgument, "the state pointer is null");
  qiv::MutexLock lock(g_mutex);
  // 0 is stopped or ended, 1 playing and 2 paused.
  if (!g_playback || !g_playback->running) *state = 0;
  else *state = g_playback->paused ? 2 : 1;
  return kOk;
}

int32_t tb_play_position_ms(int32_t* ms) {
  if (!ms) return fail(kInvalidArgument, "the position pointer is null");
  // The position counts samples handed to the server, so it runs slightly ahead of what is heard.
  // After a playback ends by itself it keeps its last value until the playback is stopped or
  // replaced.
  qiv::MutexLock lock(g_mutex);
  *ms = g_playback ? static_cast<int32_t>(g_playback->position * 1000 / kPlayRate) : 0;
  return kOk;
}

// Answers 1 or 0, not a result code, and records no error. Like the other stream functions it
// works on the caller's bytes alone and needs no initialisation.
int32_t tb_stream_is_valid(uint8_t* data, int32_t len) { return inspect(data, len) ? 1 : 0; }

int32_t tb_stream_duration_ms(uint8_t* data, int32_t len, int32_t* ms) {
  auto info = inspect(data, len);
  if (!info || !ms) return fail(kFormat, "not an Ogg Opus memo stream");
  *ms = static_cast<int32_t>(info->samples48 / 48);
  return kOk;
}

int32_t tb_stream_sample_rate(uint8_t* data, int32_t len, int32_t* hz) {
  auto info = inspect(data, len);
  if (!info || !hz) return fail(kFormat, "not an Ogg Opus memo stream");
  *hz = info->input_rate;
  return kOk;
}

int32_t tb_stream_frame_count(uint8_t* data, int32_t len, int32_t* frames) {
  // The frames are samples at the stream's input rate: 48000 samples at 48 kHz with an input rate
  // of 16000 give 16000.
  auto info = inspect(data, len);
  if (!info || !frames) return fail(kFormat, "not an Ogg Opus memo stream");
  *frames = static_cast<int32_t>(info->samples48 * info->input_rate / 48000);
  return kOk;
}

// Checks the stream, then hands out the same bytes unchanged by the two-call protocol.
// tb_stream_import_ogg does the same in the other direction.
int32_t tb_stream_export_ogg_buffer(uint8_t* in, int32_t len, uint8_t* out, int32_t* outLen) {
  if (!inspect(in, len)) return fail(kFormat, "not an Ogg Opus memo stream");
  return sized(in, static_cast<size_t>(len), out, outLen);
}

int32_t tb_stream_import_ogg(uint8_t* in, int32_t len, uint8_t* out, int32_t* outLen) {
  if (!inspect(in, len)) return fail(kFormat, "not an Ogg Opus file this library can read");
  return sized(in, static_cast<size_t>(len), out, outLen);
}

int32_t tb_stream_decode_pcm(uint8_t* in, int32_t len, int32_t rate, uint8_t* out, int32_t* outLen) {
  if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000)
    return fail(kInvalidArgument, std::to_string(rate) + " Hz is not an Opus decoding rate");
  if (!in || len <= 0) return fail(kInvalidArgument, "no memo stream was given");
  std::string error;
  // Nothing is kept between calls, so the sizing call decodes the whole stream too. One second at
  // 16000 Hz gives 16000 mono samples, or 32000 bytes.
  auto decoded = decode(in, static_cast<size_t>(len), rate, error);
  if (!decoded) return fail(kFormat, error);
  return sized(decoded->samples.data(), decoded->samples.size() * 2, out, outLen);
}

int32_t tb_set_event_callback(TbEventCallback cb) {
  // Null turns events off. An emit that has already loaded the old pointer can still call it after
  // this returns.
  g_callback = cb;
  return kOk;
}

}  // extern "C"
