#include "platform/single_instance.h"

#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/async/cancellation.h"
#include "core/async/gio_operation.h"
#include "core/async/scoped_connection.h"
#include "core/async/sleep_for.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/utils/bounded_json.h"
#include "core/utils/glib_ptr.h"
#include "platform/instance_lock.h"

namespace qiv {

namespace {


// Cancels `source` when the time runs out; the timer goes with the object.
class Deadline {
 public:
  Deadline(CancelSource& source, std::chrono::milliseconds after)
      : timer_(startTimer(after, [&source] {
          source.cancel();
          return false;
        })) {}

 private:
  ScopedConnection timer_;
};

// Between two tries to reach a first instance that does not answer yet.
constexpr std::chrono::milliseconds kRetryPause{50};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw SingleInstanceError(path + ": " + what);
}

[[noreturn]] void failWithErrno(const std::string& path, int cause) { fail(path, std::strerror(cause)); }

// The user id of the process at the other end of `fd`; -1 when unknown.
long peerUserId(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  return static_cast<long>(credentials.uid);
}

bool isOurUser(long uid) { return uid == static_cast<long>(::geteuid()); }

// Closes a file descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

SingleInstance::SingleInstance(std::string directory, ArgumentsHandler onArguments, Limits limits)
    : directory_(std::move(directory)),
      socketPath_((std::filesystem::path(directory_) / "socket").string()),
      onArguments_(std::move(onArguments)),
      limits_(limits) {}

SingleInstance::~SingleInstance() {
  if (service_ != nullptr) {
    g_signal_handlers_disconnect_by_data(service_, this);
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
  if (adoptedLockFd_ >= 0) ::close(adoptedLockFd_);
}

void SingleInstance::adoptLock(int fd) {
  if (adoptedLockFd_ >= 0) ::close(adoptedLockFd_);
  adoptedLockFd_ = fd;
}

Task<SingleInstanceRole> SingleInstance::claim(std::vector<std::string> arguments) {
  LifetimeToken alive = lifetime_.token();
  preparePrivateFolder();
  const std::string line =
      nlohmann::json(arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const auto giveUp = std::chrono::steady_clock::now() + limits_.handOverTimeout;
  while (true) {
    if (takeLock()) {
      listen();
      co_return SingleInstanceRole::first;
    }
    // Someone holds the lock: a first instance that lives. Whatever its
    // socket answers, it is never stale, and this process never listens.
    if (co_await handOver(line) == HandOver::done) co_return SingleInstanceRole::handedOver;
    if (!alive.alive()) co_return SingleInstanceRole::first;
    if (std::chrono::steady_clock::now() >= giveUp) {
      fail(socketPath_, "another instance holds the lock but does not answer");
    }
    co_await sleepFor(kRetryPause);
    if (!alive.alive()) co_return SingleInstanceRole::first;
  }
}

void SingleInstance::preparePrivateFolder() {
  // The launch arguments (file paths) go through this folder: another user
  // who made it, or a link to elsewhere, could read or answer them.
  if (g_mkdir_with_parents(directory_.c_str(), 0700) != 0) failWithErrno(directory_, errno);
  FdCloser folder(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    const int cause = errno;
    if (cause == ELOOP || cause == ENOTDIR) fail(directory_, "not a folder of its own (a symbolic link?); not used");
    failWithErrno(directory_, cause);
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) failWithErrno(directory_, errno);
  if (!isOurUser(static_cast<long>(info.st_uid))) {
    fail(directory_, "belongs to another user (uid " + std::to_string(info.st_uid) + "); not used");
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) {
    fail(directory_, std::string("others may use this folder and its mode cannot be fixed: ") + std::strerror(errno));
  }
}

bool SingleInstance::takeLock() {
  if (adoptedLockFd_ >= 0) {
    const int fd = std::exchange(adoptedLockFd_, -1);
    if (holdsInstanceLock(fd, directory_)) {
      lockFd_ = fd;
      return true;
    }
    ::close(fd);  // not this folder's lock: take it as any launch does
  }
  const InstanceLockAttempt attempt = tryTakeInstanceLock(directory_);
  if (attempt.fd >= 0) {
    lockFd_ = attempt.fd;
    return true;
  }
  if (attempt.heldElsewhere) return false;
  failWithErrno(instanceLockPath(directory_), attempt.error);
}

Task<SingleInstance::HandOver> SingleInstance::handOver(std::string line) {
  // Plain calls for the connect, so that its cause is seen as the system
  // gives it: only a refused or missing socket, or a full backlog, means
  // "not yet"; anything else is an error.
  FdCloser fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) failWithErrno(socketPath_, errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof address.sun_path) fail(socketPath_, "the path is too long for a socket");
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int cause = errno;
    if (cause == ECONNREFUSED || cause == ENOENT || cause == EAGAIN) co_return HandOver::retry;
    failWithErrno(socketPath_, cause);
  }
  if (!isOurUser(peerUserId(fd.get()))) fail(socketPath_, "the listening process runs as another user");

  GError* rawError = nullptr;
  GObjectPtr<GSocket> socket(g_socket_new_from_fd(fd.get(), &rawError));
  GErrorPtr error(rawError);
  if (!socket) fail(socketPath_, error ? error->message : "cannot use the socket");
  fd.release();  // the GSocket owns it now
  GObjectPtr<GSocketConnection> connection(g_socket_connection_factory_create_connection(socket.get()));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  AsyncResultPtr written = co_await gioOperation([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_output_stream_write_all_async(out, line.data(), line.size(), G_PRIORITY_DEFAULT, c, cb, d);
  });
  gsize count = 0;
  rawError = nullptr;
  const bool ok = g_output_stream_write_all_finish(out, written.get(), &count, &rawError);
  error.reset(rawError);
  g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
  // A listener at its connection cap closes at once: try again later.
  co_return ok ? HandOver::done : HandOver::retry;
}

void SingleInstance::listen() {
  // Only the holder of the lock gets here, so a socket file left there is
  // a crashed instance's.
  struct stat leftover {};
  if (::lstat(socketPath_.c_str(), &leftover) == 0) {
    if (S_ISDIR(leftover.st_mode)) fail(socketPath_, "a folder stands where the socket belongs; remove it");
    if (::unlink(socketPath_.c_str()) != 0) failWithErrno(socketPath_, errno);
  }
  GObjectPtr<GSocketService> service(g_socket_service_new());
  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(socketPath_.c_str()));
  GError* rawError = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &rawError)) {
    GErrorPtr error(rawError);
    fail(socketPath_, error ? error->message : "cannot listen");
  }
  g_signal_connect(service.get(), "incoming", G_CALLBACK(&SingleInstance::onIncoming), this);
  g_socket_service_start(service.get());
  service_ = service.release();
}

gboolean SingleInstance::onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  // A flood of connections must not use up the process's file handles
  // (GLib then spins on failed accepts), and only our own user may talk.
  const int fd = g_socket_get_fd(g_socket_connection_get_socket(connection));
  if (instance->receiving_ >= instance->limits_.maxConnections || !isOurUser(peerUserId(fd))) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
  }
  ++instance->receiving_;
  spawn(instance->receive(G_SOCKET_CONNECTION(g_object_ref(connection))));
  return TRUE;
}

Task<void> SingleInstance::receive(GSocketConnection* rawConnection) {
  GObjectPtr<GSocketConnection> connection(rawConnection);
  LifetimeToken alive = lifetime_.token();
  // Frees the connection's place on every way out of this coroutine.
  struct Slot {
    SingleInstance& owner;
    LifetimeToken alive;
    ~Slot() {
      if (alive.alive()) --owner.receiving_;
    }
  } slot{*this, alive};
  const Limits limits = limits_;
  // The peer decides when the message ends; without these bounds a local
  // process could hold the listener's memory and the connection forever.
  CancelSource timeout;
  Deadline deadline(timeout, limits.readTimeout);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
  std::string message;
  char buffer[4096];
  bool complete = false;
  try {
    while (!complete) {
      AsyncResultPtr result = co_await gioOperation(
          [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            g_input_stream_read_async(in, buffer, sizeof buffer, G_PRIORITY_DEFAULT, c, cb, d);
          },
          timeout.token());
      GError* rawError = nullptr;
      gssize count = g_input_stream_read_finish(in, result.get(), &rawError);
      GErrorPtr error(rawError);
      if (count < 0) break;
      if (count == 0) {
        complete = true;
      } else if (message.size() + static_cast<std::size_t>(count) > limits.maxMessageBytes) {
        break;
      } else {
        message.append(buffer, static_cast<std::size_t>(count));
      }
    }
  } catch (const OperationCancelled&) {
    complete = false;
  }
  g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
  if (!complete || !alive.alive()) co_return;

  nlohmann::json parsed = parseBoundedJson<nlohmann::json>(message);
  if (!parsed.is_array()) co_return;
  std::vector<std::string> arguments;
  for (const nlohmann::json& element : parsed) {
    if (!element.is_string()) co_return;
    arguments.push_back(element.get<std::string>());
  }
  if (onArguments_) onArguments_(std::move(arguments));
}

}  // namespace qiv
