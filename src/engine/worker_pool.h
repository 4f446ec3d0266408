// A small first-in-first-out thread pool. Closing it refuses new work while queued work still
// runs; the destructor waits for that work.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace talvex {

class WorkerPool {
 public:
  explicit WorkerPool(int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and the task dropped) once the pool is closed.
  bool submit(std::function<void()> task);
  void close();
  // Closes the pool and waits until every queued task has run and every thread has ended. A
  // task may still submit meanwhile (and is refused), so the pool must stay reachable to it.
  void join();
  // Waits until the queue is empty and no task runs (tests and benchmarks).
  void wait_idle();

 private:
  void run();

  const int _max_threads;
  std::mutex _mutex;
  std::condition_variable _work_cv;
  std::condition_variable _idle_cv;
  std::deque<std::function<void()>> _queue;
  std::vector<std::thread> _threads;
  std::mutex _join_mutex;  // one joiner at a time
  int _idle = 0;
  int _busy = 0;
  bool _closed = false;
};

}  // namespace talvex
