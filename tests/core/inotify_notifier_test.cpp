/*
 * Tests for InotifyNotifier, which reports created, modified, moved and deleted files and folders
 * under a registered root to a handler, recursively or only at the top level. Most tests use
 * NotifierTest, which registers one RecordingHandler, starts the notifier and then waits on the
 * handler for each expected event in turn. TearDown stops the notifier and requires the delivery
 * thread to finish within five seconds. The cases cover moves into, out of and inside the tree, a
 * kernel queue overflow, a deleted and recreated root, symlinked folders and mounts. They also
 * check that one inotify instance and one thread are shared by all notifiers, and that a folder
 * falls back to polling when no instance can be had.
 */
#include "core/inotify_notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/notifier_choice.h"
#include "support/fs_event_recorder.h"
#include "support/temp_home.h"
#include "support/tmpfs.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FsEvent::Kind;
using test::TempDir;
using test::write_file;

using test::RecordingHandler;
using test::Seen;
using test::WritesWhileRegistered;

// dir is the watched tree; outside is an unwatched folder that files and folders are moved to and
// from, so those moves look like deletions or creations from inside the tree.
class NotifierTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir outside;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  InotifyNotifier notifier;
  // Builds the absolute path under dir as a string, the same form the handler records in src.
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }

  void start(bool recursive, const fs::path& root) {
    ASSERT_TRUE(notifier.register_handler(root.string(), handler, recursive));
    notifier.start();
    ASSERT_TRUE(notifier.is_running());
  }
  // Runs after every NotifierTest case, so each test also checks that stop ends the delivery
  // thread within 5s and that is_running turns false.
  void TearDown() override {
    notifier.stop();
    EXPECT_TRUE(notifier.wait(5s));
    EXPECT_FALSE(notifier.is_running());
  }
};

// Each step acts and then waits for its events one by one, so a step's events need not arrive
// alone. Renaming a folder is expected to report a move for the folder and for each file in it.
// Deleting a folder reports its files before the folder itself.
TEST_F(NotifierTest, EventKindsMovesAndFoldersFollowed) {
  start(true, dir.path());
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<Seen> expect;
  };
  const std::vector<Step> steps{
      {"create",
       [&] { write_file(p("a.png"), "x"); },
       {{Kind::created, p("a.png"), "", false}, {Kind::modified, p("a.png"), "", false}}},
      {"rename",
       [&] { fs::rename(p("a.png"), p("b.png")); },
       {{Kind::moved, p("a.png"), p("b.png"), false}}},
      {"new folder with a file",
       [&] {
         fs::create_directory(p("d"));
         write_file(p("d/c.png"), "x");
       },
       {{Kind::created, p("d"), "", true}, {Kind::created, p("d/c.png"), "", false}}},
      {"rename folder",
       [&] { fs::rename(p("d"), p("e")); },
       {{Kind::moved, p("d"), p("e"), true}, {Kind::moved, p("d/c.png"), p("e/c.png"), false}}},
      {"file in renamed folder",
       [&] { write_file(p("e/after.png"), "x"); },
       {{Kind::created, p("e/after.png"), "", false}}},
      {"move out",
       [&] { fs::rename(p("b.png"), outside.path() / "b.png"); },
       {{Kind::deleted, p("b.png"), "", false}}},
      {"move in",
       [&] {
         write_file(outside.path() / "in.png", "x");
         fs::rename(outside.path() / "in.png", p("in.png"));
       },
       {{Kind::created, p("in.png"), "", false}}},
      {"delete", [&] { fs::remove(p("in.png")); }, {{Kind::deleted, p("in.png"), "", false}}},
      {"delete folder",
       [&] { fs::remove_all(p("e")); },
       {{Kind::deleted, p("e/c.png"), "", false}, {Kind::deleted, p("e"), "", true}}},
  };
  for (const auto& step : steps) {
    step.act();
    for (const auto& s : step.expect)
      EXPECT_TRUE(handler->wait_for(s)) << step.what << " " << s.src;
  }
  // after.png was written only once the folder had become e, so no event may show it under the old
  // name d.
  for (const auto& s : handler->seen()) EXPECT_EQ(s.src.find("/d/after"), std::string::npos);
}

// sub exists before the start and the watch is flat, so inner.png must never be reported.
TEST_F(NotifierTest, NonRecursiveIgnoresSubfolders) {
  fs::create_directory(p("sub"));
  start(false, dir.path());
  write_file(p("sub/inner.png"), "x");
  write_file(p("top.png"), "x");
  ASSERT_TRUE(handler->wait_for({Kind::created, p("top.png"), "", false}));
  // top.png arriving shows the events have been delivered; the 200ms pause gives a stray event for
  // sub time to show up before the check.
  std::this_thread::sleep_for(200ms);
  for (const auto& s : handler->seen()) EXPECT_EQ(s.src.find("inner"), std::string::npos);
}

TEST_F(NotifierTest, FolderMovedOutIsNoLongerWatched) {
  // Siblings whose names sort between "d" and "d/..." must not hide d's subfolders.
  for (const char* d : {"d/sub/deeper", "d-x", "d.x", "d x"}) fs::create_directories(p(d));
  // The names "d-x", "d.x" and "d x" sort between "d" and "d/sub" because ' ', '-' and '.' all
  // sort below '/'.
  start(true, dir.path());
  fs::rename(p("d"), outside.path() / "d");
  ASSERT_TRUE(handler->wait_for({Kind::deleted, p("d"), "", true}));
  write_file(outside.path() / "d/sub/f.png", "x");
  write_file(outside.path() / "d/sub/deeper/g.png", "x");
  // The write to d-x acts as a marker: once it is seen, any event from the moved-out d would have
  // arrived too.
  write_file(p("d-x/h.png"), "x");
  ASSERT_TRUE(handler->wait_for({Kind::created, p("d-x/h.png"), "", false}));
  std::this_thread::sleep_for(200ms);
  for (const auto& s : handler->seen()) EXPECT_EQ(s.src.find("/d/sub"), std::string::npos) << s.src;
}

// Creates more files than the kernel's queue holds while delivery is stalled, then checks that
// every file is still reported.
TEST_F(NotifierTest, QueueOverflowOffersEveryFileThatAppeared) {
  int queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  // The limit is read from the kernel; the test is skipped if it cannot be read or is so large
  // that the file count would be huge.
  if (queue_limit <= 0 || queue_limit > 200000) GTEST_SKIP() << "queue limit " << queue_limit;

  // The delivery thread is held on the first event while the kernel queue overflows. The hook's
  // state is shared with it: events may still arrive after this test's body has ended.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::string slow_path;
  };
  const auto gate = std::make_shared<Gate>();
  // The first event for "block" parks the delivery thread until released. Once released, the event
  // for slow_path sleeps 1.5s, so delivery stays slow after the overflow.
  handler->hook = [gate, block = p("block")](const FsEvent& e) {
    std::unique_lock lock(gate->m);
    // Draining the backlog takes longer than the rescan's slack, as on a loaded machine.
    if (!gate->slow_path.empty() && e.src_path == gate->slow_path) {
      // Unlocked before sleeping, so Release's destructor and the test thread can still take the
      // mutex.
      lock.unlock();
      std::this_thread::sleep_for(1500ms);
      return;
    }
    if (e.src_path != block || gate->entered) return;
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->released; });
  };
  // Whatever way the body ends, the held thread goes on, so the notifier can stop.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard lock(gate->m);
      gate->released = true;
      gate->cv.notify_all();
    }
  } release{gate};
  start(false, dir.path());
  write_file(p("block"), "");
  {
    std::unique_lock lock(gate->m);
    // The flood must start only once delivery is parked; otherwise the thread could drain the
    // queue as fast as it fills.
    ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->entered; }));
  }
  // For example, a limit of 16384 gives 20480 files, 4096 past the limit.
  const int files = queue_limit + queue_limit / 4;  // one event each: past the limit
  for (int i = 0; i < files; ++i) {
    // An open with O_CREAT followed by close, with no write, keeps each file to a single event.
    int fd = ::open(p("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    std::lock_guard lock(gate->m);
    // slow_path is set under the same lock as released, so the hook sees it as soon as it resumes.
    gate->slow_path = p("f" + std::to_string(queue_limit / 2));
    gate->released = true;
    gate->cv.notify_all();
  }
  // Generous: a sanitizer build on a loaded machine needs far longer than the usual second.
  handler->wait_for_created(files + 1, 120s);
  auto created = handler->created();
  int missing = 0;
  for (int i = 0; i < files; ++i) missing += created.count(p("f" + std::to_string(i))) ? 0 : 1;
  EXPECT_EQ(missing, 0) << "of " << files;
}

// The whole root is removed, so its watch goes away. early.png is written before the notifier can
// have watched the new folder, yet it must be reported within 5s.
TEST_F(NotifierTest, WatchedFolderDeletedAndRecreatedIsWatchedAgain) {
  fs::path root = dir.path() / "w";
  fs::create_directory(root);
  write_file(root / "old.png", "x");
  start(true, root);
  fs::remove_all(root);
  ASSERT_TRUE(handler->wait_for({Kind::deleted, (root / "old.png").string(), "", false}));
  fs::create_directory(root);
  write_file(root / "early.png", "x");  // before the folder is watched again
  EXPECT_TRUE(handler->wait_for({Kind::created, (root / "early.png").string(), "", false}, 5s));
  write_file(root / "later.png", "x");
  EXPECT_TRUE(handler->wait_for({Kind::created, (root / "later.png").string(), "", false}));
  EXPECT_TRUE(notifier.is_running());
}

// The order here is stop, then start: the notifier must not run, and wait returns true at once. A
// registration on a folder that does not exist must return false.
TEST(NotifierLifecycle, StopBeforeStartNeverObserves) {
  TempDir dir;
  InotifyNotifier n;
  ASSERT_TRUE(n.register_handler(dir.path().string(), std::make_shared<RecordingHandler>(), false));
  n.stop();
  n.start();
  EXPECT_FALSE(n.is_running());
  EXPECT_TRUE(n.wait(0ms));
  EXPECT_FALSE(n.register_handler((dir.path() / "missing").string(),
                                  std::make_shared<RecordingHandler>(), false));
}

// Links to folders inside a recursive tree are followed, once: a loop of links ends.
TEST_F(NotifierTest, LinkedFoldersAreFollowedWithoutLooping) {
  // elsewhere links out of the tree to outside; loop links from deep inside back up to the root.
  fs::create_directories(p("shots/real"));
  fs::create_directory_symlink(outside.path(), p("shots/elsewhere"));
  fs::create_directory_symlink(dir.path(), p("shots/real/loop"));  // back up to the root
  start(true, dir.path());
  // written is the real path of a file; seen_as is the path under the watched tree that it must be
  // reported as. For example, a.png written in outside is reported through shots/elsewhere.
  struct Case {
    fs::path written;
    std::string seen_as;
  } cases[] = {
      {outside.path() / "a.png", p("shots/elsewhere/a.png")},
      {dir.path() / "shots/real/b.png", p("shots/real/b.png")},
  };
  for (const auto& c : cases) {
    write_file(c.written, "x");
    EXPECT_TRUE(handler->wait_for({Kind::created, c.seen_as, "", false})) << c.seen_as;
  }
  // A link made after the start is followed too.
  TempDir other;
  // A link made after the start is reported as a created folder (the last field is true), and its
  // contents are watched from then on.
  fs::create_directory_symlink(other.path(), p("new_link"));
  ASSERT_TRUE(handler->wait_for({Kind::created, p("new_link"), "", true}));
  write_file(other.path() / "c.png", "x");
  EXPECT_TRUE(handler->wait_for({Kind::created, p("new_link/c.png"), "", false}));
  // Following the link back to the root would report paths through loop/, so none may appear.
  for (const auto& s : handler->seen()) EXPECT_EQ(s.src.find("/loop/"), std::string::npos) << s.src;
}

// ---------------------------------------------------------------------------------------------
// File systems mounted on a watched folder, or taken off it

struct MountCase {
  const char* what;
  bool recursive_parent;  // watch the folder above the mount point, recursively
  bool mounted_at_start;
};

// Each MountCase picks between two roots: the parent folder watched recursively, or the mount
// point watched by itself.
class MountTest : public NotifierTest, public ::testing::WithParamInterface<MountCase> {};

// A disk taken off and put back (or first put on after the start): what is written on it
// afterwards is seen, and the watch never sits deaf on the bare mount point.
TEST_P(MountTest, WritesAfterARemountAreSeen) {
  const MountCase& c = GetParam();
  const fs::path point = dir.path() / "disk";
  fs::create_directory(point);
  // Tmpfs puts a file system on point; mount returns an empty string on success and otherwise a
  // reason, which turns into a skip.
  test::Tmpfs disk(point);
  if (c.mounted_at_start) {
    if (auto why = disk.mount(); !why.empty()) GTEST_SKIP() << why;
  }
  start(c.recursive_parent, c.recursive_parent ? dir.path() : point);
  if (c.mounted_at_start) {
    write_file(point / "before.png", "x");
    ASSERT_TRUE(handler->wait_for({Kind::created, (point / "before.png").string(), "", false}));
    // After unmount the watch is left on the bare mount-point folder; the writes after the next
    // mount must still be seen.
    disk.unmount();
  }
  if (auto why = disk.mount(); !why.empty()) GTEST_SKIP() << why;
  write_file(point / "after.png", "x");
  // Ten seconds are allowed, as noticing a new mount may take longer than an ordinary event.
  EXPECT_TRUE(handler->wait_for({Kind::created, (point / "after.png").string(), "", false}, 10s));
  write_file(point / "later.png", "x");
  EXPECT_TRUE(handler->wait_for({Kind::created, (point / "later.png").string(), "", false}, 10s));
  EXPECT_TRUE(notifier.is_running());
}

INSTANTIATE_TEST_SUITE_P(Ways, MountTest,
                         ::testing::Values(MountCase{"watched_folder_remounted", false, true},
                                           MountCase{"mount_inside_the_tree_remounted", true, true},
                                           MountCase{"mounted_after_the_start", false, false},
                                           MountCase{"mounted_inside_after_the_start", true,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// One inotify instance for the program

int count_entries(const char* folder, const std::function<bool(const std::string&)>& wanted) {
  int n = 0;
  // closedir is the deleter, so the folder is closed on every return. A folder that cannot be
  // opened gives -1.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder), ::closedir);
  if (!d) return -1;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && wanted(name)) ++n;
  }
  return n;
}

// Counts this process's descriptors whose /proc link target reads "anon_inode:inotify", one per
// inotify instance.
int inotify_instances() {
  return count_entries("/proc/self/fd", [](const std::string& name) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + name;
    // readlink writes no terminating NUL, so the string is built from len, and one byte of the
    // buffer is kept spare.
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    return len > 0 && std::string(target, static_cast<std::size_t>(len)) == "anon_inode:inotify";
  });
}

// /proc/self/task has one entry per thread of the process.
int threads() {
  return count_entries("/proc/self/task", [](const std::string&) { return true; });
}

#if defined(__SANITIZE_THREAD__)
constexpr int kToolThreads = 1;  // ThreadSanitizer starts a thread of its own beside the first one
#else
constexpr int kToolThreads = 0;
#endif

// Eight notifiers must add at most one inotify instance and one thread. The bounds are upper
// bounds because an instance and thread made by an earlier test in this process would already be
// counted.
TEST(SharedInstance, EveryNotifierSharesOneInstanceAndOneThread) {
  const int instances_before = inotify_instances(), threads_before = threads();
  constexpr int kWatches = 8;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  std::vector<std::unique_ptr<InotifyNotifier>> notifiers;
  for (int i = 0; i < kWatches; ++i) {
    // The first two watch the same folder: their watch is one in the kernel.
    if (i != 1) dirs.push_back(std::make_unique<TempDir>());
    handlers.push_back(std::make_shared<RecordingHandler>());
    notifiers.push_back(std::make_unique<InotifyNotifier>());
    ASSERT_TRUE(
        notifiers.back()->register_handler(dirs.back()->path().string(), handlers.back(), true));
    notifiers.back()->start();
  }
  EXPECT_LE(inotify_instances() - instances_before, 1);
  EXPECT_LE(threads() - threads_before, 1 + kToolThreads);
  for (std::size_t d = 0; d < dirs.size(); ++d) write_file(dirs[d]->path() / "a.png", "x");
  for (int i = 0; i < kWatches; ++i) {
    // Notifiers 0 and 1 watch dirs[0], and notifier i watches dirs[i-1]; for example, i = 3 maps
    // to dirs[2].
    const fs::path& folder = dirs[static_cast<std::size_t>(i == 0 ? 0 : i - 1)]->path();
    EXPECT_TRUE(handlers[static_cast<std::size_t>(i)]->wait_for(
        {Kind::created, (folder / "a.png").string(), "", false}))
        << i;
  }
  // One of two notifiers on a folder stopping leaves the other's watch in place.
  notifiers[0]->stop();
  // Written after notifier 0 has stopped; only handlers[1] still watches dirs[0].
  write_file(dirs[0]->path() / "b.png", "x");
  EXPECT_TRUE(
      handlers[1]->wait_for({Kind::created, (dirs[0]->path() / "b.png").string(), "", false}));
  for (auto& n : notifiers) n->stop();
}

// Run as another user who has used up every inotify instance it may have: a watch still sees what
// is written, by polling, and says so once.
void watch_without_instances(const fs::path& folder) {
  // Runs in a death-test child. Each exit code from 2 to 8 names the check that failed, and 0
  // means every check held.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
  std::vector<int> taken;
  // Takes instances until inotify_init1 fails, so that 368 can confirm that not one more can be
  // made.
  for (int i = 0; i < 100000; ++i) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  if (::inotify_init1(IN_CLOEXEC) >= 0) _exit(3);
  // With a ManualClock, polling happens only as time is advanced: advance(2s) covers one 2000ms
  // interval.
  auto clock = std::make_shared<ManualClock>();
  int told = 0;
  ChoosingNotifier::Options o;
  o.clock = clock;
  o.poll_interval = 2000ms;
  o.on_no_events = [&](const std::string&) { ++told; };
  auto handler = std::make_shared<RecordingHandler>();
  {
    ChoosingNotifier n(o);
    if (!n.register_handler(folder.string(), handler, true)) _exit(4);
    // A second folder, inside the first, is registered too; the notice counted by on_no_events
    // must still come only once.
    if (!n.register_handler((folder / "sub").string(), std::make_shared<RecordingHandler>(), true))
      _exit(5);
    // The choice must be polling, for the reason that no events can be had.
    if (n.choice_for(folder.string()) != WatchChoice{WatchMethod::polling, WatchReason::no_events})
      _exit(6);
    n.start();
    write_file(folder / "a.png", "x");
    clock->advance(2s);
    if (!RecordingHandler::contains(handler->seen(),
                                    {Kind::created, (folder / "a.png").string(), "", false}))
      _exit(7);
    n.stop();
  }
  _exit(told == 1 ? 0 : 8);
}

// Root is needed to switch users. A limit above 4096 skips the test, which keeps the child's loop
// short.
TEST(SharedInstance, WithoutAnInstanceFoldersArePolledAndTheUserIsToldOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_user_instances") >> limit;
  if (limit <= 0 || limit > 4096) GTEST_SKIP() << "instance limit " << limit;
  TempDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directories(folder / "sub");
  // The folders are opened to all, so the other user can write in them.
  for (const fs::path& p : {dir.path(), folder, folder / "sub"}) fs::permissions(p, fs::perms::all);
  // The threadsafe style runs the death test in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(watch_without_instances(folder), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// The start-up window

TEST(StartUp, FilesWrittenWhileTheTreeIsRegisteredAreOffered) {
  // before.png exists before registration and must not be offered. The during.png files, one in
  // shot and one deeper in shot/pass, must both be reported.
  TempDir dir;
  fs::create_directories(dir.path() / "shot/pass");
  write_file(dir.path() / "shot/before.png", "x");
  auto handler = std::make_shared<WritesWhileRegistered>();
  InotifyNotifier n;
  ASSERT_TRUE(n.register_handler(dir.path().string(), handler, true));
  n.start();
  for (const char* f : {"shot/during.png", "shot/pass/during.png"})
    EXPECT_TRUE(handler->wait_for({Kind::created, (dir.path() / f).string(), "", false})) << f;
  EXPECT_FALSE(RecordingHandler::contains(
      handler->seen(), {Kind::created, (dir.path() / "shot/before.png").string(), "", false}));
  n.stop();
}

}  // namespace
}  // namespace talvex
