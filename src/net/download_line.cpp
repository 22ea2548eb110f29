#include "net/download_line.h"

#include <algorithm>

namespace skarnwold {

LineGauge::LineGauge(TimePoint now) : measure_start_(now), last_arrival_(now) {}

void LineGauge::arrived(std::uint64_t bytes, TimePoint now) {
  measure_bytes_ += bytes;
  last_arrival_ = now;
}

void LineGauge::resume(TimePoint now) {
  last_arrival_ = now;
}

bool LineGauge::stalled(TimePoint now, std::chrono::milliseconds stall_time) const {
  return stall_time.count() > 0 && now - last_arrival_ >= stall_time;
}

std::size_t LineGauge::in_flight(TimePoint now, std::size_t most) {
  const std::size_t current = std::min(level_, most);
  if (current != measured_level_) {
    // A new level, or a host that turned out to allow more: measure afresh.
    measured_level_ = current;
    measure_start_ = now;
    measure_bytes_ = 0;
    skip_measure_ = true;
    return current;
  }
  // At the host's limit there is nothing to learn by measuring.
  if (settled_ || level_ >= most) return current;
  const auto elapsed = now - measure_start_;
  if (elapsed < shortest_measure || measure_bytes_ < current * measure_bytes_per_transfer) {
    return current;
  }
  const double rate =
      static_cast<double>(measure_bytes_) / std::chrono::duration<double>(elapsed).count();
  measure_start_ = now;
  measure_bytes_ = 0;
  if (skip_measure_) {
    skip_measure_ = false;
    return current;
  }
  judge(rate);
  return std::min(level_, most);
}

void LineGauge::judge(double rate) {
  if (rate >= best_rate_ * gain) {
    // The first measure has nothing to compare with: one doubling tells how the line answers.
    level_ *= best_rate_ > 0 && rate >= best_rate_ * steep_gain ? 4 : 2;
    best_rate_ = rate;
    flat_measures_ = 0;
    return;
  }
  if (rate >= best_rate_ * small_gain) level_ *= 2;
  best_rate_ = std::max(best_rate_, rate);
  if (++flat_measures_ >= 2) settled_ = true;
}

}  // namespace skarnwold
