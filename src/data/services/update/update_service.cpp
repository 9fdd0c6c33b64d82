/*
 * Checks for, verifies and installs a new AppImage, and turns failures along the way into messages
 * the user can read. A release from fetchLatest goes into installAppImage, which first gets the
 * published digest through expectedSha256, then has download stream the asset into a temporary
 * file while hashing it, and only after a match sets the mode and renames the file into place.
 * Relaunching is a separate step that hands the process id and path to a shell. The coroutines
 * share client_ and options_ and use them after resuming, so the service must outlive every task
 * it has started.
 */
#include "data/services/update/update_service.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/async/gio_operation.h"
#include "core/async/scoped_connection.h"
#include "core/async/timer_source.h"
#include "core/utils/bounded_json.h"
#include "core/utils/hashing.h"
#include "data/services/http/https_client.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUserAgent = "qiv-update-check";
// $1 is the process id to wait for and $2 the program to run. kill -0 sends no signal and only
// tells whether the process exists, so the loop polls every 0.2 s until it is gone, and exec then
// replaces the shell with the program.
constexpr const char* kRelaunchScript = "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"";

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// A token that fires when `outer` does or when `duration` has passed,
// whichever comes first; expired() tells which. Lives in the awaiting frame.
class Deadline {
 public:
  Deadline(const CancelToken& outer, std::chrono::milliseconds duration)
      : outer_(outer, [this] { source_.cancel(); }), timer_(startTimer(duration, [this] {
          // Set before cancelling, so that code woken by the cancellation already sees expired()
          // as true and can tell a timeout from a cancel by the caller.
          expired_ = true;
          source_.cancel();
          return false;
        })) {}
  // Both callbacks capture `this`, so a copy would leave them pointing at the wrong object.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  CancelToken token() const { return source_.token(); }
  bool expired() const { return expired_; }

 private:
  // Declared before the registration and the timer because their callbacks cancel it: it is built
  // before them and destroyed after them.
  CancelSource source_;
  CancelRegistration outer_;
  ScopedConnection timer_;
  bool expired_ = false;
};

std::string errnoText() { return std::strerror(errno); }

std::optional<std::string> environmentAppImage() {
  const char* value = std::getenv("APPIMAGE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Runs in the forked child before exec, where only async-signal-safe calls such as setsid are
// allowed.
void leaveSession(gpointer) { setsid(); }

}  // namespace

UpdateService::UpdateService() : UpdateService([] {
  UpdateServiceOptions options;
  options.appImagePath = environmentAppImage();
  return options;
}()) {}

UpdateService::UpdateService(UpdateServiceOptions options) : options_(std::move(options)) {
  // An empty path becomes "none" here, so the other methods need only test whether the optional
  // holds a value.
  if (options_.appImagePath && options_.appImagePath->empty()) options_.appImagePath.reset();
  client_ = std::make_unique<HttpsClient>(HttpsClientOptions{.userAgent = kUserAgent,
                                                             .trustedCertificates = options_.trustedCertificates,
                                                             .idleTimeout = options_.idleTimeout});
}

UpdateService::~UpdateService() { close(); }

std::unique_ptr<UpdateService> UpdateService::createForTesting(UpdateServiceOptions options) {
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<UpdateService>(new UpdateService(std::move(options)));
}

void UpdateService::close() { client_->close(); }

Task<ReleaseInfo> UpdateService::fetchLatest() {
  // There is no outer token to pass on, so within this deadline only the timer fires. One deadline
  // covers both the answer and its body: with the default 20 s, an answer after 15 s leaves 5 s
  // for reading the body.
  Deadline deadline(CancelToken{}, options_.requestTimeout);
  std::string body;
  try {
    HttpsResponse response =
        co_await client_->get(options_.latestReleaseUri, std::string("application/vnd.github+json"), deadline.token());
    if (response.status != 200) {
      throw UpdateException("GitHub answered " + std::to_string(response.status) + " for the latest release");
    }
    body = co_await readHttpBody(response.body.get(), options_.maxReleaseDataBytes, deadline.token());
  } catch (const OperationCancelled&) {
    if (deadline.expired()) throw UpdateException("GitHub did not answer in time");
    // The timer did not fire, so the cancellation came from elsewhere and is passed on unchanged
    // rather than reported as a timeout.
    throw;
  } catch (const HttpFailure& failure) {
    throw UpdateException(std::string("Cannot reach GitHub: ") + failure.what());
  }
  nlohmann::json release = parseBoundedJson<nlohmann::json>(body);
  // Malformed JSON shows up as a discarded value, which has to be caught before fromGitHubJson
  // reads members from it.
  if (release.is_discarded()) throw UpdateException("Unexpected release data: not JSON");
  try {
    co_return ReleaseInfo::fromGitHubJson(release);
  } catch (const ReleaseFormatError& error) {
    throw UpdateException(std::string("Unexpected release data: ") + error.what());
  } catch (const ReleaseTypeError&) {
    throw UpdateException("Unexpected release data");
  } catch (const nlohmann::json::exception&) {
    throw UpdateException("Unexpected release data");
  }
}

Task<std::string> UpdateService::expectedSha256(ReleaseInfo release, std::string filename, CancelToken cancel) {
  std::optional<ReleaseAsset> sums = release.assetNamed("SHA256SUMS");
  if (!sums) throw UpdateException("Release " + release.tag + " publishes no checksums; download it manually");
  Deadline deadline(cancel, options_.requestTimeout);
  std::string text;
  try {
    HttpsResponse response = co_await client_->get(sums->downloadUrl, std::nullopt, deadline.token());
    if (response.status != 200) {
      throw UpdateException("Checksum download failed: server answered " + std::to_string(response.status));
    }
    text = co_await readHttpBody(response.body.get(), options_.maxChecksumBytes, deadline.token());
  } catch (const OperationCancelled&) {
    // The deadline's token fires for the caller's cancel as well as for the timer, so expired()
    // decides between an error to show and a silent UpdateCancelled.
    if (deadline.expired()) throw UpdateException("Checksum download timed out");
    throw UpdateCancelled();
  } catch (const HttpFailure& failure) {
    throw UpdateException(std::string("Checksum download failed: ") + failure.what());
  }
  std::map<std::string, std::string> digests = parseSha256Sums(text);
  // The lookup is exact, including case: the asset's name must appear in the checksum file just as
  // the release data spells it.
  auto found = digests.find(filename);
  if (found == digests.end()) throw UpdateException(filename + " is not listed in SHA256SUMS");
  co_return found->second;
}

Task<void> UpdateService::installAppImage(ReleaseInfo release, CancelToken cancel, Progress onProgress) {
  if (!options_.appImagePath) throw UpdateException("Not running from an AppImage");
  std::optional<ReleaseAsset> asset = release.assetFor();
  if (!asset) throw UpdateException("Release " + release.tag + " has no Linux AppImage");
  std::string digest = co_await expectedSha256(release, asset->name, cancel);
  // A cancel may arrive after the checksum has been read; stopping here leaves no file behind.
  if (cancel.isCancelled()) throw UpdateCancelled();

  const fs::path appImage(*options_.appImagePath);
  // A bare name such as "qiv.AppImage" has an empty parent path, which stands for the current
  // directory.
  const fs::path directory = appImage.parent_path().empty() ? fs::path(".") : appImage.parent_path();
  // For /opt/qiv.AppImage this gives /opt/.qiv.AppImage.update. Staying in the same directory
  // keeps both names on one file system, which rename needs.
  const fs::path temporary = directory / ("." + appImage.filename().string() + ".update");
  {
    // Tries the directory before the large transfer, so a read-only location is reported at once.
    // The block closes the file again before download reopens and truncates it.
    FilePtr file(std::fopen(temporary.c_str(), "wb"));
    if (!file || std::fflush(file.get()) != 0) {
      throw UpdateException("Cannot write to " + directory.string() + "; download the new version manually");
    }
  }

  std::exception_ptr failure;
  try {
    // Throws on a digest mismatch, so the steps below run only for a file that matched.
    co_await download(*asset, temporary.string(), digest, cancel, std::move(onProgress));

    struct stat running {};
    if (::stat(appImage.c_str(), &running) != 0) {
      throw UpdateException("Cannot make the new AppImage executable: " + errnoText());
    }
    char mode[8];
    // Keeps the permission bits and adds execution for the owner: 0644 becomes "744", while 0755
    // stays "755".
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>((running.st_mode & 0777) | S_IXUSR));
    const char* argv[] = {"chmod", mode, temporary.c_str(), nullptr};
    GError* raw = nullptr;
    GObjectPtr<GSubprocess> chmod(g_subprocess_newv(
        argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &raw));
    GErrorPtr spawnError(raw);
    if (!chmod) throw UpdateException(std::string("Cannot make the new AppImage executable: ") + spawnError->message);
    GSubprocess* process = chmod.get();
    // `process` is a borrowed pointer; `chmod` holds the reference in this frame while the
    // coroutine is suspended.
    AsyncResultPtr result = co_await gioOperation(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          g_subprocess_communicate_utf8_async(process, nullptr, cancellable, callback, data);
        },
        cancel);
    char* errors = nullptr;
    // GLib expects the error pointer to be null on entry.
    raw = nullptr;
    gboolean finished = g_subprocess_communicate_utf8_finish(process, result.get(), nullptr, &errors, &raw);
    GErrorPtr waitError(raw);
    std::string said = errors != nullptr ? errors : (waitError ? waitError->message : "");
    g_free(errors);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    // The order matters: an exit status may be read only when the process ended normally, not when
    // a signal killed it.
    if (!finished || !g_subprocess_get_if_exited(process) || g_subprocess_get_exit_status(process) != 0) {
      throw UpdateException("Cannot make the new AppImage executable: " + said);
    }

    // The last step that can fail. The rename swaps the directory entry in one go, and the running
    // process keeps using the old file it has open.
    if (std::rename(temporary.c_str(), appImage.c_str()) != 0) {
      throw UpdateException("Cannot replace " + appImage.string() + ": " + errnoText());
    }
  } catch (const UpdateCancelled&) {
    failure = std::current_exception();
  } catch (const OperationCancelled&) {
    // A cancelled request or wait surfaces as the general type; callers are promised
    // UpdateCancelled.
    failure = std::make_exception_ptr(UpdateCancelled());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::error_code ignored;
    // An error while removing is dropped so that the original failure is the one that reaches the
    // caller.
    fs::remove(temporary, ignored);
    std::rethrow_exception(failure);
  }
}

Task<void> UpdateService::download(ReleaseAsset asset, std::string temporaryPath, std::string expectedDigest,
                                   CancelToken cancel, Progress onProgress) {
  HttpsResponse response;
  try {
    response = co_await client_->get(asset.downloadUrl, std::nullopt, cancel);
  } catch (const HttpFailure& failure) {
    throw UpdateException(std::string("Download failed: ") + failure.what());
  }
  if (response.status != 200) {
    throw UpdateException("Download failed: server answered " + std::to_string(response.status));
  }
  std::optional<std::int64_t> total = response.contentLength;
  // Without a length from the server the release data's size serves as the total; a size of 0
  // means unknown, so the total stays empty.
  if (!total && asset.size >= 1) total = asset.size;

  FilePtr file(std::fopen(temporaryPath.c_str(), "wb"));
  if (!file) throw UpdateException("Cannot save the download: " + errnoText());
  Sha256Hasher hasher;
  std::int64_t received = 0;
  for (;;) {
    GBytesPtr chunk;
    try {
      chunk = co_await readHttpChunk(response.body.get(), cancel);
    } catch (const HttpFailure& failure) {
      throw UpdateException(std::string("Download interrupted: ") + failure.what());
    }
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk.get(), &size));
    // An empty chunk marks the end of the body.
    if (size == 0) break;
    if (cancel.isCancelled()) throw UpdateCancelled();
    // Checked before writing, so the file never grows past the cap; a download of exactly the cap
    // still passes.
    if (received + static_cast<std::int64_t>(size) > options_.maxAppImageBytes) {
      throw UpdateException("Download interrupted: the file is larger than any AppImage release");
    }
    if (std::fwrite(data, 1, size, file.get()) != size) throw UpdateException("Cannot save the download: " + errnoText());
    // Hashing the same bytes as they are written avoids reading the file again and holding it in
    // memory.
    hasher.update(std::span<const std::uint8_t>(data, size));
    received += static_cast<std::int64_t>(size);
    if (onProgress) onProgress(received, total);
  }
  // Buffered bytes may first meet a full disk here, so the flush is checked before the file is
  // closed.
  if (std::fflush(file.get()) != 0) throw UpdateException("Cannot save the download: " + errnoText());
  file.reset();
  if (cancel.isCancelled()) throw UpdateCancelled();
  // This is a plain text comparison, so both digests must use the same letter case;
  // parseSha256Sums delivers lower case.
  if (toHex(hasher.finish()) != expectedDigest) {
    throw UpdateException("The downloaded file does not match its published checksum");
  }
}

void UpdateService::startRelaunch(int pid) {
  if (!options_.appImagePath) return;
  std::string pidText = std::to_string(pid);
  // The argument after the script becomes $0, so the process id is $1 and the path $2. Passing the
  // path as an argument instead of pasting it into the script keeps spaces and quotes in it
  // intact.
  const char* argv[] = {"/bin/sh", "-c", kRelaunchScript, "qiv-relaunch", pidText.c_str(),
                        options_.appImagePath->c_str(), nullptr};
  // Without DO_NOT_REAP_CHILD GLib starts the shell through an intermediate
  // child, so it is nobody's child here; setsid takes it out of this
  // session, so that closing the terminal or the process group spares it.
  GError* raw = nullptr;
  gboolean started = g_spawn_async(
      nullptr, const_cast<char**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      &leaveSession, nullptr, nullptr, &raw);
  GErrorPtr error(raw);
  if (!started) throw UpdateException(std::string("Cannot restart: ") + (error ? error->message : ""));
}

Task<void> UpdateService::scheduleRelaunch() {
  // The waiting happens in the shell, so this returns without delay; the AppImage starts only once
  // the caller has ended this process.
  startRelaunch(static_cast<int>(getpid()));
  co_return;
}

Task<void> UpdateService::scheduleRelaunchForTesting(int pid) {
  startRelaunch(pid);
  co_return;
}

}  // namespace qiv
