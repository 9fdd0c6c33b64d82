// Connections of every kind a local client can leave behind on an HTTP
// server on the loopback (answered, refused, closed before asking, cut to
// make room at the cap), made by the misbehaving clients, to show that
// those gone give back what they took. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/async_test.h"
#include "support/live_heap.h"
#include "support/misbehaving_clients.h"

namespace qiv::test {

// A request a flood sends on each of its connections, and the status each
// must be answered with.
struct FloodedRequest {
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  int status;
};

// What the server under test is: its port on 127.0.0.1, the requests that
// flood it, how many idle connections its cap holds at most for one
// address, and how many connections it holds now.
struct ConnectionKinds {
  int port;
  std::vector<FloodedRequest> floods;
  int idleBeyondCap;
  std::function<std::size_t()> connectionCount;
};

// Opens `each` connections of every kind on the server: for each flood,
// `each` answered with its status; `each` closed before asking; and `each`
// idle ones, `kinds.idleBeyondCap` at once, more than the server holds, so
// that each new one cuts the oldest, whose client opens another. Returns
// once the server holds no connection, or after 30 s with a failure.
inline void openConnectionsOfEveryKind(const ConnectionKinds& kinds, int each) {
  const std::string portText = std::to_string(kinds.port);
  const std::string count = std::to_string(each);
  for (const FloodedRequest& request : kinds.floods) {
    std::vector<std::string> args{"flood", "127.0.0.1", portText, count, request.method, request.path};
    args.insert(args.end(), request.headers.begin(), request.headers.end());
    const nlohmann::json answered = MisbehavingClient(args).result();
    EXPECT_EQ(answered["statuses"][std::to_string(request.status)], each) << request.path << " " << answered;
  }
  const nlohmann::json hungUp = MisbehavingClient({"hangup", "127.0.0.1", portText, count}).result();
  EXPECT_EQ(hungUp["opened"], each) << hungUp;
  const SignalFile never;
  const nlohmann::json cut = MisbehavingClient({"idle", "127.0.0.1", portText, std::to_string(kinds.idleBeyondCap),
                                                never.path(), "300", count})
                                 .result();
  EXPECT_EQ(cut["opened"], each) << cut;
  EXPECT_TRUE(runMainLoopUntil([&] { return kinds.connectionCount() == 0; }, std::chrono::seconds(30)));
}

// How many bytes more the live heap holds after `each` connections of
// every kind than before them, once a round of a tenth as many has filled
// the caches of the libraries and of the loop.
inline std::int64_t liveHeapGrowthOverConnections(const ConnectionKinds& kinds, int each) {
  openConnectionsOfEveryKind(kinds, each / 10);
  const std::int64_t before = liveHeapBytes();
  openConnectionsOfEveryKind(kinds, each);
  return liveHeapBytes() - before;
}

}  // namespace qiv::test
