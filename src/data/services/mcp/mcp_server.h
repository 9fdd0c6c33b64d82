// The agent server: Model Context Protocol requests (JSON-RPC 2.0 over HTTP
// POST, one JSON reply each) on 127.0.0.1, with a bearer token. Every
// request passes the same checks in a fixed order (path, Origin, token,
// method, body size, JSON shape) before it reaches the dispatch; tool calls
// run in the McpTaskApi of the configured store.
//
// Main loop only. One per process, owned by mcpServerProvider. Nothing is
// bound until configure() is given an enabled server, a store and a token.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>
#include <sigc++/sigc++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "data/services/http/http_listener.h"
#include "data/services/mcp/mcp_protocol.h"

namespace qiv {
class QivDatabase;
}

namespace qiv::mcp {

class McpTaskApi;

class McpServer {
 public:
  // The largest request body that is read; a larger one is drained and
  // answered 413.
  static constexpr std::size_t kMaxBodyBytes = 1'048'576;
  // Agent writes this close together make one change event.
  static constexpr std::chrono::milliseconds kChangeDebounce{250};

  McpServer();
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Applies a configuration on the next main loop turn, after those asked
  // for before it; the task finishes once it is applied. Binds,
  // rebinds or unbinds as the values ask; a bind failure is kept in
  // lastBindError(), never thrown. Values equal to the current ones (and the
  // same store) change nothing and notify nobody. `database` must stay
  // alive until the next configure() names another.
  [[nodiscard]] Task<void> configure(std::string databaseName, QivDatabase* database, bool enabled, int port,
                                     bool readOnly, std::optional<std::string> token);

  // Unbinds, cancels a pending change event and closes the change stream;
  // listeners hear nothing more.
  void dispose();

  // Awaited before every write tool (the note editor's flush); its failure
  // is ignored. None: writes run at once.
  std::function<Task<void>()> beforeWrite;

  // --- State, as the settings page shows it -----------------------------
  bool isListening() const { return listener_ != nullptr; }
  // Connections held now (see HttpListener).
  std::size_t connectionCount() const { return http_ ? http_->connectionCount() : 0; }
  // The bound port; 0 while unbound.
  int boundPort() const { return boundPort_; }
  // Why the last bind failed; none after a successful bind.
  const std::optional<std::string>& lastBindError() const { return lastBindError_; }
  // When the last request passed the token check; none before the first.
  const std::optional<std::chrono::system_clock::time_point>& lastRequestAt() const { return lastRequestAt_; }
  // Requests refused for a missing or wrong token since this object was made.
  std::int64_t rejectedCount() const { return rejectedCount_; }
  bool readOnly() const { return readOnly_; }

  // Emitted after every accepted request, token refusal, applied
  // configuration and listener failure.
  sigc::signal<void()>& signalChanged() { return stateChanged_; }
  // One event 250 ms after the last agent write in a burst.
  sigc::signal<void()>& onChanged() { return changes_; }

  // Replaces the steady clock that decides when a burst has ended; the
  // timer that wakes the decision still runs on the main loop.
  void setClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

  // The instructions text of the initialize reply.
  std::string instructions() const;

  // Replaces the time a connection has to deliver its request, from the
  // next bind.
  void setRequestTimeoutForTesting(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }

  // The envelope answering one decoded request object (never throws;
  // failures of a tool come back as error results inside it).
  [[nodiscard]] Task<Json> dispatch(Json request);

 private:
  // One request whose envelope is being made.
  struct Exchange {
    ~Exchange();
    SoupServerMessage* message = nullptr;  // a reference of its own
    SoupServer* origin = nullptr;          // the listener it came from, once paused
    std::optional<std::string> body;  // the envelope's text
    bool done = false;
    bool paused = false;
  };
  void answer(Exchange& exchange);

  void applyConfiguration(std::string databaseName, QivDatabase* database, bool enabled, int port, bool readOnly,
                          std::optional<std::string> token);
  void bind();
  void unbind();
  void notify() { stateChanged_.emit(); }
  void scheduleChanged();
  void armChangeTimer(std::chrono::milliseconds delay);
  bool onChangeTimer();
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  void onRequest(SoupServerMessage* message);
  void handle(SoupServerMessage* message);
  // The status of the checks before the body (path, Origin, token, method),
  // with their effects on the state; none when the body is to be read.
  std::optional<guint> refusalBeforeBody(SoupServerMessage* message);
  bool originAllowed(SoupServerMessage* message) const;
  bool authorized(SoupServerMessage* message) const;
  [[nodiscard]] Task<Json> callTool(Json id, Json params);

  // Fixed by configuration.
  QivDatabase* database_ = nullptr;
  std::unique_ptr<McpTaskApi> api_;
  bool enabled_ = false;
  int port_ = 0;
  std::optional<std::string> token_;
  bool readOnly_ = false;
  std::string databaseName_;

  // The listener; present exactly while bound.
  std::unique_ptr<HttpListener> http_;
  SoupServer* listener_ = nullptr;  // http_'s server, for telling where a held message came from
  std::chrono::milliseconds requestTimeout_ = HttpListenerOptions{}.requestTimeout;
  int boundPort_ = 0;
  std::optional<std::string> lastBindError_;

  std::optional<std::chrono::system_clock::time_point> lastRequestAt_;
  std::int64_t rejectedCount_ = 0;
  ScopedConnection changeTimer_;  // connected while a burst has not been announced
  std::chrono::steady_clock::time_point lastChangeAt_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  bool changesClosed_ = false;
  sigc::signal<void()> stateChanged_;
  sigc::signal<void()> changes_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv::mcp
