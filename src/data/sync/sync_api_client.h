// The client of the relay server (HTTP API version 2): login and token
// refresh, the relay's vector, paged packet download, packet upload,
// stream hashes, blobs (existence, upload, whole and ranged download),
// usage, registration and a health check.
//
// Safety: the password and the bearer tokens go only over https, or plain
// http to this computer (127.0.0.0/8, ::1, localhost); any other http URL
// is refused before anything is sent. Tokens live in this object only and
// are wiped when cleared. No password, token or key is part of an
// exception text.
//
// Every request has the session's time-outs (connect and socket I/O, so a
// stalled relay fails the call) and a cap on the response size.
//
// Main loop only. One sync run at a time uses a client, so one caller at a
// time refreshes its tokens. Not copyable; dispose() ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "data/sync/http_answer.h"
#include "data/sync/packet_source.h"
#include "data/sync/sync_config.h"

typedef struct _SoupSession SoupSession;

namespace qiv {

// The relay's storage figures, per account and per device.
struct RelayDeviceUsage {
  std::string deviceId;
  std::string deviceName;
  std::int64_t packets = 0;
  std::int64_t bytes = 0;
  std::int64_t firstCounter = 0;
  std::int64_t lastCounter = 0;
  std::int64_t snapshots = 0;

  friend bool operator==(const RelayDeviceUsage&, const RelayDeviceUsage&) = default;
};

struct RelayUsage {
  std::int64_t packets = 0;
  std::int64_t bytes = 0;
  std::vector<RelayDeviceUsage> devices;
  std::int64_t blobs = 0;
  std::int64_t blobBytes = 0;

  friend bool operator==(const RelayUsage&, const RelayUsage&) = default;
};

// What the relay pruned after a snapshot upload.
struct RelayPruneResult {
  std::int64_t prunedPackets = 0;
  std::int64_t prunedBytes = 0;

  friend bool operator==(const RelayPruneResult&, const RelayPruneResult&) = default;
};

enum class PacketUploadResult {
  stored,       // the relay took the packet now (201)
  alreadyHeld,  // the relay had it (another success status)
};
// "stored" or "alreadyHeld", as the journal names it.
std::string_view packetUploadResultName(PacketUploadResult result);

struct PacketUploadOutcome {
  std::optional<RelayPruneResult> prune;  // only after a snapshot upload whose answer had "pruned"
  PacketUploadResult result = PacketUploadResult::stored;
};

class SyncApiClient : public PacketSource {
 public:
  struct Options {
    // Connecting and every socket read or write (libsoup's "timeout").
    std::chrono::seconds ioTimeout{30};
    // How long an unused kept-alive connection stays open.
    std::chrono::seconds idleTimeout{60};
    // The largest response body read; a larger one fails the call.
    std::size_t maxResponseBytes = std::size_t{256} << 20;
  };

  explicit SyncApiClient(SyncConfig config) : SyncApiClient(std::move(config), Options{}) {}
  SyncApiClient(SyncConfig config, Options options);
  ~SyncApiClient() override;
  SyncApiClient(const SyncApiClient&) = delete;
  SyncApiClient& operator=(const SyncApiClient&) = delete;

  const SyncConfig& config() const { return config_; }
  bool hasAccessToken() const { return accessToken_.has_value(); }
  bool hasRefreshToken() const { return refreshToken_.has_value(); }

  // "relay".
  std::string sourceName() const override { return "relay"; }

  // POST /api/v2/auth/login/; stores both tokens. Throws SyncApiException
  // "Login failed: <body>" with the status for anything but 200, and
  // SyncNetworkError.
  [[nodiscard]] Task<void> login();
  // POST /api/v2/auth/register/; 200 or 201 succeed. Throws
  // SyncApiException "Registration failed: <body>".
  [[nodiscard]] Task<void> registerAccount();
  // POST /api/v2/auth/refresh/; stores the new access token, and the
  // refresh token when one is sent. Throws StateError "No refresh token
  // available" without one (no request), SyncApiException "Token refresh
  // failed: <body>" with the status for anything but 200.
  [[nodiscard]] Task<void> refreshAccessToken();
  // Forgets both tokens.
  void clearTokens();

  // Per origin the highest counter the relay holds.
  [[nodiscard]] Task<SyncVector> getVector() override;
  // Always asks for 100 packets, whatever `limit` says.
  [[nodiscard]] Task<RemoteChanges> getChanges(SyncVector have, std::int64_t limit) override;
  // None when the relay answers 404.
  [[nodiscard]] Task<std::optional<std::map<std::int64_t, std::string>>> getStreamHashes(
      std::string device, std::int64_t from, std::int64_t to) override;
  // Uploads one encrypted payload; `snapshotCovers` marks a full-state
  // packet and what it covers, and only then is the answer's "pruned" read.
  [[nodiscard]] Task<PacketUploadOutcome> uploadPacket(std::vector<std::string> blobIds, std::int64_t counter,
                                                       std::string originDeviceId, std::vector<std::uint8_t> payload,
                                                       std::optional<SyncVector> snapshotCovers = std::nullopt);
  // HEAD; false on 404.
  [[nodiscard]] Task<bool> hasBlob(std::string id);
  [[nodiscard]] Task<void> putBlob(std::string id, std::vector<std::uint8_t> bytes);
  // The whole encrypted blob; none on 404.
  [[nodiscard]] Task<std::optional<std::vector<std::uint8_t>>> getBlob(std::string id);
  // Asks for 512 KiB from `offset` (whatever `length` says). None on 404;
  // on 416 the whole blob as one unranged slice, or none when it is gone.
  [[nodiscard]] Task<std::optional<BlobSlice>> getBlobSlice(std::string id, std::int64_t length,
                                                             std::int64_t offset) override;
  [[nodiscard]] Task<RelayUsage> getUsage();
  // GET /health without credentials: true exactly for status 200. Never
  // throws.
  [[nodiscard]] Task<bool> testConnection();

  // Requests from now on stop when `cancel` fires, throwing
  // OperationCancelled; one already waiting on the server stops too. A
  // sync run sets its own and clears it (an empty token) when it ends.
  void setCancelToken(CancelToken cancel) { cancel_ = std::move(cancel); }

  // Closes the HTTP session; the client is not used afterwards.
  void dispose();

  // The slice a blob response gives: for 206 its body at `offset` with the
  // total after the last '/' of Content-Range (none when missing or not a
  // number), ranged; for any other status the whole blob, unranged.
  static BlobSlice sliceFrom(const RelayResponse& response, std::int64_t offset);
  // Counter to hash from a {"hashes": {...}} body: keys that are decimal
  // integers with non-empty string values; other entries are skipped, a
  // missing or null "hashes" is empty. Throws SyncFormatError when the
  // text is not a JSON object.
  static std::map<std::int64_t, std::string> parseStreamHashes(std::string_view text);
  // The query of a changes page as the relay and the peers read it:
  // "have=" the JSON object of `have`, escaped, then "&limit=" kPageSize.
  static std::string changesQuery(const SyncVector& have);
  // The "vectors" object of a vector answer. Throws SyncFormatError, its
  // text starting with `speaker` ("Relay", "Peer"), when `answer` is not an
  // object, has no "vectors" object, or holds a counter that is not an
  // integer.
  static SyncVector vectorFromAnswer(const nlohmann::ordered_json& answer, const char* speaker);
  // What a changes page may carry in "stored_at": the relay sends null for
  // packets it kept from before it recorded the time, a peer always text.
  enum class StoredAt { textOrNull, text };
  // The packets and "has_more" of a changes answer, payloads decoded from
  // strict Base64. Throws SyncFormatError, its text starting with
  // `speaker`, when `answer` is not an object, "changes" is not a list,
  // "has_more" not a boolean, or an entry lacks a text "origin_device_id",
  // an integer "counter" or a Base64 "payload", or has a "stored_at" that
  // `storedAt` does not allow.
  static RemoteChanges changesFromAnswer(const nlohmann::ordered_json& answer, const char* speaker, StoredAt storedAt);
  // `text` escaped for a URI query component (every reserved character).
  static std::string escapeComponent(std::string_view text);

 private:
  struct Request;
  // One send of `request`, built afresh (so a resend carries the current
  // token). Throws SyncNetworkError, SyncApiException (a refused URL).
  [[nodiscard]] Task<RelayResponse> send(const Request& request);
  // send, with one refresh and resend on 401; statuses of 400 and above
  // other than `allowed` throw "API error: <body>".
  [[nodiscard]] Task<RelayResponse> request(Request request, std::vector<int> allowed = {});
  void checkTransport() const;

  SyncConfig config_;
  Options options_;
  SoupSession* session_ = nullptr;  // owned; null once disposed
  CancelToken cancel_;
  std::optional<std::string> accessToken_;
  std::optional<std::string> refreshToken_;
};

}  // namespace qiv
