// Plays into a clocked fake sink (QIV_AUDIO_SINK), so playback takes real
// time without a sound device.
#include "qiv/plugins/audio_player_plugin.h"

#include <gio/gio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/audio_player.h"
#include "support/main_loop_pump.h"

namespace qiv::engine {
namespace {

using std::chrono::milliseconds;
using test::pumpUntil;

// Without the variable the files go to /tmp, so the tests can also be started by hand.
std::string scratch() {
  const char* dir = std::getenv("QIV_TEST_SCRATCH");
  return dir != nullptr ? dir : "/tmp";
}

// Writes the lowest byte first, as WAV requires: 8000 is 0x1f40, so four bytes come out as 40 1f
// 00 00.
void putLe(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(char((value >> (8 * i)) & 0xff));
}

// A mono 16-bit PCM WAV of a 440 Hz tone.
std::string writeWav(const std::string& name, milliseconds length) {
  const std::uint32_t rate = 8000;
  // 600 ms at 8000 samples a second gives 4800 samples, or 9600 bytes of data.
  const std::uint32_t samples = rate * std::uint32_t(length.count()) / 1000;
  const std::string path = scratch() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << "RIFF";
  // The size counts all that follows this field: 4 bytes for "WAVE", 24 for the format chunk, 8
  // for the data header, then two bytes per sample. For 4800 samples that is 9636.
  putLe(out, 36 + samples * 2, 4);
  out << "WAVEfmt ";
  putLe(out, 16, 4);
  putLe(out, 1, 2);  // PCM
  putLe(out, 1, 2);  // channels
  putLe(out, rate, 4);
  // Bytes per second, then bytes per sample frame and bits per sample; the three must agree with
  // the rate and the single channel.
  putLe(out, rate * 2, 4);
  putLe(out, 2, 2);
  putLe(out, 16, 2);
  out << "data";
  putLe(out, samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    // The sine is cut to a signed 16-bit value first and then viewed as unsigned, which keeps the
    // two's complement bits of negative samples: -1 is written as ff ff.
    putLe(out, std::uint16_t(std::int16_t(8000 * std::sin(2 * M_PI * 440 * i / rate))), 2);
  }
  return path;
}

// An Ogg Opus file, the format of voice memos, encoded by GStreamer.
std::string writeOggOpus(const std::string& name, milliseconds length) {
  // A buffer of 480 samples at 48 kHz lasts 10 ms, so 500 ms asks for 50 buffers. The limit also
  // makes the source end by itself, which lets the muxer finish the file.
  const std::string path = scratch() + "/" + name;
  // 48 kHz in 10 ms buffers.
  const std::string description = "audiotestsrc num-buffers=" + std::to_string(length.count() / 10) +
                                  " samplesperbuffer=480 ! audio/x-raw,rate=48000,channels=1 ! audioconvert ! "
                                  "opusenc ! oggmux ! filesink location=\"" + path + "\"";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  // The parser can set an error and still return a pipeline, so the two are checked separately.
  if (pipeline == nullptr) return path;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // End of stream reaches the bus only after the file sink has received it. The result is null if
  // neither message arrives within ten seconds.
  GstMessage* end =
      gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_NE(end, nullptr);
  if (end != nullptr) {
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
  }
  gst_object_unref(bus);
  // An element has to be back in the null state before its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return path;
}

// Serves one file over HTTP/1.1 on the loopback address, as the attachment
// media server does, from its own threads.
class FileServer {
 public:
  // The system picks a free port, so parallel runs don't collide. The handler is connected before
  // the service starts, and it gets a plain pointer to this object, which must therefore outlive
  // the connections being served.
  explicit FileServer(std::string path) : path_(std::move(path)) {
    service_ = g_threaded_socket_service_new(2);
    port_ = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(service_), nullptr, nullptr);
    g_signal_connect(service_, "run", G_CALLBACK(&FileServer::onRun), this);
    g_socket_service_start(service_);
  }
  ~FileServer() {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }

  // The path is only for show: the server sends its one file whatever is asked for.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/attachment/tone.wav"; }

 private:
  // Runs on a worker thread, one connection per call. It reads up to the blank line that ends the
  // request headers, ignores what they say, and answers with the complete file. Range requests are
  // therefore not honoured, and the player has to cope with a plain 200 response.
  static gboolean onRun(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
    auto* server = static_cast<FileServer*>(self);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
      // Zero means the peer closed the connection and a negative count an error; either way no
      // complete request will come.
      if (n <= 0) return FALSE;
      request.append(buffer, std::size_t(n));
    }
    std::ifstream file(server->path_, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, response.data(), response.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return FALSE;
  }

  // Set once before the service starts and only read by the workers, so it needs no lock.
  std::string path_;
  GSocketService* service_;
  guint16 port_;
};

// Everything the player has reported through its events, in order of arrival. Tests assign an
// empty one to forget what came before the step they examine.
struct Recorded {
  std::vector<AudioPlayerState> states;
  std::vector<milliseconds> durations;
  std::vector<milliseconds> positions;
  int completions = 0;
  std::vector<std::string> errors;
};

// The sound files are made once for the suite; each test gets its own registry and player. The
// player is reached as the application would reach it: register the plug-in, find its factory by
// name, then create a player from it. Its events land in seen_, and they arrive while a test pumps
// the main loop.
class AudioPlayerTest : public ::testing::Test {
 protected:
  // GStreamer must be initialised before the Opus file can be encoded.
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    wav_ = writeWav("tone.wav", milliseconds(600));
    ogg_ = writeOggOpus("memo.opus", milliseconds(500));
  }

  void SetUp() override {
    auto registrar = registry_.registrarFor(kAudioPlayerPluginName);
    qiv_audio_player_plugin_register_with_registrar(registrar.get());
    factory_ = registry_.find<AudioPlayerFactory>(kAudioPlayerPluginName);
    ASSERT_NE(factory_, nullptr);
    player_ = factory_->createPlayer();
    ASSERT_NE(player_, nullptr);
    player_->setEvents({
        .stateChanged = [this](AudioPlayerState s) { seen_.states.push_back(s); },
        .durationChanged = [this](milliseconds d) { seen_.durations.push_back(d); },
        .positionChanged = [this](milliseconds p) { seen_.positions.push_back(p); },
        .completed = [this] { ++seen_.completions; },
        .error = [this](const std::string& e) { seen_.errors.push_back(e); },
    });
  }

  // Opens `source` (and plays it when `play`); answers the completion's error.
  std::optional<std::string> open(const std::string& source, bool play) {
    // Holds the player to its contract for completions: answered once, and from the main loop, not
    // from inside play or setSource. The callback writes to these local variables by reference, so
    // the function pumps until it has been called before returning.
    bool called = false;
    std::optional<std::string> error;
    auto done = [&](std::optional<std::string> e) {
      EXPECT_FALSE(called) << "completion called twice";
      called = true;
      error = std::move(e);
    };
    if (play) {
      player_->play(source, done);
    } else {
      player_->setSource(source, done);
    }
    EXPECT_FALSE(called) << "completion called inside the call";
    EXPECT_TRUE(pumpUntil([&] { return called; }));
    return error;
  }

  bool sawState(AudioPlayerState state) const {
    return std::find(seen_.states.begin(), seen_.states.end(), state) != seen_.states.end();
  }

  static inline std::string wav_, ogg_;
  PluginRegistry registry_{nullptr};
  std::shared_ptr<AudioPlayerFactory> factory_;
  std::unique_ptr<AudioPlayer> player_;
  Recorded seen_;
};

TEST_F(AudioPlayerTest, SetSourceKnowsTheDurationOfWavAndOggOpus) {
  // One player opens both files in turn, so this also shows that a new source replaces the old
  // duration. The 30 ms of tolerance allow for lengths that are not exact after encoding.
  for (const auto& [path, length] : {std::pair{wav_, 600}, std::pair{ogg_, 500}}) {
    SCOPED_TRACE(path);
    seen_ = {};
    ASSERT_EQ(open(path, false), std::nullopt);
    ASSERT_TRUE(player_->duration().has_value());
    EXPECT_NEAR(player_->duration()->count(), length, 30);
    ASSERT_FALSE(seen_.durations.empty());
    EXPECT_EQ(seen_.durations.back(), *player_->duration());
    EXPECT_EQ(player_->position(), milliseconds(0));
    // Setting a source prepares it without starting it.
    EXPECT_EQ(player_->state(), AudioPlayerState::paused);
  }
}

TEST_F(AudioPlayerTest, PlaysToTheEndReportingPositionsAndCompletion) {
  player_->setReleaseMode(AudioReleaseMode::stop);
  ASSERT_EQ(open(ogg_, true), std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return seen_.completions == 1; }));
  // The state is waited for separately, so the test doesn't depend on whether it changes before or
  // after the completion event.
  EXPECT_TRUE(pumpUntil([&] { return player_->state() == AudioPlayerState::completed; }));
  ASSERT_GE(seen_.states.size(), 2u);
  EXPECT_EQ(seen_.states.front(), AudioPlayerState::playing);
  EXPECT_EQ(seen_.states.back(), AudioPlayerState::completed);
  ASSERT_GE(seen_.positions.size(), 2u);
  // Positions may repeat but must never go backwards.
  EXPECT_TRUE(std::is_sorted(seen_.positions.begin(), seen_.positions.end()));
  EXPECT_GT(seen_.positions.back(), milliseconds(100));
  EXPECT_TRUE(seen_.errors.empty());

  // Release mode "stop" keeps the source: resuming plays it again.
  player_->resume();
  EXPECT_EQ(player_->state(), AudioPlayerState::playing);
  ASSERT_TRUE(pumpUntil([&] { return seen_.completions == 2; }));
}

// No release mode is set here, so this is what a new player does by default: at the end the source
// is dropped, the duration is unknown again, and resume has nothing to play, leaving the state at
// completed.
TEST_F(AudioPlayerTest, ReleaseModeReleaseForgetsTheSourceAtCompletion) {
  ASSERT_EQ(open(wav_, true), std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return seen_.completions == 1; }));
  EXPECT_EQ(player_->duration(), std::nullopt);
  player_->resume();
  test::pumpFor(milliseconds(100));
  EXPECT_EQ(player_->state(), AudioPlayerState::completed);
}

TEST_F(AudioPlayerTest, PauseHoldsThePositionAndResumeGoesOn) {
  ASSERT_EQ(open(wav_, true), std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return player_->position() >= milliseconds(150); }));
  player_->pause();
  // The pause takes effect some time after the call, so the held position is read only once the
  // event has arrived.
  EXPECT_TRUE(pumpUntil([&] { return sawState(AudioPlayerState::paused); }));
  const milliseconds held = player_->position().value_or(milliseconds(-1));
  test::pumpFor(milliseconds(300));
  // The pump lasts 300 ms against a tolerance of 20, so playback that had secretly gone on would
  // clearly show. A missing position becomes -1 on both sides, which keeps the comparison defined.
  EXPECT_NEAR(player_->position().value_or(milliseconds(-1)).count(), held.count(), 20);
  EXPECT_EQ(seen_.completions, 0);
  player_->resume();
  ASSERT_TRUE(pumpUntil([&] { return seen_.completions == 1; }));
}

TEST_F(AudioPlayerTest, SeekWhileStoppedStartsPlaybackThere) {
  player_->setReleaseMode(AudioReleaseMode::stop);
  ASSERT_EQ(open(wav_, false), std::nullopt);
  player_->stop();
  player_->seek(milliseconds(450));
  // The target is reported at once, before the main loop has run and while nothing is playing.
  EXPECT_EQ(player_->position(), milliseconds(450));
  // Drops the positions reported while opening, so the first one left belongs to the resumed
  // playback.
  seen_ = {};
  player_->resume();
  ASSERT_TRUE(pumpUntil([&] { return seen_.completions == 1; }));
  // Positions, not wall time, tell where playback started: a loaded machine
  // stretches the time, never the position.
  ASSERT_FALSE(seen_.positions.empty());
  // Allows 10 ms below the target of 450; starting from the beginning would report far smaller
  // values.
  EXPECT_GE(seen_.positions.front(), milliseconds(440));
}

TEST_F(AudioPlayerTest, PlaysFromAnHttpUrl) {
  FileServer server(wav_);
  ASSERT_EQ(open(server.url(), true), std::nullopt);
  ASSERT_TRUE(player_->duration().has_value());
  // The length must also be found over HTTP, where the server always sends the file from its
  // start.
  EXPECT_NEAR(player_->duration()->count(), 600, 30);
  ASSERT_TRUE(pumpUntil([&] { return seen_.completions == 1; }));
  EXPECT_TRUE(seen_.errors.empty());
}

TEST_F(AudioPlayerTest, LoopbackUrlsBypassAConfiguredProxy) {
  // A proxy nobody answers on (the discard port): asked for the loopback
  // stream, it would fail it.
  FileServer server(wav_);
  // Set for the whole process, so it is removed again before the result is checked and later tests
  // are not affected.
  g_setenv("http_proxy", "http://127.0.0.1:9", TRUE);
  const std::optional<std::string> error = open(server.url(), true);
  g_unsetenv("http_proxy");
  EXPECT_EQ(error, std::nullopt);
}

TEST_F(AudioPlayerTest, SeekWhilePlayingJumpsAhead) {
  ASSERT_EQ(open(wav_, true), std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return player_->position() >= milliseconds(50); }));
  player_->seek(milliseconds(500));
  // Cleared straight after the seek, so that only positions reported from then on are judged. The
  // first must be close to 500, though the seek was made from about 50.
  seen_.positions.clear();
  ASSERT_TRUE(pumpUntil([&] { return seen_.completions == 1; }));
  ASSERT_FALSE(seen_.positions.empty());
  EXPECT_GE(seen_.positions.front(), milliseconds(490)) << "reported positions skip what was jumped over";
}

TEST_F(AudioPlayerTest, SourcesThatCannotPlayFailTheirCompletion) {
  const std::string text = scratch() + "/notes.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the player opens it.
  std::ofstream(text) << "not audio at all\n";
  for (const std::string& source : {scratch() + "/missing.wav", text, std::string()}) {
    SCOPED_TRACE(source);
    std::optional<std::string> error = open(source, true);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
    EXPECT_EQ(player_->state(), AudioPlayerState::stopped);
  }
  // Gives a late error event the chance to arrive, since its absence can't be waited for.
  test::pumpFor(milliseconds(50));
  EXPECT_TRUE(seen_.errors.empty()) << "failures went to the completion, not to the events";
  // The player still works afterwards.
  EXPECT_EQ(open(wav_, false), std::nullopt);
}

// The main loop does not run between the three calls, so neither source gets to finish opening.
// The first request is displaced by the second and the second is cut off by the destruction, yet
// both callers must get an answer, and that answer must be an error.
TEST_F(AudioPlayerTest, PendingCompletionIsAnsweredWhenReplacedOrDestroyed) {
  std::vector<std::optional<std::string>> answers;
  player_->setSource(wav_, [&](std::optional<std::string> e) { answers.push_back(std::move(e)); });
  player_->setSource(ogg_, [&](std::optional<std::string> e) { answers.push_back(std::move(e)); });
  // The answers vector outlives the player, because the callbacks may still be delivered by the
  // loop after this.
  player_.reset();
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }));
  EXPECT_TRUE(answers[0].has_value());
  EXPECT_TRUE(answers[1].has_value());
  // Pumps on to show that no completion is answered a second time.
  test::pumpFor(milliseconds(50));
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_TRUE(seen_.states.empty()) << "no event after destruction";
}

}  // namespace
}  // namespace qiv::engine
