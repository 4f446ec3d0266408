#include "core/inotify_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace talvex {
namespace {
namespace fs = std::filesystem;

// A close after writing is not watched: it changes nothing, and a writer that closes a finished
// file long after its last write would make it a new candidate and report it twice.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_EXCL_UNLINK;
// How long a move's first half waits for its second before it counts as a move out.
constexpr int kMovePairMs = 10;
// How often a watched directory that vanished is looked for again.
constexpr auto kLostRootRetry = std::chrono::seconds(1);
// File time stamps may be coarser than the moment they are compared with.
constexpr double kTimestampSlack = 1.0;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : _fd(fd) {}
  ~UniqueFd() {
    if (_fd >= 0) ::close(_fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_under(const std::string& path, const std::string& root) {
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  return root == "/" || path[root.size()] == '/';
}

std::string join_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Latest of content and inode change: a file renamed into place keeps its mtime but not its ctime.
std::optional<double> change_time(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  double m = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
  double c = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec * 1e-9;
  return std::max(m, c);
}

}  // namespace

struct InotifyNotifier::Impl {
  struct Registration {
    std::string root;
    std::shared_ptr<FsEventHandler> handler;
    bool recursive;
  };
  struct HeldMove {
    std::uint32_t cookie;
    std::string path;
    bool is_dir;
  };

  UniqueFd inotify_fd;
  UniqueFd wake_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::vector<Registration> registrations;

  // Delivery-thread state (before start: the registering thread's).
  std::unordered_map<int, std::string> wd_path;
  std::map<std::string, int> path_wd;
  std::map<std::string, double> lost_roots;  // root -> wall time it was lost
  std::optional<HeldMove> held;
  double last_read_wall = 0;  // before the last read that left the queue empty
  bool limit_reported = false;
  InotifyNotifier::TakeOver take_over;
  std::size_t watch_budget = 0;
  std::vector<std::size_t> over_limit;  // registrations the watch limit cut short

  std::thread thread;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};
  std::mutex end_mutex;
  std::condition_variable end_cv;
  bool started = false;
  bool ended = false;

  Impl() : inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (inotify_fd.get() < 0 && errno == EMFILE) {
      std::cout << "Cannot watch folders: the limit of file-system notifiers is reached; raise the "
                   "kernel setting fs.inotify.max_user_instances"
                << std::endl;
    }
  }

  bool is_root(const std::string& dir) const {
    for (const auto& r : registrations)
      if (r.root == dir) return true;
    return false;
  }

  // An ignored folder is not covered: it gets no watch, and nothing under it is delivered.
  bool covers(const Registration& r, const std::string& dir) const {
    return dir == r.root ||
           (r.recursive && is_under(dir, r.root) && !r.handler->ignores(dir, true));
  }

  bool needs_watch(const std::string& dir) const {
    for (const auto& r : registrations)
      if (covers(r, dir)) return true;
    return false;
  }

  // ---- watch table ----

  bool add_watch(const std::string& dir) {
    std::uint32_t mask = kWatchMask | (is_root(dir) ? 0 : IN_DONT_FOLLOW);
    int wd;
    if (watch_budget && !path_wd.count(dir) && path_wd.size() >= watch_budget) {
      wd = -1;
      errno = ENOSPC;
    } else {
      wd = ::inotify_add_watch(inotify_fd.get(), dir.c_str(), mask);
    }
    if (wd < 0) {
      if (errno == ENOSPC) report_watch_limit(dir);
      return false;
    }
    auto it = wd_path.find(wd);
    if (it != wd_path.end() && it->second != dir) path_wd.erase(it->second);
    wd_path[wd] = dir;
    path_wd[dir] = wd;
    return true;
  }

  void report_watch_limit(const std::string& dir) {
    if (take_over) {
      for (std::size_t i = 0; i < registrations.size(); ++i)
        if (covers(registrations[i], dir) &&
            std::find(over_limit.begin(), over_limit.end(), i) == over_limit.end())
          over_limit.push_back(i);
      return;
    }
    if (limit_reported) return;
    limit_reported = true;
    std::string root = dir;
    for (const auto& r : registrations)
      if (covers(r, dir)) root = r.root;
    std::cout << "Watch limit reached: some folders under " << root
              << " are not watched; raise the kernel setting fs.inotify.max_user_watches (for "
                 "example sysctl fs.inotify.max_user_watches=524288)"
              << std::endl;
  }

  // The watched directories at or below `dir`. Not one range of the map: "d-x" sorts between
  // "d" and "d/sub".
  std::vector<std::pair<std::string, int>> watched_subtree(const std::string& dir) const {
    std::vector<std::pair<std::string, int>> out;
    if (auto it = path_wd.find(dir); it != path_wd.end()) out.emplace_back(*it);
    std::string prefix = dir == "/" ? dir : dir + "/";
    for (auto it = path_wd.lower_bound(prefix);
         it != path_wd.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      out.emplace_back(*it);
    return out;
  }

  void forget_watch(const std::string& path, int wd) {
    ::inotify_rm_watch(inotify_fd.get(), wd);
    wd_path.erase(wd);
    path_wd.erase(path);
  }

  // Drops the watches of `dir` and everything below it.
  void unwatch_tree(const std::string& dir) {
    for (const auto& [path, wd] : watched_subtree(dir)) forget_watch(path, wd);
  }

  // Watches `dir` and the directories below it that some registration wants. With `emit`, every
  // entry found (changed at or after `since`, when given) is offered as created, so files that
  // appeared before their directory's watch existed are not missed.
  void watch_tree(const std::string& dir, bool emit, std::optional<double> since = std::nullopt) {
    if (!needs_watch(dir)) return;
    add_watch(dir);  // on failure the entries are still offered and deeper folders still tried
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string path = join_path(dir, it->path().filename().string());
      std::error_code sec;
      bool is_dir = !it->is_symlink(sec) && it->is_directory(sec);
      if (emit) {
        std::optional<double> changed = since ? change_time(path) : std::nullopt;
        if (!since || (changed && *changed >= *since))
          dispatch_simple(FsEvent::Kind::created, path, is_dir);
      }
      if (is_dir) watch_tree(path, emit, since);
    }
  }

  // Drops the registrations the watch limit cut short, with the watches only they needed, and
  // hands them over. False when there were none.
  bool hand_over_cut_short(std::optional<double> changed_since) {
    if (over_limit.empty()) return false;
    std::sort(over_limit.rbegin(), over_limit.rend());
    std::vector<Registration> dropped;
    for (std::size_t i : over_limit) {
      dropped.push_back(std::move(registrations[i]));
      registrations.erase(registrations.begin() + static_cast<std::ptrdiff_t>(i));
    }
    over_limit.clear();
    for (const auto& r : dropped) {
      for (const auto& [path, wd] : watched_subtree(r.root))
        if (!needs_watch(path)) forget_watch(path, wd);
      if (!is_root(r.root)) lost_roots.erase(r.root);
    }
    for (auto& r : dropped) take_over(r.root, std::move(r.handler), r.recursive, changed_since);
    return true;
  }

  // ---- dispatch ----

  void dispatch_simple(FsEvent::Kind kind, const std::string& path, bool is_dir,
                       bool moved_away = false) {
    FsEvent ev;
    ev.kind = kind;
    ev.src_path = path;
    ev.is_directory = is_dir;
    ev.moved_away = moved_away;
    std::string dir = parent_of(path);
    for (const auto& r : registrations) {
      if (!covers(r, dir)) continue;
      switch (kind) {
        case FsEvent::Kind::created:
          r.handler->on_created(ev);
          break;
        case FsEvent::Kind::modified:
          r.handler->on_modified(ev);
          break;
        case FsEvent::Kind::deleted:
          r.handler->on_deleted(ev);
          break;
        case FsEvent::Kind::moved:
          break;
      }
    }
  }

  // A registration that sees only one end of a move gets a deletion or a creation instead.
  void dispatch_move(const std::string& src, const std::string& dest, bool is_dir) {
    std::string src_dir = parent_of(src), dest_dir = parent_of(dest);
    for (const auto& r : registrations) {
      bool from = covers(r, src_dir), to = covers(r, dest_dir);
      FsEvent ev;
      ev.is_directory = is_dir;
      if (from && to) {
        ev.kind = FsEvent::Kind::moved;
        ev.src_path = src;
        ev.dest_path = dest;
        r.handler->on_moved(ev);
      } else if (from) {
        ev.kind = FsEvent::Kind::deleted;
        ev.src_path = src;
        ev.moved_away = true;
        r.handler->on_deleted(ev);
      } else if (to) {
        ev.kind = FsEvent::Kind::created;
        ev.src_path = dest;
        r.handler->on_created(ev);
      }
    }
  }

  // ---- moves ----

  void moved_out(const std::string& path, bool is_dir) {
    dispatch_simple(FsEvent::Kind::deleted, path, is_dir, /*moved_away=*/true);
    if (is_dir) unwatch_tree(path);
  }

  void moved_in(const std::string& path, bool is_dir) {
    dispatch_simple(FsEvent::Kind::created, path, is_dir);
    if (is_dir) watch_tree(path, true);
  }

  void moved_within(const std::string& src, const std::string& dest, bool is_dir) {
    if (is_dir) {
      // The kernel keeps the watches of a renamed directory; only their paths change.
      for (const auto& [path, wd] : watched_subtree(src)) {
        std::string moved = dest + path.substr(src.size());
        path_wd.erase(path);
        if (needs_watch(moved)) {
          path_wd[moved] = wd;
          wd_path[wd] = moved;
        } else {
          ::inotify_rm_watch(inotify_fd.get(), wd);
          wd_path.erase(wd);
        }
      }
      watch_tree(dest, false);
    }
    dispatch_move(src, dest, is_dir);
    if (!is_dir) return;
    // What a renamed directory holds has moved as well.
    std::error_code ec;
    fs::recursive_directory_iterator it(dest, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string path = it->path().string();
      std::error_code sec;
      bool sub_dir = !it->is_symlink(sec) && it->is_directory(sec);
      dispatch_move(src + path.substr(dest.size()), path, sub_dir);
    }
  }

  void flush_held() {
    if (!held) return;
    HeldMove h = std::move(*held);
    held.reset();
    moved_out(h.path, h.is_dir);
  }

  // ---- roots that vanished ----

  void lose_root(const std::string& root) {
    unwatch_tree(root);
    lost_roots.emplace(root, wall_now());
  }

  void retry_lost_roots() {
    for (auto it = lost_roots.begin(); it != lost_roots.end();) {
      std::error_code ec;
      if (fs::is_directory(it->first, ec) && add_watch(it->first)) {
        std::string root = it->first;
        double since = it->second - kTimestampSlack;
        it = lost_roots.erase(it);
        watch_tree(root, true, since);
      } else {
        ++it;
      }
    }
  }

  // Events were dropped: offer whatever changed since the last complete read.
  void rescan(double since) {
    for (const auto& [path, wd] : std::map<std::string, int>(path_wd)) {
      std::error_code ec;
      if (!fs::is_directory(path, ec)) forget_watch(path, wd);
    }
    for (const auto& r : std::vector<Registration>(registrations)) {
      if (lost_roots.count(r.root)) continue;
      std::error_code ec;
      if (!fs::is_directory(r.root, ec)) {
        lose_root(r.root);
        continue;
      }
      watch_tree(r.root, true, since);
    }
  }

  // ---- delivery ----

  void handle(const inotify_event& ev, double overflow_since) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_held();
      rescan(overflow_since);
      return;
    }
    auto it = wd_path.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (it == wd_path.end()) return;
      std::string dir = it->second;
      path_wd.erase(dir);
      wd_path.erase(it);
      if (is_root(dir)) lose_root(dir);
      return;
    }
    if (it == wd_path.end()) return;
    const std::string dir = it->second;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // Other directories are followed through their parent's events.
      if (is_root(dir)) lose_root(dir);
      return;
    }
    std::string path = join_path(dir, ev.len ? std::string(ev.name) : std::string());
    bool is_dir = ev.mask & IN_ISDIR;
    if (held && !((ev.mask & IN_MOVED_TO) && ev.cookie == held->cookie)) flush_held();
    if (ev.mask & IN_MOVED_FROM) {
      held = HeldMove{ev.cookie, path, is_dir};
    } else if (ev.mask & IN_MOVED_TO) {
      if (held) {
        std::string src = std::move(held->path);
        held.reset();
        moved_within(src, path, is_dir);
      } else {
        moved_in(path, is_dir);
      }
    } else if (ev.mask & IN_CREATE) {
      dispatch_simple(FsEvent::Kind::created, path, is_dir);
      if (is_dir) watch_tree(path, true);
    } else if (ev.mask & IN_DELETE) {
      dispatch_simple(FsEvent::Kind::deleted, path, is_dir);
    } else if (ev.mask & IN_MODIFY) {
      dispatch_simple(FsEvent::Kind::modified, path, is_dir);
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    last_read_wall = wall_now();
    auto next_retry = std::chrono::steady_clock::now() + kLostRootRetry;
    while (!stop_requested.load()) {
      int timeout = -1;
      if (held)
        timeout = kMovePairMs;
      else if (!lost_roots.empty())
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kLostRootRetry).count());
      pollfd fds[2] = {{inotify_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents || stop_requested.load()) break;
      if (n > 0) {
        double before = wall_now();
        ssize_t len = ::read(inotify_fd.get(), buf, sizeof buf);
        if (len < 0 && errno != EAGAIN && errno != EINTR) break;
        for (ssize_t off = 0; len > 0 && off < len && !stop_requested.load();) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(*ev, last_read_wall - kTimestampSlack);
          hand_over_cut_short(last_read_wall - kTimestampSlack);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        // Events are dropped only once the queue is full, which can be long before a backlog is
        // drained: only a read that emptied it moves the point a rescan starts from.
        int waiting = 0;
        if (::ioctl(inotify_fd.get(), FIONREAD, &waiting) == 0 && waiting == 0)
          last_read_wall = before;
      } else {
        flush_held();
      }
      if (!lost_roots.empty() && std::chrono::steady_clock::now() >= next_retry) {
        retry_lost_roots();
        hand_over_cut_short(last_read_wall - kTimestampSlack);
        next_retry = std::chrono::steady_clock::now() + kLostRootRetry;
      }
    }
    running.store(false);
    std::lock_guard lock(end_mutex);
    ended = true;
    end_cv.notify_all();
  }
};

InotifyNotifier::InotifyNotifier() : _impl(std::make_unique<Impl>()) {}

InotifyNotifier::~InotifyNotifier() {
  stop();
  if (_impl->thread.joinable()) _impl->thread.join();
}

bool InotifyNotifier::register_handler(const std::string& path,
                                       std::shared_ptr<FsEventHandler> handler, bool recursive) {
  if (_impl->inotify_fd.get() < 0 || !handler) return false;
  {
    std::lock_guard lock(_impl->end_mutex);
    if (_impl->started) return false;
  }
  _impl->registrations.push_back({path, std::move(handler), recursive});
  _impl->watch_tree(path, false);
  if (_impl->hand_over_cut_short(std::nullopt)) return false;
  if (_impl->path_wd.count(path)) return true;
  _impl->registrations.pop_back();
  return false;
}

void InotifyNotifier::on_watch_limit(TakeOver take_over) {
  _impl->take_over = std::move(take_over);
}

void InotifyNotifier::set_watch_budget(std::size_t watches) {
  _impl->watch_budget = watches;
}

void InotifyNotifier::start() {
  std::lock_guard lock(_impl->end_mutex);
  if (_impl->started || _impl->stop_requested.load() || _impl->inotify_fd.get() < 0 ||
      _impl->wake_fd.get() < 0)
    return;
  _impl->started = true;
  _impl->running.store(true);
  _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
}

void InotifyNotifier::stop() {
  _impl->stop_requested.store(true);
  if (_impl->wake_fd.get() >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(_impl->wake_fd.get(), &one, sizeof one);
  }
}

bool InotifyNotifier::is_running() const {
  return _impl->running.load();
}

bool InotifyNotifier::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_impl->end_mutex);
  return _impl->end_cv.wait_for(lock, timeout, [&] { return !_impl->started || _impl->ended; });
}

}  // namespace talvex
