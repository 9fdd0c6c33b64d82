// A sigc++ connection that is disconnected when its holder goes: the one
// type for an idle or timeout source whose slot refers to an object.
//
//   class Panel : public Gtk::Box {
//     void schedule() { pending_ = connectIdle([this] { ...; return false; }); }
//     ScopedConnection pending_;  // the idle never runs on a freed panel
//   };
//
// A plain sigc::connection member disconnects nothing when it is destroyed,
// and a lambda capturing `this` is not tracked by sigc++, so the source
// would outlive the object and run on freed memory. Main loop only, like
// the sources it holds. Movable, not copyable: one holder per source.
#pragma once

#include <sigc++/connection.h>

#include <utility>

namespace qiv {

class ScopedConnection {
 public:
  ScopedConnection() noexcept = default;
  // Implicit, so a source's connect() result can be assigned directly.
  ScopedConnection(sigc::connection connection) noexcept  // NOLINT(google-explicit-constructor)
      : connection_(std::move(connection)) {}
  ~ScopedConnection() { connection_.disconnect(); }

  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ScopedConnection(ScopedConnection&& other) noexcept : connection_(std::exchange(other.connection_, {})) {}
  ScopedConnection& operator=(ScopedConnection&& other) noexcept {
    if (this != &other) {
      connection_.disconnect();
      connection_ = std::exchange(other.connection_, {});
    }
    return *this;
  }
  // Disconnects what was held before taking `connection`.
  ScopedConnection& operator=(sigc::connection connection) noexcept {
    connection_.disconnect();
    connection_ = std::move(connection);
    return *this;
  }

  // True while the source is attached: it has neither run its last time
  // nor been disconnected.
  bool connected() const noexcept { return connection_.connected(); }
  // Detaches the source now; nothing when none is held.
  void disconnect() noexcept { connection_.disconnect(); }

 private:
  sigc::connection connection_;
};

}  // namespace qiv
