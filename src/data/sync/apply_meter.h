// How far a relay run's applying stage has come: changes applied, which
// packet of how many is under way and, once enough is known, about how
// long is left, as a text and a fraction handed at most every 100 ms to
// the run's callback. Main loop only; held by the run while it applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qiv {

class ApplyMeter {
 public:
  using Report = std::function<void(const std::string& text, std::optional<double> fraction)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `totalPackets`: what the run expects to apply. `clock` replaces the
  // steady clock in tests.
  ApplyMeter(std::int64_t totalPackets, Report report, Clock clock = {});

  // A packet's transaction starts; it holds `changeCount` changes.
  void beginPacket(std::int64_t changeCount);
  // One change applied, then maybeReport.
  void changeApplied();
  // A packet that was not deferred is done, then maybeReport.
  void packetDone();
  // Reports when at least 100 ms passed since the last report (or since
  // the meter was made).
  void maybeReport();

  // (packets done + the current packet's share) / total, clamped to 0..1;
  // none when the total is below 1.
  std::optional<double> fraction() const;
  // The report's text without the time left.
  std::string progressText() const;
  // " · about <n> s left" / " · about <n> min left", or "" while too little
  // is known (no fraction, below 0.05, under one second elapsed).
  static std::string remaining(std::optional<double> fraction, std::chrono::milliseconds elapsed);
  // Decimal with a comma before every group of three digits: 1,234,567.
  static std::string count(std::int64_t value);

 private:
  std::chrono::steady_clock::time_point now() const;

  std::int64_t total_;
  Report report_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
  std::int64_t changesDone_ = 0;
  std::int64_t packetsDone_ = 0;
  std::int64_t packetChangesDone_ = 0;
  std::int64_t packetChanges_ = 0;
};

}  // namespace qiv
