// Voice memos against the standard tools, in the same run on the same
// samples (60 s of Debian's recorded English speech at 16 kHz):
//   encode: our memo encoder (24 kbit/s, complexity 10, 20 ms writes, as a
//           recording does) against `opusenc` with the same settings;
//   decode: the memo decoded back to 16 kHz PCM through the binding against
//           `opusdec --rate 16000` on the same memo;
//   transcribe: the speech model service over the 60 s with our speech
//           library, as a real-time factor (time taken / length of audio),
//           with the model loading in the first run and loaded in the second.
//
//   bench_voice
//
// Runs in a fresh HOME under the temporary directory. Prints ratios only
// (the best of a few rounds each).
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "data/services/audio/whisper_service.h"
#include "memo_encoder.h"
#include "murmel/src/live_worker.h"
#include "tamboro/src/voice_memo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr int kRate = 16000;
// At 16,000 samples a second this is 960,000 samples, or 1,920,000 bytes of 16-bit PCM. The
// real-time factor in main divides by a literal 60.0, so the two must change together.
constexpr std::size_t kSamples = 60 * kRate;
const std::string kSpeech = "/usr/share/pocketsphinx/test/data/";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The coroutine writes into `result` through a reference to this frame, which is sound because the
// function does not return before a value has arrived. Each turn of the loop may block until the
// main context has an event, so waiting does not spin.
template <typename T>
T runOnLoop(std::function<qiv::Task<T>()> make) {
  std::optional<T> result;
  qiv::spawn([&]() -> qiv::Task<void> { result = co_await make(); });
  while (!result) g_main_context_iteration(nullptr, TRUE);
  return std::move(*result);
}

// Keeps the shortest of kRounds runs, which drops rounds slowed by other load. The work runs in
// full each time, so whatever it assigns to captured variables is what the last round left, not
// the fastest one.
double bestOf(const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, seconds(Clock::now() - start));
  }
  return best;
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be
  // opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const void* data, std::size_t size) {
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before a tool opens the file.
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The samples of a 16 kHz mono 16-bit WAV file.
std::vector<std::int16_t> wavSamples(const fs::path& path) {
  std::vector<std::uint8_t> bytes = readFile(path);
  // Skips the 12-byte RIFF/WAVE header, then steps from chunk to chunk; each needs 8 bytes for its
  // name and length.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    // The length is little-endian. The top byte is widened to unsigned before the shift, so a
    // value of 128 or more does not land in the sign bit of an int.
    const std::uint32_t size =
        bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::uint32_t(bytes[at + 7]) << 24;
    if (std::equal(bytes.begin() + at, bytes.begin() + at + 4, "data")) {
      // Cuts a chunk that claims more than the file holds. With the data chunk at 36, a length of
      // 1000 and a file of 1044 bytes, end is 1044 and 500 samples are copied.
      const std::size_t end = std::min<std::size_t>(bytes.size(), at + 8 + size);
      std::vector<std::int16_t> samples((end - at - 8) / 2);
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
      return samples;
    }
    // RIFF chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return {};
}

// 60 s: the librivox clips and "go forward", over and over.
std::vector<std::int16_t> speech() {
  std::vector<std::vector<std::int16_t>> clips;
  for (const auto& entry : fs::directory_iterator(kSpeech + "librivox")) {
    if (entry.path().extension() == ".wav") clips.push_back(wavSamples(entry.path()));
  }
  std::vector<std::uint8_t> raw = readFile(kSpeech + "goforward.raw");
  // This clip has no header, so all its bytes are samples, two to each.
  clips.emplace_back(raw.size() / 2);
  std::memcpy(clips.back().data(), raw.data(), clips.back().size() * 2);
  // Directory order is unspecified; sorting by sample values gives the same 60 s on each run.
  std::sort(clips.begin(), clips.end());
  std::vector<std::int16_t> all;
  // Whole clips are appended until the length is reached, and the surplus is cut below. At least
  // one clip must hold samples for this to end.
  while (all.size() < kSamples) {
    for (const auto& clip : clips) all.insert(all.end(), clip.begin(), clip.end());
  }
  all.resize(kSamples);
  return all;
}

bool runTool(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  // The pointers borrow from `command`, which outlives the call; the array must end in a null
  // pointer.
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  int status = -1;
  GError* error = nullptr;
  // A false result here means the tool could not be started. How it exited is judged separately
  // below, where a non-zero code or a signal counts as failure.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                    nullptr, nullptr, nullptr, &status, &error)) {
    std::fprintf(stderr, "%s: %s\n", command.front().c_str(), error->message);
    g_error_free(error);
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

std::vector<std::uint8_t> encodeMemo(const std::vector<std::int16_t>& samples) {
  std::string error;
  auto encoder = libtamboro::MemoEncoder::create(kRate, 24000, 10, error);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  // 320 samples are 20 ms at 16 kHz, so the 60 s take 3,000 writes; the min shortens a last piece
  // that is not full.
  constexpr std::size_t kChunk = kRate / 50;
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    encoder->write(samples.data() + at, static_cast<int>(std::min(kChunk, samples.size() - at)));
  }
  return encoder->finish();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qiv-bench-voice-XXXXXX";
  // mkdtemp fills in the X's in place, so the pattern has to be a writable array.
  const fs::path home = mkdtemp(pattern);
  setenv("HOME", home.c_str(), 1);
  // These take precedence over HOME where they are set, so they are redirected as well.
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  const std::string lib = std::string(QIV_BUNDLE_DIR) + "/lib/";
  setenv("TAMBORO_LIBRARY", (lib + "libtamboro.so").c_str(), 1);
  qiv::murmel::setLibraryPathForTesting(lib + "libmurmel.so");

  const std::vector<std::int16_t> samples = speech();
  const fs::path raw = home / "speech.raw", theirs = home / "opusenc.opus", memoFile = home / "memo.opus",
                 decoded = home / "opusdec.raw";
  writeFile(raw, samples.data(), samples.size() * 2);

  std::vector<std::uint8_t> memo;
  const double encodeOurs = bestOf([&] { memo = encodeMemo(samples); });
  const double encodeTheirs = bestOf([&] {
    if (!runTool({"opusenc", "--quiet", "--raw", "--raw-bits", "16", "--raw-rate", "16000", "--raw-chan", "1",
                  "--bitrate", "24", "--comp", "10", "--speech", raw.string(), theirs.string()})) {
      std::fprintf(stderr, "opusenc failed\n");
      std::exit(1);
    }
  });
  // opusdec gets our memo rather than the opusenc file, so both decoders work on the same input.
  writeFile(memoFile, memo.data(), memo.size());

  // Parsing stays outside the timed part: our figure covers decodeToPcm alone, while that of
  // opusdec includes starting the process and its file access.
  std::optional<qiv::tamboro::VoiceMemo> parsed = qiv::tamboro::VoiceMemo::tryParseOgg(memo);
  if (!parsed) {
    std::fprintf(stderr, "the memo does not parse\n");
    return 1;
  }
  std::size_t ourSamples = 0;
  const double decodeOurs = bestOf([&] {
    ourSamples =
        runOnLoop<std::vector<std::int16_t>>([&] { return parsed->decodeToPcm(); }).size();
  });
  const double decodeTheirs = bestOf([&] {
    if (!runTool({"opusdec", "--quiet", "--rate", "16000", memoFile.string(), decoded.string()})) {
      std::fprintf(stderr, "opusdec failed\n");
      std::exit(1);
    }
  });
  const std::size_t theirSamples = fs::file_size(decoded) / 2;

  // Our speech library keeps the model file opaque: any file stands for it.
  const fs::path models = home / "models";
  fs::create_directories(models);
  std::ofstream(models / "ggml-base.bin") << "model";
  qiv::audio::WhisperService service([models] { return models.string(); }, [] { return nullptr; },
                                     [](qiv::domain::WhisperModel) { return std::string(); });
  std::vector<std::uint8_t> pcm(samples.size() * 2);
  std::memcpy(pcm.data(), samples.data(), pcm.size());
  std::optional<std::string> text;
  // Answers time taken over length of audio: 3 s for the 60 s gives 0.05.
  auto transcribe = [&] {
    const auto start = Clock::now();
    text = runOnLoop<std::optional<std::string>>([&] {
      return service.transcribePcm(pcm, [] { return false; }, "en", qiv::domain::VoiceMemoModel::base,
                                   [](qiv::audio::TranscriptionProgress) {});
    });
    return seconds(Clock::now() - start) / 60.0;
  };
  // Order matters: both calls share one service, and the first pays for loading the model. That is
  // why neither goes through bestOf, whose minimum would hide the cold run.
  const double coldFactor = transcribe();
  const double warmFactor = transcribe();
  // Counts spaces plus one, so "go forward ten" is 3 words; the text is that of the second run.
  const std::size_t words = text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), ' ') + 1) : 0;

  std::printf("voice memos, 60 s of 16 kHz speech (best of %d)\n", kRounds);
  std::printf("  encode, ours / opusenc:              %.2f\n", encodeOurs / encodeTheirs);
  std::printf("  decode, ours / opusdec:              %.2f (samples %zu vs %zu)\n", decodeOurs / decodeTheirs,
              ourSamples, theirSamples);
  // The times are summed before dividing, so the slower step weighs more than in an average of the
  // two ratios.
  std::printf("  encode + decode, ours / tools:       %.2f (goal <= 1.5)\n",
              (encodeOurs + decodeOurs) / (encodeTheirs + decodeTheirs));
  std::printf("  memo size, ours / opusenc:           %.2f\n",
              static_cast<double>(memo.size()) / static_cast<double>(fs::file_size(theirs)));
  std::printf("  transcription real-time factor:      %.3f with the model loading, %.3f loaded (goal <= 0.5; %zu words)\n",
              coldFactor, warmFactor, words);
  fs::remove_all(home);
  return 0;
}
