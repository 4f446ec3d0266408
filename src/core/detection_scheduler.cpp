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
// An idle thread lingers this long before it ends, so a poll every second does not cost a new
// thread every second.
constexpr auto kLinger = std::chrono::seconds(5);
}  // namespace

struct DetectionScheduler::State final : Clock::Queue {
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  std::weak_ptr<Clock> clock;
  bool driven = false;  // by the clock: no thread of our own

  std::mutex mutex;
  std::condition_variable cv;
  std::map<Key, std::function<void()>> queue;
  std::unordered_map<std::uint64_t, Clock::time_point> due;
  std::uint64_t next_id = 1;
  bool thread_running = false;
  bool closed = false;

  std::optional<Clock::time_point> next_due() override {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    return queue.begin()->first.first;
  }

  bool run_next(Clock::time_point now) override {
    std::unique_lock lock(mutex);
    if (queue.empty() || queue.begin()->first.first > now) return false;
    run_first(lock);
    return true;
  }

  void drop_all() override {
    std::map<Key, std::function<void()>> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex);
    dropped.swap(queue);
    due.clear();
    cv.notify_all();
  }

  // Runs the first step with `lock` released; it is held again afterwards.
  void run_first(std::unique_lock<std::mutex>& lock) {
    auto it = queue.begin();
    std::function<void()> task = std::move(it->second);
    due.erase(it->first.second);
    queue.erase(it);
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }

  // The steady clock's thread.
  static void work(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (self->closed) break;
      if (self->queue.empty()) {
        if (self->cv.wait_for(lock, kLinger) == std::cv_status::timeout && self->queue.empty())
          break;
        continue;
      }
      const Clock::time_point when = self->queue.begin()->first.first;  // may go while we wait
      if (when > std::chrono::steady_clock::now()) {
        self->cv.wait_until(lock, when);
        continue;
      }
      self->run_first(lock);
    }
    self->thread_running = false;
  }
};

DetectionScheduler::DetectionScheduler(const std::shared_ptr<Clock>& clock)
    : _state(std::make_shared<State>()) {
  _state->clock = clock;
  _state->driven = clock && clock->drives(_state);
}

DetectionScheduler::~DetectionScheduler() {
  std::map<State::Key, std::function<void()>> dropped;  // destroyed after the lock is released
  std::lock_guard lock(_state->mutex);
  _state->closed = true;
  dropped.swap(_state->queue);
  _state->due.clear();
  _state->cv.notify_all();
}

Clock::time_point DetectionScheduler::now() const {
  auto clock = _state->clock.lock();
  return clock ? clock->now() : Clock::time_point{};
}

std::uint64_t DetectionScheduler::schedule_after(double seconds, std::function<void()> task) {
  auto clock = _state->clock.lock();
  if (!clock) return 0;
  const auto when =
      clock->now() + std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds));
  clock.reset();
  std::lock_guard lock(_state->mutex);
  const std::uint64_t id = _state->next_id++;
  auto it = _state->queue.emplace(State::Key{when, id}, std::move(task)).first;
  _state->due.emplace(id, when);
  if (_state->driven) return id;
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
