// Collects the reports of a watch, with the detection clock's time at which each was made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/watcher.h"

namespace talvex::test {

struct Report {
  bool failed = false;
  std::string path, name, folder, time, reason;
  std::uintmax_t size = 0;  // of the path when the report was made
  Clock::time_point at;
};

// Held by the callbacks, so reports arriving late never touch freed state. The clock is held
// weakly: a manual clock must be able to go while steps that own this recorder still wait.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  explicit Recorder(const std::shared_ptr<Clock>& clock = Clock::steady()) : _clock(clock) {}

  ReadyCallback ready() {
    return [self = shared_from_this()](const std::string& path, const std::string& name,
                                       const std::string& folder, const std::string& time) {
      self->add({false, path, name, folder, time, {}, size_of(path), self->now()});
    };
  }
  FailureCallback failure() {
    return [self = shared_from_this()](const std::string& path, const std::string& name,
                                       const std::string& folder, const std::string& time,
                                       const std::string& reason) {
      self->add({true, path, name, folder, time, reason, 0, self->now()});
    };
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  std::size_t count() const {
    std::lock_guard lock(_mutex);
    return _reports.size();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return _reports.size() >= count; });
  }

 private:
  static std::uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    auto s = std::filesystem::file_size(path, ec);
    return ec ? 0 : s;
  }
  Clock::time_point now() const {
    auto clock = _clock.lock();
    return clock ? clock->now() : Clock::time_point{};
  }
  void add(Report r) {
    std::lock_guard lock(_mutex);
    _reports.push_back(std::move(r));
    _cv.notify_all();
  }
  std::weak_ptr<Clock> _clock;
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<Report> _reports;
};

// Display names, and "name | reason" for failures.
inline std::multiset<std::string> names_of(const std::vector<Report>& reports) {
  std::multiset<std::string> out;
  for (const auto& r : reports) out.insert(r.failed ? r.name + " | " + r.reason : r.name);
  return out;
}

}  // namespace talvex::test
