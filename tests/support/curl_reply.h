// Runs curl, or another outside program, against an in-process loopback
// server, with the main loop running meanwhile so the server can answer.
// Header-only.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/async_test.h"

namespace qiv::test {

struct Reply {
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
};

// Runs the program `args` (its name first, looked up in PATH) and waits for
// it with the main loop running, so an in-process server can answer.
// Answers its exit status (-1 when it could not start) and its standard
// output; a run past `deadline` fails the test.
inline std::pair<int, std::string> runProgram(std::vector<std::string> args,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  EXPECT_NE(process, nullptr) << (error ? error->message : "");
  if (!process) {
    g_clear_error(&error);
    return {-1, ""};
  }
  bool done = false;
  GBytes* out = nullptr;
  struct State {
    bool* done;
    GBytes** out;
  } state{&done, &out};
  g_subprocess_communicate_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        g_subprocess_communicate_finish(G_SUBPROCESS(source), result, s->out, nullptr, nullptr);
        *s->done = true;
      },
      &state);
  EXPECT_TRUE(runMainLoopUntil([&] { return done; }, deadline));
  const int status = done ? g_subprocess_get_exit_status(process) : -1;
  g_object_unref(process);
  std::string text;
  if (out) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(out, &size));
    text.assign(data, size);
    g_bytes_unref(out);
  }
  return {status, text};
}

// Runs curl with `args` against the server, as runProgram does.
inline Reply curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "-S", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string text = runProgram(std::move(argv), std::chrono::seconds(30)).second;
  Reply reply;
  // The last header block (curl prints "100 Continue" blocks first).
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find("\r\n\r\n", start);
    if (end == std::string::npos) break;
    std::string block = text.substr(start, end - start);
    reply.headers = block;
    reply.body = text.substr(end + 4);
    if (block.rfind("HTTP/1.1 100", 0) != 0) break;
    start = end + 4;
  }
  if (reply.headers.size() > 12) reply.status = std::stoi(reply.headers.substr(9, 3));
  for (char& c : reply.headers) c = static_cast<char>(g_ascii_tolower(c));
  return reply;
}

}  // namespace qiv::test
