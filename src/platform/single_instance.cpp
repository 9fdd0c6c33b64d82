#include "platform/single_instance.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/async/cancellation.h"
#include "core/async/gio_operation.h"
#include "core/async/spawn.h"

namespace qiv {

namespace {

template <typename T>
using GObjectPtr = std::unique_ptr<T, detail::GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Cancels `source` when the time runs out; the timer goes with the object.
class Deadline {
 public:
  Deadline(CancelSource& source, std::chrono::milliseconds after) : source_(source) {
    timer_ = g_timeout_add(static_cast<guint>(after.count()), &Deadline::fire, this);
  }
  ~Deadline() {
    if (timer_ != 0) g_source_remove(timer_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  static gboolean fire(gpointer self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->timer_ = 0;
    deadline->source_.cancel();
    return G_SOURCE_REMOVE;
  }
  CancelSource& source_;
  guint timer_ = 0;
};

bool pathExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found &&
         !error;
}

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
}

Task<SingleInstanceRole> SingleInstance::claim(std::vector<std::string> arguments) {
  // Other users must not reach the socket, nor swap it for their own.
  if (g_mkdir_with_parents(directory_.c_str(), 0700) != 0) {
    throw SingleInstanceError(std::string(directory_) + ": " + std::strerror(errno));
  }
  if (pathExists(socketPath_)) {
    LifetimeToken alive = lifetime_.token();
    bool handed = co_await handOver(std::move(arguments));
    if (handed) co_return SingleInstanceRole::handedOver;
    if (!alive.alive()) co_return SingleInstanceRole::first;
    g_unlink(socketPath_.c_str());
  }
  listen();
  co_return SingleInstanceRole::first;
}

Task<bool> SingleInstance::handOver(std::vector<std::string> arguments) {
  // Locals of the coroutine: they outlive every co_await below.
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(socketPath_.c_str()));
  AsyncResultPtr connected = co_await gioOperation([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_socket_client_connect_async(client.get(), G_SOCKET_CONNECTABLE(address.get()), c, cb, d);
  });
  GError* rawError = nullptr;
  GObjectPtr<GSocketConnection> connection(
      g_socket_client_connect_finish(client.get(), connected.get(), &rawError));
  ErrorPtr error(rawError);
  if (!connection) co_return false;

  std::string line =
      nlohmann::json(arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  AsyncResultPtr written = co_await gioOperation([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_output_stream_write_all_async(out, line.data(), line.size(), G_PRIORITY_DEFAULT, c, cb, d);
  });
  gsize count = 0;
  rawError = nullptr;
  bool ok = g_output_stream_write_all_finish(out, written.get(), &count, &rawError);
  error.reset(rawError);
  g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
  co_return ok;
}

void SingleInstance::listen() {
  GObjectPtr<GSocketService> service(g_socket_service_new());
  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(socketPath_.c_str()));
  GError* rawError = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &rawError)) {
    ErrorPtr error(rawError);
    throw SingleInstanceError(error ? error->message : "cannot listen on " + socketPath_);
  }
  g_signal_connect(service.get(), "incoming", G_CALLBACK(&SingleInstance::onIncoming), this);
  g_socket_service_start(service.get());
  service_ = service.release();
}

gboolean SingleInstance::onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  spawn(instance->receive(G_SOCKET_CONNECTION(g_object_ref(connection))));
  return TRUE;
}

Task<void> SingleInstance::receive(GSocketConnection* rawConnection) {
  GObjectPtr<GSocketConnection> connection(rawConnection);
  LifetimeToken alive = lifetime_.token();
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
      ErrorPtr error(rawError);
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

  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  if (!parsed.is_array()) co_return;
  std::vector<std::string> arguments;
  for (const nlohmann::json& element : parsed) {
    if (!element.is_string()) co_return;
    arguments.push_back(element.get<std::string>());
  }
  if (onArguments_) onArguments_(std::move(arguments));
}

}  // namespace qiv
