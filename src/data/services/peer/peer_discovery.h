// Finds the other devices of the same sync account on the local network
// while a peer sync session runs: broadcasts a UDP probe every two seconds,
// answers the probes of others by unicast, and reports each device the
// first time it is seen, with the address its datagram came from and the
// HTTP port of its peer server. Devices of other accounts ignore each
// other: every datagram carries the account fingerprint.
//
// Datagram: "<kind>|<fingerprint>|<device id>|<port>" in UTF-8, kind
// "QIV2P" (probe) or "QIV2A" (answer).
//
// Main loop only (socket events and the probe timer are GLib sources of
// the default context). Made anew for every session by the coordinator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "core/async/scoped_connection.h"
#include "core/async/task.h"

namespace qiv {

// One discovered device.
struct LanPeer {
  std::string deviceId;
  std::string address;  // the IPv4 address its datagram came from
  int port = 0;         // its peer server's port, 1 to 65535

  // "<device id>@<address>:<port>".
  std::string toString() const { return deviceId + "@" + address + ":" + std::to_string(port); }
  friend bool operator==(const LanPeer&, const LanPeer&) = default;
};

struct PeerDiscoveryOptions {
  // Where probes go. A machine with loopback only (tests) uses
  // 127.255.255.255.
  std::string probeAddress = "255.255.255.255";
  // The port every device binds when it can, and probes go to.
  int discoveryPort = 46630;
  std::chrono::milliseconds probeInterval{2000};
};

class PeerDiscovery {
 public:
  static constexpr int kDiscoveryPort = 46630;
  static constexpr std::string_view kProbe = "QIV2P";
  static constexpr std::string_view kAnswer = "QIV2A";
  static constexpr std::string_view kBroadcastAddress = "255.255.255.255";

  using Options = PeerDiscoveryOptions;

  // `serverPort` gives this device's current HTTP port (0 while it has
  // none); `onPeer` is called once per device id per start, inside the
  // handling of the datagram that revealed it.
  PeerDiscovery(std::string fingerprint, std::string deviceId, std::function<int()> serverPort,
                std::function<void(const LanPeer&)> onPeer, Options options = {});
  ~PeerDiscovery();
  PeerDiscovery(const PeerDiscovery&) = delete;
  PeerDiscovery& operator=(const PeerDiscovery&) = delete;

  // Binds UDP on all IPv4 interfaces at the discovery port, or at a port
  // the system chooses when that one is taken; enables broadcast, starts
  // listening and probing (one probe at once). Nothing when running.
  // Throws std::runtime_error when no socket can be made or bound.
  // Finishes without suspending.
  [[nodiscard]] Task<void> start();
  // Stops probing, closes the socket and forgets every peer.
  [[nodiscard]] Task<void> stop();

  // Sends one probe to the probe address. Failures are ignored.
  void probe();

  bool isRunning() const { return socket_ != nullptr; }
  // The port the socket is bound to; 0 while stopped.
  int boundPort() const { return boundPort_; }
  // The devices seen since start, in order of first sighting.
  const std::vector<LanPeer>& peers() const { return peers_; }

  // Applies the acceptance rules to one datagram from `address`:`port`.
  void onDatagram(std::string_view bytes, const std::string& address, int port);

 private:
  static gboolean onReadable(GSocket* socket, GIOCondition condition, gpointer self);
  void send(std::string_view kind, const std::string& address, int port);

  const std::string fingerprint_;
  const std::string deviceId_;
  std::function<int()> serverPort_;
  std::function<void(const LanPeer&)> onPeer_;
  Options options_;

  GSocket* socket_ = nullptr;  // owned; null while stopped
  GSource* readSource_ = nullptr;
  ScopedConnection probeTimer_;
  int boundPort_ = 0;
  std::vector<LanPeer> peers_;
};

}  // namespace qiv
