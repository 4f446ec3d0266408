#include "core/polling_notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/console.h"
#include "core/detection_scheduler.h"

namespace talvex {
namespace {

// How long the destructor waits for a scan held up in the kernel before leaving it.
constexpr auto kExitGrace = std::chrono::seconds(2);
// The coarsest directory times met in practice (FAT keeps two seconds, many servers one). A folder
// read less than this after its time last changed may change again under the same time, so it is
// read once more before its time is trusted.
constexpr auto kStampTick = std::chrono::seconds(2);
// A file that changed this recently is stat'ed at every scan even in a folder that is not read: a
// file that grows leaves its folder's times alone. It covers the longest a render test waits for
// growth (30 minutes), so the map never misses a size the detection saw.
constexpr auto kHotWindow = std::chrono::minutes(32);
// Every so many scans the whole tree is read: a file rewritten in place, long after its last
// change, shows only there.
constexpr std::uint64_t kFullWalkEvery = 30;
// File times may be coarser than the clock they are compared with.
constexpr double kFileTimeSlack = 1.0;

struct EntryState {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_dir = false;
  bool via_link = false;        // a link followed to a folder
  std::uint64_t seen = 0;       // the scan that last found it
  Clock::time_point changed{};  // when a scan last found it new or changed
};

// What a folder's own times and identity were when it was last read, and what it held.
struct DirState {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  Clock::time_point stamp_seen{};     // when these times were first seen
  Clock::time_point read_at{};        // when its last reading began
  std::vector<std::string> children;  // sorted names
  // Their entries, where known when it was read; an entry that goes is forgotten here first.
  std::vector<EntryState*> child_entries;
};

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool same_stamp(const DirState& d, const struct stat& st) {
  return d.dev == static_cast<std::uint64_t>(st.st_dev) &&
         d.ino == static_cast<std::uint64_t>(st.st_ino) && d.mtime_ns == nanoseconds(st.st_mtim) &&
         d.ctime_ns == nanoseconds(st.st_ctim);
}

EntryState state_of(const struct stat& st, std::uint64_t scan) {
  EntryState s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtime_ns = nanoseconds(st.st_mtim);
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

double wall_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

bool is_gone(int err) {
  return err == ENOENT || err == ENOTDIR;
}

std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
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
using DirMap = std::unordered_map<std::string, DirState, StringHash, std::equal_to<>>;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Registration {
  std::string root;
  std::shared_ptr<FsEventHandler> handler;
  bool recursive = false;
  EntryMap entries;  // absolute path -> state at the last scan
  DirMap dirs;       // absolute path of a folder read -> what it was then
  std::uint64_t scans = 0;
  std::uint64_t scans_since_full = 0;
  std::optional<Clock::time_point> last_scan_began;
  // A full walk found a folder changed under the same times: never trust them again.
  bool dir_times_unreliable = false;
  bool has_baseline = false;  // without one, a scan only records (and offers what offer_since asks)
  bool lost = false;          // the root was gone at the last scan
  std::uint64_t root_dev = 0;
  bool root_is_mount = false;  // on a file system of its own when first scanned
  // A first scan offers what changed since then (wall-clock seconds): a take-over's, or the one
  // of a registration, which may take a while on a big tree.
  std::optional<double> offer_since;
  // What a tree that went away held: when it comes back, only what differs from it is offered.
  // No clock is compared: a server's file times need not agree with this machine's.
  EntryMap lost_entries;
  std::optional<Clock::time_point> last_scan_boot;  // the boot-time clock at the last scan
  std::set<std::string> links_told;                 // links said to be skipped, said once each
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

struct ScanSettings {
  bool skip_unchanged = true;
  Clock::duration longest_gap{};  // a longer pause between two scans makes the next one full
};

// A mount point whose file system is gone shows the folder underneath, on its parent's device.
bool on_parent_device(const std::string& root, const struct stat& st) {
  if (root == "/") return false;
  struct stat parent {};
  const std::string up(folder_of(root));
  return ::stat(up.c_str(), &parent) == 0 && parent.st_dev == st.st_dev;
}

// One scan of one registration: walks the tree, updates the entry map and works out the events.
class Scan {
 public:
  Scan(Registration& reg, const std::atomic<bool>& stop, const Clock& clock,
       const ScanSettings& settings)
      : _reg(reg), _stop(stop), _clock(clock), _now(clock.now()), _boot(clock.since_boot()) {
    const bool long_pause =
        reg.last_scan_began && _now - *reg.last_scan_began > settings.longest_gap;
    // The steady clock stands still while the machine sleeps; the boot-time clock does not.
    const bool slept =
        reg.last_scan_began && reg.last_scan_boot &&
        (_boot - *reg.last_scan_boot) - (_now - *reg.last_scan_began) > std::chrono::seconds(1);
    _full = !settings.skip_unchanged || reg.dir_times_unreliable || !reg.has_baseline ||
            reg.scans_since_full + 1 >= kFullWalkEvery || long_pause || slept;
  }

  // False when the scan was cut short by a stop; the events are then to be dropped.
  bool run(std::vector<FsEvent>& events, PollingNotifier::ScanCost& cost) {
    _id = ++_reg.scans;
    _reg.last_scan_began = _now;
    _reg.last_scan_boot = _boot;
    int fd = ::open(_reg.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (is_gone(errno) && _reg.has_baseline && !_reg.lost) lose_tree(events);
      // Anything else (a share that does not answer, no permission) changes nothing.
      return true;
    }
    struct stat root {};
    ++_stats;
    if (::fstat(fd, &root) != 0) {
      ::close(fd);
      return true;
    }
    const bool away = on_parent_device(_reg.root, root);
    if (_reg.has_baseline && _reg.root_is_mount && away) {
      // The share went and left its mount point: what it held comes back with it.
      ::close(fd);
      if (!_reg.lost) lose_tree(events);
      return true;
    }
    // A file system mounted on a folder watched bare is taken as it is found, like a first scan.
    const bool mounted_over = _reg.has_baseline && !_reg.root_is_mount && !away;
    const bool quiet = !_reg.has_baseline || mounted_over;
    const bool was_lost = _reg.lost;

    std::string path = _reg.root;
    scan_dir(fd, path, root);
    follow_links();
    if (_aborted) return false;
    _wall_end = wall_now();
    cost = {_folders_read, _stats, _seen};
    collect_vanished();
    make_events(events, quiet);

    _reg.lost = false;
    _reg.root_dev = static_cast<std::uint64_t>(root.st_dev);
    if (!_reg.has_baseline || mounted_over) _reg.root_is_mount = !away;
    _reg.has_baseline = true;
    _reg.scans_since_full = _full ? 0 : _reg.scans_since_full + 1;
    if (quiet) _reg.offer_since.reset();
    if (was_lost) _reg.lost_entries.clear();
    return true;
  }

 private:
  void lose_tree(std::vector<FsEvent>& events) {
    for (auto& [p, s] : _reg.entries) {
      _vanished.push_back({p, s, false});
      if (!s.is_dir) _reg.lost_entries.insert_or_assign(p, s);
    }
    _reg.entries.clear();
    _reg.dirs.clear();
    _reg.lost = true;
    add_deletions(events);
  }

  // `fd` is an open directory whose path is `path` and whose stat is `st`; the fd is closed and
  // the path the caller's again on return.
  void scan_dir(int fd, std::string& path, const struct stat& st) {
    _folders.emplace_back(static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino));
    auto found = _reg.dirs.find(std::string_view(path));
    // Stays valid while subfolders are added to the map: only iterators are lost on a rehash.
    DirState* known = found == _reg.dirs.end() ? nullptr : &found->second;
    const bool unchanged = known && same_stamp(*known, st);
    const bool settled = unchanged && known->read_at >= known->stamp_seen + kStampTick;
    if (settled && !_full) {
      walk_known(fd, path, *known);
      return;
    }
    const Clock::time_point read_began = _clock.now();
    std::vector<std::string> names;
    struct stat after {};
    const bool complete = read_dir(fd, path, names, settled ? &after : nullptr);
    if (_aborted) return;
    if (!complete) {
      // Read again next time, whatever its times say.
      if (known) _reg.dirs.erase(path);
      return;
    }
    std::sort(names.begin(), names.end());
    // Unless it changed while it was read, which its times then say.
    if (settled && names != known->children && same_stamp(*known, after))
      _reg.dir_times_unreliable = true;
    DirState& d = known ? *known : _reg.dirs[path];
    if (!unchanged) {
      d.dev = static_cast<std::uint64_t>(st.st_dev);
      d.ino = static_cast<std::uint64_t>(st.st_ino);
      d.mtime_ns = nanoseconds(st.st_mtim);
      d.ctime_ns = nanoseconds(st.st_ctim);
      d.stamp_seen = read_began;
    }
    d.read_at = read_began;
    d.children = std::move(names);
    d.child_entries.assign(d.children.size(), nullptr);
    const std::size_t base = path.size();
    for (std::size_t i = 0; i < d.children.size(); ++i) {
      if (base != 1) path += '/';
      path += d.children[i];
      if (auto it = _reg.entries.find(std::string_view(path)); it != _reg.entries.end())
        d.child_entries[i] = &it->second;
      path.resize(base);
    }
  }

  // Reads the folder and visits what it holds, then stats it into `after` when given; false when
  // the listing was cut short.
  bool read_dir(int fd, std::string& path, std::vector<std::string>& names, struct stat* after) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      _kept.push_back(path);
      return false;
    }
    ++_folders_read;
    const int dfd = ::dirfd(dir.get());
    const std::size_t base = path.size();
    for (;;) {
      if (_stop.load(std::memory_order_relaxed)) {
        _aborted = true;
        return false;
      }
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (!e) {
        // A listing cut short by an error says nothing about what it did not list.
        if (errno == 0) return !after || ::fstat(dfd, after) == 0;
        _kept.push_back(path);
        return false;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (base != 1) path += '/';
      path += name;
      if (visit(dfd, name, e->d_type, path, true)) names.emplace_back(name);
      path.resize(base);
      if (_aborted) return false;
    }
  }

  // A folder unchanged since it was read: its subfolders are looked at, and of its files only
  // those that changed lately; the others are taken as they were.
  void walk_known(int fd, std::string& path, const DirState& d) {
    const std::size_t base = path.size();
    for (std::size_t i = 0; i < d.children.size(); ++i) {
      if (_stop.load(std::memory_order_relaxed)) {
        _aborted = true;
        break;
      }
      EntryState* known = d.child_entries[i];
      if (known && (known->is_dir ? !_reg.recursive : known->changed + kHotWindow <= _now)) {
        known->seen = _id;
        ++_seen;
        continue;
      }
      const std::string& name = d.children[i];
      if (base != 1) path += '/';
      path += name;
      if (!known)
        visit(fd, name.c_str(), DT_UNKNOWN, path, true);
      else
        visit(fd, name.c_str(),
              known->via_link ? DT_LNK
              : known->is_dir ? DT_DIR
                              : DT_REG,
              path, false);
      path.resize(base);
      if (_aborted) break;
    }
    ::close(fd);
  }

  // Looks at one entry of the open folder `dfd`; false when the handler ignores it. Subfolders
  // are scanned in turn when the registration is recursive.
  bool visit(int dfd, const char* name, unsigned char d_type, std::string& path,
             bool check_ignore) {
    struct stat st {};
    int sub = -1;
    bool ok;
    // What the handler ignores is never stat'ed, let alone entered.
    if (check_ignore && d_type != DT_UNKNOWN && _reg.handler->ignores(path, d_type == DT_DIR))
      return false;
    ++_stats;
    if (d_type == DT_DIR && _reg.recursive) {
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
    if (ok && d_type == DT_UNKNOWN && _reg.handler->ignores(path, S_ISDIR(st.st_mode))) {
      if (sub >= 0) ::close(sub);
      return false;
    }
    if (ok && S_ISLNK(st.st_mode) && _reg.recursive) {
      // Once the tree has been walked by its own paths.
      _links.emplace_back(path, st);
      return true;
    }
    if (ok) {
      ++_seen;
      record(path, st);
      if (sub >= 0)
        scan_dir(sub, path, st);
      else if (_reg.recursive && S_ISDIR(st.st_mode) && !is_gone(errno))
        _kept.push_back(path);  // a folder we may not enter keeps what we knew of it
    } else if (!is_gone(errno)) {
      keep(path);
    }
    return true;
  }

  // A link to a folder is followed like a folder, unless that folder is scanned already: under its
  // own path in the tree (which always wins), through another link, or by a loop of links. Links
  // go in the order of their paths, so the same one wins at every scan.
  void follow_links() {
    if (_links.empty()) return;
    std::set<std::pair<std::uint64_t, std::uint64_t>> scanned(_folders.begin(), _folders.end());
    auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(_links.begin(), _links.end(), by_path);
    for (std::size_t i = 0; i < _links.size() && !_aborted; ++i) {
      std::string path = _links[i].first;
      const struct stat link = _links[i].second;
      ++_seen;
      ++_stats;
      struct stat st {};
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::fstat(fd, &st) != 0 || _reg.handler->ignores(path, true)) {
        if (fd >= 0) ::close(fd);
        record(path, link);
        continue;
      }
      if (!scanned.emplace(st.st_dev, st.st_ino).second) {
        ::close(fd);
        tell_skipped(path, st);
        record(path, link);
        continue;
      }
      record(path, st, true);
      const std::size_t folders = _folders.size(), links = _links.size();
      scan_dir(fd, path, st);
      scanned.insert(_folders.begin() + static_cast<std::ptrdiff_t>(folders), _folders.end());
      std::sort(_links.begin() + static_cast<std::ptrdiff_t>(links), _links.end(), by_path);
    }
  }

  void tell_skipped(const std::string& link, const struct stat& target) {
    if (!_reg.links_told.insert(link).second) return;
    std::string folder;
    for (const auto& [path, d] : _reg.dirs)
      if (d.dev == static_cast<std::uint64_t>(target.st_dev) &&
          d.ino == static_cast<std::uint64_t>(target.st_ino) && (folder.empty() || path < folder))
        folder = path;
    console_line("Link " + link + " not followed: its folder " + folder + " is watched already");
  }

  void keep(const std::string& path) {
    if (auto it = _reg.entries.find(std::string_view(path)); it != _reg.entries.end()) {
      it->second.seen = _id;
      if (it->second.is_dir) _kept.push_back(path);
    }
  }

  void record(const std::string& path, const struct stat& st, bool via_link = false) {
    EntryState now = state_of(st, _id);
    now.via_link = via_link;
    now.changed = _now;
    auto it = _reg.entries.find(std::string_view(path));
    if (it == _reg.entries.end()) {
      // What a first scan, or a tree coming back, finds has not been seen changing; what of it
      // is offered is marked when it is.
      if (!_reg.has_baseline || _reg.offer_since || !_reg.lost_entries.empty())
        now.changed = Clock::time_point::min();
      _appeared.push_back({path, now, change_time(st), false});
      return;
    }
    EntryState& old = it->second;
    if (old.is_dir != now.is_dir) {
      // Even under the same inode number: a freed number is soon given out again.
      _vanished.push_back({path, old, false});
      _appeared.push_back({path, now, change_time(st), false});
      if (old.is_dir) _reg.dirs.erase(path);
    } else if (same_inode(old, now)) {
      if (!now.is_dir && !same_content(old, now))
        _modified.push_back(path);
      else
        now.changed = old.changed;
    } else if (!same_content(old, now)) {
      _vanished.push_back({path, old, true});
      _appeared.push_back({path, now, change_time(st), true});
    } else {
      // The same content under another inode number (a share mounted again).
      now.changed = old.changed;
    }
    old = now;
  }

  // The folder record that lists `path` must not point at its entry once that goes.
  void forget_child(const std::string& path) {
    auto parent = _reg.dirs.find(folder_of(path));
    if (parent == _reg.dirs.end()) return;
    DirState& d = parent->second;
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    auto at = std::lower_bound(d.children.begin(), d.children.end(), name);
    if (at != d.children.end() && *at == name) d.child_entries[at - d.children.begin()] = nullptr;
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
      if (it->second.is_dir) _reg.dirs.erase(it->first);
      forget_child(it->first);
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
    // A move keeps the device and inode: pair the two halves by those.
    std::unordered_multimap<std::uint64_t, Vanished*> by_inode;
    for (auto& v : _vanished) by_inode.emplace(v.state.ino, &v);
    std::vector<bool> paired(_appeared.size(), false);
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> moves;  // dest -> src, dir
    for (std::size_t i = 0; i < _appeared.size(); ++i) {
      const Appeared& a = _appeared[i];
      auto [lo, hi] = by_inode.equal_range(a.state.ino);
      for (auto it = lo; it != hi; ++it) {
        Vanished* v = it->second;
        // Not by content: a file may grow while its folder is renamed.
        if (v->path == a.path || !same_inode(v->state, a.state) ||
            v->state.is_dir != a.state.is_dir)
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
      // A file dated after the scan comes from a clock that runs ahead (a server's): nothing
      // tells when it was written, so it is taken as it was found.
      if (_reg.offer_since &&
          (a.changed < *_reg.offer_since || a.changed > _wall_end + kFileTimeSlack))
        continue;
      if (auto lost = _reg.lost_entries.find(std::string_view(a.path));
          lost != _reg.lost_entries.end() && same_content(lost->second, a.state))
        continue;
      created.push_back(&a);
    }
    std::sort(created.begin(), created.end(),
              [](const Appeared* a, const Appeared* b) { return a->path < b->path; });
    for (const Appeared* a : created) {
      // Offered by a take-over's first scan: it may still be growing.
      if (auto it = _reg.entries.find(a->path); it != _reg.entries.end()) it->second.changed = _now;
      events.push_back(event(FsEvent::Kind::created, a->path, a->state.is_dir));
    }
  }

  Registration& _reg;
  const std::atomic<bool>& _stop;
  const Clock& _clock;
  const Clock::time_point _now;   // when the scan began
  const Clock::time_point _boot;  // the boot-time clock then
  double _wall_end = 0;           // wall-clock seconds once the tree was walked
  bool _full = true;              // every folder is read
  std::uint64_t _id = 0;
  std::size_t _seen = 0;
  std::size_t _folders_read = 0;
  std::size_t _stats = 0;
  bool _aborted = false;
  std::vector<Appeared> _appeared;
  std::vector<Vanished> _vanished;
  std::vector<std::string> _modified;
  std::vector<std::string> _kept;  // folders that could not be read: what was under them stays
  std::vector<std::pair<std::uint64_t, std::uint64_t>> _folders;  // device and inode of each read
  std::vector<std::pair<std::string, struct stat>> _links;        // and what the link itself is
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

struct PollingNotifier::State final : Clock::Queue, std::enable_shared_from_this<State> {
  State(std::chrono::milliseconds interval, std::shared_ptr<Clock> c, bool skip)
      : period(std::chrono::duration_cast<Clock::duration>(interval)), clock(std::move(c)) {
    settings.skip_unchanged = skip;
    // A scan held up that long (a share that stopped answering, a machine that slept) may have
    // missed files that grew meanwhile in folders it does not read.
    settings.longest_gap = 2 * period + std::chrono::seconds(10);
  }

  const Clock::duration period;
  const std::shared_ptr<Clock> clock;
  ScanSettings settings;
  bool driven = false;  // by the clock, which runs the scans: no scheduler
  // On the steady clock the scans are steps of a scheduler whose threads every watch shares.
  std::unique_ptr<DetectionScheduler> scheduler;

  std::mutex mutex;  // everything below but the registrations, which the scanning thread owns
  std::condition_variable ended;
  std::vector<std::unique_ptr<Registration>> registrations;
  std::vector<std::unique_ptr<Registration>> incoming;  // take-overs while running
  bool started = false;
  bool delivery_over = false;
  bool scanning = false;
  std::uint64_t next_step = 0;  // steady only: the scan that is to come, and its generation
  std::uint64_t scan_generation = 0;
  std::optional<Clock::time_point> next_scan;  // driven only

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};
  ScanCost last_cost;  // scanning thread only

  // One scan of every registration, delivering each one's events. Entries seen, or none when
  // a stop cut it short.
  std::size_t pass() {
    last_cost = {};
    for (auto& reg : registrations) {
      std::vector<FsEvent> events;
      ScanCost cost;
      if (!Scan(*reg, stop_requested, *clock, settings).run(events, cost)) return 0;
      last_cost.folders_read += cost.folders_read;
      last_cost.stats += cost.stats;
      last_cost.entries += cost.entries;
      for (const FsEvent& e : events) {
        if (stop_requested.load()) return 0;
        deliver(*reg->handler, e);
      }
    }
    return last_cost.entries;
  }

  // Under `mutex`. A take-over has no first scan yet: it gets one at once.
  bool take_incoming() {
    bool fresh = !incoming.empty();
    for (auto& r : incoming) registrations.push_back(std::move(r));
    incoming.clear();
    for (const auto& r : registrations) fresh = fresh || !r->has_baseline;
    return fresh;
  }

  // Under `mutex`, on the steady clock: the next scan comes `after` from now, and none before.
  void schedule_scan(Clock::duration after) {
    if (next_step) scheduler->cancel(next_step);
    next_step = 0;
    if (stop_requested.load()) return;
    // A scan that had already started when it was cancelled sees it is not the one to come.
    const std::uint64_t generation = ++scan_generation;
    next_step = scheduler->schedule_after(std::chrono::duration<double>(after).count(),
                                          [weak = weak_from_this(), generation] {
                                            if (auto self = weak.lock()) self->scan(generation);
                                          });
  }

  void scan(std::uint64_t generation) {
    {
      std::lock_guard lock(mutex);
      if (generation != scan_generation || stop_requested.load()) return;
      next_step = 0;
      take_incoming();
      scanning = true;
    }
    pass();
    std::lock_guard lock(mutex);
    scanning = false;
    ended.notify_all();
    schedule_scan(incoming.empty() ? period : Clock::duration::zero());
  }

  std::optional<Clock::time_point> next_due() override {
    std::lock_guard lock(mutex);
    if (!started || stop_requested.load()) return std::nullopt;
    return next_scan;
  }

  bool run_next(Clock::time_point now) override {
    {
      std::lock_guard lock(mutex);
      if (!started || stop_requested.load() || !next_scan || *next_scan > now) return false;
      take_incoming();
      next_scan.reset();
    }
    pass();
    std::lock_guard lock(mutex);
    if (!stop_requested.load()) next_scan = clock->now() + period;
    return true;
  }

  void drop_all() override {
    std::lock_guard lock(mutex);
    next_scan.reset();
  }
};

PollingNotifier::PollingNotifier(std::chrono::milliseconds interval)
    : PollingNotifier(Options{interval}) {}

PollingNotifier::PollingNotifier(Options options)
    : _interval(options.interval),
      _state(std::make_shared<State>(options.interval,
                                     options.clock ? options.clock : Clock::steady(),
                                     options.skip_unchanged)) {
  _state->driven = _state->clock->drives(_state);
  if (!_state->driven) _state->scheduler = std::make_unique<DetectionScheduler>(_state->clock);
}

PollingNotifier::~PollingNotifier() {
  stop();
  std::unique_lock lock(_state->mutex);
  _state->ended.wait_for(lock, kExitGrace, [&] { return !_state->scanning; });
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
  // A render that finishes while a big tree is still being scanned was written after the start.
  // The fine clock: a file written before is never dated later than it.
  reg->offer_since = wall_now();
  std::vector<FsEvent> events;
  ScanCost cost;
  Scan(*reg, _state->stop_requested, *_state->clock, _state->settings).run(events, cost);
  if (!reg->has_baseline) return false;
  for (const FsEvent& e : events) deliver(*reg->handler, e);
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
    if (_state->driven)
      _state->next_scan = _state->clock->now();
    else if (!_state->scanning)
      _state->schedule_scan(Clock::duration::zero());
  } else {
    _state->registrations.push_back(std::move(reg));
  }
}

void PollingNotifier::start() {
  std::lock_guard lock(_state->mutex);
  if (_state->started || _state->stop_requested.load()) return;
  _state->started = true;
  _state->running.store(true);
  const bool at_once = _state->take_incoming();
  if (_state->driven)
    _state->next_scan = _state->clock->now() + (at_once ? Clock::duration::zero() : _state->period);
  else
    _state->schedule_scan(at_once ? Clock::duration::zero() : _state->period);
}

void PollingNotifier::stop() {
  // Never waits for an event being delivered: its handler may be held up by a share that does not
  // answer, and a stop must not hold up the window. No later event starts.
  _state->stop_requested.store(true);
  std::lock_guard lock(_state->mutex);
  if (_state->scheduler) _state->schedule_scan({});  // cancels the scan to come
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

PollingNotifier::ScanCost PollingNotifier::last_scan_cost() const {
  return _state->last_cost;
}

}  // namespace talvex
