// The runs of one kind of work and their stops: a stop reaches the runs in flight and wakes their
// waits, and leaves alone the runs that start after it.
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace skarnwold {
namespace {
using namespace std::chrono_literals;

TEST(CancelGroup, AStopReachesTheRunsInFlightOnly) {
  CancelGroup group;
  const std::shared_ptr<CancelFlag> first = group.start_run();
  const std::shared_ptr<CancelFlag> second = group.start_run();
  // A wait far longer than the test: only the stop can end it.
  std::future<bool> waiting = std::async(std::launch::async, [&] { return first->wait_for(1h); });
  group.cancel_runs();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(first->is_set());
  EXPECT_TRUE(second->is_set());

  // A run started after the stop is not stopped by it, and does not take it back.
  const std::shared_ptr<CancelFlag> third = group.start_run();
  EXPECT_FALSE(third->is_set());
  EXPECT_TRUE(first->is_set());
  EXPECT_FALSE(third->wait_for(1ms));

  // A stop with no run in flight is for no one.
  CancelGroup idle;
  idle.cancel_runs();
  EXPECT_FALSE(idle.start_run()->is_set());
}

}  // namespace
}  // namespace skarnwold
