/*
 * Routes each registration to inotify or to a polling notifier by the folder's statfs file-system
 * type, and records the choice per path. The inotify notifier calls back here when the watch limit
 * cuts a tree short, or when it meets a polled file system mounted inside a tree. Those callbacks
 * move the folder to polling under the shared mutex, and the started and stopped flags decide
 * whether it is polled at once, later or not at all. The file also builds the user-facing polling
 * and limit texts.
 */
#include "core/notifier_choice.h"

#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "common/console.h"
#include "core/inotify_notifier.h"
#include "core/polling_notifier.h"

namespace talvex {
namespace {

// One row of the polled table: a statfs magic number and the reason reported when it matches.
struct FsKind {
  std::uint32_t magic;
  WatchReason reason;
};

// File systems whose changes may come from another machine (or another kernel) that inotify here
// never hears of. FUSE covers sshfs, rclone, s3fs and virtiofs alike.
constexpr std::array kPolledFileSystems{
    FsKind{0x00006969, WatchReason::network},  // NFS
    FsKind{0x0000517B, WatchReason::network},  // SMB
    FsKind{0xFF534D42, WatchReason::network},  // CIFS
    FsKind{0xFE534D42, WatchReason::network},  // SMB2/3
    FsKind{0x01021997, WatchReason::network},  // 9p (virtual machine shares)
    FsKind{0x73757245, WatchReason::network},  // Coda
    FsKind{0x5346414F, WatchReason::network},  // AFS
    FsKind{0x6B414653, WatchReason::network},  // kAFS
    FsKind{0x0000564C, WatchReason::network},  // NCP
    FsKind{0x00C36400, WatchReason::network},  // Ceph
    FsKind{0x01161970, WatchReason::network},  // GFS2
    FsKind{0x7461636F, WatchReason::network},  // OCFS2
    FsKind{0x0BD00BD0, WatchReason::network},  // Lustre
    FsKind{0x47504653, WatchReason::network},  // GPFS
    FsKind{0xAAD7AAEA, WatchReason::network},  // PanFS
    FsKind{0x19830326, WatchReason::network},  // BeeGFS
    FsKind{0x20030528, WatchReason::network},  // OrangeFS
    FsKind{0x786F4256, WatchReason::network},  // VirtualBox shared folders
    FsKind{0x65735546, WatchReason::fuse},     // FUSE
};

// Formats seconds with %g, so 2000 ms reads "2 s" and 1500 ms reads "1.5 s".
std::string seconds_text(std::chrono::milliseconds interval) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(interval.count()) / 1000.0);
  return buf;
}

}  // namespace

WatchChoice choose_watch_method(std::uint64_t fs_type) {
  // Only the low 32 bits are compared, whatever width f_type has on the platform.
  const auto magic = static_cast<std::uint32_t>(fs_type);
  for (const FsKind& kind : kPolledFileSystems)
    if (kind.magic == magic) return {WatchMethod::polling, kind.reason};
  return {};
}

WatchChoice choose_watch_method_for(const std::string& path) {
  struct statfs st {};
  // If statfs fails, the default choice is returned, the same as for an unlisted file system.
  if (::statfs(path.c_str(), &st) != 0) return {};
  return choose_watch_method(static_cast<std::uint64_t>(st.f_type));
}

std::string watch_method_text(const WatchChoice& choice, std::chrono::milliseconds interval) {
  // Folders on events get no text at all.
  if (choice.method != WatchMethod::polling) return {};
  std::string text = "Polling every " + seconds_text(interval);
  switch (choice.reason) {
    case WatchReason::network:
      return text + " (network folder)";
    case WatchReason::fuse:
      return text + " (FUSE folder)";
    case WatchReason::watch_limit:
      return text + " (too many folders for file-system events)";
    case WatchReason::no_events:
      return text + " (no file-system events to be had)";
    // A polled choice with the local reason keeps just the interval text.
    case WatchReason::local:
      break;
  }
  return text;
}

std::chrono::milliseconds poll_interval_of(const Record& folder_settings) {
  const Record* value = find_key(folder_settings, "poll_interval_seconds");
  double seconds = value && value->is_number() ? value->get<double>() : 2.0;
  if (!(seconds >= kMinPollSeconds)) seconds = kMinPollSeconds;  // NaN too
  seconds = std::min(seconds, static_cast<double>(kMaxPollSeconds));
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

std::string watch_limit_advice() {
  return "Raise the limit with: sudo sysctl fs.inotify.max_user_watches=524288\n"
         "To keep it after a restart, put the line fs.inotify.max_user_watches=524288 in a file "
         "in /etc/sysctl.d (for example /etc/sysctl.d/90-inotify-watches.conf), then run: "
         "sudo sysctl --system";
}

std::string no_events_advice() {
  return "Raise the limit with: sudo sysctl fs.inotify.max_user_instances=1024\n"
         "To keep it after a restart, put the line fs.inotify.max_user_instances=1024 in a file "
         "in /etc/sysctl.d (for example /etc/sysctl.d/90-inotify-instances.conf), then run: "
         "sudo sysctl --system";
}

// Owns both notifiers and the state they share behind one mutex; the constructor gives the inotify
// notifier its watch budget and the two callbacks that move folders to polling.
struct ChoosingNotifier::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        polling(PollingNotifier::Options{options.poll_interval, options.clock}) {
    events.set_watch_budget(options.watch_budget);
    events.on_watch_limit([this](const std::string& root, std::shared_ptr<FsEventHandler> handler,
                                 bool recursive, std::optional<double> changed_since) {
      take_over(root, std::move(handler), recursive, changed_since);
    });
    events.on_polled_mount([this](const std::string& dir, std::shared_ptr<FsEventHandler> handler,
                                  double changed_since) {
      return poll_mount(dir, std::move(handler), changed_since);
    });
  }

  // On the registering thread or on inotify's delivery thread.
  bool poll_mount(const std::string& dir, std::shared_ptr<FsEventHandler> handler,
                  double changed_since) {
    // The mounted folder's own file system decides; returning false leaves it with inotify.
    const WatchChoice choice = options.choose(dir);
    if (choice.method != WatchMethod::polling) return false;
    bool tell = false;
    {
      std::lock_guard lock(mutex);
      // After stop(), the folder is reported as taken so inotify drops it, yet polling never
      // receives it.
      if (stopped) return true;
      // emplace succeeds only the first time a folder is seen, so the console line and the
      // callback below come once per folder.
      tell = choices.emplace(dir, choice).second;
      polling_used = true;
      polling.take_over(dir, std::move(handler), true, changed_since);
      // When start() has already run, polling is started here so the handed-over folder is polled
      // without another start() call; before that, start() itself does it.
      if (started) polling.start();
    }
    if (tell) {
      console_line(watch_method_text(choice, options.poll_interval) + ": " + dir);
      if (options.on_polled_mount) options.on_polled_mount(dir);
    }
    return true;
  }

  // On the registering thread (no `changed_since`) or on inotify's delivery thread.
  void take_over(const std::string& root, std::shared_ptr<FsEventHandler> handler, bool recursive,
                 std::optional<double> changed_since) {
    const WatchChoice choice{WatchMethod::polling, WatchReason::watch_limit};
    {
      std::lock_guard lock(mutex);
      // Checked early so nothing is printed after stop(); the message and the callback below run
      // unlocked.
      if (stopped) return;
    }
    console_line("Watch limit reached under " + root + ": polling it every " +
                 seconds_text(options.poll_interval) +
                 " instead; raise the kernel setting fs.inotify.max_user_watches (for example "
                 "sysctl fs.inotify.max_user_watches=524288) to watch it with file-system events");
    if (options.on_watch_limit) options.on_watch_limit(root);
    // Without changed_since, the call comes from inside register_handler: the tree is registered
    // afresh with polling, and the recorded choice is what lets register_handler report success.
    if (!changed_since) {
      bool ok = polling.register_handler(root, std::move(handler), recursive);
      std::lock_guard lock(mutex);
      if (ok) {
        choices[root] = choice;
        polling_used = true;
      }
      return;
    }
    // The lock was released for the message, so stop() may have run in between and is checked
    // again.
    std::lock_guard lock(mutex);
    if (stopped) return;
    choices[root] = choice;
    polling_used = true;
    polling.take_over(root, std::move(handler), recursive, *changed_since);
    if (started) polling.start();
  }

  Options options;
  PollingNotifier polling;
  mutable std::mutex mutex;
  std::map<std::string, WatchChoice> choices;
  bool events_used = false;
  bool polling_used = false;
  bool started = false;
  bool stopped = false;
  bool no_events_told = false;
  // Last, so that it goes first: its thread may still be handing a tree over.
  InotifyNotifier events;
};

ChoosingNotifier::ChoosingNotifier() : ChoosingNotifier(Options{}) {}

ChoosingNotifier::ChoosingNotifier(Options options)
    : _impl(std::make_unique<Impl>(std::move(options))) {}

// Stops both notifiers before Impl and its callbacks are destroyed.
ChoosingNotifier::~ChoosingNotifier() {
  stop();
}

WatchChoice ChoosingNotifier::planned_choice(const std::string& path) {
  WatchChoice choice = _impl->options.choose(path);
  // A folder meant for events is polled instead when no inotify instance can be had.
  if (choice.method == WatchMethod::events && !_impl->events.available())
    choice = {WatchMethod::polling, WatchReason::no_events};
  return choice;
}

bool ChoosingNotifier::register_handler(const std::string& path,
                                        std::shared_ptr<FsEventHandler> handler, bool recursive) {
  const WatchChoice choice = planned_choice(path);
  if (choice.reason == WatchReason::no_events) {
    bool tell = false;
    {
      std::lock_guard lock(_impl->mutex);
      // exchange sets the flag and returns its old value, so on_no_events fires only for the first
      // such registration of this notifier.
      tell = !std::exchange(_impl->no_events_told, true);
    }
    if (tell && _impl->options.on_no_events) _impl->options.on_no_events(path);
  }
  if (choice.method == WatchMethod::polling) {
    // A failed polling registration records no choice and reports failure.
    if (!_impl->polling.register_handler(path, std::move(handler), recursive)) return false;
    std::lock_guard lock(_impl->mutex);
    _impl->choices[path] = choice;
    _impl->polling_used = true;
    return true;
  }
  // Registered outside the lock, because a watch-limit handover calls take_over, which locks the
  // same mutex.
  bool ok = _impl->events.register_handler(path, std::move(handler), recursive);
  std::lock_guard lock(_impl->mutex);
  if (ok) {
    _impl->choices[path] = choice;
    _impl->events_used = true;
    return true;
  }
  // Taken over by polling when the watch limit cut it short.
  return _impl->choices.count(path) > 0;
}

void ChoosingNotifier::start() {
  std::lock_guard lock(_impl->mutex);
  // Runs at most once and never after stop(); only the notifiers that received registrations are
  // started.
  if (_impl->started || _impl->stopped) return;
  _impl->started = true;
  if (_impl->events_used) _impl->events.start();
  if (_impl->polling_used) _impl->polling.start();
}

void ChoosingNotifier::stop() {
  {
    std::lock_guard lock(_impl->mutex);
    // stopped is set first, so handovers arriving on the delivery thread while the notifiers shut
    // down are dropped.
    _impl->stopped = true;
  }
  _impl->events.stop();
  _impl->polling.stop();
}

bool ChoosingNotifier::is_running() const {
  return _impl->events.is_running() || _impl->polling.is_running();
}

// Both waits share one deadline: with a 1000 ms timeout and 300 ms spent on events, polling gets
// about 700 ms, never less than zero. A failed events wait returns false without waiting on
// polling.
bool ChoosingNotifier::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!_impl->events.wait(timeout)) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return _impl->polling.wait(std::max(left, std::chrono::milliseconds(0)));
}

std::optional<WatchChoice> ChoosingNotifier::choice_for(const std::string& path) const {
  // Locked because handovers may add entries from the delivery thread.
  std::lock_guard lock(_impl->mutex);
  auto it = _impl->choices.find(path);
  if (it == _impl->choices.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<FsNotifier> make_fs_notifier() {
  return std::make_unique<ChoosingNotifier>();
}

}  // namespace talvex
