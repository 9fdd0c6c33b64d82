/*
 * Finds peers with one UDP socket driven by the GLib default main loop. The read source passes
 * each datagram to onDatagram, which checks form, fingerprint and device id, records the sender,
 * answers a probe and then reports a first sighting; a timer repeats this device's own probe
 * meanwhile. Nothing is sent before start or after stop, because send returns while socket_ is
 * null. Stopping empties the list of peers, so a later start reports the same devices again.
 */
#include "data/services/peer/peer_discovery.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "core/async/timer_source.h"
#include "core/utils/glib_ptr.h"
#include "core/utils/utf16.h"

namespace qiv {

namespace {


// The caller owns the returned address and must unref it. Port 0 asks the system for a free port
// when the address is bound.
GSocketAddress* anyAddress(int port) {
  GInetAddress* any = g_inet_address_new_any(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(any, static_cast<guint16>(port));
  g_object_unref(any);
  return address;
}

// Larger than any datagram of ours; longer ones arrive cut and fail the
// field checks.
constexpr gsize kMaxDatagram = 2048;

}  // namespace

PeerDiscovery::PeerDiscovery(std::string fingerprint, std::string deviceId, std::function<int()> serverPort,
                             std::function<void(const LanPeer&)> onPeer, Options options)
    : fingerprint_(std::move(fingerprint)),
      deviceId_(std::move(deviceId)),
      serverPort_(std::move(serverPort)),
      onPeer_(std::move(onPeer)),
      options_(std::move(options)) {}

// The source is destroyed before the members go, because its callback holds this object as a raw
// pointer.
PeerDiscovery::~PeerDiscovery() {
  probeTimer_.disconnect();
  if (readSource_) {
    g_source_destroy(readSource_);
    g_source_unref(readSource_);
  }
  if (socket_) {
    g_socket_close(socket_, nullptr);
    g_object_unref(socket_);
  }
}

// The socket stays a local until it is bound, so a start that throws leaves the object stopped and
// can be tried again.
Task<void> PeerDiscovery::start() {
  if (socket_) co_return;
  GError* raw = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &raw);
  if (!socket) {
    GErrorPtr error(raw);
    throw std::runtime_error(std::string("Discovery socket could not be made: ") +
                             (error ? error->message : "unknown error"));
  }
  // Without this a send or receive that has to wait would hold the main loop.
  g_socket_set_blocking(socket, FALSE);
  GSocketAddress* wellKnown = anyAddress(options_.discoveryPort);
  // FALSE turns address reuse off, so a port held by another socket makes this fail and leads to
  // the fallback below.
  gboolean bound = g_socket_bind(socket, wellKnown, FALSE, &raw);
  g_object_unref(wellKnown);
  if (!bound) {
    // The port is taken (another instance on this machine): this device
    // then hears only the answers to its own probes.
    GErrorPtr ignored(raw);
    // The first error now belongs to the smart pointer; GLib wants an empty error location for the
    // next call.
    raw = nullptr;
    GSocketAddress* chosen = anyAddress(0);
    bound = g_socket_bind(socket, chosen, FALSE, &raw);
    g_object_unref(chosen);
    if (!bound) {
      GErrorPtr error(raw);
      g_object_unref(socket);
      throw std::runtime_error(std::string("Discovery socket could not be bound: ") +
                               (error ? error->message : "unknown error"));
    }
  }
  // The system refuses sends to a broadcast address on a socket without this flag.
  g_socket_set_broadcast(socket, TRUE);
  boundPort_ = 0;
  // Read back from the socket, since after the fallback the system picked the number.
  if (GSocketAddress* local = g_socket_get_local_address(socket, nullptr)) {
    boundPort_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
  }
  socket_ = socket;
  readSource_ = g_socket_create_source(socket_, G_IO_IN, nullptr);
  // The socket source calls back with socket, condition and data, hence the cast from the
  // three-parameter function.
  g_source_set_callback(readSource_, reinterpret_cast<GSourceFunc>(&PeerDiscovery::onReadable), this, nullptr);
  g_source_attach(readSource_, nullptr);
  probeTimer_ = startTimer(options_.probeInterval, [this] {
    probe();
    return true;
  });
  // Sent at once, so peers can be found without waiting for the timer's first tick.
  probe();
}

Task<void> PeerDiscovery::stop() {
  probeTimer_.disconnect();
  if (readSource_) {
    g_source_destroy(readSource_);
    g_source_unref(std::exchange(readSource_, nullptr));
  }
  if (GSocket* socket = std::exchange(socket_, nullptr)) {
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
  }
  boundPort_ = 0;
  peers_.clear();
  co_return;
}

void PeerDiscovery::probe() { send(kProbe, options_.probeAddress, options_.discoveryPort); }

// The server port is asked for at each send, so a change is announced by the next datagram.
// Without a server it is sent as 0, which onDatagram on the other side drops as out of range.
void PeerDiscovery::send(std::string_view kind, const std::string& address, int port) {
  if (!socket_) return;
  std::string datagram;
  datagram.append(kind).append("|").append(fingerprint_).append("|").append(deviceId_).append("|");
  datagram.append(std::to_string(serverPort_ ? serverPort_() : 0));
  GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
  // The address must be numeric; a host name gives null here and nothing is sent.
  if (!inet) return;
  GSocketAddress* target = g_inet_socket_address_new(inet, static_cast<guint16>(port));
  g_object_unref(inet);
  GError* error = nullptr;
  // No network or broadcast refused: the next probe tries again.
  g_socket_send_to(socket_, target, datagram.data(), datagram.size(), nullptr, &error);
  if (error) g_error_free(error);
  g_object_unref(target);
}

// Takes one datagram per call; when more are waiting the source fires again. Returning
// G_SOURCE_CONTINUE on each path keeps the source attached.
gboolean PeerDiscovery::onReadable(GSocket* socket, GIOCondition, gpointer data) {
  auto* self = static_cast<PeerDiscovery*>(data);
  char buffer[kMaxDatagram];
  GSocketAddress* from = nullptr;
  GError* error = nullptr;
  const gssize size = g_socket_receive_from(socket, &from, buffer, sizeof buffer, nullptr, &error);
  if (size < 0) {
    // Errors the socket reports (an ICMP refusal of an earlier send) do not
    // stop listening.
    if (error) g_error_free(error);
    if (from) g_object_unref(from);
    return G_SOURCE_CONTINUE;
  }
  std::string address;
  int port = 0;
  if (from && G_IS_INET_SOCKET_ADDRESS(from)) {
    GInetSocketAddress* inet = G_INET_SOCKET_ADDRESS(from);
    gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    address = text;
    g_free(text);
    port = g_inet_socket_address_get_port(inet);
  }
  if (from) g_object_unref(from);
  if (!address.empty()) self->onDatagram(std::string_view(buffer, static_cast<std::size_t>(size)), address, port);
  return G_SOURCE_CONTINUE;
}

void PeerDiscovery::onDatagram(std::string_view bytes, const std::string& address, int sourcePort) {
  if (!isValidUtf8(bytes)) return;
  std::vector<std::string_view> fields;
  std::size_t begin = 0;
  while (true) {
    const std::size_t bar = bytes.find('|', begin);
    // Empty fields are kept: "QIV2A|f|d|" still gives four, and the empty port is refused further
    // down.
    fields.push_back(bytes.substr(begin, bar == std::string_view::npos ? std::string_view::npos : bar - begin));
    if (bar == std::string_view::npos) break;
    begin = bar + 1;
  }
  if (fields.size() != 4) return;
  const std::string_view kind = fields[0];
  if (kind != kProbe && kind != kAnswer) return;
  if (fields[1] != fingerprint_) return;
  // A device without an id could never be told apart from another.
  if (fields[2].empty() || fields[2] == deviceId_) return;
  int port = 0;
  const std::string_view portText = fields[3];
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so comparing the end refuses
  // "8080x".
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size()) return;
  if (port < 1 || port > 65535) return;

  LanPeer peer{std::string(fields[2]), address, port};
  // Matched by device id alone: a known device with a new address or port has its entry
  // overwritten and is not reported again.
  const auto known = std::find_if(peers_.begin(), peers_.end(),
                                  [&](const LanPeer& seen) { return seen.deviceId == peer.deviceId; });
  const bool isNew = known == peers_.end();
  if (isNew) {
    peers_.push_back(peer);
  } else {
    *known = peer;
  }
  // Goes to the port the probe came from, which reaches a device that could not bind the discovery
  // port. Answers are not answered, so two devices do not keep each other busy.
  if (kind == kProbe) send(kAnswer, address, sourcePort);
  if (isNew && onPeer_) onPeer_(peer);
}

}  // namespace qiv
