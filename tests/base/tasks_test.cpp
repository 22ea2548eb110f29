#include "base/tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace skarnwold {
namespace {

TEST(TaskRuntime, RunsTasksOnOtherThreadsSideBySide) {
  TaskRuntime tasks;
  std::promise<void> first_started;
  std::promise<void> release_first;
  std::promise<std::thread::id> second_ran;
  tasks.spawn([&] {
    first_started.set_value();
    release_first.get_future().wait();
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
