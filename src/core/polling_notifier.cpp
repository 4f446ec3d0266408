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

// What a scan found of one entry, as events are worked out from it.
struct EntryState {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_dir = false;
  bool via_link = false;        // a link followed to a folder
  Clock::time_point changed{};  // when a scan last found it new or changed
};

// One entry of a folder as the last scan found it; its name is kept by the folder. Small, and
// stored in its folder's array: a big tree holds a million of them.
struct Child {
  static constexpr std::uint8_t kDir = 1;
  static constexpr std::uint8_t kLink = 2;   // a link followed to a folder
  static constexpr std::uint8_t kFresh = 4;  // a link not looked at yet: nothing known of it
  std::uint32_t name_at = 0;                 // in the folder's names
  std::uint16_t name_size = 0;
  std::uint8_t flags = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  Clock::time_point changed{};
  bool is_dir() const { return flags & kDir; }
};

// What a folder's own times and identity were when it was last read, and what it held.
struct DirState {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  Clock::time_point stamp_seen{};  // when these times were first seen
  Clock::time_point read_at{};     // when its last reading began
  std::string names;               // the children's names, each ended by a NUL
  std::vector<Child> children;     // sorted by name
  // Until when one of its files counts as changed lately, and whether it holds no folder and no
  // link: a folder that is neither needs no look inside while its times stay.
  Clock::time_point hot_until = Clock::time_point::min();
  bool leaf = true;

  void summarise() {
    hot_until = Clock::time_point::min();
    leaf = true;
    for (const Child& c : children) {
      if (c.is_dir() || (c.flags & (Child::kLink | Child::kFresh))) leaf = false;
      if (!c.is_dir()) hot_until = std::max(hot_until, c.changed + kHotWindow);
    }
  }

  const char* name_of(const Child& c) const { return names.data() + c.name_at; }
  std::string_view view_of(const Child& c) const { return {name_of(c), c.name_size}; }
  Child* find(std::string_view name) {
    auto at = std::lower_bound(children.begin(), children.end(), name,
                               [&](const Child& c, std::string_view n) { return view_of(c) < n; });
    return at != children.end() && view_of(*at) == name ? &*at : nullptr;
  }
};

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool same_stamp(const DirState& d, const struct stat& st) {
  return d.dev == static_cast<std::uint64_t>(st.st_dev) &&
         d.ino == static_cast<std::uint64_t>(st.st_ino) && d.mtime_ns == nanoseconds(st.st_mtim) &&
         d.ctime_ns == nanoseconds(st.st_ctim);
}

EntryState state_of(const struct stat& st) {
  EntryState s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtime_ns = nanoseconds(st.st_mtim);
  s.is_dir = S_ISDIR(st.st_mode);
  return s;
}

EntryState state_of(const Child& c) {
  EntryState s;
  s.dev = c.dev;
  s.ino = c.ino;
  s.size = c.size;
  s.mtime_ns = c.mtime_ns;
  s.is_dir = c.is_dir();
  s.via_link = c.flags & Child::kLink;
  s.changed = c.changed;
  return s;
}

// Keeps the name it had.
void assign(Child& c, const EntryState& s) {
  c.flags =
      static_cast<std::uint8_t>((s.is_dir ? Child::kDir : 0) | (s.via_link ? Child::kLink : 0));
  c.dev = s.dev;
  c.ino = s.ino;
  c.size = s.size;
  c.mtime_ns = s.mtime_ns;
  c.changed = s.changed;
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

void append_name(std::string& path, std::string_view name) {
  if (path.size() != 1) path += '/';
  path += name;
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
  // Absolute path of each folder read -> what it was then; each entry lives in its folder's.
  DirMap dirs;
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

// A folder's names as read, sorted before they are looked at.
struct Listing {
  struct Name {
    std::uint32_t at;
    std::uint16_t size;
    unsigned char type;
  };
  std::string names;  // each ended by a NUL
  std::vector<Name> entries;
  const char* name(const Name& n) const { return names.data() + n.at; }
  std::string_view view(const Name& n) const { return {name(n), n.size}; }
  void sort() {
    std::sort(entries.begin(), entries.end(),
              [&](const Name& a, const Name& b) { return view(a) < view(b); });
  }
};

// One scan of one registration: walks the tree, brings each folder's entries up to date and
// works out the events. What went from a folder is found by comparing its sorted names with the
// ones it had; a folder that is not read keeps its entries.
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
    ++_reg.scans;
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
    _quiet = quiet;

    std::string path = _reg.root;
    scan_dir(fd, path, root);
    follow_links();
    if (_aborted) return false;
    _wall_end = wall_now();
    cost = {_folders_read, _stats, _seen};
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
    std::string path;
    for (const auto& [dir, d] : _reg.dirs) {
      for (const Child& c : d.children) {
        path = dir;
        append_name(path, d.view_of(c));
        const EntryState s = state_of(c);
        _vanished.push_back({path, s, false});
        if (!s.is_dir) _reg.lost_entries.insert_or_assign(path, s);
      }
    }
    _reg.dirs.clear();
    _reg.lost = true;
    add_deletions(events);
  }

  // Everything below the folder `path`, which has gone, has gone with it.
  void vanish_below(const std::string& path) {
    auto it = _reg.dirs.find(std::string_view(path));
    if (it == _reg.dirs.end()) return;
    std::string sub;
    for (const Child& c : it->second.children) {
      sub = path;
      append_name(sub, it->second.view_of(c));
      _vanished.push_back({sub, state_of(c), false});
      if (c.is_dir()) vanish_below(sub);
    }
    _reg.dirs.erase(it);
  }

  void gone(const std::string& path, const Child& c) {
    _vanished.push_back({path, state_of(c), false});
    if (c.is_dir()) vanish_below(path);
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
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      if (known) known->mtime_ns = -1;  // read again next time, whatever its times say
      return;
    }
    ++_folders_read;
    Listing listing;
    struct stat after {};
    const bool complete = list_dir(dir.get(), listing, settled ? &after : nullptr);
    if (_aborted) return;
    if (!complete) {
      // A listing cut short by an error says nothing about what it did not list: the folder
      // keeps its entries, and is read again next time.
      if (known) known->mtime_ns = -1;
      return;
    }
    listing.sort();
    DirState& d = known ? *known : _reg.dirs[path];
    std::vector<Child> children;
    children.reserve(listing.entries.size());
    std::string names;
    names.reserve(listing.names.size());
    const int dfd = ::dirfd(dir.get());
    const std::size_t base = path.size();
    std::size_t old = 0;
    bool differs = false, unsure = false;
    for (const Listing::Name& n : listing.entries) {
      const std::string_view name = listing.view(n);
      // What sorts before it and was there before has gone.
      for (; old < d.children.size() && d.view_of(d.children[old]) < name; ++old) {
        differs = true;
        append_name(path, d.view_of(d.children[old]));
        gone(path, d.children[old]);
        path.resize(base);
      }
      const Child* before = nullptr;
      if (old < d.children.size() && d.view_of(d.children[old]) == name)
        before = &d.children[old++];
      append_name(path, name);
      Child now;
      const Visit v = visit(dfd, listing.name(n), n.type, path, true, before, now);
      path.resize(base);
      if (_aborted) return;
      if (v == Visit::unsure) unsure = true;
      if ((v == Visit::kept) != (before != nullptr)) differs = true;
      if (v != Visit::kept) continue;
      now.name_at = static_cast<std::uint32_t>(names.size());
      now.name_size = n.size;
      names.append(name).push_back('\0');
      children.push_back(now);
    }
    for (; old < d.children.size(); ++old) {
      differs = true;
      append_name(path, d.view_of(d.children[old]));
      gone(path, d.children[old]);
      path.resize(base);
    }
    // Unless it changed while it was read, which its times then say.
    if (settled && differs && same_stamp(d, after)) _reg.dir_times_unreliable = true;
    d.children = std::move(children);
    d.names = std::move(names);
    d.summarise();
    if (!unchanged) {
      d.dev = static_cast<std::uint64_t>(st.st_dev);
      d.ino = static_cast<std::uint64_t>(st.st_ino);
      d.mtime_ns = nanoseconds(st.st_mtim);
      d.ctime_ns = nanoseconds(st.st_ctim);
      d.stamp_seen = read_began;
    }
    d.read_at = read_began;
    if (unsure) d.mtime_ns = -1;
  }

  // Reads every name of the folder, then stats it into `after` when given; false when the
  // listing was cut short.
  bool list_dir(DIR* dir, Listing& listing, struct stat* after) {
    for (;;) {
      if (_stop.load(std::memory_order_relaxed)) {
        _aborted = true;
        return false;
      }
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) return errno == 0 && (!after || ::fstat(::dirfd(dir), after) == 0);
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const std::size_t size = std::strlen(name);
      listing.entries.push_back({static_cast<std::uint32_t>(listing.names.size()),
                                 static_cast<std::uint16_t>(size), e->d_type});
      listing.names.append(name, size + 1);
    }
  }

  // A folder unchanged since it was read: its subfolders are looked at, and of its files only
  // those that changed lately; the others are taken as they were.
  void walk_known(int fd, std::string& path, DirState& d) {
    const std::size_t base = path.size();
    bool dropped = false;
    for (Child& c : d.children) {
      if (_stop.load(std::memory_order_relaxed)) {
        _aborted = true;
        break;
      }
      const bool link = c.flags & Child::kLink;
      if (!link && (c.is_dir() ? !_reg.recursive : c.changed + kHotWindow <= _now)) {
        ++_seen;
        continue;
      }
      append_name(path, d.view_of(c));
      if (!link && c.is_dir() && still_leaf(fd, d.name_of(c), path)) {
        path.resize(base);
        continue;
      }
      Child now;
      const Visit v = visit(fd, d.name_of(c),
                            link         ? DT_LNK
                            : c.is_dir() ? DT_DIR
                                         : DT_REG,
                            path, false, &c, now);
      path.resize(base);
      if (v == Visit::kept) {
        now.name_at = c.name_at;
        now.name_size = c.name_size;
        c = now;
      } else if (v == Visit::dropped) {
        c.name_size = 0;  // gone: taken out below
        dropped = true;
      }
      if (_aborted) break;
    }
    ::close(fd);
    if (dropped) std::erase_if(d.children, [](const Child& c) { return c.name_size == 0; });
    d.summarise();
  }

  // A settled folder without subfolders, links or files that changed lately, whose times have not
  // changed: nothing in it needs a look, and it is not even opened.
  bool still_leaf(int dfd, const char* name, const std::string& path) {
    auto it = _reg.dirs.find(std::string_view(path));
    if (it == _reg.dirs.end()) return false;
    const DirState& d = it->second;
    if (d.read_at < d.stamp_seen + kStampTick || !d.leaf || d.hot_until > _now) return false;
    struct stat st {};
    ++_stats;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_stamp(d, st)) return false;
    _folders.emplace_back(d.dev, d.ino);
    _seen += 1 + d.children.size();
    return true;
  }

  enum class Visit {
    kept,     // in `now`
    dropped,  // ignored, or gone
    unsure,   // could not be looked at, and not known before: its folder is read again
  };

  // Looks at one entry of the open folder `dfd`, which the last scan found as `before` (null:
  // not there), and puts what it is now in `now`. Subfolders are scanned in turn when the
  // registration is recursive.
  Visit visit(int dfd, const char* name, unsigned char d_type, std::string& path, bool check_ignore,
              const Child* before, Child& now) {
    struct stat st {};
    int sub = -1;
    bool ok;
    // What the handler ignores is never stat'ed, let alone entered.
    if (check_ignore && d_type != DT_UNKNOWN && _reg.handler->ignores(path, d_type == DT_DIR))
      return Visit::dropped;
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
      return Visit::dropped;
    }
    if (!ok) {
      if (is_gone(errno)) {
        if (before) gone(path, *before);
        return Visit::dropped;
      }
      // Neither there nor gone (no permission, a share that does not answer): as it was.
      if (!before) return Visit::unsure;
      ++_seen;
      now = *before;
      return Visit::kept;
    }
    ++_seen;
    if (S_ISLNK(st.st_mode) && _reg.recursive) {
      // Once the tree has been walked by its own paths.
      _links.emplace_back(path, st);
      if (before) {
        now = *before;
      } else {
        now.flags = Child::kFresh;
      }
      return Visit::kept;
    }
    record(path, before, st, false, now);
    // A folder we may not enter keeps what we knew of it.
    if (sub >= 0) scan_dir(sub, path, st);
    return Visit::kept;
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
      auto [folder, child] = find_child_in(path);
      if (!child) continue;
      const Child before = *child;
      const Child* known = before.flags & Child::kFresh ? nullptr : &before;
      ++_stats;
      struct stat st {};
      Child now;
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool follow = fd >= 0 && ::fstat(fd, &st) == 0 && !_reg.handler->ignores(path, true);
      if (follow && scanned.emplace(st.st_dev, st.st_ino).second) {
        record(path, known, st, true, now);
        *child = with_name(now, before);
        folder->summarise();
        const std::size_t folders = _folders.size(), links = _links.size();
        scan_dir(fd, path, st);
        scanned.insert(_folders.begin() + static_cast<std::ptrdiff_t>(folders), _folders.end());
        std::sort(_links.begin() + static_cast<std::ptrdiff_t>(links), _links.end(), by_path);
        continue;
      }
      if (fd >= 0) ::close(fd);
      if (follow) tell_skipped(path, st);
      record(path, known, link, false, now);
      *child = with_name(now, before);
      folder->summarise();
    }
  }

  static Child with_name(Child now, const Child& named) {
    now.name_at = named.name_at;
    now.name_size = named.name_size;
    return now;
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

  std::pair<DirState*, Child*> find_child_in(const std::string& path) {
    auto it = _reg.dirs.find(folder_of(path));
    if (it == _reg.dirs.end()) return {nullptr, nullptr};
    return {&it->second, it->second.find(std::string_view(path).substr(path.rfind('/') + 1))};
  }

  // What the entry at `path` is now, from what it was (`before`; null: not there), and what
  // that makes of it.
  void record(const std::string& path, const Child* before, const struct stat& st, bool via_link,
              Child& out) {
    EntryState now = state_of(st);
    now.via_link = via_link;
    now.changed = _now;
    if (!before) {
      // What a first scan, or a tree coming back, finds has not been seen changing; what of it
      // is offered is marked when it is.
      if (!_reg.has_baseline || _reg.offer_since || !_reg.lost_entries.empty())
        now.changed = Clock::time_point::min();
      const double changed = change_time(st);
      // A first scan offers nothing older than it is asked to.
      if (!_quiet || (_reg.offer_since && changed >= *_reg.offer_since))
        _appeared.push_back({path, now, changed, false});
      assign(out, now);
      return;
    }
    const EntryState old = state_of(*before);
    if (old.is_dir != now.is_dir) {
      // Even under the same inode number: a freed number is soon given out again.
      gone(path, *before);
      _appeared.push_back({path, now, change_time(st), false});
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
    assign(out, now);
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
      // Offered by a first scan: it may still be growing.
      if (auto [d, c] = find_child_in(a->path); c) {
        c->changed = _now;
        d->hot_until = std::max(d->hot_until, _now + kHotWindow);
      }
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
  bool _quiet = false;            // a first scan: only what `offer_since` asks is offered
  std::size_t _seen = 0;
  std::size_t _folders_read = 0;
  std::size_t _stats = 0;
  bool _aborted = false;
  std::vector<Appeared> _appeared;
  std::vector<Vanished> _vanished;
  std::vector<std::string> _modified;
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
