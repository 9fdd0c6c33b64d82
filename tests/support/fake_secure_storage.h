// An in-memory secure-storage plug-in for tests. Main loop only.
// Header-only.
//
// Completions run later from the main loop, never inside the call, as the
// real plug-in's do. `refuseWrites` makes writes and removals answer false
// and change nothing (a keyring that refuses); `unreachable` makes every
// read answer nullopt as well (no keyring at all).
#pragma once

#include <glib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "qiv/engine/plugins/secure_storage.h"

namespace qiv::test {

class FakeSecureStorage final : public engine::SecureStorage {
 public:
  std::map<std::string, std::string> entries;
  bool refuseWrites = false;
  bool unreachable = false;
  int reads = 0;
  int writes = 0;
  int removals = 0;

  void read(std::string key, ReadCompletion done) override {
    ++reads;
    std::optional<std::string> value;
    if (!unreachable) {
      if (auto it = entries.find(key); it != entries.end()) value = it->second;
    }
    later([done = std::move(done), value = std::move(value)] { done(value); });
  }

  void write(std::string key, std::string value, WriteCompletion done) override {
    ++writes;
    bool ok = !refuseWrites && !unreachable;
    if (ok) entries[key] = std::move(value);
    later([done = std::move(done), ok] { done(ok); });
  }

  void remove(std::string key, WriteCompletion done) override {
    ++removals;
    bool ok = !refuseWrites && !unreachable;
    if (ok) entries.erase(key);
    later([done = std::move(done), ok] { done(ok); });
  }

 private:
  static void later(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

}  // namespace qiv::test
