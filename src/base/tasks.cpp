#include "base/tasks.h"

namespace skarnwold {

void TaskRuntime::spawn(std::function<void()> job) {
  // A thread per task: tasks are few and long (downloads, unpacking, a Wine start), and none may
  // wait behind another in a queue.
  std::thread worker(std::move(job));
  if (at_end_ == AtEnd::abandon) {
    worker.detach();
    return;
  }
  std::lock_guard lock(mutex_);
  joinable_.push_back(std::move(worker));
}

TaskRuntime::~TaskRuntime() {
  // A job may start another (run_blocking), so take the list until none is left.
  for (;;) {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(joinable_);
    }
    if (workers.empty()) return;
    for (std::thread& worker : workers) worker.join();
  }
}

}  // namespace skarnwold
