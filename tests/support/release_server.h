// The release-service stand-in (release_server.py) for tests: a throw-away
// certificate authority made with openssl, an HTTPS server on 127.0.0.1
// with a certificate signed by it, and its routes file. Main loop only.
// Header-only. The server ends when this object goes (its standard input
// closes) and in any case after ten minutes.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace qiv::test {

class ReleaseServer {
 public:
  ReleaseServer() {
    char pattern[] = "/tmp/qiv-release-XXXXXX";
    folder_ = mkdtemp(pattern);
    const std::string support = std::string(QIV_SOURCE_DIR) + "/tests/support/";
    int status = -1;
    std::string ca = support + "make-test-ca.sh";
    gchar* caArgv[] = {const_cast<gchar*>("/bin/sh"), ca.data(), const_cast<gchar*>(folder_.c_str()), nullptr};
    g_spawn_sync(nullptr, caArgv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    EXPECT_EQ(status, 0) << "openssl could not make the test certificates";
    setRoutes(nlohmann::json::object());
    std::string script = support + "release_server.py";
    std::string cert = (folder_ / "server.pem").string(), key = (folder_ / "server.key").string();
    std::string routes = routesPath().string(), log = logPath().string();
    gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), script.data(), const_cast<gchar*>("--cert"), cert.data(),
                     const_cast<gchar*>("--key"), key.data(), const_cast<gchar*>("--routes"), routes.data(),
                     const_cast<gchar*>("--log"), log.data(), nullptr};
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &in_,
                                  &out, nullptr, &error)) {
      ADD_FAILURE() << "cannot start the release server: " << error->message;
      g_error_free(error);
      return;
    }
    std::string line;
    pollfd ready{out, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 30000) > 0) {
      char buffer[64];
      ssize_t n = read(out, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    EXPECT_GT(port_, 0) << "the release server did not start";
  }
  ~ReleaseServer() {
    if (in_ >= 0) close(in_);  // the server's signal to end
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      g_spawn_close_pid(pid_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // The PEM file of the authority that signed the server's certificate.
  std::string caFile() const { return (folder_ / "ca.pem").string(); }
  // The server's https address of `path`.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Replaces the routes; the next request reads them.
  void setRoutes(const nlohmann::json& routes) {
    std::ofstream(routesPath().string() + ".new") << routes.dump();
    std::filesystem::rename(routesPath().string() + ".new", routesPath());
  }
  // Every request so far, one "<path> <user agent>" per line.
  std::string requests() const {
    std::ifstream in(logPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path routesPath() const { return folder_ / "routes.json"; }
  std::filesystem::path logPath() const { return folder_ / "requests.log"; }

  std::filesystem::path folder_;
  GPid pid_ = 0;
  int in_ = -1;
  int port_ = 0;
};

}  // namespace qiv::test
