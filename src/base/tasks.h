#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace skarnwold {

// Where background work runs. Task commands are started with spawn() and run to their end on a
// worker thread of their own, side by side with other tasks and with the user-interface thread;
// nothing cancels them. Long blocking work inside a task (unpacking a large archive) goes through
// run_blocking(), which runs it on a separate worker and lets the task wait for it.
//
// Work still running when the program ends is abandoned with the process: the runtime never joins
// its workers.
class TaskRuntime {
 public:
  // Starts `job` on a worker thread and returns at once.
  void spawn(std::function<void()> job);

  // Runs `job` on a worker of the pool for blocking work and waits for its result.
  template <typename Job>
  std::invoke_result_t<Job> run_blocking(Job&& job) {
    using Value = std::invoke_result_t<Job>;
    auto work = std::make_shared<std::packaged_task<Value()>>(std::forward<Job>(job));
    std::future<Value> result = work->get_future();
    spawn([work] { (*work)(); });
    return result.get();
  }
};

}  // namespace skarnwold
