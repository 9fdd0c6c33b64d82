// Asks the release service for the latest release, installs its AppImage
// over the running one after checking the published SHA-256, and starts the
// new AppImage once this process has ended.
//
// Main loop only. One service per opening of the update dialog. Every
// address it fetches, the release data's, every asset's and every
// redirect's, must be https and is checked against the trusted
// certificates; a plain or unverifiable address fails like an unreachable
// server. Requests send "User-Agent: qiv-update-check"; at most 5 redirects
// are followed.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "data/services/update/release_info.h"


namespace qiv {

class HttpsClient;

// A failure the user reads; what() is the whole message.
class UpdateException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string message() const { return what(); }
};

// The installation stopped because the user cancelled it. Shown to nobody.
class UpdateCancelled : public OperationCancelled {};

struct UpdateServiceOptions {
  // The release service's latest-release endpoint.
  std::string latestReleaseUri = "https://api.github.com/repos/zelvar/qiv/releases/latest";
  // The running AppImage; none when not running from one.
  std::optional<std::string> appImagePath;
  // PEM file of the certificates to trust instead of the system's; empty
  // for the system's.
  std::string trustedCertificates;
  // The whole release check and the whole checksum fetch.
  std::chrono::milliseconds requestTimeout{20000};
  // A connection that neither sends nor receives for this long fails; the
  // AppImage download has no other time limit.
  std::chrono::milliseconds idleTimeout{60000};
  // Caps on what is read: the release data and the checksum file are
  // small, the AppImage is not held in memory but is still bounded.
  std::int64_t maxReleaseDataBytes = 4 * 1024 * 1024;
  std::int64_t maxChecksumBytes = 1024 * 1024;
  std::int64_t maxAppImageBytes = std::int64_t{4} * 1024 * 1024 * 1024;
};

class UpdateService {
 public:
  // Bytes received so far and the expected total (none when unknown).
  using Progress = std::function<void(std::int64_t received, std::optional<std::int64_t> total)>;

  // The system's certificates, the project's endpoint and APPIMAGE of the
  // process environment (an empty value counts as unset).
  UpdateService();
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // A service with its own endpoint, certificates, AppImage and limits.
  static std::unique_ptr<UpdateService> createForTesting(UpdateServiceOptions options);

  // The latest release. Throws UpdateException: "GitHub did not answer in
  // time" (20 s for the whole answer), "Cannot reach GitHub: ...", "GitHub
  // answered <status> for the latest release", "Unexpected release data"
  // with or without ": <reason>".
  [[nodiscard]] Task<ReleaseInfo> fetchLatest();

  // The running AppImage; none when the process does not run from one.
  const std::optional<std::string>& appImagePath() const { return options_.appImagePath; }

  // Downloads the release's AppImage into a hidden file beside the running
  // one (".<name>.update"), checks it against SHA256SUMS, makes it
  // executable with the running file's mode plus u+x and renames it over
  // the running file. `onProgress` is called after every chunk. Cancelling
  // `cancel` stops at once, whatever is under way, with UpdateCancelled.
  // Throws UpdateException with the message of the failed step. On any
  // failure or cancellation the running file is untouched and the hidden
  // file removed.
  [[nodiscard]] Task<void> installAppImage(ReleaseInfo release, CancelToken cancel, Progress onProgress);

  // Starts, detached from this process, a shell that waits for this process
  // to end and then runs the AppImage without arguments. Does nothing
  // without an AppImage. Throws UpdateException when it cannot start.
  [[nodiscard]] Task<void> scheduleRelaunch();
  // scheduleRelaunch, waiting for process `pid` instead of this one.
  [[nodiscard]] Task<void> scheduleRelaunchForTesting(int pid);

  // Ends the HTTP client and with it any request in progress. Idempotent.
  void close();

 private:
  explicit UpdateService(UpdateServiceOptions options);
  [[nodiscard]] Task<std::string> expectedSha256(ReleaseInfo release, std::string filename, CancelToken cancel);
  [[nodiscard]] Task<void> download(ReleaseAsset asset, std::string temporaryPath, std::string expectedDigest,
                                    CancelToken cancel, Progress onProgress);
  void startRelaunch(int pid);

  UpdateServiceOptions options_;  // fixed after construction
  std::unique_ptr<HttpsClient> client_;
};

}  // namespace qiv
