// A benchmark that shows windows runs where there may be no desktop: without
// an X server it starts itself again under xvfb-run, and without a D-Bus
// session under dbus-run-session. Header-only, for the benchmarks.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qiv::bench {

// Replaces this process by `wrapper` running this program with its arguments.
[[noreturn]] inline void reexecUnder(std::vector<std::string> wrapper, char** argv) {
  std::vector<char*> args;
  for (auto& part : wrapper) args.push_back(part.data());
  for (char** it = argv; *it != nullptr; ++it) args.push_back(*it);
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::perror(args[0]);
  std::exit(2);
}

// Makes sure an X server (a virtual one if need be) is there.
inline void ensureDisplay(char** argv) {
  if (std::getenv("DISPLAY") == nullptr) reexecUnder({"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp"}, argv);
}

// Makes sure an X server and a D-Bus session are there.
inline void ensureDesktopSession(char** argv) {
  ensureDisplay(argv);
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) reexecUnder({"dbus-run-session", "--"}, argv);
}

}  // namespace qiv::bench
