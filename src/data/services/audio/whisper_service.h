// The speech model files and the transcription of recorded audio: where the
// model files live, whether the chosen one is present, downloading one
// through a ".part" file and deleting it again, and transcribing a memo in
// blocks of 25 seconds, one live session of the speech library per block.
//
// Main loop only; one service per process. A downloaded model goes to a
// native parser, so a download is kept only when it has exactly the
// model's known size and pinned SHA-256, and the model file comes into
// being only by renaming the checked ".part" file: a model file is always
// complete, and no ".part" file outlives a failed download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "domain/entities/voice_memo_model.h"

namespace qiv {
class HttpsClient;
namespace murmel {
class WhisperLiveSession;
}
}  // namespace qiv

namespace qiv::audio {

using domain::VoiceMemoModel;
using domain::WhisperModel;

// Blocks of transcribed audio, done of total.
struct TranscriptionProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  // 0 when total is 0, else done / total within 0..1.
  double fraction() const;
  bool operator==(const TranscriptionProgress&) const = default;
};

// Bytes of a model download written so far, of the length the server
// announced (none when it announced none).
struct ModelDownloadProgress {
  std::int64_t received = 0;
  std::optional<std::int64_t> total;
  // none when total is none or 0, else received / total within 0..1.
  std::optional<double> fraction() const;
  bool operator==(const ModelDownloadProgress&) const = default;
};

// what(): "TranscriptionCancelled".
class TranscriptionCancelled : public OperationCancelled {
 public:
  const char* what() const noexcept override;
};

// what(): "DownloadCancelled".
class DownloadCancelled : public OperationCancelled {
 public:
  const char* what() const noexcept override;
};

// A download that failed over HTTP: its status, the transfer, or a body
// that is not the model. what() is the message; uri() the address asked.
class ModelDownloadException : public std::runtime_error {
 public:
  ModelDownloadException(const std::string& message, std::string uri)
      : std::runtime_error(message), uri_(std::move(uri)) {}
  const std::string& uri() const { return uri_; }

 private:
  std::string uri_;
};

// What a model file must be to be kept.
struct PinnedModelFile {
  std::int64_t sizeBytes = 0;
  std::string sha256;  // lower-case hex
};

class WhisperService {
 public:
  using ModelDirectory = std::function<std::string()>;
  using HttpClientFactory = std::function<std::shared_ptr<HttpsClient>()>;
  using DownloadUri = std::function<std::string(WhisperModel)>;
  using PinnedFile = std::function<PinnedModelFile(VoiceMemoModel)>;
  using IsCancelled = std::function<bool()>;
  using TranscriptionReport = std::function<void(TranscriptionProgress)>;
  using DownloadReport = std::function<void(ModelDownloadProgress)>;

  // Bytes of 16-bit mono PCM at 16 kHz in one block: 25 seconds.
  static constexpr std::size_t kBlockBytes = 800000;

  // `pinnedFile` defaults to the sizes and digests of VoiceMemoModelInfo.
  WhisperService(ModelDirectory modelDirectory, HttpClientFactory httpClientFactory, DownloadUri downloadUri,
                 PinnedFile pinnedFile = {});
  virtual ~WhisperService();
  WhisperService(const WhisperService&) = delete;
  WhisperService& operator=(const WhisperService&) = delete;

  // "<model directory>/ggml-<name>.bin"; none for a choice without a model.
  std::optional<std::string> pathFor(VoiceMemoModel choice) const;
  [[nodiscard]] Task<bool> isPresent(VoiceMemoModel choice) const;

  // A live session over the choice's model file; null when the choice has
  // none or the file is missing. Throws murmel::WhisperException when the
  // library cannot start.
  [[nodiscard]] Task<std::unique_ptr<murmel::WhisperLiveSession>> startSession(VoiceMemoModel choice,
                                                                               std::string language);

  // The text of one block of PCM, trimmed (possibly empty); none when no
  // session could be opened.
  [[nodiscard]] virtual Task<std::optional<std::string>> transcribeBlock(std::vector<std::uint8_t> block,
                                                                         std::string language, VoiceMemoModel choice);

  // 16-bit little-endian mono PCM at 16 kHz, in blocks of kBlockBytes, the
  // texts joined by one blank; none when there is no audio, no text, or a
  // block could not be transcribed. `isCancelled` is asked before each
  // block (TranscriptionCancelled); `onProgress` hears (0, blocks) and then
  // each finished block. Both are required.
  [[nodiscard]] Task<std::optional<std::string>> transcribePcm(std::vector<std::uint8_t> pcm, IsCancelled isCancelled,
                                                               std::string language, VoiceMemoModel choice,
                                                               TranscriptionReport onProgress);
  // transcribePcm over a memo's Ogg Opus bytes decoded at 16 kHz; none when
  // they are not a memo or hold no samples.
  [[nodiscard]] Task<std::optional<std::string>> transcribeMemo(std::vector<std::uint8_t> oggBytes,
                                                                IsCancelled isCancelled, std::string language,
                                                                VoiceMemoModel choice, TranscriptionReport onProgress);

  // Downloads the choice's model file unless it is present. Throws
  // std::invalid_argument ("model: has no file to download") for a choice
  // without a file, ModelDownloadException, DownloadCancelled, or
  // std::runtime_error when the file cannot be written.
  [[nodiscard]] Task<void> downloadModel(VoiceMemoModel choice, DownloadReport onProgress);
  // Stops the running download at once; nothing without one.
  void cancelDownload();
  bool isDownloading() const { return activeDownload_ != nullptr; }

  // Deletes the choice's model file and its ".part" file, where they exist.
  [[nodiscard]] Task<void> deleteModel(VoiceMemoModel choice);

  // Unloads the model the speech library keeps between sessions.
  [[nodiscard]] Task<void> release();

 private:
  ModelDirectory modelDirectory_;
  HttpClientFactory httpClientFactory_;
  DownloadUri downloadUri_;
  PinnedFile pinnedFile_;
  std::shared_ptr<HttpsClient> activeDownload_;
  bool cancelRequested_ = false;
};

}  // namespace qiv::audio
