// Linux file-system notifier over inotify. Recursive registrations follow directories created or
// moved in after the start; a queue overflow is answered by a rescan; a watched directory that is
// deleted is watched again once it reappears, and one that a file system is mounted on or taken
// off is watched again as it now is. Every notifier of the program shares one inotify instance
// and one reader thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/fs_notifier.h"

namespace talvex {

class InotifyNotifier final : public FsNotifier {
 public:
  InotifyNotifier();
  ~InotifyNotifier() override;
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  // `path` must be absolute and normalised; events carry paths built on it.
  bool register_handler(const std::string& path, std::shared_ptr<FsEventHandler> handler,
                        bool recursive) override;
  void start() override;
  void stop() override;
  bool is_running() const override;
  bool wait(std::chrono::milliseconds timeout) override;
  // Whether an inotify instance can be had (the per-user limit of instances may be reached).
  bool available();

  // Receives a registration that the watch limit keeps from being watched whole, once it has been
  // dropped here: during register_handler (which then returns false; `changed_since` is empty),
  // or later on the delivery thread, with the wall time from which changes may have been missed.
  using TakeOver = std::function<void(const std::string& root, std::shared_ptr<FsEventHandler>,
                                      bool recursive, std::optional<double> changed_since)>;
  // Before the first registration. Without it, the notifier watches what it can and says so on
  // the console.
  void on_watch_limit(TakeOver take_over);
  // Asked about a folder inside a recursive tree that is on another device than the folder above
  // it; true when it takes that folder and everything below it for `handler` (the changes from
  // `changed_since` on, wall-clock seconds, offered), which this notifier then leaves alone.
  using PollMount = std::function<bool(const std::string& dir, std::shared_ptr<FsEventHandler>,
                                       double changed_since)>;
  // Before the first registration.
  void on_polled_mount(PollMount poll_mount);
  // Refuses watches beyond this many as the kernel does at its limit (tests; 0: no such cap).
  void set_watch_budget(std::size_t watches);

 private:
  struct Impl;
  std::shared_ptr<void> _hub;   // the program's inotify instance, while this notifier uses it
  std::shared_ptr<Impl> _impl;  // shared with the reader thread while it delivers
};

}  // namespace talvex
