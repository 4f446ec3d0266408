#include "core/detection_scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace talvex {
namespace {
using Steady = std::chrono::steady_clock;

// A worker busy this long with work waiting may be stuck on a share: another one is started.
constexpr auto kStuckAfter = std::chrono::milliseconds(100);
// The last idle worker stays through the pauses between a watch's regular checks; more idle
// workers than that go soon after a burst.
constexpr auto kLastWorkerLinger = std::chrono::seconds(60);
constexpr auto kExtraWorkerLinger = std::chrono::seconds(1);
// So many shares that stopped answering at once queue the rest of the steps.
constexpr int kMaxWorkers = 64;
// A scheduler with a long backlog lets others have the worker between this many steps.
constexpr int kStepsPerTurn = 16;
}  // namespace

struct DetectionScheduler::State final : Clock::Queue {
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  enum class Phase { idle, ready, running };

  std::weak_ptr<Clock> clock;
  bool driven = false;  // by the clock: no shared threads

  std::mutex mutex;  // the queue
  std::map<Key, std::function<void()>> queue;
  std::unordered_map<std::uint64_t, Clock::time_point> due;
  std::uint64_t next_id = 1;
  bool closed = false;

  // The pool's, under its lock.
  Phase phase = Phase::idle;
  std::optional<std::multimap<Clock::time_point, std::shared_ptr<State>>::iterator> armed;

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
};

namespace {

using State = DetectionScheduler::State;

// The threads every scheduler on the steady clock shares: a timer that hands a scheduler whose
// step falls due to the workers, and workers that run one scheduler's due steps at a time, in
// order. A step blocked on a share holds its worker and its own scheduler only: work that waits
// longer than kStuckAfter gets a new worker. Idle watches hold no thread of their own.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool;  // never destroyed: detached threads use it to the end
    return *pool;
  }

  // Under the state's lock (never the other way round): `state` is idle and its first step may
  // have changed.
  void arm(const std::shared_ptr<State>& state) {
    std::lock_guard lock(_mutex);
    arm_locked(state);
  }

  void disarm(State& state) {
    std::lock_guard lock(_mutex);
    if (state.armed) _timers.erase(*state.armed);
    state.armed.reset();
  }

 private:
  // Under both locks.
  void arm_locked(const std::shared_ptr<State>& state) {
    if (state->phase != State::Phase::idle) return;
    std::optional<Clock::time_point> first;
    if (!state->queue.empty()) first = state->queue.begin()->first.first;
    if (state->armed) {
      if (first && (*state->armed)->first == *first) return;
      _timers.erase(*state->armed);
      state->armed.reset();
    }
    if (!first) return;
    const bool earliest = _timers.empty() || *first < _timers.begin()->first;
    state->armed = _timers.emplace(*first, state);
    if (!_timer_running) {
      _timer_running = true;
      std::thread([this] { timer(); }).detach();
    } else if (earliest) {
      _timer_cv.notify_one();
    }
  }

  // Under the pool's lock.
  void make_ready(std::shared_ptr<State> state) {
    state->phase = State::Phase::ready;
    // The timer watches waiting work until it is taken.
    if (_ready.empty()) _timer_cv.notify_one();
    _ready.emplace_back(std::move(state), Steady::now());
    if (_idle > 0)
      _work_cv.notify_one();
    else if (_workers == 0)
      start_worker();
  }

  void start_worker() {
    ++_workers;
    std::thread([this] { work(); }).detach();
  }

  void timer() {
    std::unique_lock lock(_mutex);
    for (;;) {
      const auto now = Steady::now();
      while (!_timers.empty() && _timers.begin()->first <= now) {
        auto state = std::move(_timers.begin()->second);
        _timers.erase(_timers.begin());
        state->armed.reset();
        make_ready(std::move(state));
      }
      // Work left waiting while every worker is busy: one of them may be stuck on a share.
      std::optional<Steady::time_point> wake;
      if (!_ready.empty()) {
        if (_idle == 0 && now - _ready.front().second >= kStuckAfter && _workers < kMaxWorkers) {
          start_worker();
          _ready.front().second = now;
        }
        wake = now + kStuckAfter;
      }
      if (!_timers.empty() && (!wake || _timers.begin()->first < *wake))
        wake = _timers.begin()->first;
      if (wake) {
        _timer_cv.wait_until(lock, *wake);
      } else if (_timer_cv.wait_for(lock, kLastWorkerLinger) == std::cv_status::timeout &&
                 _timers.empty() && _ready.empty()) {
        break;
      }
    }
    _timer_running = false;
  }

  void work() {
    std::unique_lock lock(_mutex);
    for (;;) {
      if (_ready.empty()) {
        const auto linger = _idle > 0 ? kExtraWorkerLinger : kLastWorkerLinger;
        ++_idle;
        const bool woken = _work_cv.wait_for(lock, linger, [&] { return !_ready.empty(); });
        --_idle;
        if (!woken) break;
      }
      auto state = std::move(_ready.front().first);
      _ready.pop_front();
      state->phase = State::Phase::running;
      if (!_ready.empty() && _idle > 0) _work_cv.notify_one();
      lock.unlock();
      run(state);
      lock.lock();
    }
    --_workers;
  }

  // One turn of `state`: its due steps in order, then back to the timer or the queue.
  void run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    int steps = 0;
    while (steps < kStepsPerTurn && !state->queue.empty() &&
           state->queue.begin()->first.first <= Steady::now()) {
      state->run_first(lock);
      ++steps;
    }
    std::lock_guard pool(_mutex);
    state->phase = State::Phase::idle;
    if (!state->queue.empty() && state->queue.begin()->first.first <= Steady::now())
      make_ready(state);
    else
      arm_locked(state);
  }

  std::mutex _mutex;
  std::condition_variable _timer_cv;
  std::condition_variable _work_cv;
  std::multimap<Clock::time_point, std::shared_ptr<State>> _timers;  // idle schedulers' next steps
  std::deque<std::pair<std::shared_ptr<State>, Steady::time_point>> _ready;  // and since when
  bool _timer_running = false;
  int _workers = 0;
  int _idle = 0;
};

}  // namespace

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
  if (!_state->driven) Pool::get().disarm(*_state);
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
  if (_state->closed) return 0;
  const std::uint64_t id = _state->next_id++;
  auto it = _state->queue.emplace(State::Key{when, id}, std::move(task)).first;
  _state->due.emplace(id, when);
  if (!_state->driven && it == _state->queue.begin()) Pool::get().arm(_state);
  return id;
}

void DetectionScheduler::cancel(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(_state->mutex);
  auto due = _state->due.find(id);
  if (due == _state->due.end()) return;
  auto it = _state->queue.find(State::Key{due->second, id});
  const bool first = it == _state->queue.begin();
  dropped = std::move(it->second);
  _state->queue.erase(it);
  _state->due.erase(due);
  if (!_state->driven && first) Pool::get().arm(_state);
}

}  // namespace talvex
