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

// A fixed zone (no daylight saving) in which it is now between 12:00 and
// 13:00: a test that puts records minutes before now and looks for them
// under today's date, month and year holds at whatever hour it runs.
inline std::string zoneWhereItIsNoonNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int ahead = 12 - utc.tm_hour;  // hours the local clock is ahead of UTC: -11 to 12
  // A POSIX zone counts west of Greenwich positive.
  return std::string("QIV") + (ahead >= 0 ? "-" : "+") + std::to_string(std::abs(ahead));
}

}  // namespace qiv::test
