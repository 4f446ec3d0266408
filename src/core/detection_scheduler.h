// Runs the timed steps of one watched folder's detection (stability reads, sequence completions)
// on a thread of its own, in the order they fall due. A step may block on its file system (a share
// that stopped answering); that holds up this folder's steps only, never another watch's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace talvex {

class DetectionScheduler {
 public:
  DetectionScheduler();
  // Drops the steps still waiting and lets the thread end by itself; it never waits for a step
  // that runs, so it may be called from within one.
  ~DetectionScheduler();
  DetectionScheduler(const DetectionScheduler&) = delete;
  DetectionScheduler& operator=(const DetectionScheduler&) = delete;

  // Runs `task` once `seconds` have passed. Steps due at the same moment run in the order they
  // were scheduled. Returns an id for cancel().
  std::uint64_t schedule_after(double seconds, std::function<void()> task);
  // A step that has not started yet never runs; one that runs is not interrupted.
  void cancel(std::uint64_t id);

 private:
  struct State;
  std::shared_ptr<State> _state;  // shared with the thread, which may outlive this object
};

}  // namespace talvex
