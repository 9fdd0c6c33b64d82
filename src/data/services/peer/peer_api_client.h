// The pulling side of peer sync towards one peer's server, for the length
// of one exchange: the sync engine reads it as its packet source. It
// authenticates lazily at its first request (a mutual proof: the peer must
// prove the device id it was announced with), renews its session once
// when a request is answered 401, and reports answers of 400 and above as
// SyncApiException with the peer's status.
//
// Every request has the session's time-outs (connecting and every socket
// read or write), so a peer that accepts and then stalls fails the call
// with SyncNetworkError instead of holding the sync engine; answers larger
// than Options::maxResponseBytes fail the same way. The whole exchange has
// a deadline too (Options::exchangeDeadline, from the client's making): a
// peer that answers a byte now and then, never idle long enough for the
// time-outs, is cut off there and every later call fails at once. The session token lives
// in this object only and is wiped when it goes.
//
// Main loop only. One exchange uses a client one request at a time; made
// and disposed of by the LAN sync coordinator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "data/sync/packet_source.h"
#include "data/sync/sync_api_client.h"

typedef struct _SoupSession SoupSession;

namespace qiv {

class SyncCrypto;

struct PeerApiClientOptions {
  // Connecting and every socket read or write.
  std::chrono::seconds ioTimeout{30};
  // How long an unused kept-alive connection stays open.
  std::chrono::seconds idleTimeout{60};
  // The largest answer read; a larger one fails the call.
  std::size_t maxResponseBytes = std::size_t{256} << 20;
  // How long the handshake may take. A peer of the account answers it at
  // once; an address announced by a forged datagram may accept and never
  // answer, and would otherwise hold every exchange queued behind it for
  // the whole I/O time-out.
  std::chrono::milliseconds handshakeTimeout{5000};
  // How long the client may be used, from its making: the whole exchange.
  // Well above what a large first sync takes on a local network.
  std::chrono::milliseconds exchangeDeadline = std::chrono::minutes(30);
};

class PeerApiClient : public PacketSource {
 public:
  using Options = PeerApiClientOptions;

  // `crypto` must outlive the client.
  PeerApiClient(std::string host, int port, std::string peerDeviceId, std::string deviceId,
                std::optional<std::string> deviceName, SyncCrypto& crypto, Options options = {});
  ~PeerApiClient() override;
  PeerApiClient(const PeerApiClient&) = delete;
  PeerApiClient& operator=(const PeerApiClient&) = delete;

  // "peer <peer device id>@<host>:<port>".
  std::string sourceName() const override;

  // auth/start, the check of the peer's proof and device id, auth/complete.
  // Throws SyncApiException "Peer auth start failed: <body>" / "Peer auth
  // complete failed: <body>" with the peer's status, "Peer failed mutual
  // authentication" (401) when the peer's proof or device id is wrong (no
  // auth/complete is sent then), SyncFormatError for an answer that is not
  // the expected JSON, SyncNetworkError (also when the handshake takes
  // longer than Options::handshakeTimeout).
  [[nodiscard]] Task<void> authenticate();
  // Per origin the highest counter the peer holds.
  [[nodiscard]] Task<SyncVector> getVector() override;
  // Always asks for 100 packets, whatever `limit` says.
  [[nodiscard]] Task<RemoteChanges> getChanges(SyncVector have, std::int64_t limit) override;
  // None when the peer answers 404.
  [[nodiscard]] Task<std::optional<std::map<std::int64_t, std::string>>> getStreamHashes(
      std::string device, std::int64_t from, std::int64_t to) override;
  // 512 KiB from `offset`; none when the peer does not hold the blob; on
  // 416 the whole blob as one unranged slice.
  [[nodiscard]] Task<std::optional<BlobSlice>> getBlobSlice(std::string id, std::int64_t length,
                                                             std::int64_t offset) override;
  // The whole encrypted blob; none on 404.
  [[nodiscard]] Task<std::optional<std::vector<std::uint8_t>>> getBlob(std::string id);
  // Asks the peer to pull from this device's server at `port`.
  [[nodiscard]] Task<void> requestSync(int port);

  // Closes the HTTP session; the client is not used afterwards.
  void dispose();

  // The readers of the peer's answers to /vector and /changes, given the
  // answer's body. Throw SyncFormatError for anything but the expected JSON.
  static SyncVector readVectorAnswer(const RelayResponse& answer);
  static RemoteChanges readChangesAnswer(const RelayResponse& answer);

  bool hasSessionForTesting() const { return session_.has_value(); }

 private:
  struct Request {
    std::string method;
    std::string route;  // after /peer/v2, with its query
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  [[nodiscard]] Task<void> handshake();
  // One send of `request`, with the session header when `authorized`.
  [[nodiscard]] Task<RelayResponse> send(const Request& request, bool authorized);
  // send with a session, authenticating first and once more on 401;
  // answers of 400 and above throw "Peer API error: <body>".
  [[nodiscard]] Task<RelayResponse> authed(Request request);

  std::string host_;
  int port_;
  std::string peerDeviceId_;
  std::string deviceId_;
  std::optional<std::string> deviceName_;
  SyncCrypto& crypto_;
  Options options_;
  SoupSession* http_ = nullptr;  // owned; null once disposed
  ScopedConnection deadline_;  // the exchange deadline's timer; disconnected once fired or disposed
  bool expired_ = false;
  bool handshakeOverdue_ = false;  // the running handshake's time is up
  std::optional<std::string> session_;
};

}  // namespace qiv
