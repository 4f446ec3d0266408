// File-system notifier that finds changes by scanning the watched trees at a fixed interval and
// comparing each entry's size and modification time between two scans. It serves folders whose
// changes the kernel never hears of (network shares, FUSE mounts) and trees too big for inotify.
// A scan reads directories and stats their entries; it never opens a file. A folder whose own
// times say it has not changed is not read again: only its subfolders and the files that changed
// lately are looked at, and every so often the whole tree is read all the same. Links to folders
// in a recursive tree are followed as the inotify notifier follows them, each folder once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/fs_notifier.h"

namespace talvex {

class PollingNotifier final : public FsNotifier {
 public:
  struct Options {
    std::chrono::milliseconds interval = kDefaultPollInterval;
    // Paces the scans and dates the changes. A clock that drives its queues (a test's manual
    // clock) runs the scans where it is moved, and there is no thread.
    std::shared_ptr<Clock> clock = Clock::steady();
    // Off: every scan reads the whole tree.
    bool skip_unchanged = true;
  };
  // What the last scan_now() cost: folders read, entries stat'ed, entries accounted for.
  struct ScanCost {
    std::size_t folders_read = 0;
    std::size_t stats = 0;
    std::size_t entries = 0;
  };

  explicit PollingNotifier(std::chrono::milliseconds interval = kDefaultPollInterval);
  explicit PollingNotifier(Options options);
  ~PollingNotifier() override;
  PollingNotifier(const PollingNotifier&) = delete;
  PollingNotifier& operator=(const PollingNotifier&) = delete;

  // `path` must be absolute and normalised. Takes the first scan now, so what exists before the
  // start is never reported; what changes while it scans is offered, on the calling thread.
  // False when `path` cannot be read as a directory.
  bool register_handler(const std::string& path, std::shared_ptr<FsEventHandler> handler,
                        bool recursive) override;
  // Takes over a tree another notifier watched until now, also while running. Its first scan, on
  // the delivery thread, offers as created what changed at or after `changed_since` (wall-clock
  // seconds), and not after the scan, and takes the rest as it finds it.
  void take_over(const std::string& path, std::shared_ptr<FsEventHandler> handler, bool recursive,
                 double changed_since);

  // The first scan comes one interval after the start, or at once for a take-over.
  void start() override;
  // Returns at once, even while a scan or an event's handler is held up by a share that does not
  // answer; no event starts after it, and wait() then returns true at once.
  void stop() override;
  bool is_running() const override;
  bool wait(std::chrono::milliseconds timeout) override;

  // One scan of every registration on the calling thread, which receives its events. Only
  // before start (tests and benchmarks). Returns the number of entries the scan saw.
  std::size_t scan_now();
  ScanCost last_scan_cost() const;
  std::chrono::milliseconds interval() const { return _interval; }

 private:
  struct State;
  const std::chrono::milliseconds _interval;
  std::shared_ptr<State> _state;  // shared with the delivery thread, which may outlive us
};

}  // namespace talvex
