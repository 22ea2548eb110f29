#include "base/tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace skarnwold {
namespace {

TEST(TaskRuntime, RunsTasksOnOtherThreadsSideBySide) {
  std::promise<void> first_started;
  std::promise<void> release_first;
  std::future<void> released = release_first.get_future();
  std::promise<std::thread::id> second_ran;
  // Declared last so that it is destroyed first: it joins its workers while the promises they
  // touch are still alive.
  TaskRuntime tasks(TaskRuntime::AtEnd::join);
  tasks.spawn([&] {
    first_started.set_value();
    released.wait();
  });
  first_started.get_future().wait();
  // The second task must not queue behind the first, which is still running.
  tasks.spawn([&] { second_ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(second_ran.get_future().get(), std::this_thread::get_id());
  release_first.set_value();
}

TEST(TaskRuntime, RunBlockingReturnsTheJobsValue) {
  TaskRuntime tasks;
  EXPECT_EQ(tasks.run_blocking([] { return 42; }), 42);
}

}  // namespace
}  // namespace skarnwold
