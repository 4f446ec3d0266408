// Which notifier observes a folder: the kernel's change events where they see every change, and
// polling where they cannot: on network and FUSE file systems, whose other writers the kernel
// never hears of, and for a tree that needs more watches than the inotify limit allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/record.h"
#include "core/clock.h"
#include "core/fs_notifier.h"

namespace talvex {

// By statfs's f_type as the platform gives it (only its low 32 bits count).
WatchChoice choose_watch_method(std::uint64_t fs_type);
// For the file system `path` lies on; events when that cannot be told.
WatchChoice choose_watch_method_for(const std::string& path);
// The activity-log line for a polled folder, such as "Polling every 2 s (network folder)"; empty
// for events.
std::string watch_method_text(const WatchChoice& choice,
                              std::chrono::milliseconds interval = kDefaultPollInterval);

// A folder record's `poll_interval_seconds`: 2 s when absent or not a number, held to 1 to 300 s.
inline constexpr int kMinPollSeconds = 1;
inline constexpr int kMaxPollSeconds = 300;
std::chrono::milliseconds poll_interval_of(const Record& folder_settings);

// How to lift the inotify watch limit now and for good, for the window to show.
std::string watch_limit_advice();
// The same for the limit of inotify instances.
std::string no_events_advice();

// The notifier behind make_fs_notifier(): each registered directory goes to inotify or to a
// polling notifier by its file system, and so does each file system mounted inside a tree that
// inotify watches (a share inside a local tree is polled, the rest keeps its events). A tree that
// inotify cannot watch whole (watch limit), at registration or later when it grows, moves to
// polling, saying so once on the console.
class ChoosingNotifier final : public FsNotifier {
 public:
  struct Options {
    std::chrono::milliseconds poll_interval = kDefaultPollInterval;
    std::size_t watch_budget = 0;  // inotify watches allowed (tests); 0: the kernel's limit
    std::function<WatchChoice(const std::string& path)> choose = choose_watch_method_for;
    std::shared_ptr<Clock> clock = Clock::steady();  // paces the polling
    // Told once per tree that the watch limit moved to polling, on the registering thread or the
    // inotify delivery thread.
    std::function<void(const std::string& root)> on_watch_limit;
    // Told once per notifier that a folder for file-system events is polled because no inotify
    // instance could be had (the per-user limit of instances), on the registering thread.
    std::function<void(const std::string& root)> on_no_events;
    // Told once per folder inside a tree watched by file-system events that is polled for its
    // own file system (a share mounted inside a local tree), on the registering thread or the
    // inotify delivery thread.
    std::function<void(const std::string& dir)> on_polled_mount;
  };
  ChoosingNotifier();
  explicit ChoosingNotifier(Options options);
  ~ChoosingNotifier() override;
  ChoosingNotifier(const ChoosingNotifier&) = delete;
  ChoosingNotifier& operator=(const ChoosingNotifier&) = delete;

  bool register_handler(const std::string& path, std::shared_ptr<FsEventHandler> handler,
                        bool recursive) override;
  void start() override;
  void stop() override;
  bool is_running() const override;
  bool wait(std::chrono::milliseconds timeout) override;
  std::optional<WatchChoice> choice_for(const std::string& path) const override;
  // How `path` would be observed if it were registered now.
  WatchChoice planned_choice(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace talvex
