#include "engine/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

namespace talvex {
namespace {

TEST(WorkerPool, RunsAtMostFiveAtOnce) {
  std::vector<int> started;
  std::mutex m;
  std::atomic<int> running{0}, peak{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    WorkerPool pool(5);
    for (int i = 0; i < 12; ++i) {
      pool.submit([&, i] {
        {
          std::lock_guard lock(m);
          started.push_back(i);
        }
        int now = ++running;
        int p = peak;
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        open.wait();
        --running;
      });
    }
    // Five start; the others wait, however long the five take.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.load() < 5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(running.load(), 5);
    gate.set_value();
    pool.wait_idle();
  }
  EXPECT_EQ(peak.load(), 5);
  ASSERT_EQ(started.size(), 12u);
  std::sort(started.begin(), started.begin() + 5);
  EXPECT_EQ(std::vector<int>(started.begin(), started.begin() + 5),
            (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, FirstInFirstOut) {
  std::vector<int> order;
  {
    WorkerPool pool(1);
    for (int i = 0; i < 20; ++i) pool.submit([&order, i] { order.push_back(i); });
  }
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

// The engine drains its pool on the way out while a queued task may still offer work to it.
TEST(WorkerPool, JoinRunsQueuedWorkWhichMayStillOfferMore) {
  WorkerPool pool(2);
  std::atomic<int> ran{0}, refused{0};
  for (int i = 0; i < 6; ++i) {
    pool.submit([&] {
      ++ran;
      if (!pool.submit([&] { ran += 100; })) ++refused;
    });
  }
  pool.join();
  EXPECT_EQ(ran.load() % 100, 6);
  EXPECT_EQ(refused.load() + ran.load() / 100, 6);
  EXPECT_FALSE(pool.submit([] {}));
  pool.join();  // a second join (the destructor's) finds nothing to do
}

TEST(WorkerPool, ClosedPoolDropsNewWorkButFinishesQueuedWork) {
  std::atomic<int> done{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    WorkerPool pool(1);
    EXPECT_TRUE(pool.submit([&] {
      open.wait();
      ++done;
    }));
    EXPECT_TRUE(pool.submit([&] { ++done; }));
    pool.close();
    EXPECT_FALSE(pool.submit([&] { done += 100; }));
    gate.set_value();
  }  // the destructor waits for the queued task
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace talvex
