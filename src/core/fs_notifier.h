// File-system change notifier: the small interface render detection needs from the operating
// system, so another implementation (a polling one) can stand behind it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace talvex {

// One change under a watched directory. Paths are absolute; dest_path is set for moves only.
struct FsEvent {
  enum class Kind { created, modified, moved, deleted };
  Kind kind = Kind::created;
  std::string src_path;
  std::string dest_path;
  bool is_directory = false;
  // A deletion that was really a move out of what the handler watches.
  bool moved_away = false;
};

// Receives the events of the directories it is registered on, one event at a time, on one
// delivery thread at a time.
class FsEventHandler {
 public:
  virtual ~FsEventHandler() = default;
  virtual void on_created(const FsEvent& event) = 0;
  virtual void on_modified(const FsEvent& event) = 0;
  virtual void on_moved(const FsEvent& event) = 0;
  virtual void on_deleted(const FsEvent& event) = 0;
  // An ignored path gets no events, and an ignored folder is neither watched nor scanned. Asked
  // on the notifier's threads, so it must not change once the notifier runs.
  virtual bool ignores(const std::string& /*path*/, bool /*is_directory*/) const { return false; }
};

// How a directory is observed: by the kernel's change events, or by scanning it.
enum class WatchMethod { events, polling };
// Why: its file system, a tree more than the inotify watch limit allows, or no inotify instance
// to be had at all.
enum class WatchReason { local, network, fuse, watch_limit, no_events };
struct WatchChoice {
  WatchMethod method = WatchMethod::events;
  WatchReason reason = WatchReason::local;
  bool operator==(const WatchChoice&) const = default;
};

// How often a polled tree is scanned.
inline constexpr std::chrono::milliseconds kDefaultPollInterval{2000};

class FsNotifier {
 public:
  virtual ~FsNotifier() = default;
  // Before start only. False when the directory could not be watched at all.
  virtual bool register_handler(const std::string& path, std::shared_ptr<FsEventHandler> handler,
                                bool recursive) = 0;
  // Starts the delivery thread; does nothing after stop.
  virtual void start() = 0;
  // From any thread; also before start, which then never observes.
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
  // True once the delivery thread has ended (or when it never started).
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  void join() {
    while (!wait(std::chrono::hours(1))) {
    }
  }
  // How a registered directory is observed; empty when it is not registered here.
  virtual std::optional<WatchChoice> choice_for(const std::string& /*path*/) const {
    return std::nullopt;
  }
};

// The notifier of this platform: each registered directory is observed as its file system
// allows (see notifier_choice.h).
std::unique_ptr<FsNotifier> make_fs_notifier();

}  // namespace talvex
