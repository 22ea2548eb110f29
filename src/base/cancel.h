#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// A stop asked for by the player while long work runs on another thread. The work looks at the
// flag where it can stop cleanly (libcurl's progress callback, between files, during a wait); a
// wait on the flag ends as soon as it is set, so that a retry's backoff never holds a cancel back.
// A flag belongs to one run of the work and is never cleared: the next run gets a flag of its own.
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

// The runs in flight of one kind of work that the player stops together: the client download, one
// pack's download, the patch. Each run gets a flag of its own when it starts, and a stop reaches
// every run started before it and not yet ended, and none started after. Since no run clears a
// flag, another run starting cannot wipe a stop meant for the one before it.
class CancelGroup {
 public:
  CancelGroup() = default;
  CancelGroup(const CancelGroup&) = delete;
  CancelGroup& operator=(const CancelGroup&) = delete;

  // A new run's flag. The run is in flight, and reached by cancel_runs(), for as long as someone
  // holds the flag.
  std::shared_ptr<CancelFlag> start_run() {
    auto flag = std::make_shared<CancelFlag>();
    const std::lock_guard lock(mutex_);
    std::erase_if(runs_, [](const std::weak_ptr<CancelFlag>& run) { return run.expired(); });
    runs_.push_back(flag);
    return flag;
  }

  // Stops every run in flight and wakes their waits. A run started afterwards is not touched.
  void cancel_runs() {
    const std::lock_guard lock(mutex_);
    for (const std::weak_ptr<CancelFlag>& run : runs_) {
      if (const std::shared_ptr<CancelFlag> flag = run.lock()) flag->cancel();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CancelFlag>> runs_;
};

// Whether a flag that may be absent is set.
inline bool is_cancelled(const CancelFlag* flag) {
  return flag != nullptr && flag->is_set();
}

}  // namespace skarnwold
