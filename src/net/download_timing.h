#pragma once

#include <chrono>

#include "base/cancel.h"

namespace skarnwold {

// The time of a download: the clock its progress is paced by, its waits between attempts, and
// the jitter of those waits.
class DownloadTiming {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~DownloadTiming() = default;
  virtual TimePoint now() = 0;
  // Waits `duration`, or less when `cancel` (which may be null) is set; true when it was set.
  virtual bool wait(std::chrono::milliseconds duration, const CancelFlag* cancel) = 0;
  // The factor a wait is multiplied by, between 0.75 and 1.25, so that many launchers cut off at
  // once do not all come back at once.
  virtual double jitter() = 0;
};

// The steady clock, real waits and random jitter.
DownloadTiming& system_download_timing();

}  // namespace skarnwold
