// The checks before a report: their share of the media pool, the order of a watch's reports, and
// a sequence's completion that waits for its frames.
#include "engine/render_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/worker_pool.h"
#include "support/render_files.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReportOrder, AReportWaitsForThoseMadeBeforeItInItsWatchOnly) {
  ReportOrder order;
  std::vector<std::string> ran;
  auto first = order.take("w1");
  auto second = order.take("w1");
  order.now("w1", [&] { ran.push_back("third"); });
  order.now("w2", [&] { ran.push_back("other watch"); });
  order.release("w1", second, [&] { ran.push_back("second"); });
  EXPECT_EQ(ran, std::vector<std::string>{"other watch"});
  order.release("w1", first, [&] { ran.push_back("first"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"other watch", "first", "second", "third"}));
  // A line that ran dry starts again.
  order.now("w1", [&] { ran.push_back("later"); });
  EXPECT_EQ(ran.back(), "later");
}

TEST(ReportOrder, ReleasedOnManyThreadsTheyRunInTheOrderTaken) {
  ReportOrder order;
  constexpr int kReports = 400;
  std::vector<std::shared_ptr<ReportOrder::Slot>> places;
  for (int i = 0; i < kReports; ++i) places.push_back(order.take("w"));
  std::vector<int> indexes(kReports);
  for (int i = 0; i < kReports; ++i) indexes[i] = i;
  std::shuffle(indexes.begin(), indexes.end(), std::mt19937(7));
  std::mutex m;
  std::vector<int> ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = t; k < kReports; k += 4) {
        const int i = indexes[k];
        order.release("w", places[i], [&, i] {
          std::lock_guard lock(m);
          ran.push_back(i);
        });
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ran.size(), std::size_t(kReports));
  EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
}

// Full decodes never take more than their share of the pool: a cheap check still gets a thread
// while they run.
TEST(RenderChecks, FullChecksRunAtMostTheirLimitAtOnce) {
  for (int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    WorkerPool pool(limit + 2);
    RenderChecks checks(pool, limit);
    std::atomic<int> running{0}, peak{0}, done{0};
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    for (int i = 0; i < 6; ++i)
      checks.run(VerifyMode::full, [&] {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        open.wait();
        --running;
        ++done;
      });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running.load() < limit && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::promise<void> cheap;
    checks.run(VerifyMode::complete, [&] { cheap.set_value(); });
    EXPECT_EQ(cheap.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.load(), limit);
    gate.set_value();
    pool.wait_idle();
    EXPECT_EQ(done.load(), 6);
    EXPECT_EQ(peak.load(), limit);
  }
}

TEST(RenderChecks, WhenThePoolTakesNoMoreWorkTheCheckRunsOnTheCaller) {
  WorkerPool pool(2);
  pool.close();
  RenderChecks checks(pool, 1);
  for (VerifyMode mode : {VerifyMode::complete, VerifyMode::full}) {
    std::thread::id ran_on;
    checks.run(mode, [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
}

class SequenceChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    test::renders::write_png(good, 64, 32, false, false);
    test::renders::copy(good, cut);
    test::renders::cut(cut, fs::file_size(cut) / 2);
  }
  // Holds the pool's one thread until the returned promise is kept.
  std::promise<void> hold(WorkerPool& pool) {
    std::promise<void> gate;
    pool.submit([open = gate.get_future().share()] { open.wait(); });
    return gate;
  }
  test::TempDir dir;
  const fs::path good = dir.path() / "good.png";
  const fs::path cut = dir.path() / "cut.png";
};

// The completion comes while frames are still being checked: it waits for them, and names the bad.
TEST_F(SequenceChecks, TheCompletionWaitsForItsFramesChecks) {
  WorkerPool pool(1);
  RenderChecks checks(pool, 1);
  std::promise<void> gate = hold(pool);
  checks.frame("w", 7, good.string(), "0001", VerifyMode::complete);
  checks.frame("w", 7, cut.string(), "0002", VerifyMode::complete);
  checks.frame("w", 7, good.string(), "0003", VerifyMode::complete);
  checks.frame("w", 8, good.string(), "0001", VerifyMode::complete);  // another sequence
  std::vector<std::string> lines;
  checks.sequence_completed("w", 7, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(lines.empty());
  gate.set_value();
  pool.wait_idle();
  EXPECT_EQ(lines, std::vector<std::string>{"⚠️ 1 bad frame: 0002 (incomplete)"});
  // All whole; and a sequence whose checks were over before it completed.
  checks.sequence_completed("w", 8, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines.back(), "");
}

TEST_F(SequenceChecks, OffChecksNothingAndCompletesAtOnce) {
  WorkerPool pool(1);
  RenderChecks checks(pool, 1);
  std::promise<void> gate = hold(pool);
  checks.frame("w", 3, cut.string(), "0001", VerifyMode::off);
  std::vector<std::string> lines;
  checks.sequence_completed("w", 3, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{""});
  gate.set_value();
}

// At a quit the frames still queued are not checked; a completion already made still goes, with
// what the checked frames said. A stopped watch's open sequences are dropped.
TEST_F(SequenceChecks, AQuitSkipsTheFramesStillQueued) {
  WorkerPool pool(1);
  RenderChecks checks(pool, 1);
  checks.frame("w", 1, cut.string(), "0001", VerifyMode::complete);
  pool.wait_idle();
  std::promise<void> gate = hold(pool);
  checks.frame("w", 1, cut.string(), "0002", VerifyMode::complete);
  checks.frame("stopped", 2, cut.string(), "0001", VerifyMode::complete);
  std::vector<std::string> lines;
  checks.sequence_completed("w", 1, [&](const std::string& line) { lines.push_back(line); });
  checks.forget("stopped");
  checks.forget_all();
  gate.set_value();
  pool.wait_idle();
  EXPECT_EQ(lines, std::vector<std::string>{"⚠️ 1 bad frame: 0001 (incomplete)"});
  // The stopped watch's sequence is gone: a late completion finds no frames.
  checks.sequence_completed("stopped", 2, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines.back(), "");
}

}  // namespace
}  // namespace talvex
