#include "data/services/update/update_service.h"

#include <glib.h>
#include <libsoup/soup.h>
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
#include "core/utils/hashing.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUserAgent = "qiv-update-check";
constexpr int kMaxRedirects = 5;
constexpr gsize kChunkBytes = 64 * 1024;
constexpr const char* kRelaunchScript = "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"";

// A failure of the HTTP client or of the connection (including a refused
// address); each caller puts its own words in front of the message.
class HttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct UriUnref {
  void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;
template <typename T>
struct ObjectUnref {
  void operator()(T* object) const noexcept { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;
struct BytesUnref {
  void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

struct Response {
  ObjectPtr<SoupMessage> message;
  ObjectPtr<GInputStream> body;
  guint status = 0;
  std::optional<std::int64_t> contentLength;
};

// A token that fires when `outer` does or when `duration` has passed,
// whichever comes first; expired() tells which. Lives in the awaiting frame.
class Deadline {
 public:
  Deadline(const CancelToken& outer, std::chrono::milliseconds duration)
      : outer_(outer, [this] { source_.cancel(); }) {
    timer_ = g_timeout_add(static_cast<guint>(duration.count()), &Deadline::onTimer, this);
  }
  ~Deadline() {
    if (timer_ != 0) g_source_remove(timer_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  CancelToken token() const { return source_.token(); }
  bool expired() const { return expired_; }

 private:
  static gboolean onTimer(gpointer self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->timer_ = 0;
    deadline->expired_ = true;
    deadline->source_.cancel();
    return G_SOURCE_REMOVE;
  }

  CancelSource source_;
  CancelRegistration outer_;
  guint timer_ = 0;
  bool expired_ = false;
};

// `text` as an https address; HttpFailure for anything else, so that no
// download and no redirect ever leaves certificate-checked transport.
UriPtr httpsAddress(const std::string& text) {
  GError* raw = nullptr;
  UriPtr uri(g_uri_parse(text.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &raw));
  ErrorPtr error(raw);
  if (!uri) throw HttpFailure("invalid address " + text);
  const char* scheme = g_uri_get_scheme(uri.get());
  if (scheme == nullptr || g_ascii_strcasecmp(scheme, "https") != 0 || g_uri_get_host(uri.get()) == nullptr) {
    throw HttpFailure("refusing " + text + ": only https addresses are allowed");
  }
  return uri;
}

// GET `url`, following up to kMaxRedirects https redirects. Throws
// HttpFailure, or OperationCancelled when `cancel` fires.
Task<Response> send(SoupSession* session, std::string url, std::optional<std::string> accept, CancelToken cancel) {
  if (session == nullptr) throw HttpFailure("the update check was closed");
  UriPtr uri = httpsAddress(url);
  for (int hop = 0;; ++hop) {
    Response response;
    response.message.reset(soup_message_new_from_uri("GET", uri.get()));
    soup_message_add_flags(response.message.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(response.message.get());
    soup_message_headers_replace(headers, "User-Agent", kUserAgent);
    if (accept) soup_message_headers_replace(headers, "Accept", accept->c_str());
    SoupMessage* message = response.message.get();
    AsyncResultPtr result = co_await gioOperation(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          soup_session_send_async(session, message, G_PRIORITY_DEFAULT, cancellable, callback, data);
        },
        cancel);
    GError* raw = nullptr;
    response.body.reset(soup_session_send_finish(session, result.get(), &raw));
    ErrorPtr error(raw);
    if (!response.body) throw HttpFailure(error ? error->message : "no answer");
    response.status = soup_message_get_status(message);
    SoupMessageHeaders* answer = soup_message_get_response_headers(message);
    const char* location = soup_message_headers_get_one(answer, "Location");
    if (SOUP_STATUS_IS_REDIRECTION(response.status) && response.status != 304 && location != nullptr) {
      if (hop == kMaxRedirects) throw HttpFailure("too many redirects");
      GError* resolveRaw = nullptr;
      UriPtr next(g_uri_parse_relative(uri.get(), location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &resolveRaw));
      ErrorPtr resolveError(resolveRaw);
      if (!next) throw HttpFailure(std::string("invalid redirect to ") + location);
      char* text = g_uri_to_string(next.get());
      std::string target = text;
      g_free(text);
      uri = httpsAddress(target);
      continue;
    }
    if (soup_message_headers_get_encoding(answer) == SOUP_ENCODING_CONTENT_LENGTH) {
      response.contentLength = soup_message_headers_get_content_length(answer);
    }
    co_return response;
  }
}

// The next chunk of `body`; empty at its end. Throws HttpFailure, or
// OperationCancelled when `cancel` fires (at once, also mid-read).
Task<BytesPtr> readChunk(GInputStream* body, CancelToken cancel) {
  AsyncResultPtr result = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_input_stream_read_bytes_async(body, kChunkBytes, G_PRIORITY_DEFAULT, cancellable, callback, data);
      },
      cancel);
  GError* raw = nullptr;
  BytesPtr bytes(g_input_stream_read_bytes_finish(body, result.get(), &raw));
  ErrorPtr error(raw);
  if (!bytes) throw HttpFailure(error ? error->message : "read failed");
  co_return bytes;
}

// The whole body, at most `limit` bytes (HttpFailure beyond it).
Task<std::string> readAll(GInputStream* body, std::int64_t limit, CancelToken cancel) {
  std::string text;
  for (;;) {
    BytesPtr chunk = co_await readChunk(body, cancel);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
    if (size == 0) co_return text;
    if (static_cast<std::int64_t>(text.size() + size) > limit) throw HttpFailure("the answer is too large");
    text.append(data, size);
  }
}

std::string errnoText() { return std::strerror(errno); }

std::optional<std::string> environmentAppImage() {
  const char* value = std::getenv("APPIMAGE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void leaveSession(gpointer) { setsid(); }

}  // namespace

UpdateService::UpdateService() : UpdateService([] {
  UpdateServiceOptions options;
  options.appImagePath = environmentAppImage();
  return options;
}()) {}

UpdateService::UpdateService(UpdateServiceOptions options) : options_(std::move(options)) {
  if (options_.appImagePath && options_.appImagePath->empty()) options_.appImagePath.reset();
  session_ = soup_session_new();
  g_object_set(session_, "user-agent", kUserAgent, "timeout",
               static_cast<guint>(std::max<std::int64_t>(1, options_.idleTimeout.count() / 1000)), nullptr);
  if (!options_.trustedCertificates.empty()) {
    GError* raw = nullptr;
    GTlsDatabase* database = g_tls_file_database_new(options_.trustedCertificates.c_str(), &raw);
    ErrorPtr error(raw);
    if (database != nullptr) {
      soup_session_set_tls_database(session_, database);
      g_object_unref(database);
    } else {
      g_warning("Cannot read the trusted certificates %s: %s", options_.trustedCertificates.c_str(),
                error ? error->message : "");
    }
  }
}

UpdateService::~UpdateService() { close(); }

std::unique_ptr<UpdateService> UpdateService::createForTesting(UpdateServiceOptions options) {
  return std::unique_ptr<UpdateService>(new UpdateService(std::move(options)));
}

void UpdateService::close() {
  if (session_ == nullptr) return;
  soup_session_abort(session_);
  g_object_unref(session_);
  session_ = nullptr;
}

Task<ReleaseInfo> UpdateService::fetchLatest() {
  Deadline deadline(CancelToken{}, options_.requestTimeout);
  std::string body;
  try {
    Response response =
        co_await send(session_, options_.latestReleaseUri, std::string("application/vnd.github+json"), deadline.token());
    if (response.status != 200) {
      throw UpdateException("GitHub answered " + std::to_string(response.status) + " for the latest release");
    }
    body = co_await readAll(response.body.get(), options_.maxReleaseDataBytes, deadline.token());
  } catch (const OperationCancelled&) {
    if (deadline.expired()) throw UpdateException("GitHub did not answer in time");
    throw;
  } catch (const HttpFailure& failure) {
    throw UpdateException(std::string("Cannot reach GitHub: ") + failure.what());
  }
  try {
    co_return ReleaseInfo::fromGitHubJson(nlohmann::json::parse(body));
  } catch (const nlohmann::json::parse_error& error) {
    throw UpdateException(std::string("Unexpected release data: ") + error.what());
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
    Response response = co_await send(session_, sums->downloadUrl, std::nullopt, deadline.token());
    if (response.status != 200) {
      throw UpdateException("Checksum download failed: server answered " + std::to_string(response.status));
    }
    text = co_await readAll(response.body.get(), options_.maxChecksumBytes, deadline.token());
  } catch (const OperationCancelled&) {
    if (deadline.expired()) throw UpdateException("Checksum download timed out");
    throw UpdateCancelled();
  } catch (const HttpFailure& failure) {
    throw UpdateException(std::string("Checksum download failed: ") + failure.what());
  }
  std::map<std::string, std::string> digests = parseSha256Sums(text);
  auto found = digests.find(filename);
  if (found == digests.end()) throw UpdateException(filename + " is not listed in SHA256SUMS");
  co_return found->second;
}

Task<void> UpdateService::installAppImage(ReleaseInfo release, CancelToken cancel, Progress onProgress) {
  if (!options_.appImagePath) throw UpdateException("Not running from an AppImage");
  std::optional<ReleaseAsset> asset = release.assetFor();
  if (!asset) throw UpdateException("Release " + release.tag + " has no Linux AppImage");
  std::string digest = co_await expectedSha256(release, asset->name, cancel);
  if (cancel.isCancelled()) throw UpdateCancelled();

  const fs::path appImage(*options_.appImagePath);
  const fs::path directory = appImage.parent_path().empty() ? fs::path(".") : appImage.parent_path();
  const fs::path temporary = directory / ("." + appImage.filename().string() + ".update");
  {
    FilePtr file(std::fopen(temporary.c_str(), "wb"));
    if (!file || std::fflush(file.get()) != 0) {
      throw UpdateException("Cannot write to " + directory.string() + "; download the new version manually");
    }
  }

  std::exception_ptr failure;
  try {
    co_await download(*asset, temporary.string(), digest, cancel, std::move(onProgress));

    struct stat running {};
    if (::stat(appImage.c_str(), &running) != 0) {
      throw UpdateException("Cannot make the new AppImage executable: " + errnoText());
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>((running.st_mode & 0777) | S_IXUSR));
    const char* argv[] = {"chmod", mode, temporary.c_str(), nullptr};
    GError* raw = nullptr;
    ObjectPtr<GSubprocess> chmod(g_subprocess_newv(
        argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &raw));
    ErrorPtr spawnError(raw);
    if (!chmod) throw UpdateException(std::string("Cannot make the new AppImage executable: ") + spawnError->message);
    GSubprocess* process = chmod.get();
    AsyncResultPtr result = co_await gioOperation(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          g_subprocess_communicate_utf8_async(process, nullptr, cancellable, callback, data);
        },
        cancel);
    char* errors = nullptr;
    raw = nullptr;
    gboolean finished = g_subprocess_communicate_utf8_finish(process, result.get(), nullptr, &errors, &raw);
    ErrorPtr waitError(raw);
    std::string said = errors != nullptr ? errors : (waitError ? waitError->message : "");
    g_free(errors);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    if (!finished || !g_subprocess_get_if_exited(process) || g_subprocess_get_exit_status(process) != 0) {
      throw UpdateException("Cannot make the new AppImage executable: " + said);
    }

    if (std::rename(temporary.c_str(), appImage.c_str()) != 0) {
      throw UpdateException("Cannot replace " + appImage.string() + ": " + errnoText());
    }
  } catch (const UpdateCancelled&) {
    failure = std::current_exception();
  } catch (const OperationCancelled&) {
    failure = std::make_exception_ptr(UpdateCancelled());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    std::rethrow_exception(failure);
  }
}

Task<void> UpdateService::download(ReleaseAsset asset, std::string temporaryPath, std::string expectedDigest,
                                   CancelToken cancel, Progress onProgress) {
  Response response;
  try {
    response = co_await send(session_, asset.downloadUrl, std::nullopt, cancel);
  } catch (const HttpFailure& failure) {
    throw UpdateException(std::string("Download failed: ") + failure.what());
  }
  if (response.status != 200) {
    throw UpdateException("Download failed: server answered " + std::to_string(response.status));
  }
  std::optional<std::int64_t> total = response.contentLength;
  if (!total && asset.size >= 1) total = asset.size;

  FilePtr file(std::fopen(temporaryPath.c_str(), "wb"));
  if (!file) throw UpdateException("Cannot save the download: " + errnoText());
  Sha256Hasher hasher;
  std::int64_t received = 0;
  for (;;) {
    BytesPtr chunk;
    try {
      chunk = co_await readChunk(response.body.get(), cancel);
    } catch (const HttpFailure& failure) {
      throw UpdateException(std::string("Download interrupted: ") + failure.what());
    }
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk.get(), &size));
    if (size == 0) break;
    if (cancel.isCancelled()) throw UpdateCancelled();
    if (received + static_cast<std::int64_t>(size) > options_.maxAppImageBytes) {
      throw UpdateException("Download interrupted: the file is larger than any AppImage release");
    }
    if (std::fwrite(data, 1, size, file.get()) != size) throw UpdateException("Cannot save the download: " + errnoText());
    hasher.update(std::span<const std::uint8_t>(data, size));
    received += static_cast<std::int64_t>(size);
    if (onProgress) onProgress(received, total);
  }
  if (std::fflush(file.get()) != 0) throw UpdateException("Cannot save the download: " + errnoText());
  file.reset();
  if (cancel.isCancelled()) throw UpdateCancelled();
  if (toHex(hasher.finish()) != expectedDigest) {
    throw UpdateException("The downloaded file does not match its published checksum");
  }
}

void UpdateService::startRelaunch(int pid) {
  if (!options_.appImagePath) return;
  std::string pidText = std::to_string(pid);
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
  ErrorPtr error(raw);
  if (!started) throw UpdateException(std::string("Cannot restart: ") + (error ? error->message : ""));
}

Task<void> UpdateService::scheduleRelaunch() {
  startRelaunch(static_cast<int>(getpid()));
  co_return;
}

Task<void> UpdateService::scheduleRelaunchForTesting(int pid) {
  startRelaunch(pid);
  co_return;
}

}  // namespace qiv
