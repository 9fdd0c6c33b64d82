// Runs the misbehaving HTTP clients of misbehaving_http_clients.py against
// an in-process server, with the main loop running meanwhile so the server
// can serve them; several may run at once. Header-only.
#pragma once

#include <dirent.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/async_test.h"

namespace qiv::test {

// Within how many seconds a server that cuts idle requests after 2 s must
// have cut a half-sent or dripping one: several times the time-out, which a
// loop held by a large answer (18 s and more) still passes by far, and a
// loop slowed by a machine loaded to four times its cores (7.7 s seen) does
// not reach.
constexpr double kIdleRequestCutWithinSeconds = 12.0;

class MisbehavingClient {
 public:
  // Starts the script with `args` (its mode first).
  explicit MisbehavingClient(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/misbehaving_http_clients.py"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    EXPECT_NE(process_, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (!process_) {
      done_ = true;
      return;
    }
    g_subprocess_communicate_async(
        process_, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<MisbehavingClient*>(data);
          g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &self->out_, nullptr, nullptr);
          self->done_ = true;
        },
        this);
  }
  ~MisbehavingClient() {
    if (process_ && !done_) {
      g_subprocess_force_exit(process_);
      runMainLoopUntil([&] { return done_; }, std::chrono::seconds(10));
    }
    if (out_) g_bytes_unref(out_);
    if (process_) g_object_unref(process_);
  }
  MisbehavingClient(const MisbehavingClient&) = delete;
  MisbehavingClient& operator=(const MisbehavingClient&) = delete;

  bool finished() const { return done_; }

  // The script's JSON, waiting for it with the main loop running; discarded
  // JSON when it failed or took longer than `limit`.
  nlohmann::json result(std::chrono::seconds limit = std::chrono::seconds(120)) {
    EXPECT_TRUE(runMainLoopUntil([&] { return done_; }, limit));
    if (!out_) return nlohmann::json(nlohmann::json::value_t::discarded);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(out_, &size));
    return nlohmann::json::parse(std::string(data, size), nullptr, false);
  }

 private:
  GSubprocess* process_ = nullptr;
  GBytes* out_ = nullptr;
  bool done_ = false;
};

// A path one client creates to tell another to go on (the "ready" file of
// "half", the "go" file of "held-download"): fresh, in a directory of its
// own, both removed with this object.
class SignalFile {
 public:
  SignalFile() {
    char* dir = g_dir_make_tmp("qiv-signal-XXXXXX", nullptr);
    EXPECT_NE(dir, nullptr);
    dir_ = dir ? dir : g_get_tmp_dir();
    g_free(dir);
    path_ = dir_ + "/go";
  }
  ~SignalFile() {
    g_remove(path_.c_str());
    g_rmdir(dir_.c_str());
  }
  SignalFile(const SignalFile&) = delete;
  SignalFile& operator=(const SignalFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Whether the run `inner` reported (its "started_at" and "ended_at") lay
// within the run `outer` reported.
inline bool ranWithin(const nlohmann::json& inner, const nlohmann::json& outer) {
  for (const nlohmann::json* run : {&inner, &outer}) {
    if (!run->is_object() || !(*run)["started_at"].is_number() || !(*run)["ended_at"].is_number()) return false;
  }
  return outer["started_at"].get<double>() <= inner["started_at"].get<double>() &&
         inner["ended_at"].get<double>() <= outer["ended_at"].get<double>();
}

// The descriptors this process holds now.
inline int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count - 1;  // the directory being read
}

}  // namespace qiv::test
