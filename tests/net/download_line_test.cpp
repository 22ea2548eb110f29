// The line download_many's transfers share: how many transfers it keeps in flight as the line
// answers, and when it has stalled. Driven by a made-up line on a clock that moves by steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "net/download_line.h"

namespace skarnwold {
namespace {
using namespace std::chrono_literals;

// What a line gives, in bytes a second, with this many transfers in flight.
using LineRate = std::function<double(std::size_t in_flight)>;

// Runs the gauge for `seconds` on a line that gives `rate`, the host allowing `most` transfers;
// returns every number in flight it asked for, in order, each once.
std::vector<std::size_t> levels_asked(const LineRate& rate, double seconds, std::size_t most) {
  LineGauge::TimePoint now{};
  LineGauge gauge(now);
  std::vector<std::size_t> levels;
  constexpr auto step = 50ms;
  for (auto elapsed = 0ms; elapsed < std::chrono::duration<double>(seconds); elapsed += step) {
    const std::size_t in_flight = gauge.in_flight(now, most);
    if (levels.empty() || levels.back() != in_flight) levels.push_back(in_flight);
    now += step;
    gauge.arrived(static_cast<std::uint64_t>(rate(in_flight) * 0.05), now);
  }
  return levels;
}

struct Line {
  const char* name;
  LineRate rate;
  std::size_t most;
  std::vector<std::size_t> levels;
};

TEST(LineGauge, AddsTransfersWhileTheLineGivesMoreAndStopsAtItsCeilingOrTheHosts) {
  // A long line: each transfer in flight adds 200 KB/s until the line's 12.5 MB/s (100 Mbit/s).
  const LineRate long_line = [](std::size_t in_flight) {
    return std::min(200'000.0 * static_cast<double>(in_flight), 12'500'000.0);
  };
  const std::vector<Line> lines = {
      // Full from the start: one doubling to learn that, then no more.
      {"a slow line stays at a few", [](std::size_t) { return 125'000.0; }, 256, {8, 16}},
      // Far from full, each step nearly doubles what arrives, so the next is fourfold; the last
      // one overshoots the ceiling, which costs only memory the host's limit bounds.
      {"a long fast line grows until it is full", long_line, 256, {8, 16, 64, 256}},
      // Each step gives less as the line fills: 80% of it at 32, 94% at 128.
      {"a line that fills slowly is taken nearly whole",
       [](std::size_t in_flight) {
         const auto n = static_cast<double>(in_flight);
         return 12'500'000.0 * n / (n + 8);
       },
       256,
       {8, 16, 32, 64, 128}},
      {"the host's limit caps it", long_line, 32, {8, 16, 32}},
      {"a host of eight connections keeps eight", long_line, 8, {8}},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name);
    EXPECT_EQ(levels_asked(line.rate, 120, line.most), line.levels);
  }
}

// A line 50 ms long: what arrives now was asked for a round trip ago, so a new level shows only
// after it. A short patch (a few megabytes) is over within a second or two on a fast line, so the
// line must be full within a second, not after a second of doublings.
TEST(LineGauge, FillsALongFastLineWithinASecond) {
  constexpr auto round_trip = 50ms;
  constexpr auto step = 10ms;
  // Each transfer in flight carries a 40 KB chunk a round trip: 800 KB/s, up to 100 MB/s.
  const auto rate = [](std::size_t in_flight) {
    return std::min(800'000.0 * static_cast<double>(in_flight), 100'000'000.0);
  };
  LineGauge::TimePoint now{};
  LineGauge gauge(now);
  std::vector<std::size_t> asked(round_trip / step, LineGauge::first_in_flight);
  std::optional<std::chrono::milliseconds> full_at;
  for (auto elapsed = 0ms; elapsed < 5s; elapsed += step) {
    asked.push_back(gauge.in_flight(now, 256));
    if (!full_at && rate(asked.back()) >= 100'000'000.0) full_at = elapsed;
    now += step;
    const std::size_t answering = asked[asked.size() - 1 - round_trip / step];
    gauge.arrived(static_cast<std::uint64_t>(rate(answering) * 0.01), now);
  }
  ASSERT_TRUE(full_at.has_value()) << "never full";
  EXPECT_LE(*full_at, 1s);
  EXPECT_LE(asked.back(), 256u);
}

// A host found to carry many streams only after its first answers: the level grows from there.
TEST(LineGauge, GrowsOnceTheHostAllowsMore) {
  LineGauge::TimePoint now{};
  LineGauge gauge(now);
  for (int step = 0; step < 100; ++step) {
    EXPECT_EQ(gauge.in_flight(now, 8), 8u);
    now += 50ms;
    gauge.arrived(100'000, now);
  }
  std::size_t level = 0;
  for (int step = 0; step < 400; ++step) {
    level = gauge.in_flight(now, 256);
    now += 50ms;
    gauge.arrived(12'500 * level, now);
  }
  EXPECT_GT(level, 8u);
}

TEST(LineGauge, StallsOnlyWhenNothingArrivesForTheStallTime) {
  LineGauge::TimePoint now{};
  LineGauge gauge(now);
  // A byte now and then keeps a slow line alive.
  for (int second = 0; second < 60; ++second) {
    now += 1s;
    gauge.arrived(1, now);
    EXPECT_FALSE(gauge.stalled(now, 2s));
  }
  now += 1999ms;
  EXPECT_FALSE(gauge.stalled(now, 2s));
  now += 1ms;
  EXPECT_TRUE(gauge.stalled(now, 2s));
  EXPECT_FALSE(gauge.stalled(now, 0ms)) << "no stall time: never stalled";
  // A head is news from the line too, and so is a restart after nothing was in flight.
  gauge.arrived(0, now);
  EXPECT_FALSE(gauge.stalled(now + 1s, 2s));
  now += 1h;
  gauge.resume(now);
  EXPECT_FALSE(gauge.stalled(now + 1s, 2s));
}

}  // namespace
}  // namespace skarnwold
