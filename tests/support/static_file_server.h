// A real static file server for tests: Debian's nginx, in the foreground
// without a master process, on a free 127.0.0.1 port, serving `root`. It
// answers Range requests as web servers do (206, 416 with "bytes */n").
// Stopped with SIGQUIT when the object goes. Main loop only; header-only.
#pragma once

#include "support/loopback_port.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qiv::test {

// Writes an nginx configuration into a scratch folder, spawns the server as a child process and
// publishes its address only after a connection to it has succeeded. The constructor makes up to
// five attempts, each with a newly chosen port, and blocks meanwhile. A start that fails is
// reported as a test failure and leaves url() empty. The destructor ends the child before it
// deletes the folder the child writes to.
class StaticFileServer {
 public:
  explicit StaticFileServer(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // The process id keeps parallel test programs apart, the counter several servers within one
    // program.
    dir_ = fs::path(g_get_tmp_dir()) / ("qiv-nginx-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
    fs::create_directories(dir_ / "tmp");
    // A port found free can be taken before nginx binds it, so each attempt asks for another.
    for (int attempt = 0; attempt < 5 && url_.empty(); ++attempt) {
      const int port = freeLoopbackPort();
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before nginx reads it. With no daemon and no master process, the spawned pid is the server
      // itself.
      std::ofstream(dir_ / "nginx.conf")
          << "daemon off; master_process off; worker_processes 1;\n"
          << "pid " << (dir_ / "nginx.pid").string() << ";\n"
          << "error_log " << (dir_ / "error.log").string() << ";\n"
          << "events { worker_connections 32; }\n"
          << "http { access_log off; default_type application/octet-stream;\n"
          << "  client_body_temp_path " << (dir_ / "tmp").string() << "; proxy_temp_path " << (dir_ / "tmp").string()
          << "; fastcgi_temp_path " << (dir_ / "tmp").string() << "; uwsgi_temp_path " << (dir_ / "tmp").string()
          << "; scgi_temp_path " << (dir_ / "tmp").string() << ";\n"
          << "  server { listen 127.0.0.1:" << port << "; root " << root.string() << "; } }\n";
      const std::string conf = (dir_ / "nginx.conf").string();
      const std::string prefix = dir_.string() + "/";
      const gchar* argv[] = {"/usr/sbin/nginx", "-e", "stderr", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
      GError* error = nullptr;
      // Without G_SPAWN_DO_NOT_REAP_CHILD the waitpid() calls below could not observe this child.
      if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                         GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &pid_,
                         &error)) {
        ADD_FAILURE() << "nginx did not start: " << error->message;
        g_error_free(error);
        return;
      }
      if (waitForPort(port)) {
        url_ = "http://127.0.0.1:" + std::to_string(port);
      } else {
        // The child runs but never answered; it must end before the next attempt overwrites pid_.
        stop();
      }
    }
    if (url_.empty()) ADD_FAILURE() << "nginx did not listen";
  }
  ~StaticFileServer() {
    stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  StaticFileServer(const StaticFileServer&) = delete;
  StaticFileServer& operator=(const StaticFileServer&) = delete;

  const std::string& url() const { return url_; }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  // Tries 200 times, 25 ms apart, so it gives up after about 5 s.
  bool waitForPort(int port) {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      // This call reaps the child, so pid_ is cleared to keep stop() from signalling a number that
      // may be reused.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        g_spawn_close_pid(pid_);
        pid_ = 0;
        return false;  // it exited: the port was taken meanwhile
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    int status = 0;
    // waitpid() answers 0 while the child still runs. After about 5 s the last turn kills and
    // reaps it, and the check of i then ends the loop before waitpid() is called again.
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (i == 199) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }

  std::filesystem::path dir_;
  // Zero means there is no child left to signal or reap.
  GPid pid_ = 0;
  std::string url_;
};

}  // namespace qiv::test
