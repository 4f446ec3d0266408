// Records what a file-system notifier delivers, for the notifier tests.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs_notifier.h"
#include "support/temp_home.h"

namespace talvex::test {

struct Seen {
  FsEvent::Kind kind;
  std::string src, dest;
  bool dir;
  bool operator==(const Seen&) const = default;
};

inline void PrintTo(const Seen& s, std::ostream* os) {
  const char* kinds[] = {"created", "modified", "moved", "deleted"};
  *os << kinds[static_cast<int>(s.kind)] << (s.dir ? " dir " : " ") << s.src
      << (s.dest.empty() ? "" : " -> " + s.dest);
}

class RecordingHandler : public FsEventHandler {
 public:
  void on_created(const FsEvent& e) override { add(e); }
  void on_modified(const FsEvent& e) override { add(e); }
  void on_moved(const FsEvent& e) override { add(e); }
  void on_deleted(const FsEvent& e) override { add(e); }

  bool wait_until(const std::function<bool(const std::vector<Seen>&)>& pred,
                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return pred(_seen); });
  }
  bool wait_for(const Seen& s, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_until([&](const auto& all) { return contains(all, s); }, timeout);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(_mutex);
    return _seen;
  }
  // Everything seen since the last call.
  std::vector<Seen> take() {
    std::lock_guard lock(_mutex);
    return std::exchange(_seen, {});
  }
  std::set<std::string> created() {
    std::lock_guard lock(_mutex);
    return _created;
  }
  bool wait_for_created(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return _created.size() >= count; });
  }
  // The thread that delivered the last event.
  std::thread::id thread() {
    std::lock_guard lock(_mutex);
    return _thread;
  }
  static bool contains(const std::vector<Seen>& all, const Seen& s) {
    return std::find(all.begin(), all.end(), s) != all.end();
  }
  // Runs on the delivery thread before an event is recorded.
  std::function<void(const FsEvent&)> hook;

 private:
  void add(const FsEvent& e) {
    if (hook) hook(e);
    std::lock_guard lock(_mutex);
    _seen.push_back({e.kind, e.src_path, e.dest_path, e.is_directory});
    if (e.kind == FsEvent::Kind::created) _created.insert(e.src_path);
    _thread = std::this_thread::get_id();
    _cv.notify_all();
  }
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<Seen> _seen;
  std::set<std::string> _created;
  std::thread::id _thread;
};

// Writes a file into each folder of the tree the moment the notifier first looks at it, before
// its watch is in place or it is read: as a render finishing while a big tree is still being
// registered.
class WritesWhileRegistered : public RecordingHandler {
 public:
  bool ignores(const std::string& path, bool is_directory) const override {
    if (!is_directory) return false;
    {
      std::lock_guard lock(_written_mutex);
      if (!_written.insert(path).second) return false;
    }
    // File times follow the kernel's coarse clock: the write comes a tick after the start.
    timespec asked{}, now{};
    ::clock_gettime(CLOCK_REALTIME, &asked);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
           (now.tv_sec < asked.tv_sec ||
            (now.tv_sec == asked.tv_sec && now.tv_nsec <= asked.tv_nsec)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    write_file(std::filesystem::path(path) / "during.png", "x");
    return false;
  }

 private:
  mutable std::mutex _written_mutex;
  mutable std::set<std::string> _written;
};

}  // namespace talvex::test
