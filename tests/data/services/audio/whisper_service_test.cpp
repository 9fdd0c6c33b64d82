// The speech model service: model downloads against a loopback https
// server with a throw-away certificate authority, transcription in blocks
// with a scripted block transcriber, and one session each through a double
// of the speech library.
#include "data/services/audio/whisper_service.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/utils/hashing.h"
#include "data/services/http/https_client.h"
#include "murmel/src/live_worker.h"
#include "support/async_test.h"
#include "support/release_server.h"
#include "support/speech_feeder.h"

namespace qiv::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

// A fixed seed gives the same bytes in every run, so a failure can be repeated. Each byte is the
// low eight bits of one draw.
std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read at once. An existing file is replaced; the parent folder has to exist.
void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Wires a real service to a loopback server and a folder of its own. The callbacks read server_,
// directory_ and model_ through this, so those members must live as long as the service does.
class ModelDownloadTest : public testing::Test {
 protected:
  ModelDownloadTest() {
    char pattern[] = "/tmp/qiv-models-XXXXXX";
    directory_ = mkdtemp(pattern);
    // Several chunks, so that progress and cancel happen mid-way.
    model_ = randomBytes(300000, 1);
    writeFile(server_.folder() / "model.bin", model_);
    // The models folder is not created here, so a download has to make it. The pinned size and
    // hash are computed from model_, which means that only a body equal to model_ can be accepted.
    service_ = std::make_unique<WhisperService>(
        [this] { return (directory_ / "models").string(); },
        [this] {
          // The client has to be given the server's own authority file, since no system store
          // knows it and the TLS handshake would fail.
          return std::make_shared<HttpsClient>(
              HttpsClientOptions{.userAgent = "qiv", .trustedCertificates = server_.caFile(), .idleTimeout = 10s});
        },
        [this](WhisperModel model) { return domain::whisperModelUri(model, server_.url("/repo/")); },
        [this](VoiceMemoModel) { return PinnedModelFile{static_cast<std::int64_t>(model_.size()), sha256Hex(model_)}; });
  }
  ~ModelDownloadTest() override {
    // The service goes first, so nothing of it is still using the folder when the folder is
    // removed.
    service_.reset();
    fs::remove_all(directory_);
  }

  fs::path modelPath() const { return directory_ / "models" / "ggml-tiny.bin"; }
  // Bytes on their way are kept under this name, and the model name appears once the body has been
  // accepted. The tests check both paths, as a leftover of either kind would be wrong after a
  // failure.
  fs::path partPath() const { return directory_ / "models" / "ggml-tiny.bin.part"; }
  // Must name the same path as route() below, because failures are expected to carry this address.
  std::string address() const { return server_.url("/repo/resolve/main/ggml-tiny.bin"); }
  void route(nlohmann::json answer) { server_.setRoutes({{"/repo/resolve/main/ggml-tiny.bin", std::move(answer)}}); }
  // Puts another body into the server's folder and returns its path, ready for the "file" entry of
  // an answer.
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    writeFile(server_.folder() / name, bytes);
    return (server_.folder() / name).string();
  }

  test::ReleaseServer server_;
  fs::path directory_;
  std::vector<std::uint8_t> model_;
  std::unique_ptr<WhisperService> service_;
  std::vector<ModelDownloadProgress> reports_;
};

TEST_F(ModelDownloadTest, AWholeBodyBecomesTheModelFileWithOrWithoutALength) {
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "with a length" : "without a length");
    // A model that is present is not fetched again, so without this the second round would
    // download nothing.
    fs::remove_all(directory_ / "models");
    reports_.clear();
    route({{"file", (server_.folder() / "model.bin").string()}, {"length", length}});
    runTask(service_->downloadModel(VoiceMemoModel::tiny, [&](ModelDownloadProgress p) { reports_.push_back(p); }),
            30s);
    EXPECT_EQ(test::readBytes(modelPath()), model_);
    EXPECT_FALSE(fs::exists(partPath()));
    EXPECT_TRUE(runTask(service_->isPresent(VoiceMemoModel::tiny)));
    // The total comes from the announced length alone. Without one it stays empty, and so does the
    // fraction, even though the pinned size is known.
    const std::optional<std::int64_t> total =
        length ? std::optional<std::int64_t>(static_cast<std::int64_t>(model_.size())) : std::nullopt;
    // One report at zero, one at the full size and at least one in between, which shows that
    // progress is told during the transfer.
    ASSERT_GE(reports_.size(), 3u);
    EXPECT_EQ(reports_.front(), (ModelDownloadProgress{0, total}));
    EXPECT_EQ(reports_.back(), (ModelDownloadProgress{static_cast<std::int64_t>(model_.size()), total}));
    EXPECT_EQ(reports_.back().fraction(), length ? std::optional<double>(1.0) : std::nullopt);
    EXPECT_FALSE(service_->isDownloading());
  }
  // Present: no request is made.
  const std::string before = server_.requests();
  runTask(service_->downloadModel(VoiceMemoModel::tiny, [&](ModelDownloadProgress p) { reports_.push_back(p); }));
  EXPECT_EQ(server_.requests(), before);
}

TEST_F(ModelDownloadTest, ABodyThatIsNotTheModelLeavesNoFileBehind) {
  std::vector<std::uint8_t> tampered = model_;
  // One flipped bit leaves the size at 300000, so the length checks pass and only the hash can
  // find it. The longer body has 300001 bytes and fails by its size.
  tampered[123456] ^= 1;
  std::vector<std::uint8_t> longer = model_;
  longer.push_back(0);
  const std::string whole = (server_.folder() / "model.bin").string();
  const std::string n = std::to_string(model_.size());
  // With "truncate" the body ends after 10 bytes, and the message is the same whether or not a
  // length was announced. A wrong length is refused as announced, while an unannounced excess is
  // noticed by counting what arrives.
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string message;  // the start of what()
  } cases[] = {
      {"404", {{"status", 404}, {"body", "gone"}}, "HuggingFace answered 404 for tiny"},
      {"short, announced", {{"file", whole}, {"truncate", 10}}, "download ended early: 10 of " + n + " bytes"},
      {"short, unannounced", {{"file", whole}, {"truncate", 10}, {"length", false}},
       "download ended early: 10 of " + n + " bytes"},
      {"wrong announced size", {{"file", file("longer.bin", longer)}},
       "HuggingFace announced " + std::to_string(longer.size()) + " bytes for tiny, but that model has " + n},
      {"too long, unannounced", {{"file", file("longer.bin", longer)}, {"length", false}},
       "download is larger than the tiny model (" + n + " bytes)"},
      {"wrong hash", {{"file", file("tampered.bin", tampered)}},
       "the downloaded tiny model does not match its published checksum"},
      {"redirect to plain http", {{"redirect", "http://127.0.0.1:1/model.bin"}}, "Cannot reach HuggingFace: refusing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route(c.answer);
    try {
      runTask(service_->downloadModel(VoiceMemoModel::tiny, [](ModelDownloadProgress) {}), 30s);
      ADD_FAILURE() << "no failure";
    } catch (const ModelDownloadException& failure) {
      // Finding the message at position 0 is a test for how the text starts, so the redirect case
      // does not depend on the words after "refusing".
      EXPECT_EQ(std::string(failure.what()).rfind(c.message, 0), 0u) << failure.what();
      // The failure names the address that was asked for, also when the error arose at the target
      // of a redirect.
      EXPECT_EQ(failure.uri(), address());
    }
    EXPECT_FALSE(fs::exists(partPath()));
    EXPECT_FALSE(fs::exists(modelPath()));
    EXPECT_FALSE(service_->isDownloading());
  }
  // An https redirect is followed.
  server_.setRoutes({{"/repo/resolve/main/ggml-tiny.bin", {{"redirect", "/cdn/tiny"}}}, {"/cdn/tiny", {{"file", whole}}}});
  // The target "/cdn/tiny" is relative, so it stays on the same https server. The earlier failures
  // must not keep this download from succeeding.
  runTask(service_->downloadModel(VoiceMemoModel::tiny, [](ModelDownloadProgress) {}), 30s);
  EXPECT_EQ(test::readBytes(modelPath()), model_);
}

TEST_F(ModelDownloadTest, CancelMidWayStopsAtOnceAndRemovesThePartFile) {
  EXPECT_NO_THROW(service_->cancelDownload());  // nothing running
  // The full size is announced but the answer stalls, so the download cannot finish by itself and
  // the cancel is certain to come in the middle.
  route({{"stall", true}, {"length", model_.size()}});
  std::optional<std::string> outcome;
  // Turns the three possible ends into text that can be compared. The coroutine reaches its
  // captures through this lambda object, so the object must stay alive until the task is done.
  auto download = [&]() -> Task<void> {
    try {
      co_await service_->downloadModel(VoiceMemoModel::tiny, [&](ModelDownloadProgress p) { reports_.push_back(p); });
      outcome = "finished";
    } catch (const DownloadCancelled& cancelled) {
      outcome = cancelled.what();
    } catch (const std::exception& failure) {
      outcome = failure.what();
    }
  };
  Task<void> running = download();
  // The first report has zero bytes received, so waiting for more than zero makes sure that data
  // has arrived and the part file has been started.
  ASSERT_TRUE(runMainLoopUntil([&] { return !reports_.empty() && reports_.back().received > 0; }, 20s));
  EXPECT_TRUE(fs::exists(partPath()));
  EXPECT_TRUE(service_->isDownloading());
  service_->cancelDownload();
  // Five seconds is less than the client's idle timeout of ten, so an outcome in time comes from
  // the cancel and not from the stalled connection running out.
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome.has_value(); }, 5s));
  EXPECT_EQ(outcome, "DownloadCancelled");
  EXPECT_FALSE(fs::exists(partPath()));
  EXPECT_FALSE(fs::exists(modelPath()));
  EXPECT_FALSE(service_->isDownloading());
}

TEST_F(ModelDownloadTest, OffHasNoFileAndDeleteRemovesWhatIsThere) {
  EXPECT_EQ(service_->pathFor(VoiceMemoModel::none), std::nullopt);
  EXPECT_EQ(service_->pathFor(VoiceMemoModel::small), (directory_ / "models" / "ggml-small.bin").string());
  EXPECT_FALSE(runTask(service_->isPresent(VoiceMemoModel::none)));
  try {
    runTask(service_->downloadModel(VoiceMemoModel::none, [](ModelDownloadProgress) {}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "model: has no file to download");
  }
  // The model without a file is refused before any request goes out.
  EXPECT_EQ(server_.requests(), "");

  fs::create_directories(directory_ / "models");
  // Only a part file exists for tiny, as after a broken download. Deleting must remove that too,
  // and must leave the file of the other model alone.
  writeFile(partPath(), {1, 2, 3});
  writeFile(directory_ / "models" / "ggml-base.bin", {4});
  runTask(service_->deleteModel(VoiceMemoModel::tiny));
  EXPECT_FALSE(fs::exists(partPath()));
  EXPECT_TRUE(fs::exists(directory_ / "models" / "ggml-base.bin"));
  runTask(service_->deleteModel(VoiceMemoModel::base));
  EXPECT_FALSE(fs::exists(directory_ / "models" / "ggml-base.bin"));
}

// Each block answers the next scripted text; a missing text is a block
// that could not be transcribed.
class ScriptedService : public WhisperService {
 public:
  // Since transcribeBlock is overridden, neither a model folder nor an HTTP client is needed, and
  // the tests exercise the cutting, joining and reporting of the base class alone.
  explicit ScriptedService(std::vector<std::optional<std::string>> texts)
      : WhisperService([] { return std::string("/nonexistent"); }, [] { return nullptr; },
                       [](WhisperModel) { return std::string(); }),
        texts_(std::move(texts)) {}
  Task<std::optional<std::string>> transcribeBlock(std::vector<std::uint8_t> block, std::string,
                                                   VoiceMemoModel) override {
    blocks.push_back(block.size());
    // The block has just been recorded, so its text is at size() - 1. One block more than scripted
    // makes at() throw, which fails the test instead of passing unnoticed.
    co_return texts_.at(blocks.size() - 1);
  }
  std::vector<std::size_t> blocks;

 private:
  std::vector<std::optional<std::string>> texts_;
};

TEST(TranscribePcmTest, CutsTheAudioIntoBlocksAndJoinsTheirTexts) {
  using P = TranscriptionProgress;
  // A block holds at most 800000 bytes, so 800001 bytes make two blocks, the second of one byte.
  // Empty texts add no extra space, and nothing but empty texts gives no result. In the last row
  // the second of three blocks fails: the third is never tried, progress stays at 1 of 3 and the
  // text so far, "a", is kept.
  struct Case {
    std::size_t bytes;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::size_t> blocks;
    std::vector<P> progress;
    std::optional<std::string> result;
  } cases[] = {
      {0, {}, {}, {}, std::nullopt},
      {800000, {"a"}, {800000}, {{0, 1}, {1, 1}}, "a"},
      {800001, {"a", "b"}, {800000, 1}, {{0, 2}, {1, 2}, {2, 2}}, "a b"},
      {1600001, {"a", "", "b"}, {800000, 800000, 1}, {{0, 3}, {1, 3}, {2, 3}, {3, 3}}, "a b"},
      {1600000, {"", ""}, {800000, 800000}, {{0, 2}, {1, 2}, {2, 2}}, std::nullopt},
      {2400000, {"a", std::nullopt, "c"}, {800000, 800000}, {{0, 3}, {1, 3}}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ScriptedService service(c.texts);
    std::vector<P> progress;
    auto result = runTask(service.transcribePcm(
        std::vector<std::uint8_t>(c.bytes), [] { return false; }, "en", VoiceMemoModel::base,
        [&](P p) { progress.push_back(p); }));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(service.blocks, c.blocks);
    EXPECT_EQ(progress, c.progress);
  }
  EXPECT_EQ((P{1, 3}).fraction(), 1.0 / 3);
  // No blocks at all must give 0.0 and not a division by zero.
  EXPECT_EQ((P{0, 0}).fraction(), 0.0);
}

TEST(TranscribePcmTest, ACancelIsHeardBeforeTheNextBlock) {
  ScriptedService service({"a", "b"});
  std::vector<TranscriptionProgress> progress;
  try {
    // The cancel callback turns true once the first block has been handed over. That block is
    // still finished and reported as 1 of 2, and the second is never sent.
    runTask(service.transcribePcm(
        std::vector<std::uint8_t>(800001), [&] { return !service.blocks.empty(); }, "en", VoiceMemoModel::base,
        [&](TranscriptionProgress p) { progress.push_back(p); }));
    ADD_FAILURE();
  } catch (const TranscriptionCancelled& cancelled) {
    EXPECT_STREQ(cancelled.what(), "TranscriptionCancelled");
  }
  EXPECT_EQ(service.blocks.size(), 1u);
  EXPECT_EQ(progress, (std::vector<TranscriptionProgress>{{0, 2}, {1, 2}}));
}

// The whole path through a double of the speech library.
TEST(TranscribeThroughTheLibraryTest, AMissingModelGivesNoneAndAPresentOneItsTrimmedText) {
  murmel::setLibraryPathForTesting(std::getenv("QIV_MURMEL_DOUBLE"));
  // Opening the same path again gives the copy that is already loaded, or the one the service will
  // load later, so the script set here is what the service meets.
  void* library = dlopen(std::getenv("QIV_MURMEL_DOUBLE"), RTLD_NOW);
  ASSERT_NE(library, nullptr);
  auto script = reinterpret_cast<void (*)(const char*, const char*, const char*)>(dlsym(library, "double_script"));
  script(R"({"@type":"started"})", R"({"@type":"final","text":"  go forward \n"})", "");

  char pattern[] = "/tmp/qiv-models-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  WhisperService service([directory] { return directory; }, [] { return nullptr; },
                         [](WhisperModel) { return std::string(); });
  auto ignore = [](TranscriptionProgress) {};
  auto never = [] { return false; };
  // The folder is still empty, so there is no model file and the result is none, not an exception.
  EXPECT_EQ(runTask(service.transcribePcm(std::vector<std::uint8_t>(64), never, "en", VoiceMemoModel::base, ignore)),
            std::nullopt);
  EXPECT_EQ(runTask(service.transcribePcm(std::vector<std::uint8_t>(64), never, "en", VoiceMemoModel::none, ignore)),
            std::nullopt);
  // A single byte is enough: the double does not need a real model, only a file at the expected
  // path.
  writeFile(fs::path(directory) / "ggml-base.bin", {0});
  EXPECT_EQ(runTask(service.transcribePcm(std::vector<std::uint8_t>(64), never, "en", VoiceMemoModel::base, ignore)),
            "go forward");
  // The model is present now, so the missing result is due to bytes that are no Opus memo.
  EXPECT_EQ(runTask(service.transcribeMemo({'n', 'o'}, never, "en", VoiceMemoModel::base, ignore)), std::nullopt);
  runTask(service.release());
  fs::remove_all(directory);
}

}  // namespace
}  // namespace qiv::audio
