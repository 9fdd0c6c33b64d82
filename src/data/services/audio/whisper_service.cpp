/*
 * Keeps speech model files on disk and turns recorded audio into text with them. A choice is
 * mapped to a file path, and presence checks, sessions, downloads and deletion all work from that
 * path. For a memo, the audio is decoded to samples, packed into bytes, cut into blocks and sent
 * block by block through a session of its own, and the trimmed texts are joined. A download runs
 * through a temporary file that is renamed only after its size and digest match; cancelDownload
 * reaches it through the shared client and a flag.
 */
#include "data/services/audio/whisper_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <system_error>

#include "core/utils/hashing.h"
#include "data/services/http/https_client.h"
#include "murmel/src/whisper.h"
#include "murmel/src/whisper_live_session.h"
#include "tamboro/src/voice_memo.h"

namespace qiv::audio {
namespace {

namespace fs = std::filesystem;

// Closes the file when an exception unwinds. The result of fclose is lost here, so the success
// path of a download closes by hand to see write errors.
struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// The error_code overload reports a failed lookup as false instead of throwing; a directory at the
// path also counts as missing.
bool fileExists(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// A missing file is no error, and other failures are ignored too, so cleanup cannot hide the error
// that led to it.
void removeIfPresent(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  // For "  hi \n" the first kept index is 2 and the last is 3, so 3 - 2 + 1 = 2 characters are
  // copied.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

PinnedModelFile publishedFile(VoiceMemoModel choice) {
  const domain::VoiceMemoModelInfo info = domain::voiceMemoModelInfo(choice);
  return {info.sizeBytes, info.sha256};
}

}  // namespace

double TranscriptionProgress::fraction() const {
  if (total == 0) return 0;
  // The clamp holds the result in range even if done exceeds total; 3 of 4 gives 0.75.
  return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

std::optional<double> ModelDownloadProgress::fraction() const {
  // With no usable length there is no fraction, which lets a caller tell "unknown" from "nothing
  // received yet".
  if (!total || *total == 0) return std::nullopt;
  return std::clamp(static_cast<double>(received) / static_cast<double>(*total), 0.0, 1.0);
}

const char* TranscriptionCancelled::what() const noexcept { return "TranscriptionCancelled"; }
const char* DownloadCancelled::what() const noexcept { return "DownloadCancelled"; }

WhisperService::WhisperService(ModelDirectory modelDirectory, HttpClientFactory httpClientFactory,
                               DownloadUri downloadUri, PinnedFile pinnedFile)
    : modelDirectory_(std::move(modelDirectory)),
      httpClientFactory_(std::move(httpClientFactory)),
      downloadUri_(std::move(downloadUri)),
      pinnedFile_(pinnedFile ? std::move(pinnedFile) : PinnedFile(&publishedFile)) {}

WhisperService::~WhisperService() {
  if (activeDownload_) activeDownload_->close();
}

std::optional<std::string> WhisperService::pathFor(VoiceMemoModel choice) const {
  const std::optional<WhisperModel> model = domain::voiceMemoModelInfo(choice).model;
  if (!model) return std::nullopt;
  // The directory is asked for on each call, so a changed answer takes effect with the next path.
  return modelDirectory_() + "/" + domain::whisperModelFileName(*model);
}

Task<bool> WhisperService::isPresent(VoiceMemoModel choice) const {
  const std::optional<std::string> path = pathFor(choice);
  co_return path && fileExists(*path);
}

Task<std::unique_ptr<murmel::WhisperLiveSession>> WhisperService::startSession(VoiceMemoModel choice,
                                                                              std::string language) {
  const std::optional<std::string> path = pathFor(choice);
  // Checked before the library is involved, so a model not yet downloaded yields null and not a
  // library error.
  if (!path || !fileExists(*path)) co_return nullptr;
  co_return co_await murmel::startWhisperLiveSession(std::move(language), *path);
}

Task<std::optional<std::string>> WhisperService::transcribeBlock(std::vector<std::uint8_t> block, std::string language,
                                                                 VoiceMemoModel choice) {
  std::unique_ptr<murmel::WhisperLiveSession> session = co_await startSession(choice, std::move(language));
  if (!session) co_return std::nullopt;
  session->feed(std::move(block));
  // The text is taken from stop, after the whole block has been fed; silence can therefore give an
  // empty string, which differs from none.
  co_return trimmed(co_await session->stop());
}

Task<std::optional<std::string>> WhisperService::transcribePcm(std::vector<std::uint8_t> pcm, IsCancelled isCancelled,
                                                               std::string language, VoiceMemoModel choice,
                                                               TranscriptionReport onProgress) {
  if (!isCancelled) throw std::invalid_argument("isCancelled: is required");
  if (!onProgress) throw std::invalid_argument("onProgress: is required");
  // Rounds up so that a short tail gets its own block: 2,000,000 bytes give 2,799,999 / 800,000 =
  // 3 blocks, of 800,000, 800,000 and 400,000 bytes.
  const std::int64_t blocks = static_cast<std::int64_t>((pcm.size() + kBlockBytes - 1) / kBlockBytes);
  if (blocks == 0) co_return std::nullopt;
  onProgress({0, blocks});
  std::string joined;
  for (std::int64_t i = 0; i < blocks; ++i) {
    // Asked between blocks only, so a block already under way finishes first. The throw discards
    // the text gathered so far.
    if (isCancelled()) throw TranscriptionCancelled();
    const std::size_t from = static_cast<std::size_t>(i) * kBlockBytes;
    const std::size_t to = std::min(pcm.size(), from + kBlockBytes);
    std::vector<std::uint8_t> block(pcm.begin() + static_cast<std::ptrdiff_t>(from),
                                    pcm.begin() + static_cast<std::ptrdiff_t>(to));
    const std::optional<std::string> text = co_await transcribeBlock(std::move(block), language, choice);
    if (!text) break;
    // Empty texts are skipped so that they add no extra blank: "a", "" and "b" join to "a b".
    if (!text->empty()) {
      if (!joined.empty()) joined += ' ';
      joined += *text;
    }
    onProgress({i + 1, blocks});
  }
  if (joined.empty()) co_return std::nullopt;
  co_return joined;
}

Task<std::optional<std::string>> WhisperService::transcribeMemo(std::vector<std::uint8_t> oggBytes,
                                                                IsCancelled isCancelled, std::string language,
                                                                VoiceMemoModel choice, TranscriptionReport onProgress) {
  std::optional<tamboro::VoiceMemo> memo = tamboro::VoiceMemo::tryParseOgg(oggBytes);
  if (!memo) co_return std::nullopt;
  const std::vector<std::int16_t> samples = co_await memo->decodeToPcm();
  if (samples.empty()) co_return std::nullopt;
  std::vector<std::uint8_t> pcm(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Goes through the unsigned type so that the shift and mask work on the plain bit pattern, low
    // byte first whatever the host's byte order: -2 becomes 0xFFFE and is stored as FE FF.
    const auto value = static_cast<std::uint16_t>(samples[i]);
    pcm[2 * i] = static_cast<std::uint8_t>(value & 0xff);
    pcm[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  co_return co_await transcribePcm(std::move(pcm), std::move(isCancelled), std::move(language), choice,
                                   std::move(onProgress));
}

Task<void> WhisperService::downloadModel(VoiceMemoModel choice, DownloadReport onProgress) {
  const std::optional<std::string> path = pathFor(choice);
  if (!path) throw std::invalid_argument("model: has no file to download");
  // Presence alone decides here; the size and digest of an existing file are not checked again.
  if (fileExists(*path)) co_return;

  // Dereferencing is valid because pathFor returned a path, which it does only for a choice with a
  // model.
  const WhisperModel model = *domain::voiceMemoModelInfo(choice).model;
  const std::string name = domain::whisperModelName(model);
  const PinnedModelFile pinned = pinnedFile_(choice);
  cancelRequested_ = false;
  std::shared_ptr<HttpsClient> client = httpClientFactory_();
  // Publishes the client so that cancelDownload can close it; the local pointer keeps it alive
  // until the end of this call.
  activeDownload_ = client;
  const std::string part = *path + ".part";
  const std::string uri = downloadUri_(model);

  FilePtr file;
  // Errors are caught and held here, so that success and failure share the cleanup below before
  // the caller hears of either.
  std::exception_ptr failure;
  try {
    std::error_code made;
    fs::create_directories(fs::path(part).parent_path(), made);
    if (made) throw std::runtime_error("Cannot create " + fs::path(part).parent_path().string() + ": " + made.message());

    HttpsResponse response;
    try {
      response = co_await client->get(uri, std::nullopt, CancelToken{});
    } catch (const HttpFailure& transfer) {
      // cancelDownload sets the flag before it closes the client, so a transfer error with the
      // flag set is reported as a cancellation and not as a network failure.
      if (cancelRequested_) throw DownloadCancelled();
      throw ModelDownloadException(std::string("Cannot reach HuggingFace: ") + transfer.what(), uri);
    }
    if (cancelRequested_) throw DownloadCancelled();
    if (response.status != 200) {
      throw ModelDownloadException("HuggingFace answered " + std::to_string(response.status) + " for " + name, uri);
    }
    const std::optional<std::int64_t> total = response.contentLength;
    // A wrong announced length is refused before the temporary file is opened; a missing length is
    // accepted and left to the later checks.
    if (total && *total != pinned.sizeBytes) {
      throw ModelDownloadException("HuggingFace announced " + std::to_string(*total) + " bytes for " + name +
                                       ", but that model has " + std::to_string(pinned.sizeBytes),
                                   uri);
    }

    // Mode "wb" empties a leftover temporary file, so each download starts from byte 0.
    file.reset(std::fopen(part.c_str(), "wb"));
    if (!file) throw std::runtime_error("Cannot write " + part + ": " + std::strerror(errno));
    onProgress({0, total});
    Sha256Hasher hasher;
    std::int64_t received = 0;
    for (;;) {
      GBytesPtr chunk;
      try {
        chunk = co_await client->readChunk(response.body.get(), CancelToken{});
      } catch (const HttpFailure& transfer) {
        if (cancelRequested_) throw DownloadCancelled();
        throw ModelDownloadException(std::string("download interrupted: ") + transfer.what(), uri);
      }
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk.get(), &size));
      // An empty chunk marks the end of the body.
      if (size == 0) break;
      if (cancelRequested_) throw DownloadCancelled();
      // Never more than the model: a server sending on and on fills no disk.
      if (received + static_cast<std::int64_t>(size) > pinned.sizeBytes) {
        throw ModelDownloadException("download is larger than the " + name + " model (" +
                                         std::to_string(pinned.sizeBytes) + " bytes)",
                                     uri);
      }
      if (std::fwrite(data, 1, size, file.get()) != size) {
        throw std::runtime_error("Cannot write " + part + ": " + std::strerror(errno));
      }
      // Hashes the chunks as they are written, so the file need not be read back for the digest.
      hasher.update(std::span<const std::uint8_t>(data, size));
      received += static_cast<std::int64_t>(size);
      onProgress({received, total});
    }
    const bool flushed = std::fflush(file.get()) == 0;
    // Buffered data may fail to reach the disk only now, so both results count. release() gives up
    // ownership first, so the deleter cannot close the file a second time.
    const bool closed = std::fclose(file.release()) == 0;
    if (!flushed || !closed) throw std::runtime_error("Cannot write " + part + ": " + std::strerror(errno));
    // An announced length was already matched against the pinned size, so both branches give the
    // same number.
    const std::int64_t expected = total.value_or(pinned.sizeBytes);
    if (received != expected) {
      throw ModelDownloadException("download ended early: " + std::to_string(received) + " of " +
                                       std::to_string(expected) + " bytes",
                                   uri);
    }
    if (toHex(hasher.finish()) != pinned.sha256) {
      throw ModelDownloadException("the downloaded " + name + " model does not match its published checksum", uri);
    }
    std::error_code renamed;
    // The last step, reached only after the size and digest checks; the temporary file lies in the
    // same directory as its target.
    fs::rename(part, *path, renamed);
    if (renamed) throw std::runtime_error("Cannot rename " + part + ": " + renamed.message());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The file is closed before it is removed; reset does nothing if it was not opened or is
    // already closed.
    file.reset();
    removeIfPresent(part);
  }
  // Cleared only if it is still this call's client, so a newer download's entry stays in place.
  if (activeDownload_ == client) activeDownload_.reset();
  cancelRequested_ = false;
  client->close();
  if (failure) std::rethrow_exception(failure);
}

// Returns without waiting: the running downloadModel call notices the closed client or the flag,
// removes its temporary file and throws DownloadCancelled to its own caller.
void WhisperService::cancelDownload() {
  if (!activeDownload_) return;
  cancelRequested_ = true;
  activeDownload_->close();
}

Task<void> WhisperService::deleteModel(VoiceMemoModel choice) {
  const std::optional<std::string> path = pathFor(choice);
  if (!path) co_return;
  removeIfPresent(*path);
  // Also clears a temporary file left behind, for example by a process that ended in the middle of
  // a download.
  removeIfPresent(*path + ".part");
}

Task<void> WhisperService::release() { co_await murmel::Whisper::releaseModel(); }

}  // namespace qiv::audio
