// A run of a client of the agent benchmarks (one of their node scripts,
// the official MCP client, or another program) while the main loop, which
// serves its calls, keeps turning.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/output_serving_the_loop.h"

namespace qiv::bench {

// Runs `argv` (a program and its arguments), turning the default main
// context until it exits, for at most ten minutes. Its standard output when
// it exited with 0, else nullopt.
inline std::optional<std::string> runWhileServing(const std::vector<std::string>& arguments) {
  return test::outputServingTheLoop(arguments, std::chrono::minutes(10));
}

// Runs `script` (under bench/mcp/) with node and `arguments`, as
// runWhileServing does.
inline std::optional<std::string> runNodeScript(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/env", std::string("NODE_PATH=") + QIV_NODE_MODULES, QIV_NODE,
                                   std::string(QIV_SOURCE_DIR) + "/bench/mcp/" + script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runWhileServing(argv);
}

}  // namespace qiv::bench
