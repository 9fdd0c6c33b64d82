// Text values under text keys in the desktop keyring (Secret Service).
//
// Main loop only. Every operation is asynchronous and calls its completion
// exactly once, always later on the main loop (never inside the call), also
// when the plug-in is destroyed first. A keyring that is missing, locked,
// refuses the request or does not answer within the plug-in's time limit
// behaves as empty: reads answer nullopt, writes and removals answer false
// and change nothing. Values are never logged.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "qiv/engine/plugin_registry.h"

namespace qiv::engine {

class SecureStorage : public Plugin {
 public:
  // The value stored under the key; nullopt when there is none or the
  // keyring cannot be reached.
  using ReadCompletion = std::function<void(std::optional<std::string> value)>;
  // True when the keyring confirmed the change.
  using WriteCompletion = std::function<void(bool done)>;

  ~SecureStorage() override;

  // Values may hold any bytes, NUL included, and come back unchanged.
  virtual void read(std::string key, ReadCompletion done) = 0;
  // Replaces the value stored under `key`.
  virtual void write(std::string key, std::string value, WriteCompletion done) = 0;
  // Removes the value under `key`; true also when there was none.
  virtual void remove(std::string key, WriteCompletion done) = 0;
};

}  // namespace qiv::engine
