// The time detection reads: the steady clock in the program, a clock moved by hand in tests, so
// the rules about seconds can be checked without waiting for them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace talvex {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // Steps waiting for moments of a clock (a scheduler's queue), as a clock that drives them sees
  // them.
  class Queue {
   public:
    virtual ~Queue() = default;
    virtual std::optional<time_point> next_due() = 0;
    // Runs the earliest step when it is due at `now`; false when none is.
    virtual bool run_next(time_point now) = 0;
    // Forgets every step: the clock that would make them due is gone.
    virtual void drop_all() = 0;
  };

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // A clock that also runs while the machine sleeps (CLOCK_BOOTTIME); now() does not.
  virtual time_point since_boot() const { return now(); }
  // True when this clock runs the steps of `queue` itself, as it moves. Otherwise the queue's
  // owner waits for them on a thread of its own, on the steady clock's pace.
  virtual bool drives(std::weak_ptr<Queue> /*queue*/) { return false; }

  // std::chrono::steady_clock, shared by every watch of the program.
  static std::shared_ptr<Clock> steady();
};

// Stands still until advance() moves it. Moving it runs every step that falls due on the way, on
// the moving thread, in the order of their due times (so a step that schedules the next one sees
// it run too when that falls due before the end). Losing the last reference drops the steps it
// drives, which would otherwise wait forever.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const override;
  time_point since_boot() const override;
  bool drives(std::weak_ptr<Queue> queue) override;
  // One thread at a time; a step must not advance the clock that runs it.
  void advance(std::chrono::duration<double> by);
  // The machine sleeps this long: only since_boot() moves, and nothing falls due.
  void sleep(std::chrono::duration<double> by);

 private:
  std::atomic<duration::rep> _now{0};
  std::atomic<duration::rep> _slept{0};
  std::mutex _mutex;  // the queues
  std::vector<std::weak_ptr<Queue>> _queues;
  std::mutex _advancing;
};

}  // namespace talvex
