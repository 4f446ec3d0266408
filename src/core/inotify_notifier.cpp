#include "core/inotify_notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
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
#include <memory>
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
double change_time(const struct stat& st) {
  double m = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
  double c = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec * 1e-9;
  return std::max(m, c);
}

// What the shared reader needs of one notifier. Called on the reader thread only once the notifier
// is attached, under its delivery lock.
class HubClient {
 public:
  virtual ~HubClient() = default;
  virtual void handle(const inotify_event& ev, double overflow_since) = 0;
  virtual void after_event(double overflow_since) = 0;
  // The mount table changed: a watched folder may now show another file system.
  virtual void mounts_changed(double overflow_since) = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> next_deadline() const = 0;
  virtual void tick(double overflow_since) = 0;

  std::recursive_mutex deliver_mutex;  // recursive: a handler may stop its own notifier
  std::atomic<bool> detached{false};
};

// One inotify instance and one reader thread for every notifier of the program: the per-user
// limit of instances is shared with every other program of the user, and an idle watch should
// cost no thread of its own. Watch descriptors are shared too (one per inode and instance), so
// each is counted per notifier and removed from the kernel when the last one lets it go.
class InotifyHub {
 public:
  // Empty when no inotify instance can be had now.
  static std::shared_ptr<InotifyHub> acquire() {
    static std::mutex mutex;
    static std::weak_ptr<InotifyHub> shared;
    static bool told = false;
    std::lock_guard lock(mutex);
    if (auto hub = shared.lock()) return hub;
    auto hub = std::shared_ptr<InotifyHub>(new InotifyHub());
    if (hub->_fd.get() < 0 || hub->_wake.get() < 0) {
      if (!told) {
        told = true;
        std::cout << "No file-system events to be had (" << std::strerror(hub->_error)
                  << "): folders are polled instead; raise the kernel setting "
                     "fs.inotify.max_user_instances"
                  << std::endl;
      }
      return nullptr;
    }
    shared = hub;
    return hub;
  }

  ~InotifyHub() {
    {
      std::lock_guard lock(_mutex);
      _quit = true;
    }
    wake();
    if (_thread.joinable()) {
      if (_thread.get_id() == std::this_thread::get_id())
        _thread.detach();
      else
        _thread.join();
    }
  }
  InotifyHub(const InotifyHub&) = delete;
  InotifyHub& operator=(const InotifyHub&) = delete;

  int add_watch(HubClient* client, const std::string& dir, std::uint32_t mask) {
    std::lock_guard lock(_mutex);
    const int wd = ::inotify_add_watch(_fd.get(), dir.c_str(), mask);
    if (wd < 0) return wd;
    auto& users = _subs[wd];
    if (std::find(users.begin(), users.end(), client) == users.end()) users.push_back(client);
    return wd;
  }

  void remove_watch(HubClient* client, int wd) {
    std::lock_guard lock(_mutex);
    release(client, wd);
  }

  void attach(const std::shared_ptr<HubClient>& client) {
    std::lock_guard lock(_mutex);
    _clients.push_back(client);
    if (!_thread.joinable()) _thread = std::thread([this] { run(); });
  }

  // Once it returns, nothing more is delivered to `client`; a delivery under way on another thread
  // ends first. Its watches are let go.
  void detach(HubClient* client) {
    {
      std::lock_guard lock(_mutex);
      std::erase_if(_clients, [&](const auto& c) { return c.get() == client; });
      std::vector<int> wds;
      for (const auto& [wd, users] : _subs)
        if (std::find(users.begin(), users.end(), client) != users.end()) wds.push_back(wd);
      for (int wd : wds) release(client, wd);
    }
    std::lock_guard wait_for_delivery(client->deliver_mutex);
    client->detached.store(true);
  }

 private:
  InotifyHub()
      : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        _error(errno),
        _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        _mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

  // Under the lock.
  void release(HubClient* client, int wd) {
    auto it = _subs.find(wd);
    if (it == _subs.end()) return;
    std::erase(it->second, client);
    if (!it->second.empty()) return;
    _subs.erase(it);
    ::inotify_rm_watch(_fd.get(), wd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(_wake.get(), &one, sizeof one);
  }

  std::vector<std::shared_ptr<HubClient>> attached() {
    std::lock_guard lock(_mutex);
    return _clients;
  }

  // The attached users of `wd` (every attached one for a queue overflow).
  std::vector<std::shared_ptr<HubClient>> users_of(int wd, bool everyone, bool last) {
    std::lock_guard lock(_mutex);
    std::vector<std::shared_ptr<HubClient>> out;
    auto it = _subs.find(wd);
    for (const auto& c : _clients)
      if (everyone || (it != _subs.end() && std::find(it->second.begin(), it->second.end(),
                                                      c.get()) != it->second.end()))
        out.push_back(c);
    // The kernel has dropped the watch.
    if (last && it != _subs.end()) _subs.erase(it);
    return out;
  }

  template <class Step>
  static void deliver(const std::vector<std::shared_ptr<HubClient>>& clients, Step step) {
    for (const auto& c : clients) {
      std::lock_guard lock(c->deliver_mutex);
      if (!c->detached.load()) step(*c);
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    double last_read_wall = wall_now();
    for (;;) {
      {
        std::lock_guard lock(_mutex);
        if (_quit) break;
      }
      const auto clients = attached();
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& c : clients) {
        std::lock_guard lock(c->deliver_mutex);
        if (c->detached.load()) continue;
        if (auto due = c->next_deadline()) {
          const auto ms = std::max<long long>(
              0, std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
          timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
        }
      }
      pollfd fds[3] = {
          {_fd.get(), POLLIN, 0}, {_wake.get(), POLLIN, 0}, {_mounts.get(), POLLPRI, 0}};
      const int n = ::poll(fds, _mounts.get() >= 0 ? 3 : 2, timeout);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && fds[1].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto ignored = ::read(_wake.get(), &count, sizeof count);
      }
      const double since = last_read_wall - kTimestampSlack;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        const double before = wall_now();
        const ssize_t len = ::read(_fd.get(), buf, sizeof buf);
        for (ssize_t off = 0; len > 0 && off < len;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          const bool overflow = ev->mask & IN_Q_OVERFLOW;
          deliver(users_of(ev->wd, overflow, ev->mask & IN_IGNORED), [&](HubClient& c) {
            c.handle(*ev, since);
            c.after_event(since);
          });
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        // Events are dropped only once the queue is full, which can be long before a backlog is
        // drained: only a read that emptied it moves the point a rescan starts from.
        int waiting = 0;
        if (::ioctl(_fd.get(), FIONREAD, &waiting) == 0 && waiting == 0) last_read_wall = before;
      }
      if (n > 0 && _mounts.get() >= 0 && (fds[2].revents & (POLLPRI | POLLERR)))
        deliver(attached(), [&](HubClient& c) { c.mounts_changed(since); });
      deliver(attached(), [&](HubClient& c) { c.tick(since); });
    }
  }

  UniqueFd _fd;
  int _error;
  UniqueFd _wake;
  UniqueFd _mounts;  // readable for a change of the mount table
  std::mutex _mutex;
  std::unordered_map<int, std::vector<HubClient*>> _subs;
  std::vector<std::shared_ptr<HubClient>> _clients;
  bool _quit = false;
  std::thread _thread;
};

}  // namespace

struct InotifyNotifier::Impl final : HubClient {
  struct Registration {
    std::string root;
    std::shared_ptr<FsEventHandler> handler;
    bool recursive;
    // Folders inside the tree on file systems whose changes inotify never hears of: polled by
    // another notifier, and no concern of this one.
    std::vector<std::string> polled_mounts;
  };
  struct HeldMove {
    std::uint32_t cookie;
    std::string path;
    bool is_dir;
    std::chrono::steady_clock::time_point until;
  };
  struct Identity {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const Identity&) const = default;
  };

  // Owned by the notifier, not by this state: the reader thread may drop the last reference to it.
  InotifyHub* hub = nullptr;
  std::vector<Registration> registrations;

  // Delivery-thread state (before start: the registering thread's).
  std::unordered_map<int, std::string> wd_path;
  std::map<std::string, int> path_wd;
  // What each watched folder was when its watch was added: a file system mounted on it, or taken
  // off it, leaves the watch on an inode nobody writes to any more.
  std::unordered_map<int, Identity> wd_identity;
  std::map<std::string, double> lost_roots;  // root -> wall time it was lost
  std::chrono::steady_clock::time_point next_retry{};
  std::optional<HeldMove> held;
  bool limit_reported = false;
  InotifyNotifier::TakeOver take_over;
  InotifyNotifier::PollMount poll_mount;
  std::size_t watch_budget = 0;
  std::vector<std::size_t> over_limit;  // registrations the watch limit cut short

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};
  std::mutex end_mutex;
  // The window's thread asks which notifier a watch gets while the watch thread starts it.
  std::mutex hub_mutex;
  // A stop may come from another thread while the watch thread still adds folders.
  std::mutex map_mutex;
  std::condition_variable end_cv;
  bool started = false;
  bool ended = false;

  bool is_root(const std::string& dir) const {
    for (const auto& r : registrations)
      if (r.root == dir) return true;
    return false;
  }

  // An ignored folder is not covered: it gets no watch, and nothing under it is delivered.
  bool covers(const Registration& r, const std::string& dir) const {
    if (dir == r.root) return true;
    if (!r.recursive || !is_under(dir, r.root)) return false;
    for (const auto& m : r.polled_mounts)
      if (dir == m || is_under(dir, m)) return false;
    return !r.handler->ignores(dir, true);
  }

  bool needs_watch(const std::string& dir) const {
    for (const auto& r : registrations)
      if (covers(r, dir)) return true;
    return false;
  }

  // ---- watch table ----

  // `seen`: the folder as stat() found it just before. It serves unfollowed too: the watch is
  // only had when the folder is no link, and then both calls say the same.
  bool add_watch(const std::string& dir, bool through_link = false,
                 const struct stat* seen = nullptr) {
    const bool follow = through_link || is_root(dir);
    std::uint32_t mask = kWatchMask | (follow ? 0 : IN_DONT_FOLLOW);
    struct stat st {};
    bool known;
    if (seen) {
      st = *seen;
      known = true;
    } else {
      known = (follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) == 0;
    }
    int wd;
    if (watch_budget && !path_wd.count(dir) && path_wd.size() >= watch_budget) {
      wd = -1;
      errno = ENOSPC;
    } else {
      wd = hub->add_watch(this, dir, mask);
    }
    if (wd < 0) {
      if (errno == ENOSPC) report_watch_limit(dir);
      return false;
    }
    std::lock_guard lock(map_mutex);
    // A stop that came while this folder was being added takes no notice of it: undo it here.
    if (stop_requested.load()) {
      if (!path_wd.count(dir)) hub->remove_watch(this, wd);
      return false;
    }
    auto it = wd_path.find(wd);
    if (it != wd_path.end() && it->second != dir) path_wd.erase(it->second);
    wd_path[wd] = dir;
    path_wd[dir] = wd;
    wd_identity[wd] = known ? Identity{static_cast<std::uint64_t>(st.st_dev),
                                       static_cast<std::uint64_t>(st.st_ino)}
                            : Identity{};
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
    hub->remove_watch(this, wd);
    std::lock_guard lock(map_mutex);
    wd_path.erase(wd);
    wd_identity.erase(wd);
    path_wd.erase(path);
  }

  // Drops the watches of `dir` and everything below it.
  void unwatch_tree(const std::string& dir) {
    for (const auto& [path, wd] : watched_subtree(dir)) forget_watch(path, wd);
  }

  // Watches `dir` and the directories below it that some registration wants. With `emit`, every
  // entry found (changed at or after `since`, when given) is offered as created, so files that
  // appeared before their directory's watch existed are not missed. `parent_dev`: the device of
  // the folder above, where known.
  void watch_tree(const std::string& dir, bool emit, std::optional<double> since = std::nullopt,
                  bool through_link = false, std::optional<std::uint64_t> parent_dev = {}) {
    if (!needs_watch(dir)) return;
    struct stat st {};
    const bool known = ::stat(dir.c_str(), &st) == 0;
    if (known && hand_out_if_polled(dir, static_cast<std::uint64_t>(st.st_dev), parent_dev,
                                    since.value_or(0.0)))
      return;
    // on failure the entries are still offered and deeper folders still tried
    add_watch(dir, through_link, known ? &st : nullptr);
    std::optional<std::uint64_t> dev;
    if (known) dev = static_cast<std::uint64_t>(st.st_dev);
    // Entries are looked at by name within the open folder: a tree of many files spends its time
    // here, and resolving each file's whole path again would be most of it.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) return;
    const int dfd = ::dirfd(listing.get());
    std::string path;
    while (const dirent* e = ::readdir(listing.get())) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat lst {};
      bool have_lst = false;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        have_lst = ::fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) == 0;
        if (have_lst) type = IFTODT(lst.st_mode);
      }
      const bool link = type == DT_LNK;
      const bool is_dir = type == DT_DIR;
      path.clear();
      if (link || is_dir || (emit && !since)) path = join_path(dir, name);
      const bool link_dir = link && followable_link(path);
      if (emit) {
        bool offer = !since;
        if (since) {
          if (!have_lst) have_lst = ::fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) == 0;
          offer = have_lst && change_time(lst) >= *since;
        }
        if (offer) {
          if (path.empty()) path = join_path(dir, name);
          dispatch_simple(FsEvent::Kind::created, path, is_dir || link_dir);
        }
      }
      if (is_dir || link_dir) watch_tree(path, emit, since, link_dir, dev);
    }
  }

  // A folder on a file system of its own inside a recursive tree (a mount point, or a link to a
  // folder on another device) whose changes inotify may not hear of goes to polling, for every
  // registration it is in. True when it was handed out.
  bool hand_out_if_polled(const std::string& dir, std::uint64_t dev,
                          std::optional<std::uint64_t> parent_dev, double changed_since) {
    if (!poll_mount || is_root(dir)) return false;
    if (!parent_dev) {
      struct stat up {};
      if (::stat(parent_of(dir).c_str(), &up) != 0) return false;
      parent_dev = static_cast<std::uint64_t>(up.st_dev);
    }
    if (*parent_dev == dev) return false;
    bool handed = false;
    for (auto& r : registrations) {
      if (!covers(r, dir)) continue;
      if (!poll_mount(dir, r.handler, changed_since)) return handed;
      r.polled_mounts.push_back(dir);
      handed = true;
    }
    return handed;
  }

  // A link to a folder is followed, unless that folder is watched already: under its own path
  // in the tree, or by a loop of links.
  bool followable_link(const std::string& path) {
    struct stat lst {
    }, st{};
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return false;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !needs_watch(path)) return false;
    const Identity target{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)};
    for (const auto& [wd, known] : wd_identity) {
      if (!(known == target)) continue;
      std::cout << "Link " << path << " not followed: its folder " << wd_path[wd]
                << " is watched already" << std::endl;
      return false;
    }
    return true;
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

  // The watches go first: whoever hears of the move may already write to the moved folder.
  void moved_out(const std::string& path, bool is_dir) {
    if (is_dir) unwatch_tree(path);
    dispatch_simple(FsEvent::Kind::deleted, path, is_dir, /*moved_away=*/true);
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
          hub->remove_watch(this, wd);
          wd_path.erase(wd);
          wd_identity.erase(wd);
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
    next_retry = std::chrono::steady_clock::now() + kLostRootRetry;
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

  // A watched folder that is no longer the inode its watch is on (a file system mounted on it or
  // taken off it) is watched again from scratch, and what changed meanwhile is offered.
  void rewatch_changed(double since) {
    std::vector<std::string> changed;
    for (const auto& [path, wd] : path_wd) {
      if (!changed.empty() && is_under(path, changed.back())) continue;
      struct stat st {};
      const bool root = is_root(path);
      const bool found = (root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
      const Identity now{found ? static_cast<std::uint64_t>(st.st_dev) : 0,
                         found ? static_cast<std::uint64_t>(st.st_ino) : 0};
      auto known = wd_identity.find(wd);
      if (known == wd_identity.end() || !(known->second == now)) changed.push_back(path);
    }
    for (const auto& dir : changed) {
      unwatch_tree(dir);
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) {
        if (is_root(dir)) lose_root(dir);
        continue;
      }
      watch_tree(dir, true, since);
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

  void handle(const inotify_event& ev, double overflow_since) override {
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
      wd_identity.erase(it->first);
      wd_path.erase(it);
      if (is_root(dir)) {
        lose_root(dir);
        return;
      }
      // Its file system was taken off (a deleted folder is followed through its parent): the
      // folder underneath is watched until the mount table says more.
      std::error_code ec;
      if (fs::is_directory(dir, ec)) watch_tree(dir, true, wall_now() - kTimestampSlack);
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
      held = HeldMove{ev.cookie, path, is_dir,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(kMovePairMs)};
    } else if (ev.mask & IN_MOVED_TO) {
      if (held) {
        std::string src = std::move(held->path);
        held.reset();
        moved_within(src, path, is_dir);
      } else {
        moved_in(path, is_dir);
      }
    } else if (ev.mask & IN_CREATE) {
      const bool link_dir = !is_dir && followable_link(path);
      dispatch_simple(FsEvent::Kind::created, path, is_dir || link_dir);
      if (is_dir || link_dir) watch_tree(path, true, std::nullopt, link_dir);
    } else if (ev.mask & IN_DELETE) {
      dispatch_simple(FsEvent::Kind::deleted, path, is_dir);
    } else if (ev.mask & IN_MODIFY) {
      dispatch_simple(FsEvent::Kind::modified, path, is_dir);
    }
  }

  void after_event(double overflow_since) override { hand_over_cut_short(overflow_since); }

  void mounts_changed(double since) override {
    flush_held();
    rewatch_changed(since);
    retry_lost_roots();
    hand_over_cut_short(since);
  }

  std::optional<std::chrono::steady_clock::time_point> next_deadline() const override {
    if (held) return held->until;
    if (!lost_roots.empty()) return next_retry;
    return std::nullopt;
  }

  void tick(double since) override {
    const auto now = std::chrono::steady_clock::now();
    if (held && now >= held->until) flush_held();
    if (!lost_roots.empty() && now >= next_retry) {
      retry_lost_roots();
      hand_over_cut_short(since);
      next_retry = now + kLostRootRetry;
    }
  }

  void end() {
    std::lock_guard lock(end_mutex);
    running.store(false);
    ended = true;
    end_cv.notify_all();
  }
};

InotifyNotifier::InotifyNotifier() : _impl(std::make_shared<Impl>()) {}

InotifyNotifier::~InotifyNotifier() {
  stop();
}

bool InotifyNotifier::available() {
  std::lock_guard lock(_impl->hub_mutex);
  if (!_impl->hub) {
    auto hub = InotifyHub::acquire();
    _impl->hub = hub.get();
    _hub = std::move(hub);
  }
  return _impl->hub != nullptr;
}

bool InotifyNotifier::register_handler(const std::string& path,
                                       std::shared_ptr<FsEventHandler> handler, bool recursive) {
  if (!handler || !available()) return false;
  {
    std::lock_guard lock(_impl->end_mutex);
    if (_impl->started) return false;
  }
  _impl->registrations.push_back({path, std::move(handler), recursive, {}});
  // A big tree takes a while to register: what changes in a folder before its watch is in place
  // was still written after the start, and is offered. The fine clock: a file written before is
  // never dated later than it (one written in the first tick after may be, and is not offered).
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  _impl->watch_tree(path, true, static_cast<double>(began.tv_sec) + began.tv_nsec * 1e-9);
  if (_impl->hand_over_cut_short(std::nullopt)) return false;
  if (_impl->path_wd.count(path)) return true;
  _impl->registrations.pop_back();
  return false;
}

void InotifyNotifier::on_watch_limit(TakeOver take_over) {
  _impl->take_over = std::move(take_over);
}

void InotifyNotifier::on_polled_mount(PollMount poll_mount) {
  _impl->poll_mount = std::move(poll_mount);
}

void InotifyNotifier::set_watch_budget(std::size_t watches) {
  _impl->watch_budget = watches;
}

void InotifyNotifier::start() {
  std::lock_guard lock(_impl->end_mutex);
  if (_impl->started || _impl->stop_requested.load() || !_impl->hub) return;
  _impl->started = true;
  _impl->running.store(true);
  _impl->hub->attach(_impl);
}

void InotifyNotifier::stop() {
  bool attached;
  {
    std::lock_guard lock(_impl->end_mutex);
    if (_impl->stop_requested.exchange(true)) return;
    attached = _impl->started;
  }
  if (attached) _impl->hub->detach(_impl.get());
  // Watches of a notifier that never started go with it.
  if (_impl->hub) {
    std::map<std::string, int> watches;
    {
      std::lock_guard lock(_impl->map_mutex);
      watches = _impl->path_wd;
    }
    for (const auto& [path, wd] : watches) _impl->hub->remove_watch(_impl.get(), wd);
  }
  _impl->end();
}

bool InotifyNotifier::is_running() const {
  return _impl->running.load();
}

bool InotifyNotifier::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_impl->end_mutex);
  return _impl->end_cv.wait_for(lock, timeout, [&] { return !_impl->started || _impl->ended; });
}

}  // namespace talvex
