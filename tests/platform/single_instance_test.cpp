#include "platform/single_instance.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/async_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A peer that connects and writes whatever a test wants, blocking.
class RawPeer {
 public:
  explicit RawPeer(const std::string& socketPath) {
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(socketPath.c_str());
    connection_ = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    g_object_unref(address);
    g_object_unref(client);
  }
  ~RawPeer() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  bool connected() const { return connection_ != nullptr; }
  void write(const std::string& bytes) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection_));
    gsize written = 0;
    g_output_stream_write_all(out, bytes.data(), bytes.size(), &written, nullptr, nullptr);
  }
  // Shuts the writing side only, as a sender that is done.
  void finish() { g_socket_shutdown(g_socket_connection_get_socket(connection_), FALSE, TRUE, nullptr); }
  // True once the listener closed its side (a read sees the end).
  bool closedByListener() {
    GSocket* socket = g_socket_connection_get_socket(connection_);
    g_socket_set_blocking(socket, FALSE);
    char byte = 0;
    GError* error = nullptr;
    gssize count = g_socket_receive(socket, &byte, 1, nullptr, &error);
    // A listener that drops unread bytes makes the peer see a reset.
    bool waiting = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    if (error != nullptr) g_error_free(error);
    return count == 0 || (count < 0 && !waiting);
  }

 private:
  GSocketConnection* connection_ = nullptr;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::path(std::getenv("HOME")) / "support" / "io.zelvar.qiv";
    fs::remove_all(directory_);
  }
  std::unique_ptr<SingleInstance> makeInstance(SingleInstance::Limits limits = {}) {
    return std::make_unique<SingleInstance>(
        directory_.string(), [this](std::vector<std::string> arguments) { received_.push_back(arguments); },
        limits);
  }

  fs::path directory_;
  std::vector<std::vector<std::string>> received_;
};

TEST_F(SingleInstanceTest, ASecondClaimHandsItsArgumentsToTheFirst) {
  auto first = makeInstance();
  EXPECT_EQ(test::runTask(first->claim({})), SingleInstanceRole::first);
  EXPECT_EQ(fs::status(directory_).permissions() & fs::perms::all, fs::perms::owner_all)
      << "the folder is created private";
  EXPECT_EQ(fs::status(first->socketPath()).type(), fs::file_type::socket);

  SingleInstance second(directory_.string(), [](std::vector<std::string>) { ADD_FAILURE() << "not the listener"; });
  EXPECT_EQ(test::runTask(second.claim({"/tmp/notes.qiv", "ignored", "caf\xc3\xa9"})), SingleInstanceRole::handedOver);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !received_.empty(); }, 5s));
  EXPECT_EQ(received_.front(), (std::vector<std::string>{"/tmp/notes.qiv", "ignored", "caf\xc3\xa9"}));

  EXPECT_EQ(test::runTask(SingleInstance(directory_.string(), nullptr).claim({})), SingleInstanceRole::handedOver)
      << "an empty argument list is handed over too";
  ASSERT_TRUE(test::runMainLoopUntil([&] { return received_.size() == 2; }, 5s));
  EXPECT_TRUE(received_.back().empty());
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplaced) {
  fs::create_directories(directory_);
  std::ofstream(directory_ / "socket") << "left over";
  auto instance = makeInstance();
  EXPECT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);
  EXPECT_EQ(fs::status(instance->socketPath()).type(), fs::file_type::socket);

  // A socket whose listener is gone (a crashed instance) is stale too.
  instance.reset();
  auto next = makeInstance();
  EXPECT_EQ(test::runTask(next->claim({})), SingleInstanceRole::first);
}

TEST_F(SingleInstanceTest, ASocketThatCannotBeMadeIsAnError) {
  fs::create_directories(directory_ / "socket" / "occupied");
  auto instance = makeInstance();
  EXPECT_THROW(test::runTask(instance->claim({})), SingleInstanceError);
}

TEST_F(SingleInstanceTest, MessagesThatAreNotAListOfTextsAreIgnored) {
  auto instance = makeInstance();
  ASSERT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);
  for (const std::string message : {"not json\n", "{\"a\":1}\n", "[1,2]\n", "[\"x\", \"\xff\"]\n"}) {
    RawPeer peer(instance->socketPath());
    ASSERT_TRUE(peer.connected());
    peer.write(message);
    peer.finish();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return peer.closedByListener(); }, 5s)) << message;
  }
  test::runMainLoopFor(50ms);
  EXPECT_TRUE(received_.empty());
}

TEST_F(SingleInstanceTest, TheListenerBoundsTheMessageInSizeAndTime) {
  auto instance = makeInstance({.maxMessageBytes = 1024, .readTimeout = 300ms});
  ASSERT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);

  RawPeer oversized(instance->socketPath());
  oversized.write("[\"" + std::string(2000, 'a') + "\"]\n");
  oversized.finish();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return oversized.closedByListener(); }, 5s));

  RawPeer silent(instance->socketPath());
  silent.write("[\"never finished\"]\n");  // and never closes its end
  test::runMainLoopFor(100ms);
  EXPECT_FALSE(silent.closedByListener());
  ASSERT_TRUE(test::runMainLoopUntil([&] { return silent.closedByListener(); }, 5s)) << "dropped after the timeout";

  RawPeer fitting(instance->socketPath());
  fitting.write("[\"" + std::string(1000, 'b') + "\"]");
  fitting.finish();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !received_.empty(); }, 5s));
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_.front().front().size(), 1000u);
}

}  // namespace
}  // namespace qiv
