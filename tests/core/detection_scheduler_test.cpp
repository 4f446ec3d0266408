#include "core/detection_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace talvex {
namespace {
using namespace std::chrono_literals;

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// What ran, and when on the clock it ran.
struct Log {
  std::vector<std::pair<std::string, double>> ran;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, at] : ran) out.push_back(name);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// A clock moved by hand

TEST(ManualClock, RunsWhatFallsDueInDueOrderAtItsDueTime) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, double>> schedule;  // name, delay
    std::vector<double> advances;
    std::vector<std::pair<std::string, double>> ran;
  } cases[] = {
      {"due order, ties in scheduling order",
       {{"c", 2}, {"a", 0.5}, {"b", 2}, {"now", 0}},
       {5},
       {{"now", 0}, {"a", 0.5}, {"c", 2}, {"b", 2}}},
      {"stops short of later steps", {{"a", 1}, {"b", 3}}, {2.999}, {{"a", 1}}},
      {"a later advance runs them", {{"a", 1}, {"b", 3}}, {2, 1}, {{"a", 1}, {"b", 3}}},
      {"exactly at the end counts", {{"a", 1.25}}, {1.25}, {{"a", 1.25}}},
      {"a backward move is none", {{"a", 1}}, {-5, 0.5, 0.5}, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    DetectionScheduler scheduler(clock);
    Log log;
    for (const auto& [name, delay] : c.schedule)
      scheduler.schedule_after(delay, [&, name = std::string(name)] {
        log.ran.emplace_back(name, seconds(clock->now()));
      });
    for (double by : c.advances) clock->advance(std::chrono::duration<double>(by));
    EXPECT_EQ(log.ran, c.ran) << c.what;
  }
}

TEST(ManualClock, StepsScheduledByStepsRunInTheSameMoveWhenDue) {
  auto clock = std::make_shared<ManualClock>();
  DetectionScheduler scheduler(clock);
  Log log;
  // A poll that reschedules itself every second, as a stability test does.
  std::function<void()> poll = [&] {
    log.ran.emplace_back("poll", seconds(clock->now()));
    if (log.ran.size() < 10) scheduler.schedule_after(1, poll);
  };
  scheduler.schedule_after(1, poll);
  clock->advance(3.5s);
  EXPECT_EQ(log.ran,
            (std::vector<std::pair<std::string, double>>{{"poll", 1}, {"poll", 2}, {"poll", 3}}));
  EXPECT_EQ(seconds(clock->now()), 3.5);
  clock->advance(0.5s);
  EXPECT_EQ(log.ran.back(), (std::pair<std::string, double>{"poll", 4}));
}

TEST(ManualClock, SeveralSchedulersInterleaveByDueTime) {
  auto clock = std::make_shared<ManualClock>();
  DetectionScheduler first(clock);
  DetectionScheduler second(clock);
  Log log;
  auto step = [&](const char* name) {
    return [&, name] { log.ran.emplace_back(name, seconds(clock->now())); };
  };
  first.schedule_after(2, step("first@2"));
  second.schedule_after(1, step("second@1"));
  second.schedule_after(2, step("second@2"));
  first.schedule_after(3, step("first@3"));
  clock->advance(10s);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"second@1", "first@2", "second@2", "first@3"}));
}

TEST(ManualClock, CancelledStepsNeverRun) {
  auto clock = std::make_shared<ManualClock>();
  DetectionScheduler scheduler(clock);
  Log log;
  auto step = [&](const char* name) { return [&, name] { log.ran.emplace_back(name, 0); }; };
  auto a = scheduler.schedule_after(1, step("a"));
  auto b = scheduler.schedule_after(1, step("b"));
  // A step cancels another that is due at the same moment.
  scheduler.schedule_after(0.5, [&] { scheduler.cancel(b); });
  scheduler.cancel(a);
  scheduler.cancel(a);      // twice
  scheduler.cancel(12345);  // never given
  clock->advance(2s);
  EXPECT_TRUE(log.ran.empty());
  // An id that ran is gone too: cancelling it touches nothing scheduled later.
  auto c = scheduler.schedule_after(1, step("c"));
  scheduler.schedule_after(2, step("d"));
  clock->advance(1s);
  scheduler.cancel(c);
  clock->advance(1s);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"c", "d"}));
}

// Steps own what they need (a detection handler owns its scheduler in turn): when time can no
// longer move, or the scheduler goes, what they own must be released.
TEST(ManualClock, StepsAreReleasedWhenTheirClockOrSchedulerGoes) {
  struct Case {
    const char* what;
    bool drop_clock;  // else the scheduler
  } cases[] = {{"clock goes", true}, {"scheduler goes", false}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    auto scheduler = std::make_unique<DetectionScheduler>(clock);
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    scheduler->schedule_after(1, [owned] {});
    owned.reset();
    EXPECT_FALSE(watch.expired()) << c.what;
    if (c.drop_clock)
      clock.reset();
    else
      scheduler.reset();
    EXPECT_TRUE(watch.expired()) << c.what;
    if (c.drop_clock) {
      // A clock that is gone schedules nothing more and reads as the epoch.
      auto later = std::make_shared<int>(2);
      std::weak_ptr<int> later_watch = later;
      EXPECT_EQ(scheduler->schedule_after(1, [later] {}), 0u);
      later.reset();
      EXPECT_TRUE(later_watch.expired());
      EXPECT_EQ(scheduler->now(), Clock::time_point{});
    } else {
      clock->advance(5s);  // nothing left to run
    }
  }
}

TEST(ManualClock, AStepMayDestroyItsOwnScheduler) {
  auto clock = std::make_shared<ManualClock>();
  auto scheduler = std::make_unique<DetectionScheduler>(clock);
  bool later_ran = false;
  scheduler->schedule_after(1, [&] { scheduler.reset(); });
  scheduler->schedule_after(2, [&] { later_ran = true; });
  clock->advance(5s);
  EXPECT_EQ(scheduler, nullptr);
  EXPECT_FALSE(later_ran);
}

// ---------------------------------------------------------------------------------------------
// The steady clock: a thread per scheduler

// Waits for a future with a deadline, so that a fault fails the test instead of hanging it.
template <class T>
bool ready_within(std::future<T>& f, std::chrono::seconds deadline = 10s) {
  return f.wait_for(deadline) == std::future_status::ready;
}

TEST(SteadyScheduler, RunsStepsInDueOrderOnItsOwnThread) {
  DetectionScheduler scheduler;
  std::mutex mutex;
  std::vector<std::string> ran;
  std::thread::id runner;
  auto step = [&](const char* name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.emplace_back(name);
      runner = std::this_thread::get_id();
    };
  };
  std::promise<void> done;
  scheduler.schedule_after(0.05, step("b"));
  scheduler.schedule_after(0, step("a"));
  auto cancelled = scheduler.schedule_after(0.02, step("cancelled"));
  scheduler.schedule_after(0.05, step("c"));
  scheduler.cancel(cancelled);
  // Due last on the same thread: once it runs, every earlier step has had its turn.
  scheduler.schedule_after(0.06, [&] { done.set_value(); });
  auto finished = done.get_future();
  ASSERT_TRUE(ready_within(finished));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(runner, std::this_thread::get_id());
}

// A step blocked on its file system holds up its own folder only.
TEST(SteadyScheduler, ABlockedStepHoldsUpNoOtherScheduler) {
  DetectionScheduler stalled;
  DetectionScheduler other;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked, after_blocked, other_ran;
  stalled.schedule_after(0, [&, released] {
    blocked.set_value();
    released.wait();
  });
  stalled.schedule_after(0, [&] { after_blocked.set_value(); });
  auto is_blocked = blocked.get_future();
  ASSERT_TRUE(ready_within(is_blocked));
  other.schedule_after(0, [&] { other_ran.set_value(); });
  auto other_done = other_ran.get_future();
  EXPECT_TRUE(ready_within(other_done));
  auto after = after_blocked.get_future();
  EXPECT_EQ(after.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(ready_within(after));
}

// The threads are shared: however many folders are stuck at once, another still gets its turn,
// and one folder's steps never run side by side.
TEST(SteadyScheduler, ManyBlockedSchedulersHoldUpNoOtherAndNoneRunsTwoStepsAtOnce) {
  constexpr int kStalled = 12;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::unique_ptr<DetectionScheduler>> stalled;
  std::vector<std::promise<void>> blocked(kStalled);
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<DetectionScheduler>());
    stalled.back()->schedule_after(0, [&, i, released] {
      blocked[static_cast<std::size_t>(i)].set_value();
      released.wait();
    });
  }
  for (auto& b : blocked) {
    auto f = b.get_future();
    ASSERT_TRUE(ready_within(f));
  }
  DetectionScheduler busy;
  std::atomic<int> inside{0}, overlaps{0}, ran{0};
  std::promise<void> all_ran;
  constexpr int kSteps = 200;
  for (int i = 0; i < kSteps; ++i)
    busy.schedule_after(i % 3 * 0.001, [&] {
      if (inside.fetch_add(1) != 0) ++overlaps;
      std::this_thread::yield();
      inside.fetch_sub(1);
      if (++ran == kSteps) all_ran.set_value();
    });
  auto done = all_ran.get_future();
  EXPECT_TRUE(ready_within(done));
  EXPECT_EQ(overlaps.load(), 0);
  release.set_value();
}

TEST(SteadyScheduler, AStepMayDestroyItsOwnScheduler) {
  auto scheduler = std::make_unique<DetectionScheduler>();
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::promise<void> go;
  std::promise<bool> released_in_step;
  scheduler->schedule_after(0, [&, everything_scheduled = go.get_future().share()] {
    everything_scheduled.wait();
    scheduler.reset();
    released_in_step.set_value(watch.expired());
  });
  scheduler->schedule_after(0, [owned] {});
  owned.reset();
  go.set_value();
  auto result = released_in_step.get_future();
  ASSERT_TRUE(ready_within(result));
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace talvex
