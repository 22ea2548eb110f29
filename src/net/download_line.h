#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The line that download_many's transfers share, judged as a whole. A player's line carries every
// transfer in flight at once: on a slow line each one's own rate is a small share of a line that
// is full, so no transfer is ever judged alone. The line has stalled only when nothing at all
// arrives on it for the stall time; and the number of transfers in flight follows what the line
// gives: a few at first, more while that makes the whole rise, and no more once it stops rising
// (a slow line stays at a few, so each transfer still ends in seconds; a long, fast one grows
// until its round trips are covered, four times as many at a step while the last step nearly
// doubled what arrived, so that a short patch is not over before the line is full).
namespace skarnwold {

class LineGauge {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Transfers in flight at the start.
  static constexpr std::size_t first_in_flight = 8;
  // The throughput must rise by this factor for the step to count as a gain: less is noise (a
  // line's rate wavers by more than a tenth from one moment to the next).
  static constexpr double gain = 1.25;
  // A step that gave this much more is far from the line's ceiling: the next one is larger.
  static constexpr double steep_gain = 1.75;
  // A step that gave at least this much more, but less than a gain, finds the line nearly full:
  // one more step still takes its last tenth or so, and counts towards settling as no gain does.
  static constexpr double small_gain = 1.05;
  // A measure of the line lasts at least this long, and until a chunk of 64 KiB arrived for each
  // transfer in flight: a round trip or so where the round trips bound the rate (the measure
  // grows with the line's latency), and seconds on a slow line.
  static constexpr std::chrono::milliseconds shortest_measure{100};
  static constexpr std::uint64_t measure_bytes_per_transfer = 64 * 1024;

  explicit LineGauge(TimePoint now);

  // Something arrived on a transfer: `bytes` of a body, or 0 for an answer's head.
  void arrived(std::uint64_t bytes, TimePoint now);
  // A transfer starts after a time when none was in flight: that time is not the line's silence.
  void resume(TimePoint now);
  // Whether nothing arrived for `stall_time` (never when it is 0).
  bool stalled(TimePoint now, std::chrono::milliseconds stall_time) const;
  // The transfers to keep in flight now, at most `most` (what the host allows: connections, or
  // streams of one connection). Call it whenever transfers may start: it also ends a measure that
  // is due and moves the number by it.
  std::size_t in_flight(TimePoint now, std::size_t most);

 private:
  void judge(double rate);

  std::size_t level_ = first_in_flight;
  // Once a step brought no gain twice in a row the level stays.
  bool settled_ = false;
  int flat_measures_ = 0;
  // The best throughput measured so far, in bytes a second.
  double best_rate_ = 0;
  // The measure running: since when, and what arrived in it. The first measure after a change of
  // the level is skipped: the new transfers are still on their first round trip.
  TimePoint measure_start_;
  std::uint64_t measure_bytes_ = 0;
  bool skip_measure_ = true;
  std::size_t measured_level_ = 0;
  TimePoint last_arrival_;
};

}  // namespace skarnwold
