#include "base/tasks.h"

#include <thread>

namespace skarnwold {

void TaskRuntime::spawn(std::function<void()> job) {
  // A thread per task: tasks are few and long (downloads, unpacking, a Wine start), and none may
  // wait behind another in a queue.
  std::thread(std::move(job)).detach();
}

}  // namespace skarnwold
