// Starts the relay stand-in (relay_stand_in.py) on a free loopback port
// for one test and stops it with the test: closing its standard input ends
// it, and it ends by itself after `lifetime` (ten minutes unless a long
// test asks for more) in any case. control() talks
// to its /_control/ endpoints (faults, options, the requests it saw, the
// requests a hold keeps waiting).
// Main loop only; control() is synchronous. Header-only.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace qiv::test {

class RelayStandIn {
 public:
  explicit RelayStandIn(std::chrono::seconds lifetime = std::chrono::seconds(600)) {
    const std::string maxSeconds = std::to_string(lifetime.count());
    const gchar* argv[] = {"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/relay_stand_in.py", "--max-seconds",
                           maxSeconds.c_str(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid_, &stdin_, &stdout_, nullptr, &error)) {
      ADD_FAILURE() << "relay stand-in did not start: " << error->message;
      g_error_free(error);
      return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("PORT ", 0) != 0) {
      ADD_FAILURE() << "relay stand-in said: " << line;
      return;
    }
    url_ = "http://127.0.0.1:" + line.substr(5);
    session_ = soup_session_new_with_options("timeout", 30u, nullptr);
  }
  ~RelayStandIn() {
    if (session_) g_object_unref(session_);
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 99) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
      g_spawn_close_pid(pid_);
    }
  }
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }

  // POSTs `body` to /_control/<what> (GET for "requests" and "held"); the
  // answer.
  nlohmann::json control(const std::string& what, const nlohmann::json& body = nlohmann::json::object()) {
    const bool get = what == "requests" || what == "held";
    SoupMessage* message = soup_message_new(get ? "GET" : "POST", (url_ + "/_control/" + what).c_str());
    if (!get) {
      const std::string text = body.dump();
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      soup_message_set_request_body_from_bytes(message, "application/json", bytes);
      g_bytes_unref(bytes);
    }
    GError* error = nullptr;
    GBytes* answer = soup_session_send_and_read(session_, message, nullptr, &error);
    g_object_unref(message);
    if (!answer) {
      ADD_FAILURE() << "control " << what << ": " << error->message;
      g_error_free(error);
      return nullptr;
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    nlohmann::json json = nlohmann::json::parse(std::string(data, size));
    g_bytes_unref(answer);
    return json;
  }

  // Arms a fault for the next `times` requests whose path starts with `match`.
  void fault(const std::string& match, nlohmann::json fault, int times = 1) {
    fault["match"] = match;
    fault["times"] = times;
    control("fault", fault);
  }

  // The API requests seen so far (method, path, headers), oldest first.
  nlohmann::json requests() { return control("requests"); }

  // How many requests a "hold" fault keeps waiting now.
  int held() {
    const nlohmann::json answer = control("held");
    return answer.is_object() ? answer.value("held", 0) : 0;
  }
  // Lets every held request go on; how many were still waiting (a hold
  // that ran out of time has answered already and is not counted).
  int release() {
    const nlohmann::json answer = control("release");
    return answer.is_object() ? answer.value("released", 0) : 0;
  }

 private:
  GPid pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string url_;
  SoupSession* session_ = nullptr;
};

}  // namespace qiv::test
