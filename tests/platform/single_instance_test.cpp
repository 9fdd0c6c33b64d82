/*
 * Exercises how several launches of one program agree on a single running instance: a claim either
 * takes a file lock and listens on a Unix socket, or hands its arguments to whoever is listening.
 * Deliveries to instances built by the fixture end up in one vector, where the tests read them.
 * Raw peers send oversized, unfinished or malformed messages, and a lock holder without a listener
 * plays an instance that is paused or still starting. The listener works from the main loop, so a
 * test has to run that loop before it can see an accept, a close or a delivery.
 */
#include "platform/single_instance.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "platform/instance_lock.h"
#include "support/async_test.h"
#include "support/manual_clock.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A peer that connects and writes whatever a test wants, blocking.
class RawPeer {
 public:
  // A failed connect is not reported here but leaves the pointer null, so connected() has to be
  // true before the other methods are used. The connection keeps what it needs, so client and
  // address are released at once. Connecting needs no turn of the main loop: the kernel queues the
  // peer until the listener accepts it.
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
  // Blocks until the kernel has taken all bytes. The main loop does not run meanwhile, so a
  // message has to fit into the socket's buffer.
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
    // The check is polled from within the main loop, where a blocking read would stop the very
    // listener it waits for.
    g_socket_set_blocking(socket, FALSE);
    char byte = 0;
    GError* error = nullptr;
    gssize count = g_socket_receive(socket, &byte, 1, nullptr, &error);
    // A listener that drops unread bytes makes the peer see a reset.
    bool waiting = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    if (error != nullptr) g_error_free(error);
    // Zero is an orderly end. Of the errors, only "would block" means that the connection is still
    // open.
    return count == 0 || (count < 0 && !waiting);
  }

 private:
  GSocketConnection* connection_ = nullptr;
};

// A raw Unix socket address for `path`.
sockaddr_un unixAddress(const std::string& path) {
  // Starts zeroed, and the copy below includes the terminating null. The path with that null has
  // to fit into sun_path, a short fixed array, so test folders need short names.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Holds the instance lock as a live first instance does.
class LockHolder {
 public:
  // flock() ties the lock to the open file and not to the process, so a claim in this same
  // process, opening the file anew, is refused just as one from another process would be. LOCK_NB
  // turns a lock that is already held into a failed expectation instead of a hang.
  explicit LockHolder(const fs::path& directory) {
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    fd_ = ::open((directory / "lock").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~LockHolder() { release(); }
  // Closing the descriptor gives up the lock, since no copy of it exists. The -1 lets the
  // destructor call this again after a test already did.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Each test starts without folder, lock or socket, so what a claim has to create is part of what
  // is tested.
  void SetUp() override {
    directory_ = fs::path(std::getenv("HOME")) / "support" / "io.zelvar.qiv";
    fs::remove_all(directory_);
  }
  // Non-blocking connections to `socketPath`, `count` of them, letting the
  // loop accept between tries; their descriptors.
  static std::vector<int> flood(const std::string& socketPath, int count) {
    std::vector<int> fds;
    const sockaddr_un address = unixAddress(socketPath);
    // `i` counts connections made and `tries` bounds the attempts. When the backlog is full a
    // non-blocking connect fails at once; the loop then runs for 2 ms so that the listener can
    // take some in. Running out of tries returns fewer descriptors than asked for, which is why
    // the caller checks the size. The caller also has to close them.
    for (int i = 0, tries = 0; i < count && tries < 20000; ++tries) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        fds.push_back(fd);
        ++i;
      } else {
        ::close(fd);
        test::runMainLoopFor(std::chrono::milliseconds(2));
      }
    }
    return fds;
  }
  // The same rule as for a raw peer, on a plain descriptor: an end or a reset is closed, EAGAIN is
  // still open.
  static bool closedByListener(int fd) {
    char byte = 0;
    const ssize_t count = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return count == 0 || (count < 0 && errno != EAGAIN);
  }

  // The callback holds a pointer to the fixture, so an instance must not outlive it. Limits that a
  // test does not name keep their defaults.
  std::unique_ptr<SingleInstance> makeInstance(SingleInstance::Limits limits = {}) {
    return std::make_unique<SingleInstance>(
        directory_.string(), [this](std::vector<std::string> arguments) { received_.push_back(arguments); },
        limits);
  }

  fs::path directory_;
  // One entry for each delivery, in order of arrival. An empty entry is a launch without
  // arguments, which is different from no entry.
  std::vector<std::vector<std::string>> received_;
};

TEST_F(SingleInstanceTest, ASecondClaimHandsItsArgumentsToTheFirst) {
  auto first = makeInstance();
  EXPECT_EQ(test::runTask(first->claim({})), SingleInstanceRole::first);
  EXPECT_EQ(fs::status(directory_).permissions() & fs::perms::all, fs::perms::owner_all)
      << "the folder is created private";
  EXPECT_EQ(fs::status(first->socketPath()).type(), fs::file_type::socket);

  SingleInstance second(directory_.string(), [](std::vector<std::string>) { ADD_FAILURE() << "not the listener"; });
  // The claim can return before the first instance has run its callback, so the test waits for the
  // delivery separately. The last argument carries a two-byte UTF-8 character to show that text
  // beyond ASCII arrives unchanged.
  EXPECT_EQ(test::runTask(second.claim({"/tmp/notes.qiv", "ignored", "caf\xc3\xa9"})), SingleInstanceRole::handedOver);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !received_.empty(); }, 5s));
  EXPECT_EQ(received_.front(), (std::vector<std::string>{"/tmp/notes.qiv", "ignored", "caf\xc3\xa9"}));

  // This instance ends as the sender, so it gets no callback.
  EXPECT_EQ(test::runTask(SingleInstance(directory_.string(), nullptr).claim({})), SingleInstanceRole::handedOver)
      << "an empty argument list is handed over too";
  ASSERT_TRUE(test::runMainLoopUntil([&] { return received_.size() == 2; }, 5s));
  EXPECT_TRUE(received_.back().empty());
}

TEST_F(SingleInstanceTest, TheLaunchersLockIsAdoptedOnlyWhenItIsThisFoldersLockFile) {
  fs::create_directories(directory_);
  fs::permissions(directory_, fs::perms::owner_all);
  const InstanceLockAttempt launcher = tryTakeInstanceLock(directory_.string());
  ASSERT_GE(launcher.fd, 0);
  const InstanceLockAttempt another = tryTakeInstanceLock(directory_.string());
  EXPECT_TRUE(another.heldElsewhere) << "a second open file of the lock waits as another process would";
  EXPECT_LT(another.fd, 0);

  // The launcher's descriptor makes this process the first instance.
  auto first = makeInstance();
  // Without this the claim would open the lock file once more and be turned away by the launcher's
  // own lock, as `another` was above.
  first->adoptLock(launcher.fd);
  EXPECT_EQ(test::runTask(first->claim({})), SingleInstanceRole::first);
  EXPECT_EQ(test::runTask(SingleInstance(directory_.string(), nullptr).claim({"x"})), SingleInstanceRole::handedOver);
  // The instance owns the adopted descriptor and gives up the lock with it; otherwise the
  // LockHolder below could not take the lock.
  first.reset();

  // Any other file is not taken for the lock: it is tried as usual.
  const int unrelated = ::open((directory_ / "unrelated").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(unrelated, 0);
  // The lock is held but no one listens. Had the unrelated descriptor passed for the lock, the
  // claim would return `first` instead of throwing after 300 ms.
  LockHolder running(directory_);
  auto launch = makeInstance({.handOverTimeout = 300ms});
  launch->adoptLock(unrelated);
  EXPECT_THROW(test::runTask(launch->claim({})), SingleInstanceError) << "the lock is held; nobody answers";
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplaced) {
  fs::create_directories(directory_);
  // Binding a Unix socket fails on any existing path, even a plain file, so the claim has to clear
  // this away first.
  std::ofstream(directory_ / "socket") << "left over";
  auto instance = makeInstance();
  EXPECT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);
  EXPECT_EQ(fs::status(instance->socketPath()).type(), fs::file_type::socket);

  // A socket whose listener is gone (a crashed instance) is stale too.
  instance.reset();
  auto next = makeInstance();
  EXPECT_EQ(test::runTask(next->claim({})), SingleInstanceRole::first);
}

TEST_F(SingleInstanceTest, ASocketThatCannotBeMadeIsAnErrorNamingWhatIsInTheWay) {
  // A folder with something in it cannot be unlinked like a stale socket file. The claim has to
  // give up, and the check at the end makes sure that it did not delete the contents to get its
  // way.
  fs::create_directories(directory_ / "socket" / "occupied");
  auto instance = makeInstance();
  try {
    test::runTask(instance->claim({}));
    ADD_FAILURE() << "claimed over a folder";
  } catch (const SingleInstanceError& error) {
    EXPECT_NE(std::string(error.what()).find((directory_ / "socket").string()), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("folder"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fs::is_directory(directory_ / "socket" / "occupied"));
}

TEST_F(SingleInstanceTest, AFolderOthersCouldUseIsMadePrivateOrRefused) {
  const fs::path elsewhere = fs::path(std::getenv("HOME")) / "elsewhere";
  struct Case {
    const char* name;
    // Runs after the folder has been removed, so each case builds its own from nothing.
    std::function<void()> prepare;
    bool refused;
  };
  const Case cases[] = {
      {"open to all", [&] { fs::create_directories(directory_); fs::permissions(directory_, fs::perms::all); }, false},
      {"another user's",
       [&] {
         fs::create_directories(directory_);
         fs::permissions(directory_, fs::perms::owner_all);
         ASSERT_EQ(::chown(directory_.c_str(), 65534, 65534), 0);
       },
       true},
      {"a link",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(directory_.parent_path());
         fs::create_directory_symlink(elsewhere, directory_);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For a link this removes the link itself and leaves the folder it points to.
    fs::remove_all(directory_);
    c.prepare();
    if (::geteuid() != 0 && std::string(c.name) == "another user's") continue;  // chown needs root
    auto instance = makeInstance();
    if (c.refused) {
      EXPECT_THROW(test::runTask(instance->claim({"secret-path.qiv"})), SingleInstanceError);
      // In the link case this path leads through the link, so it also shows that no socket was
      // made in the folder behind it.
      EXPECT_FALSE(fs::exists(directory_ / "socket"));
    } else {
      EXPECT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);
      EXPECT_EQ(fs::status(directory_).permissions(), fs::perms::owner_all);
    }
  }
  fs::remove_all(directory_);
}

TEST_F(SingleInstanceTest, ALaunchNeverReplacesTheSocketOfALiveInstance) {
  // The first instance holds the lock but is paused: its listener accepts
  // nothing, so connections queue until the backlog is full.
  LockHolder lock(directory_);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = unixAddress((directory_ / "socket").string());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  // How many connections fit beyond the backlog value is up to the kernel, so the queue is filled
  // until a connect is refused; 64 only bounds the loop.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  struct stat before {};
  // The inode tells the original socket from one that was deleted and bound anew under the same
  // path.
  ASSERT_EQ(::stat(address.sun_path, &before), 0);

  auto launch = makeInstance({.handOverTimeout = 300ms});
  EXPECT_THROW(test::runTask(launch->claim({"x"})), SingleInstanceError);
  struct stat after {};
  ASSERT_EQ(::stat(address.sun_path, &after), 0) << "the live socket was deleted";
  EXPECT_EQ(after.st_ino, before.st_ino);
  for (int fd : queued) ::close(fd);
  ::close(listener);

  // No socket yet (the holder is still starting): the launch waits for it.
  fs::remove(directory_ / "socket");
  // Declared outside the timer's callback because the instance has to go on listening after that
  // callback returns.
  std::unique_ptr<SingleInstance> first;
  // A GLib timer passes one pointer, so the lock and the next step travel together. The object
  // lives on this stack frame, so the timer has to fire before the test ends; the claim below
  // waits long enough for that.
  struct Later {
    LockHolder& lock;
    std::function<void()> then;
  } later{lock, [&] {
            first = makeInstance();
            // Spawned and not run to its end here, as this is called from inside the main loop.
            // The instance is a parameter because a coroutine keeps its parameters in its own
            // frame, while captures would stay in a lambda that is gone after this statement.
            spawn([](SingleInstance& instance) -> Task<void> { co_await instance.claim({}); }(*first));
          }};
  // For 200 ms the lock is held and no socket exists, so the launch can neither become first nor
  // hand anything over. The unary plus turns the lambda into the plain function pointer that GLib
  // takes.
  g_timeout_add(
      200,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Later*>(data);
        // Has to come before the claim in then(), which would otherwise find the lock taken.
        self->lock.release();  // the starting instance ...
        self->then();          // ... is now listening
        return G_SOURCE_REMOVE;
      },
      &later);
  // Uses the default limits: the 300 ms of the launch above would leave little room after the 200
  // ms delay.
  auto waiting = makeInstance();
  EXPECT_EQ(test::runTask(waiting->claim({"late"})), SingleInstanceRole::handedOver);
  ASSERT_TRUE(first);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !received_.empty(); }, 5s));
  EXPECT_EQ(received_.front(), std::vector<std::string>{"late"});
}

TEST_F(SingleInstanceTest, AFloodOfHeldConnectionsIsClosedBeyondTheCap) {
  auto instance = makeInstance({.readTimeout = 500ms});
  ASSERT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);
  // These peers send nothing and stay open, so the listener can get rid of them only by its cap or
  // by the read timeout.
  std::vector<int> held = flood(instance->socketPath(), 400);
  ASSERT_EQ(held.size(), 400u);
  int open = 0;
  test::runMainLoopUntil([&] {
    // Counted afresh on each poll, since connections close over time. The result of the wait is
    // not used: the expectation after it decides and prints the count on failure.
    open = 0;
    for (int fd : held) open += closedByListener(fd) ? 0 : 1;
    return open <= 8;
  });
  EXPECT_LE(open, 8) << "connections the listener still holds";
  // Nothing left to spin on: a second of the loop costs next to no CPU. A
  // wall-clock window, as what is measured is what the loop burns in it.
  rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  // The second is also longer than the 500 ms read timeout, so connections still held under the
  // cap expire within it and make room for the launch below.
  test::runMainLoopFor(1s);
  rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // Adds user and system time, as a loop spinning on accept or poll spends much of its time in the
  // kernel. A spinning loop would burn close to 1000 ms in this window, well above the 200 ms
  // allowed.
  const auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), 200ms);
  // The held ones have timed out by now: a launch gets through again.
  auto launch = makeInstance({.handOverTimeout = 3s});
  EXPECT_EQ(test::runTask(launch->claim({"after the flood"})), SingleInstanceRole::handedOver);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !received_.empty(); }, 5s));
  // The listener closing its side does not free these descriptors; they belong to the test.
  for (int fd : held) ::close(fd);
}

TEST_F(SingleInstanceTest, ALauncherRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  // With the lock taken, the launch has to act as the sender and so meets the foreign listener.
  LockHolder lock(directory_);
  const std::string path = (directory_ / "socket").string();
  const pid_t child = ::fork();
  // The child leaves through _exit() on each path, so that it does not run the test program's exit
  // handlers or go on with the remaining tests.
  if (child == 0) {
    alarm(10);  // never outlives the test
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = unixAddress(path);
    // Binding comes before the change of user, because the folder is open to its owner alone.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    ::chmod(path.c_str(), 0777);
    // The group goes first: once the user has changed, the process may no longer change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::listen(listener, 4) != 0) ::_exit(4);  // its credentials are taken here
    // Waits for a launch and swallows whatever it sends until it closes, so a launch that did not
    // check the user would find a willing listener.
    const int peer = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    while (peer >= 0 && ::read(peer, buffer, sizeof buffer) > 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // The changed mode is the signal from the child that its socket is bound; the two processes
  // share no other channel.
  ASSERT_TRUE(test::runMainLoopUntil([&] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0777;
  }));
  // A connect before listen() is refused, and the claim could then fail for that reason instead of
  // the listener's user.
  test::runMainLoopFor(100ms);  // listen() follows the chmod
  auto launch = makeInstance({.handOverTimeout = 300ms});
  EXPECT_THROW(test::runTask(launch->claim({"/home/me/private.qiv"})), SingleInstanceError);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SingleInstanceTest, TheShippedLimitsAre64KiBAndFiveSeconds) {
  // Stands before the instance so that the listener's time limits run on it, and five seconds pass
  // by advancing and not by waiting.
  test::ManualClock clock;
  auto instance = makeInstance();
  ASSERT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);
  // The brackets and quotes take 4 bytes, so `total` is the exact size sent: for 65537 the text
  // has 65533 letters.
  auto message = [](std::size_t total) { return "[\"" + std::string(total - 4, 'a') + "\"]"; };

  RawPeer oversized(instance->socketPath());
  oversized.write(message(64 * 1024 + 1));
  oversized.finish();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return oversized.closedByListener(); }, 5s));
  RawPeer silent(instance->socketPath());
  // The JSON is complete but the writing side stays open. A message ends when the sender shuts
  // that side, not at a closing bracket, so the listener goes on waiting.
  silent.write("[\"never finished\"]");
  // The listener's read of it waits on its time limit from here.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return clock.pendingTimers() == 1; }));
  // Connects while the silent peer is still being read, which shows that one slow sender does not
  // hold up the others.
  RawPeer fitting(instance->socketPath());
  fitting.write(message(64 * 1024));
  fitting.finish();
  // One pending timer means that the read of this message has dropped its own time limit and only
  // the silent peer's is left.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !received_.empty() && clock.pendingTimers() == 1; }, 5s));
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_.front().front().size(), 64u * 1024 - 4);

  // Stops at 4999 ms, so the next millisecond is the one that reaches the limit.
  clock.advance(5s - 1ms);
  EXPECT_FALSE(silent.closedByListener()) << "dropped before five seconds";
  clock.advance(1ms);
  EXPECT_TRUE(test::runMainLoopUntil([&] { return silent.closedByListener(); })) << "held past five seconds";
}

TEST_F(SingleInstanceTest, MessagesThatAreNotAListOfTextsAreIgnored) {
  auto instance = makeInstance();
  ASSERT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);
  // Four ways to be wrong: no JSON, an object instead of a list, a list of numbers, and a list
  // whose second text holds a byte that is not valid UTF-8. The good text before that byte must
  // not be delivered alone.
  for (const std::string message : {"not json\n", "{\"a\":1}\n", "[1,2]\n", "[\"x\", \"\xff\"]\n"}) {
    RawPeer peer(instance->socketPath());
    ASSERT_TRUE(peer.connected());
    peer.write(message);
    peer.finish();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return peer.closedByListener(); }, 5s)) << message;
  }
  test::runWhatIsDue();  // the listener decides on a message before it closes the connection
  EXPECT_TRUE(received_.empty());
}

TEST_F(SingleInstanceTest, TheListenerBoundsTheMessageInSizeAndTime) {
  test::ManualClock clock;
  // Small limits of its own show that the listener follows what it is given and not fixed values.
  auto instance = makeInstance({.maxMessageBytes = 1024, .readTimeout = 300ms});
  ASSERT_EQ(test::runTask(instance->claim({})), SingleInstanceRole::first);

  RawPeer oversized(instance->socketPath());
  // With quotes, brackets and newline this is 2005 bytes, beyond the 1024 allowed.
  oversized.write("[\"" + std::string(2000, 'a') + "\"]\n");
  oversized.finish();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return oversized.closedByListener(); }, 5s));

  RawPeer silent(instance->socketPath());
  silent.write("[\"never finished\"]\n");  // and never closes its end
  ASSERT_TRUE(test::runMainLoopUntil([&] { return clock.pendingTimers() == 1; })) << "its read waits on the timeout";
  clock.advance(299ms);
  EXPECT_FALSE(silent.closedByListener());
  clock.advance(1ms);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return silent.closedByListener(); })) << "dropped after the timeout";

  RawPeer fitting(instance->socketPath());
  // 1004 bytes in all, within the limit. Its arrival also shows that the two dropped peers left
  // the listener working.
  fitting.write("[\"" + std::string(1000, 'b') + "\"]");
  fitting.finish();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !received_.empty(); }, 5s));
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_.front().front().size(), 1000u);
}

}  // namespace
}  // namespace qiv
