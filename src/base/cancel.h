#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A stop asked for by the player while long work runs on another thread. The work looks at the
// flag where it can stop cleanly (libcurl's progress callback, between files, during a wait); a
// wait on the flag ends as soon as it is set, so that a retry's backoff never holds a cancel back.
namespace skarnwold {

class CancelFlag {
 public:
  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  // Asks the work to stop, and wakes every wait on the flag.
  void cancel() {
    {
      const std::lock_guard lock(mutex_);
      set_.store(true, std::memory_order_release);
    }
    woken_.notify_all();
  }

  // Makes the flag ready for the next run of the work.
  void clear() { set_.store(false, std::memory_order_release); }

  bool is_set() const { return set_.load(std::memory_order_acquire); }

  // Waits for `duration` or until the flag is set, whichever comes first; true when it is set.
  bool wait_for(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, duration, [this] { return is_set(); });
  }

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

// Whether a flag that may be absent is set.
inline bool is_cancelled(const CancelFlag* flag) {
  return flag != nullptr && flag->is_set();
}

}  // namespace skarnwold
