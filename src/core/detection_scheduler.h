// Runs the timed steps of one watched folder's detection (stability reads, sequence completions,
// scans) in the order they fall due, one at a time. On the steady clock they run on threads that
// every scheduler shares, so an idle watch holds none: a step may block on its file system (a
// share that stopped answering), and that holds up one shared thread and this scheduler's steps
// only, never another watch's. On a clock that drives its queues (a test's manual clock) they run
// where that clock is moved, and there is no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.h"

namespace talvex {

class DetectionScheduler {
 public:
  explicit DetectionScheduler(const std::shared_ptr<Clock>& clock = Clock::steady());
  // Drops the steps still waiting; it never waits for a step that runs, so it may be called from
  // within one.
  ~DetectionScheduler();
  DetectionScheduler(const DetectionScheduler&) = delete;
  DetectionScheduler& operator=(const DetectionScheduler&) = delete;

  // Runs `task` once `seconds` have passed on the clock. Steps due at the same moment run in the
  // order they were scheduled. Returns an id for cancel(); 0, and the task dropped, when the clock
  // is gone.
  std::uint64_t schedule_after(double seconds, std::function<void()> task);
  // A step that has not started yet never runs; one that runs is not interrupted.
  void cancel(std::uint64_t id);
  // The clock's time; the epoch when the clock is gone.
  Clock::time_point now() const;

  struct State;  // shared with the threads that run the steps

 private:
  // Shared with the threads, which may outlive this object. The clock is held weakly: a manual
  // clock that nobody can move any more drops the steps, which may own this object.
  std::shared_ptr<State> _state;
};

}  // namespace talvex
