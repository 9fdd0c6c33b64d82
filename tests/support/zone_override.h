// A time zone for the lifetime of an object: TZ set, and restored after.
// Main thread only; header-only.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qiv::test {

class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneOverride() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneOverride(const ZoneOverride&) = delete;
  ZoneOverride& operator=(const ZoneOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace qiv::test
