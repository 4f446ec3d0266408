#include "core/detection_scheduler.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace talvex {
namespace {
using Clock = std::chrono::steady_clock;
// An idle thread lingers this long before it ends, so a poll every second does not cost a new
// thread every second.
constexpr auto kLinger = std::chrono::seconds(5);
}  // namespace

struct DetectionScheduler::State {
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  std::mutex mutex;
  std::condition_variable cv;
  std::map<Key, std::function<void()>> queue;
  std::unordered_map<std::uint64_t, Clock::time_point> due;
  std::uint64_t next_id = 1;
  bool thread_running = false;
  bool closed = false;

  static void work(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (self->closed) break;
      if (self->queue.empty()) {
        if (self->cv.wait_for(lock, kLinger) == std::cv_status::timeout && self->queue.empty())
          break;
        continue;
      }
      auto it = self->queue.begin();
      const Clock::time_point when = it->first.first;  // the entry may go while we wait
      if (when > Clock::now()) {
        self->cv.wait_until(lock, when);
        continue;
      }
      std::function<void()> task = std::move(it->second);
      self->due.erase(it->first.second);
      self->queue.erase(it);
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
    self->thread_running = false;
  }
};

DetectionScheduler::DetectionScheduler() : _state(std::make_shared<State>()) {}

DetectionScheduler::~DetectionScheduler() {
  std::map<State::Key, std::function<void()>> dropped;  // destroyed after the lock is released
  std::lock_guard lock(_state->mutex);
  _state->closed = true;
  dropped.swap(_state->queue);
  _state->due.clear();
  _state->cv.notify_all();
}

std::uint64_t DetectionScheduler::schedule_after(double seconds, std::function<void()> task) {
  const auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
  std::lock_guard lock(_state->mutex);
  const std::uint64_t id = _state->next_id++;
  auto it = _state->queue.emplace(State::Key{when, id}, std::move(task)).first;
  _state->due.emplace(id, when);
  if (!_state->thread_running) {
    _state->thread_running = true;
    std::thread(State::work, _state).detach();
  } else if (it == _state->queue.begin()) {
    _state->cv.notify_one();
  }
  return id;
}

void DetectionScheduler::cancel(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(_state->mutex);
  auto due = _state->due.find(id);
  if (due == _state->due.end()) return;
  auto it = _state->queue.find(State::Key{due->second, id});
  dropped = std::move(it->second);
  _state->queue.erase(it);
  _state->due.erase(due);
}

}  // namespace talvex
