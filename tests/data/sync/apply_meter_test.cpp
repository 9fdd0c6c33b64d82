/*
 * Checks the progress texts, fractions and time estimates of the apply meter. Time comes from a
 * variable the tests advance by hand, so the report throttle is exercised without waiting, and
 * reports are collected through the callback.
 */
#include "data/sync/apply_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qiv {
namespace {

using namespace std::chrono_literals;

TEST(ApplyMeterTest, TextsAndFractions) {
  auto clock = std::chrono::steady_clock::time_point{};
  std::vector<std::pair<std::string, std::optional<double>>> reports;
  ApplyMeter one(1, [&](const std::string& text, std::optional<double> f) { reports.emplace_back(text, f); },
                 [&] { return clock; });
  one.beginPacket(250);
  // The clock stands still here, so these changes count but report nothing; the 17th, after the
  // clock moves, reports the full count.
  for (int i = 0; i < 16; ++i) one.changeApplied();
  EXPECT_TRUE(reports.empty()) << "no report before 100 ms";
  clock += 150ms;
  one.changeApplied();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "17 of 250 changes") << "under a second: no time left";
  EXPECT_NEAR(*reports[0].second, 17.0 / 250, 1e-9);
  clock += 50ms;
  one.changeApplied();
  EXPECT_EQ(reports.size(), 1u) << "at most one report per 100 ms";
  one.packetDone();
  EXPECT_EQ(one.progressText(), "18 changes");

  ApplyMeter five(5, {}, [&] { return clock; });
  for (int packet = 0; packet < 2; ++packet) {
    five.beginPacket(500);
    for (int i = 0; i < 500; ++i) five.changeApplied();
    five.packetDone();
  }
  five.beginPacket(468);
  for (int i = 0; i < 234; ++i) five.changeApplied();
  EXPECT_EQ(five.progressText(), "1,234 changes \u00b7 packet 3 of 5");
  // Two whole packets and half of the third, 234 of 468, out of five: 2.5 / 5.
  EXPECT_DOUBLE_EQ(*five.fraction(), 0.5);
  // The estimate scales the elapsed time: half done after 120 s leaves another 120 s. Too small a
  // fraction, under a second elapsed or no fraction gives no text.
  EXPECT_EQ(ApplyMeter::remaining(0.5, 120s), " \u00b7 about 2 min left");
  EXPECT_EQ(ApplyMeter::remaining(0.5, 20s), " \u00b7 about 20 s left");
  EXPECT_EQ(ApplyMeter::remaining(0.04, 100s), "");
  EXPECT_EQ(ApplyMeter::remaining(0.5, 999ms), "");
  EXPECT_EQ(ApplyMeter::remaining(std::nullopt, 100s), "");
  EXPECT_FALSE(ApplyMeter(0, {}).fraction());
  EXPECT_EQ(ApplyMeter(0, {}).progressText(), "0 changes");

  const std::pair<std::int64_t, const char*> counts[] = {{0, "0"}, {999, "999"}, {1000, "1,000"},
                                                         {1234567, "1,234,567"}, {100000, "100,000"}};
  for (const auto& [value, text] : counts) EXPECT_EQ(ApplyMeter::count(value), text);
}

}  // namespace
}  // namespace qiv
