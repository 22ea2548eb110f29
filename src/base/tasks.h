#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace skarnwold {

// Where background work runs. Task commands are started with spawn() and run to their end on a
// worker thread of their own, side by side with other tasks and with the user-interface thread;
// nothing cancels them. Long blocking work inside a task (unpacking a large archive) goes through
// run_blocking(), which runs it on a separate worker and lets the task wait for it.
//
// The window's runtime abandons work still running when the program ends, with the process. A
// short-lived caller (the command-line runner, a test) asks for the join mode instead, so that
// every worker thread has ended, its thread-local state released, before the caller goes on.
class TaskRuntime {
 public:
  enum class AtEnd { abandon, join };

  explicit TaskRuntime(AtEnd at_end = AtEnd::abandon) : at_end_(at_end) {}
  // In join mode, waits for every worker this runtime started.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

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

 private:
  AtEnd at_end_;
  std::mutex mutex_;
  std::vector<std::thread> joinable_;
};

}  // namespace skarnwold
