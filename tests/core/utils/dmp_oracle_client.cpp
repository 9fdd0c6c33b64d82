/*
 * Each call passes the cases to the script through a temporary file on standard input and takes
 * the results from its standard output. The builders at the end only shape one case object each,
 * told apart by "op"; nothing runs until a list of them reaches askDmpOracle.
 */
#include "core/utils/dmp_oracle_client.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qiv::testing {

nlohmann::json askDmpOracle(const nlohmann::json& cases) {
  gchar* path = nullptr;
  GError* error = nullptr;
  const int fd = g_file_open_tmp("dmp-oracle-XXXXXX.json", &path, &error);
  if (fd < 0) {
    const std::string message = error ? error->message : "no temporary file";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  // Only the reserved name is needed from here on, since the request is written by path.
  close(fd);
  const std::string request = nlohmann::json{{"cases", cases}}.dump();
  if (!g_file_set_contents(path, request.data(), static_cast<gssize>(request.size()), &error)) {
    const std::string message = error->message;
    g_clear_error(&error);
    g_unlink(path);
    g_free(path);
    throw std::runtime_error(message);
  }

  const std::string script = std::string(QIV_TEST_SUPPORT_DIR) + "/dmp_oracle.py";
  // The shell supplies the input redirection. After -c, the script path becomes $0 and the request
  // path $1, so spaces in either need no escaping. With exec, the wait status is Python's own.
  const gchar* argv[] = {"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" < \"$1\"", script.c_str(), path, nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                                    nullptr, &out, &err, &status, &error);
  // The spawn is synchronous, so the child no longer reads the file, and removing it before the
  // checks covers every throw below.
  g_unlink(path);
  g_free(path);
  // Both pointers stay null when the spawn fails, and a std::string must not be built from null.
  const std::string stdoutText = out ? out : "";
  const std::string stderrText = err ? err : "";
  g_free(out);
  g_free(err);
  if (!ran) {
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  // A successful spawn says nothing about the exit status, which is checked here.
  if (!g_spawn_check_wait_status(status, nullptr)) {
    throw std::runtime_error("dmp_oracle.py failed: " + stderrText);
  }
  // With exceptions off, bad JSON comes back as a discarded value.
  const nlohmann::json answer = nlohmann::json::parse(stdoutText, nullptr, false);
  if (answer.is_discarded() || !answer.contains("results")) {
    throw std::runtime_error("dmp_oracle.py answered no JSON: " + stdoutText.substr(0, 200));
  }
  return answer["results"];
}

nlohmann::json oracleMake(const std::string& oldText, const std::string& newText) {
  return {{"op", "make"}, {"old", oldText}, {"new", newText}};
}

nlohmann::json oracleMakeFromDiff(const std::string& oldText, const std::string& newText) {
  return {{"op", "make_from_diff"}, {"old", oldText}, {"new", newText}};
}

nlohmann::json oracleApply(const std::string& patch, const std::string& text) {
  return {{"op", "apply"}, {"patch", patch}, {"text", text}};
}

nlohmann::json oracleDiff(const std::string& oldText, const std::string& newText, bool checkLines,
                          const std::string& cleanup) {
  return {{"op", "diff"}, {"old", oldText}, {"new", newText}, {"checklines", checkLines}, {"cleanup", cleanup}};
}

}  // namespace qiv::testing
