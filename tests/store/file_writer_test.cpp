// The hand-over between the transfers and the writer: bounded, in order, and never a wait that
// outlives the writer.
#include "store/file_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace skarnwold::store {
namespace {
using namespace std::chrono_literals;

TEST(ChunkQueue, HoldsNoMoreThanItsLimitAndLetsNobodyWaitForAStoppedWriter) {
  ChunkQueue queue(100);
  // A chunk larger than the limit passes an empty queue; the next waits until it is taken.
  ASSERT_TRUE(queue.push({.fetch = 0, .bytes = std::string(150, 'a')}));
  std::atomic<bool> pushed{false};
  std::thread transfers([&] {
    EXPECT_TRUE(queue.push({.fetch = 1, .bytes = std::string(10, 'b')}));
    pushed = true;
    // The writer stops: a transfer waiting on a full queue hears it at once.
    EXPECT_TRUE(queue.push({.fetch = 2, .bytes = std::string(100, 'c')}));
    EXPECT_FALSE(queue.push({.fetch = 3, .bytes = std::string(10, 'd')}));
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(queue.pop()->fetch, 0u);
  while (!pushed) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queue.pop()->fetch, 1u);
  std::this_thread::sleep_for(50ms);
  queue.refuse();
  transfers.join();
  EXPECT_FALSE(queue.pop());
}

TEST(ChunkQueue, AClosedQueueHandsOverWhatItHoldsThenNothing) {
  ChunkQueue queue(100);
  ASSERT_TRUE(queue.push({.fetch = 7, .bytes = "x"}));
  queue.close();
  EXPECT_FALSE(queue.push({.fetch = 8, .bytes = "y"}));
  EXPECT_EQ(queue.pop()->bytes, "x");
  EXPECT_FALSE(queue.pop());
}

}  // namespace
}  // namespace skarnwold::store
