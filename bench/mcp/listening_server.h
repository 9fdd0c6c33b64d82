// The agent server of a benchmark, listening on a free loopback port with
// a token, over a store the benchmark filled.
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/async/spawn.h"
#include "data/database/qiv_database.h"
#include "data/services/mcp/mcp_server.h"
#include "tests/support/loopback_port.h"

namespace qiv::bench {

// Configures `server` to serve `db` on a free port of 127.0.0.1, asking
// for `token`, turning the default main context until it has; the port.
// Exits the benchmark when the server does not listen.
inline int startListening(mcp::McpServer& server, QivDatabase& db, const std::string& token) {
  const int port = test::freeLoopbackPort();
  bool configured = false;
  spawn([&]() -> Task<void> {
    co_await server.configure("bench.qiv", &db, true, port, false, token);
    configured = true;
  });
  while (!configured) g_main_context_iteration(nullptr, TRUE);
  if (!server.isListening()) {
    std::fprintf(stderr, "the server did not listen: %s\n", server.lastBindError().value_or("").c_str());
    std::exit(1);
  }
  return port;
}

}  // namespace qiv::bench
