/*
 * Counts applied changes and finished packets and turns the counts into a progress text, a
 * fraction and an estimate of the time left. beginPacket sets the size of the current packet;
 * changeApplied and packetDone advance the counters and end in maybeReport, which calls the
 * listener only if enough time has passed. The estimate assumes that the rest goes at the average
 * speed since the meter was made.
 */
#include "data/sync/apply_meter.h"

#include <algorithm>
#include <cmath>

namespace qiv {

namespace {

constexpr std::chrono::milliseconds kReportInterval{100};
constexpr std::string_view kDot = " \u00b7 ";

}  // namespace

// started_ calls now(), which reads clock_, so clock_ has to stay declared before started_ in the
// class.
ApplyMeter::ApplyMeter(std::int64_t totalPackets, Report report, Clock clock)
    : total_(totalPackets), report_(std::move(report)), clock_(std::move(clock)), started_(now()) {}

std::chrono::steady_clock::time_point ApplyMeter::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ApplyMeter::beginPacket(std::int64_t changeCount) {
  packetChangesDone_ = 0;
  packetChanges_ = changeCount;
}

void ApplyMeter::changeApplied() {
  ++changesDone_;
  ++packetChangesDone_;
  maybeReport();
}

void ApplyMeter::packetDone() {
  ++packetsDone_;
  packetChangesDone_ = 0;
  packetChanges_ = 0;
  maybeReport();
}

void ApplyMeter::maybeReport() {
  const auto current = now();
  if (current - lastReport_.value_or(started_) < kReportInterval) return;
  lastReport_ = current;
  const std::optional<double> share = fraction();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(current - started_);
  if (report_) report_(progressText() + remaining(share, elapsed), share);
}

std::optional<double> ApplyMeter::fraction() const {
  if (total_ < 1) return std::nullopt;
  // With 1 of 4 packets done and 50 of 100 changes applied in the next, the result is (1 + 0.5) /
  // 4 = 0.375.
  const double inPacket =
      packetChanges_ < 1 ? 0.0 : static_cast<double>(packetChangesDone_) / static_cast<double>(packetChanges_);
  return std::clamp((static_cast<double>(packetsDone_) + inPacket) / static_cast<double>(total_), 0.0, 1.0);
}

std::string ApplyMeter::progressText() const {
  if (total_ <= 1) {
    if (packetChanges_ >= 1) return count(packetChangesDone_) + " of " + count(packetChanges_) + " changes";
    return count(changesDone_) + " changes";
  }
  const std::int64_t packet = std::clamp(packetChanges_ >= 1 ? packetsDone_ + 1 : packetsDone_, std::int64_t{1}, total_);
  return count(changesDone_) + " changes" + std::string(kDot) + "packet " + count(packet) + " of " + count(total_);
}

std::string ApplyMeter::remaining(std::optional<double> fraction, std::chrono::milliseconds elapsed) {
  if (!fraction || *fraction < 0.05 || elapsed < std::chrono::seconds(1)) return "";
  // 30 s spent on a quarter of the work gives 30 * 0.75 / 0.25 = 90 s, which is no longer below 90
  // and reads as 2 min.
  const double seconds =
      std::ceil(static_cast<double>(elapsed.count()) * (1.0 - *fraction) / *fraction / 1000.0);
  if (seconds < 1) return "";
  if (seconds < 90) return std::string(kDot) + "about " + count(static_cast<std::int64_t>(seconds)) + " s left";
  return std::string(kDot) + "about " + count(static_cast<std::int64_t>(std::lround(seconds / 60))) + " min left";
}

std::string ApplyMeter::count(std::int64_t value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(negative ? -value : value);
  // 1234567 gets commas at 4 and then at 1; stopping above 0 keeps 123456 from starting with one.
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return negative ? "-" + digits : digits;
}

}  // namespace qiv
