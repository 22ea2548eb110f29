/*
 * Supplies the real clock, sleeps and random factor through one shared object, built on the first
 * call.
 */
#include "net/download_timing.h"

#include <random>
#include <thread>

namespace skarnwold {
namespace {

class SystemTiming final : public DownloadTiming {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool wait(std::chrono::milliseconds duration, const CancelFlag* cancel) override {
    // Waiting on the flag lets a cancel end the wait early; the plain sleep below always runs its
    // full time.
    if (cancel != nullptr) return cancel->wait_for(duration);
    std::this_thread::sleep_for(duration);
    return false;
  }
  double jitter() override {
    // One generator for each thread, seeded once.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.75, 1.25)(generator);
  }
};

}  // namespace

DownloadTiming& system_download_timing() {
  static SystemTiming timing;
  return timing;
}

}  // namespace skarnwold
