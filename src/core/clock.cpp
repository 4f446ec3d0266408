/*
 * Provides the program's steady clock and a test clock moved by hand. ManualClock holds its time
 * and slept time as atomic tick counts and its queues weakly; advance() repeatedly runs the
 * earliest due step up to the end, setting the time to each step's due moment first.
 */
#include "core/clock.h"

#include <time.h>

#include <algorithm>

namespace talvex {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  time_point since_boot() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    // CLOCK_BOOTTIME's seconds and nanoseconds are summed and converted into this clock's ticks.
    return time_point(std::chrono::duration_cast<duration>(std::chrono::seconds(ts.tv_sec) +
                                                           std::chrono::nanoseconds(ts.tv_nsec)));
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::steady() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

ManualClock::~ManualClock() {
  std::vector<std::weak_ptr<Queue>> queues;
  {
    std::lock_guard lock(_mutex);
    // The list is taken out under the lock, so drop_all runs on each queue without this clock's
    // lock held.
    queues.swap(_queues);
  }
  for (auto& weak : queues)
    if (auto queue = weak.lock()) queue->drop_all();
}

Clock::time_point ManualClock::now() const {
  return time_point(duration(_now.load()));
}

Clock::time_point ManualClock::since_boot() const {
  return time_point(duration(_now.load() + _slept.load()));
}

void ManualClock::sleep(std::chrono::duration<double> by) {
  // Negative durations count as zero, so sleep(-1s) changes nothing.
  _slept.fetch_add(std::max(std::chrono::round<duration>(by), duration::zero()).count());
}

bool ManualClock::drives(std::weak_ptr<Queue> queue) {
  std::lock_guard lock(_mutex);
  std::erase_if(_queues, [](const std::weak_ptr<Queue>& q) { return q.expired(); });
  _queues.push_back(std::move(queue));
  return true;
}

void ManualClock::advance(std::chrono::duration<double> by) {
  std::lock_guard advancing(_advancing);
  // Time never runs backwards.
  const time_point end = now() + std::max(std::chrono::round<duration>(by), duration::zero());
  for (;;) {
    // The queue's lock is never taken under ours: a step scheduling another reads the time.
    std::vector<std::shared_ptr<Queue>> queues;
    {
      std::lock_guard lock(_mutex);
      for (const auto& weak : _queues)
        if (auto queue = weak.lock()) queues.push_back(std::move(queue));
    }
    std::shared_ptr<Queue> first;
    time_point first_due = end;
    for (const auto& queue : queues) {
      // Ties go to the queue that came first.
      if (auto due = queue->next_due(); due && *due <= first_due && (!first || *due < first_due)) {
        first = queue;
        first_due = *due;
      }
    }
    if (!first) break;
    // The max keeps time from going back when a step was already overdue.
    _now.store(std::max(now(), first_due).time_since_epoch().count());
    first->run_next(now());
  }
  // With no step left before the end, time lands exactly on it: advance(3s) from 10s ends at 13s.
  _now.store(end.time_since_epoch().count());
}

}  // namespace talvex
