#include "engine/worker_pool.h"

namespace talvex {

WorkerPool::WorkerPool(int max_threads) : _max_threads(max_threads) {}

WorkerPool::~WorkerPool() {
  join();
}

void WorkerPool::join() {
  std::lock_guard joining(_join_mutex);
  close();
  // No thread is added once closed, so the list can be taken out of the lock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_mutex);
    threads.swap(_threads);
  }
  for (auto& t : threads) t.join();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(_mutex);
  if (_closed) return false;
  _queue.push_back(std::move(task));
  // Threads are made on demand, so an idle program holds none.
  if (static_cast<int>(_queue.size()) > _idle && static_cast<int>(_threads.size()) < _max_threads)
    _threads.emplace_back([this] { run(); });
  else
    _work_cv.notify_one();
  return true;
}

void WorkerPool::close() {
  std::lock_guard lock(_mutex);
  _closed = true;
  _work_cv.notify_all();
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(_mutex);
  _idle_cv.wait(lock, [this] { return _queue.empty() && _busy == 0; });
}

void WorkerPool::run() {
  std::unique_lock lock(_mutex);
  for (;;) {
    ++_idle;
    _work_cv.wait(lock, [this] { return !_queue.empty() || _closed; });
    --_idle;
    if (_queue.empty()) return;  // closed and drained
    auto task = std::move(_queue.front());
    _queue.pop_front();
    ++_busy;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task reports its own failures; one that escapes must not end the worker.
    }
    task = nullptr;
    lock.lock();
    --_busy;
    if (_queue.empty() && _busy == 0) _idle_cv.notify_all();
  }
}

}  // namespace talvex
