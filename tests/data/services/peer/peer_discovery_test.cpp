#include "data/services/peer/peer_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/async_test.h"
#include "support/loopback_port.h"
#include "support/manual_clock.h"

namespace qiv {
namespace {

constexpr const char* kFingerprint = "0123456789abcdef";

// A plain UDP socket on a loopback address of its own: the third process
// of the network, sending whatever it likes.
class RawSender {
 public:
  explicit RawSender(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~RawSender() { ::close(fd_); }

  void sendTo(int port, const std::string& datagram) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  }
  // What arrived within `wait`, with the main loop running meanwhile.
  std::vector<std::string> received(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    test::runMainLoopFor(wait);
    std::vector<std::string> out;
    char buffer[2048];
    while (true) {
      const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
      if (size < 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(size));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

PeerDiscoveryOptions loopbackOptions(int port) {
  return PeerDiscoveryOptions{.probeAddress = "127.255.255.255",
                              .discoveryPort = port,
                              .probeInterval = std::chrono::milliseconds(200)};
}

struct Device {
  Device(std::string id, int serverPort, int discoveryPort, std::string fingerprint = kFingerprint)
      : discovery(
            std::move(fingerprint), std::move(id), [serverPort] { return serverPort; },
            [this](const LanPeer& peer) { found.push_back(peer); }, loopbackOptions(discoveryPort)) {}
  std::vector<LanPeer> found;
  PeerDiscovery discovery;
};

TEST(PeerDiscoveryTest, TwoInstancesOnOneMachineFindEachOther) {
  test::ManualClock clock;  // the probe rounds
  const int port = test::freeLoopbackPort();
  Device first("dev-a", 5001, port);
  Device second("dev-b", 5002, port);
  test::runTask(first.discovery.start());
  test::runTask(second.discovery.start());
  EXPECT_EQ(first.discovery.boundPort(), port);
  EXPECT_NE(second.discovery.boundPort(), port);  // fell back to a port of the system's choice
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !first.found.empty() && !second.found.empty(); },
                                     std::chrono::seconds(5)));
  // Three probe rounds; loopback datagrams are readable as soon as sent, so
  // each round's answers are handled before the next.
  clock.advance(loopbackOptions(port).probeInterval * 3);
  EXPECT_EQ(first.found, (std::vector<LanPeer>{{"dev-b", "127.0.0.1", 5002}}));
  EXPECT_EQ(second.found, (std::vector<LanPeer>{{"dev-a", "127.0.0.1", 5001}}));
  EXPECT_EQ(first.found[0].toString(), "dev-b@127.0.0.1:5002");

  // After stop and start, the neighbour is reported again.
  test::runTask(first.discovery.stop());
  EXPECT_TRUE(first.discovery.peers().empty());
  test::runTask(first.discovery.start());
  clock.advance(loopbackOptions(port).probeInterval);  // the neighbour's next probe finds it
  ASSERT_TRUE(test::runMainLoopUntil([&] { return first.found.size() == 2; }, std::chrono::seconds(5)));
}

TEST(PeerDiscoveryTest, ForgedDatagramsAreDroppedAndOnlyProbesOfTheAccountAnswered) {
  const int port = test::freeLoopbackPort();
  Device device("dev-a", 5001, port);
  test::runTask(device.discovery.start());
  RawSender sender;
  sender.received();  // the device's own first probe may land anywhere; start clean

  const std::string fp = kFingerprint;
  for (const std::string& forged : std::vector<std::string>{"QIV2P|ffffffffffffffff|dev-x|5000",  // another account
                                    "QIV2P|" + fp + "|dev|x|5000",        // five fields
                                    "QIV2P|" + fp + "|dev-x",             // three fields
                                    "QIV2P|" + fp + "|dev-x|0",           // port 0
                                    "QIV2P|" + fp + "|dev-x|65536",       // port too large
                                    "QIV2P|" + fp + "|dev-x|50a",         // not a number
                                    "QIV2X|" + fp + "|dev-x|5000",        // unknown kind
                                    "QIV2P|" + fp + "|dev-\xff\xfe|5000",  // bad UTF-8
                                    "QIV2P|" + fp + "||5000",             // no device id
                                    "QIV2P|" + fp + "|dev-a|5000"}) {     // our own id
    sender.sendTo(port, forged);
  }
  EXPECT_TRUE(sender.received().empty());
  EXPECT_TRUE(device.found.empty());

  sender.sendTo(port, "QIV2P|" + fp + "|dev-x|5000");
  EXPECT_EQ(sender.received(), std::vector<std::string>{"QIV2A|" + fp + "|dev-a|5001"});
  ASSERT_EQ(device.found, (std::vector<LanPeer>{{"dev-x", "127.0.0.1", 5000}}));

  // The same device from another address and port: its record changes,
  // nothing new is reported; an answer is not answered.
  RawSender moved("127.0.0.2");
  moved.sendTo(port, "QIV2A|" + fp + "|dev-x|6000");
  EXPECT_TRUE(moved.received().empty());
  EXPECT_EQ(device.found.size(), 1u);
  EXPECT_EQ(device.discovery.peers(), (std::vector<LanPeer>{{"dev-x", "127.0.0.2", 6000}}));
}

TEST(PeerDiscoveryTest, ADeviceWithoutServerAnnouncesPortZeroAndIsIgnored) {
  test::ManualClock clock;  // the probe rounds
  const int port = test::freeLoopbackPort();
  Device unbound("dev-a", 0, port);
  Device listening("dev-b", 5002, port);
  test::runTask(unbound.discovery.start());
  test::runTask(listening.discovery.start());
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !unbound.found.empty(); }, std::chrono::seconds(5)));
  // Three probe rounds; loopback datagrams are readable as soon as sent, so
  // each round's answers are handled before the next.
  clock.advance(loopbackOptions(port).probeInterval * 3);
  EXPECT_TRUE(listening.found.empty());
}

}  // namespace
}  // namespace qiv
