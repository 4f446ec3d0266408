#include "core/polling_notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvex {
namespace {

// File times may be coarser than the clock they are compared with.
constexpr double kTimestampSlack = 1.0;
// How long the destructor waits for a delivery thread held up in the kernel before leaving it.
constexpr auto kExitGrace = std::chrono::seconds(2);

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct EntryState {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_dir = false;
  std::uint64_t seen = 0;  // the scan that last found it
};

EntryState state_of(const struct stat& st, std::uint64_t scan) {
  EntryState s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.is_dir = S_ISDIR(st.st_mode);
  s.seen = scan;
  return s;
}

// Latest of content and inode change: a file renamed or copied in keeps its mtime, not its ctime.
double change_time(const struct stat& st) {
  double m = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
  double c = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec * 1e-9;
  return std::max(m, c);
}

bool same_inode(const EntryState& a, const EntryState& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// Unchanged as far as a render is concerned: a directory, or a file of the same size and time.
bool same_content(const EntryState& a, const EntryState& b) {
  return a.is_dir == b.is_dir && (a.is_dir || (a.size == b.size && a.mtime_ns == b.mtime_ns));
}

bool is_gone(int err) {
  return err == ENOENT || err == ENOTDIR;
}

bool is_under(std::string_view path, std::string_view dir) {
  if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return dir == "/" || path[dir.size()] == '/';
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using EntryMap = std::unordered_map<std::string, EntryState, StringHash, std::equal_to<>>;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Registration {
  std::string root;
  std::shared_ptr<FsEventHandler> handler;
  bool recursive = false;
  EntryMap entries;  // absolute path -> state at the last scan
  std::uint64_t scans = 0;
  bool has_baseline = false;  // without one, a scan only records (and offers what offer_since asks)
  bool lost = false;          // the root was gone at the last scan
  std::uint64_t root_dev = 0;
  double last_good_scan = 0;  // wall time at which the last complete scan began
  // Set while a tree that went away (or was mounted over) comes back: what appears is offered only
  // when it changed since, so a share that returns does not make every old file a new render.
  std::optional<double> offer_since;
};

struct Appeared {
  std::string path;
  EntryState state;
  double changed;
  bool replaced;  // the path existed before, holding another file
};

struct Vanished {
  std::string path;
  EntryState state;
  bool still_there;  // a file replaced at the same path: may be a move's source, never deleted
};

// One scan of one registration: walks the tree, updates the entry map and works out the events.
class Scan {
 public:
  Scan(Registration& reg, const std::atomic<bool>& stop) : _reg(reg), _stop(stop) {}

  // False when the scan was cut short by a stop; the events are then to be dropped.
  bool run(std::vector<FsEvent>& events, std::size_t& entries_seen) {
    _id = ++_reg.scans;
    const double began = wall_now();
    int fd = ::open(_reg.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (is_gone(errno) && _reg.has_baseline && !_reg.lost) lose_tree(events);
      // Anything else (a share that does not answer, no permission) changes nothing.
      return true;
    }
    struct stat root {};
    if (::fstat(fd, &root) != 0) {
      ::close(fd);
      return true;
    }
    const bool quiet = !_reg.has_baseline;
    const bool was_lost = _reg.lost;
    const bool remounted =
        _reg.has_baseline && !_reg.lost && static_cast<std::uint64_t>(root.st_dev) != _reg.root_dev;
    if (remounted && !_reg.offer_since) _reg.offer_since = _reg.last_good_scan - kTimestampSlack;

    std::string path = _reg.root;
    scan_dir(fd, path);
    if (_aborted) return false;
    entries_seen = _seen;
    collect_vanished();
    make_events(events, quiet);

    _reg.lost = false;
    _reg.root_dev = static_cast<std::uint64_t>(root.st_dev);
    _reg.last_good_scan = began;
    _reg.has_baseline = true;
    // An empty folder in place of a mounted tree is a mount point waiting for its share.
    bool waiting_for_share = remounted && _reg.entries.empty();
    if ((quiet || was_lost || remounted) && !waiting_for_share) _reg.offer_since.reset();
    return true;
  }

 private:
  void lose_tree(std::vector<FsEvent>& events) {
    for (auto& [p, s] : _reg.entries) _vanished.push_back({p, s, false});
    _reg.entries.clear();
    _reg.lost = true;
    if (!_reg.offer_since) _reg.offer_since = _reg.last_good_scan - kTimestampSlack;
    add_deletions(events);
  }

  // `fd` is an open directory whose path is `path`; both are the caller's again on return.
  void scan_dir(int fd, std::string& path) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      _kept.push_back(path);
      return;
    }
    const int dfd = ::dirfd(dir.get());
    const std::size_t base = path.size();
    for (;;) {
      if (_stop.load(std::memory_order_relaxed)) {
        _aborted = true;
        return;
      }
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (!e) {
        // A listing cut short by an error says nothing about what it did not list.
        if (errno != 0) _kept.push_back(path);
        return;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (base != 1) path += '/';
      path += name;
      struct stat st {};
      int sub = -1;
      bool ok;
      // What the handler ignores is never stat'ed, let alone entered.
      if (e->d_type != DT_UNKNOWN && _reg.handler->ignores(path, e->d_type == DT_DIR)) {
        path.resize(base);
        continue;
      }
      if (e->d_type == DT_DIR && _reg.recursive) {
        // A directory to descend into is opened anyway; its fd answers the stat without a lookup.
        sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = sub >= 0 && ::fstat(sub, &st) == 0;
        if (!ok && sub >= 0) {
          ::close(sub);
          sub = -1;
        }
        if (!ok && !is_gone(errno)) ok = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      } else {
        ok = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (ok && _reg.recursive && S_ISDIR(st.st_mode))
          sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (ok && e->d_type == DT_UNKNOWN && _reg.handler->ignores(path, S_ISDIR(st.st_mode))) {
        if (sub >= 0) ::close(sub);
        path.resize(base);
        continue;
      }
      if (ok) {
        ++_seen;
        record(path, st);
        if (sub >= 0)
          scan_dir(sub, path);
        else if (_reg.recursive && S_ISDIR(st.st_mode) && !is_gone(errno))
          _kept.push_back(path);  // a folder we may not enter keeps what we knew of it
        if (_aborted) return;
      } else if (!is_gone(errno)) {
        keep(path);
      }
      path.resize(base);
    }
  }

  void keep(const std::string& path) {
    if (auto it = _reg.entries.find(std::string_view(path)); it != _reg.entries.end()) {
      it->second.seen = _id;
      if (it->second.is_dir) _kept.push_back(path);
    }
  }

  void record(const std::string& path, const struct stat& st) {
    EntryState now = state_of(st, _id);
    auto it = _reg.entries.find(std::string_view(path));
    if (it == _reg.entries.end()) {
      _appeared.push_back({path, now, change_time(st), false});
      return;
    }
    EntryState& old = it->second;
    if (old.is_dir != now.is_dir) {
      // Even under the same inode number: a freed number is soon given out again.
      _vanished.push_back({path, old, false});
      _appeared.push_back({path, now, change_time(st), false});
    } else if (same_inode(old, now)) {
      if (!now.is_dir && !same_content(old, now)) _modified.push_back(path);
    } else if (!same_content(old, now)) {
      _vanished.push_back({path, old, true});
      _appeared.push_back({path, now, change_time(st), true});
    }
    // Otherwise the same content under another inode number (a share mounted again).
    old = now;
  }

  void collect_vanished() {
    for (auto it = _reg.entries.begin(); it != _reg.entries.end();) {
      if (it->second.seen == _id) {
        ++it;
        continue;
      }
      bool kept = std::any_of(_kept.begin(), _kept.end(),
                              [&](const std::string& dir) { return is_under(it->first, dir); });
      if (kept) {
        it->second.seen = _id;
        ++it;
        continue;
      }
      _vanished.push_back({it->first, it->second, false});
      it = _reg.entries.erase(it);
    }
  }

  static FsEvent event(FsEvent::Kind kind, std::string src, bool is_dir, std::string dest = {}) {
    FsEvent e;
    e.kind = kind;
    e.src_path = std::move(src);
    e.dest_path = std::move(dest);
    e.is_directory = is_dir;
    return e;
  }

  // Children before their folder, as a folder is emptied before it goes.
  void add_deletions(std::vector<FsEvent>& events) {
    std::vector<const Vanished*> gone;
    for (const auto& v : _vanished)
      if (!v.still_there) gone.push_back(&v);
    std::sort(gone.begin(), gone.end(),
              [](const Vanished* a, const Vanished* b) { return a->path > b->path; });
    for (const Vanished* v : gone)
      events.push_back(event(FsEvent::Kind::deleted, v->path, v->state.is_dir));
  }

  void make_events(std::vector<FsEvent>& events, bool quiet) {
    for (auto& a : _appeared)
      if (!a.replaced) _reg.entries.emplace(a.path, a.state);
    if (quiet) {
      // The first scan: only what the take-over asked to be offered.
      if (_reg.offer_since) add_creations(events, {});
      return;
    }
    // A move keeps the inode, and a file's size and time: pair the two halves by those.
    std::unordered_multimap<std::uint64_t, Vanished*> by_inode;
    for (auto& v : _vanished) by_inode.emplace(v.state.ino, &v);
    std::vector<bool> paired(_appeared.size(), false);
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> moves;  // dest -> src, dir
    for (std::size_t i = 0; i < _appeared.size(); ++i) {
      const Appeared& a = _appeared[i];
      auto [lo, hi] = by_inode.equal_range(a.state.ino);
      for (auto it = lo; it != hi; ++it) {
        Vanished* v = it->second;
        if (v->path == a.path || !same_inode(v->state, a.state) || !same_content(v->state, a.state))
          continue;
        moves.push_back({a.path, {v->path, a.state.is_dir}});
        paired[i] = true;
        v->still_there = true;  // not deleted: moved
        by_inode.erase(it);
        break;
      }
    }
    std::sort(moves.begin(), moves.end());
    for (auto& [dest, src] : moves)
      events.push_back(event(FsEvent::Kind::moved, src.first, src.second, dest));
    add_deletions(events);
    add_creations(events, paired);
    for (std::size_t i = 0; i < _appeared.size(); ++i)
      if (_appeared[i].replaced && !paired[i] && !_appeared[i].state.is_dir)
        _modified.push_back(_appeared[i].path);
    std::sort(_modified.begin(), _modified.end());
    for (auto& p : _modified) events.push_back(event(FsEvent::Kind::modified, p, false));
  }

  void add_creations(std::vector<FsEvent>& events, const std::vector<bool>& paired) {
    std::vector<const Appeared*> created;
    for (std::size_t i = 0; i < _appeared.size(); ++i) {
      const Appeared& a = _appeared[i];
      if (a.replaced || (i < paired.size() && paired[i])) continue;
      if (_reg.offer_since && a.changed < *_reg.offer_since) continue;
      created.push_back(&a);
    }
    std::sort(created.begin(), created.end(),
              [](const Appeared* a, const Appeared* b) { return a->path < b->path; });
    for (const Appeared* a : created)
      events.push_back(event(FsEvent::Kind::created, a->path, a->state.is_dir));
  }

  Registration& _reg;
  const std::atomic<bool>& _stop;
  std::uint64_t _id = 0;
  std::size_t _seen = 0;
  bool _aborted = false;
  std::vector<Appeared> _appeared;
  std::vector<Vanished> _vanished;
  std::vector<std::string> _modified;
  std::vector<std::string> _kept;  // folders that could not be read: what was under them stays
};

void deliver(FsEventHandler& handler, const FsEvent& e) {
  switch (e.kind) {
    case FsEvent::Kind::created:
      handler.on_created(e);
      break;
    case FsEvent::Kind::modified:
      handler.on_modified(e);
      break;
    case FsEvent::Kind::moved:
      handler.on_moved(e);
      break;
    case FsEvent::Kind::deleted:
      handler.on_deleted(e);
      break;
  }
}

}  // namespace

struct PollingNotifier::State {
  std::mutex mutex;  // everything below but the registrations, which the scanning thread owns
  std::condition_variable wake;
  std::condition_variable ended;
  std::vector<std::unique_ptr<Registration>> registrations;
  std::vector<std::unique_ptr<Registration>> incoming;  // take-overs while running
  bool started = false;
  bool delivery_over = false;
  bool thread_exited = false;
  std::thread::id delivery_thread;

  std::mutex deliver_mutex;  // held while an event is being delivered
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};

  // One scan of every registration, delivering each one's events. Entries seen, or none when
  // a stop cut it short.
  std::size_t pass() {
    std::size_t seen_total = 0;
    for (auto& reg : registrations) {
      std::vector<FsEvent> events;
      std::size_t seen = 0;
      if (!Scan(*reg, stop_requested).run(events, seen)) return 0;
      seen_total += seen;
      std::lock_guard lock(deliver_mutex);
      for (const FsEvent& e : events) {
        if (stop_requested.load()) return 0;
        deliver(*reg->handler, e);
      }
    }
    return seen_total;
  }

  void run(std::chrono::milliseconds interval) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        for (auto& r : incoming) registrations.push_back(std::move(r));
        incoming.clear();
      }
      pass();
      std::unique_lock lock(mutex);
      wake.wait_for(lock, interval, [&] { return stop_requested.load() || !incoming.empty(); });
      if (stop_requested.load()) break;
    }
    std::lock_guard lock(mutex);
    thread_exited = true;
    delivery_over = true;
    running.store(false);
    ended.notify_all();
  }
};

PollingNotifier::PollingNotifier(std::chrono::milliseconds interval)
    : _interval(interval), _state(std::make_shared<State>()) {}

PollingNotifier::~PollingNotifier() {
  stop();
  std::unique_lock lock(_state->mutex);
  _state->ended.wait_for(lock, kExitGrace,
                         [&] { return !_state->started || _state->thread_exited; });
}

bool PollingNotifier::register_handler(const std::string& path,
                                       std::shared_ptr<FsEventHandler> handler, bool recursive) {
  if (!handler) return false;
  {
    std::lock_guard lock(_state->mutex);
    if (_state->started) return false;
  }
  auto reg = std::make_unique<Registration>();
  reg->root = path;
  reg->handler = std::move(handler);
  reg->recursive = recursive;
  std::vector<FsEvent> none;
  std::size_t seen = 0;
  Scan(*reg, _state->stop_requested).run(none, seen);
  if (!reg->has_baseline) return false;
  std::lock_guard lock(_state->mutex);
  _state->registrations.push_back(std::move(reg));
  return true;
}

void PollingNotifier::take_over(const std::string& path, std::shared_ptr<FsEventHandler> handler,
                                bool recursive, double changed_since) {
  if (!handler) return;
  auto reg = std::make_unique<Registration>();
  reg->root = path;
  reg->handler = std::move(handler);
  reg->recursive = recursive;
  reg->offer_since = changed_since;
  std::lock_guard lock(_state->mutex);
  if (_state->stop_requested.load()) return;
  if (_state->started) {
    _state->incoming.push_back(std::move(reg));
    _state->wake.notify_all();
  } else {
    _state->registrations.push_back(std::move(reg));
  }
}

void PollingNotifier::start() {
  std::lock_guard lock(_state->mutex);
  if (_state->started || _state->stop_requested.load()) return;
  _state->started = true;
  _state->running.store(true);
  std::thread thread([state = _state, interval = _interval] { state->run(interval); });
  _state->delivery_thread = thread.get_id();
  thread.detach();
}

void PollingNotifier::stop() {
  _state->stop_requested.store(true);
  std::thread::id delivery;
  {
    std::lock_guard lock(_state->mutex);
    _state->wake.notify_all();
    delivery = _state->delivery_thread;
  }
  // The event being delivered ends first; none follows it.
  if (std::this_thread::get_id() != delivery) {
    std::lock_guard wait_for_event(_state->deliver_mutex);
  }
  std::lock_guard lock(_state->mutex);
  _state->delivery_over = true;
  _state->running.store(false);
  _state->ended.notify_all();
}

bool PollingNotifier::is_running() const {
  return _state->running.load();
}

bool PollingNotifier::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_state->mutex);
  return _state->ended.wait_for(lock, timeout,
                                [&] { return !_state->started || _state->delivery_over; });
}

std::size_t PollingNotifier::scan_now() {
  {
    std::lock_guard lock(_state->mutex);
    if (_state->started) return 0;
  }
  return _state->pass();
}

}  // namespace talvex
