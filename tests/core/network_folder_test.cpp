// A watch on a network share, played by a FUSE mount of a local folder: what the tests write into
// the folder underneath reaches the mount the way another machine's writes reach a share, and
// inotify on the mount never hears of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/config.h"
#include "core/inotify_notifier.h"
#include "core/watcher.h"
#include "engine/engine.h"
#include "support/fs_event_recorder.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;
using test::write_file;

// Runs `command` through the shell; its exit status, and its output in `output`.
int run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 256> buf{};
  std::string out;
  while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  int status = ::pclose(pipe);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";  // our own temporary paths: no quote inside
}

bool is_fuse_mount(const fs::path& p) {
  struct statfs st {};
  return ::statfs(p.c_str(), &st) == 0 && static_cast<std::uint32_t>(st.f_type) == 0x65735546u;
}

// A bindfs mount of `share()` on `mount()`, unmounted when the object goes, whatever happened.
// Its server runs in the foreground as our child, so a test can stop it like a share that no
// longer answers.
class FuseShare {
 public:
  FuseShare() {
    fs::create_directory(share());
    fs::create_directory(mount());
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      _skip = "FUSE cannot be mounted here: no usable /dev/fuse";
      return;
    }
    if (run("command -v bindfs") != 0) {
      _skip = "bindfs is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    if (!mount_again()) _skip = "bindfs could not mount a folder";
  }
  ~FuseShare() { unmount(); }

  // The share as a client sees it when the server goes away: the empty mount point is left.
  void unmount() {
    if (_server <= 0) return;
    resume_server();
    if (run("fusermount3 -u " + quoted(mount())) != 0 &&
        run("fusermount3 -u -z " + quoted(mount())) != 0)
      run("umount -l " + quoted(mount()));
    end_server();
  }
  bool mount_again() {
    _server = ::fork();
    if (_server == 0) {
      ::execlp("bindfs", "bindfs", "-f", share().c_str(), mount().c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = Clock::now() + 10s;
    while (_server > 0 && !is_fuse_mount(mount()) && Clock::now() < deadline) {
      if (::waitpid(_server, nullptr, WNOHANG) == _server) _server = -1;
      std::this_thread::sleep_for(10ms);
    }
    if (_server > 0 && is_fuse_mount(mount())) return true;
    end_server();
    return false;
  }
  FuseShare(const FuseShare&) = delete;
  FuseShare& operator=(const FuseShare&) = delete;

  const std::string& skip_reason() const { return _skip; }
  fs::path share() const { return _dir.path() / "share"; }
  fs::path mount() const { return _dir.path() / "mnt"; }

  // The share stops answering: every call that reaches its server waits until it resumes.
  void stop_server() { ::kill(_server, SIGSTOP); }
  void resume_server() {
    if (_server > 0) ::kill(_server, SIGCONT);
  }

 private:
  // Unmounted, the foreground server ends by itself; one that does not is ended.
  void end_server() {
    if (_server <= 0) return;
    auto deadline = Clock::now() + 5s;
    while (::waitpid(_server, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(_server, SIGKILL);
        ::waitpid(_server, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    _server = -1;
  }

  TempDir _dir;
  pid_t _server = -1;
  std::string _skip;
};

class NetworkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  }
  FuseShare share;
};

struct Report {
  std::string path, name, reason;
};

// Held by the callbacks, so a report that comes late never touches freed state.
class Reports : public std::enable_shared_from_this<Reports> {
 public:
  ReadyCallback ready() {
    return [self = shared_from_this()](const std::string& path, const std::string& name,
                                       const std::string&, const std::string&) {
      self->add({path, name, ""});
    };
  }
  FailureCallback failure() {
    return [self = shared_from_this()](const std::string& path, const std::string& name,
                                       const std::string&, const std::string&,
                                       const std::string& reason) {
      self->add({path, name, reason});
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return _all.size() >= count; });
  }
  std::vector<Report> all() {
    std::lock_guard lock(_mutex);
    return _all;
  }

 private:
  void add(Report r) {
    std::lock_guard lock(_mutex);
    _all.push_back(std::move(r));
    _cv.notify_all();
  }
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<Report> _all;
};

class CountingHandler : public FsEventHandler {
 public:
  void on_created(const FsEvent& e) override { add(e.src_path); }
  void on_modified(const FsEvent& e) override { add(e.src_path); }
  void on_moved(const FsEvent& e) override { add(e.dest_path); }
  void on_deleted(const FsEvent& e) override { add(e.src_path); }
  std::set<std::string> paths() {
    std::lock_guard lock(_mutex);
    return _paths;
  }

 private:
  void add(const std::string& p) {
    std::lock_guard lock(_mutex);
    _paths.insert(p);
  }
  std::mutex _mutex;
  std::set<std::string> _paths;
};

TEST_F(NetworkFolderTest, EveryFinishedFileOnTheShareIsReportedOnce) {
  const fs::path mnt = share.mount();
  auto reports = std::make_shared<Reports>();
  FolderWatcher watcher({mnt.string()}, {}, true, reports->ready(), reports->failure(), "folder",
                        1);
  EXPECT_EQ(watcher.watch_choice(), (WatchChoice{WatchMethod::polling, WatchReason::fuse}));
  std::thread watch([&] { watcher.start(); });
  struct Stop {
    FolderWatcher& w;
    std::thread& t;
    ~Stop() {
      w.stop();
      t.join();
    }
  } stop{watcher, watch};
  auto deadline = Clock::now() + 10s;
  while (!watcher.is_running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(watcher.is_running());

  // What inotify on the mount makes of the same writes.
  auto heard = std::make_shared<CountingHandler>();
  InotifyNotifier inotify;
  ASSERT_TRUE(inotify.register_handler(mnt.string(), heard, true));
  inotify.start();

  fs::create_directory(share.share() / "shots");
  write_file(share.share() / "frame.png", std::string(5000, 'f'));
  write_file(share.share() / "shots/beauty.exr", std::string(8000, 'b'));
  write_file(mnt / "through_mount.png", std::string(3000, 'm'));

  ASSERT_TRUE(reports->wait_for(3, 20s));
  // A second report would follow a later scan: after the 3 s guard and another scan interval.
  std::this_thread::sleep_for(6s);
  inotify.stop();
  std::multiset<std::string> names, paths;
  for (const auto& r : reports->all()) {
    EXPECT_EQ(r.reason, "") << r.name;
    names.insert(r.name);
    paths.insert(r.path);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"frame.png", "beauty.exr", "through_mount.png"}));
  EXPECT_EQ(paths, (std::multiset<std::string>{(mnt / "frame.png").string(),
                                               (mnt / "shots/beauty.exr").string(),
                                               (mnt / "through_mount.png").string()}));
  // The premise: inotify on the mount missed the writes underneath it.
  EXPECT_EQ(heard->paths().count((mnt / "frame.png").string()), 0u);
  EXPECT_EQ(heard->paths().count((mnt / "shots/beauty.exr").string()), 0u);
}

// A share mounted inside a local tree, there when the watch starts or mounted later: what lies on
// it is polled, so what another machine writes there is seen, and the rest keeps its events.
TEST_F(NetworkFolderTest, AShareInsideALocalTreeIsPolledAndTheRestKeepsItsEvents) {
  const fs::path root = share.mount().parent_path();
  const std::string mnt = share.mount().string();
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "mounted at the start" : "mounted after the start");
    const std::string name = at_start ? "early.png" : "late.png";
    if (!at_start) share.unmount();
    std::mutex mutex;
    std::vector<std::string> told;
    ChoosingNotifier::Options options;
    options.poll_interval = 50ms;
    options.on_polled_mount = [&](const std::string& dir) {
      std::lock_guard lock(mutex);
      told.push_back(dir);
    };
    auto handler = std::make_shared<test::RecordingHandler>();
    ChoosingNotifier notifier(options);
    ASSERT_TRUE(notifier.register_handler(root.string(), handler, true));
    notifier.start();
    if (!at_start) {
      ASSERT_TRUE(share.mount_again());
    }
    const WatchChoice polled{WatchMethod::polling, WatchReason::fuse};
    auto deadline = Clock::now() + 10s;
    while (notifier.choice_for(mnt) != polled && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(notifier.choice_for(mnt), polled);
    EXPECT_EQ(notifier.choice_for(root.string()), WatchChoice{});

    write_file(share.share() / name, "rendered elsewhere");
    EXPECT_TRUE(handler->wait_for({FsEvent::Kind::created, mnt + "/" + name, "", false}, 10s));
    write_file(root / ("local_" + name), "rendered here");
    EXPECT_TRUE(handler->wait_for(
        {FsEvent::Kind::created, (root / ("local_" + name)).string(), "", false}, 10s));
    notifier.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, std::vector<std::string>{mnt});
  }
}

// A share that stops answering blocks every stat and open on it. Those calls must hold up only
// the watch of that share: a local watch beside it still reports on time.
TEST_F(NetworkFolderTest, AStalledShareHoldsUpNoOtherWatch) {
  auto share_reports = std::make_shared<Reports>();
  FolderWatcher on_share({share.mount().string()}, {}, true, share_reports->ready(),
                         share_reports->failure(), "folder", 1);
  TempDir local;
  auto local_reports = std::make_shared<Reports>();
  FolderWatcher on_disk({local.path().string()}, {}, true, local_reports->ready(),
                        local_reports->failure(), "folder", 1);
  std::thread share_thread([&] { on_share.start(); });
  std::thread local_thread([&] { on_disk.start(); });
  struct Cleanup {
    FuseShare& share;
    FolderWatcher& a;
    FolderWatcher& b;
    std::thread& ta;
    std::thread& tb;
    ~Cleanup() {
      share.resume_server();  // first, so that every blocked call returns
      a.stop();
      b.stop();
      ta.join();
      tb.join();
    }
  } cleanup{share, on_share, on_disk, share_thread, local_thread};
  auto deadline = Clock::now() + 10s;
  while (!(on_share.is_running() && on_disk.is_running()) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(on_share.is_running() && on_disk.is_running());

  // More renders under test on the share than there were shared detection threads, arriving in
  // one folder at once so that one scan offers them all.
  constexpr std::size_t kOnShare = 8;
  const fs::path batch = share.share().parent_path() / "batch";
  fs::create_directory(batch);
  for (std::size_t i = 0; i < kOnShare; ++i)
    write_file(batch / ("still_" + std::to_string(i) + ".png"), "rendered elsewhere");
  fs::rename(batch, share.share() / "batch");
  const auto& share_handler = on_share.handlers().at(0);
  deadline = Clock::now() + 20s;
  while (share_handler->pending_count() < kOnShare && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(share_handler->pending_count(), kOnShare);
  share.stop_server();

  write_file(local.path() / "local.png", "finished here");
  // A local image passes after three reads a second apart; the share must not add to that.
  ASSERT_TRUE(local_reports->wait_for(1, 10s));
  auto reports = local_reports->all();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "local.png");
  EXPECT_EQ(reports[0].reason, "");
  // The premise: the share's renders, due to pass before it, are held up.
  EXPECT_EQ(share_reports->all().size(), 0u);
}

// A share that drops out in the middle of a render and comes back: the render is reported once
// when it is finished, never as failed or stalled.
TEST_F(NetworkFolderTest, AShareThatDropsOutDuringARenderGivesOneReport) {
  enum class Way { stopped_and_continued, unmounted_and_remounted };
  for (Way way : {Way::stopped_and_continued, Way::unmounted_and_remounted}) {
    const bool unmount = way == Way::unmounted_and_remounted;
    SCOPED_TRACE(unmount ? "unmounted" : "stopped");
    const std::string name = unmount ? "second.mov" : "first.mov";
    auto reports = std::make_shared<Reports>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> reachability;
    FolderWatcher watcher({share.mount().string()}, {}, true, reports->ready(), reports->failure(),
                          "folder", 1);
    watcher.set_reachability_callback([&](const std::string&, bool reachable) {
      std::lock_guard lock(mutex);
      reachability.push_back(reachable);
      changed.notify_all();
    });
    std::thread thread([&] { watcher.start(); });
    struct Stop {
      FuseShare& share;
      FolderWatcher& w;
      std::thread& t;
      ~Stop() {
        share.resume_server();
        w.stop();
        t.join();
      }
    } stop{share, watcher, thread};
    auto deadline = Clock::now() + 10s;
    while (!watcher.is_running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(watcher.is_running());

    write_file(share.share() / name, "first half");
    const auto& handler = watcher.handlers().at(0);
    deadline = Clock::now() + 20s;
    while (handler->pending_count() == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(handler->pending_count(), 1u);
    if (unmount) {
      share.unmount();
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !reachability.empty(); }));
    } else {
      share.stop_server();
    }
    write_file(share.share() / name, "first half and the second half");
    if (unmount)
      ASSERT_TRUE(share.mount_again());
    else
      share.resume_server();

    ASSERT_TRUE(reports->wait_for(1, 30s));
    deadline = Clock::now() + 20s;
    while (handler->pending_count() != 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Anything more would come from a scan after the return: one more interval and the guard.
    std::this_thread::sleep_for(4s);
    auto all = reports->all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, name);
    EXPECT_EQ(all[0].reason, "");
    std::lock_guard lock(mutex);
    if (unmount) {
      EXPECT_EQ(reachability, (std::vector<bool>{false, true}));
    } else {
      // A stopped server makes calls wait, not fail: nothing to say about reachability.
      EXPECT_TRUE(reachability.empty());
    }
  }
}

// The engine as the window sees it: only the log lines matter here.
class LogWindow : public EngineWindow, public EngineWatcherPage {
 public:
  EngineWatcherPage* watcher_page() override { return this; }
  void append_log(const QString& html, const QString&) override { logs.push_back(html); }
  void set_buttons_state(const QString&, bool) override {}
  void connect_requests(QObject*, Requests) override {}
  std::vector<QString> logs;
};

TEST_F(NetworkFolderTest, TheActivityLogNamesThePollingAfterTheStart) {
  test::TempHome home;
  LogWindow window;
  AppEngine engine(&window);
  Record request = DEFAULT_CONFIG();
  request["watch_folder"] = share.mount().string();
  request["targets"] = {{{"type", "ntfy"}, {"topic", "t"}}};
  engine._start_watching(MAIN_FOLDER_ID, request);
  ASSERT_GE(window.logs.size(), 2u);
  EXPECT_EQ(
      window.logs[window.logs.size() - 2],
      log_line_html(QString::fromStdString("▶  Started watching folder: " + share.mount().string()),
                    "#007AFF"));
  EXPECT_EQ(window.logs.back(), log_line_html("Polling every 2 s (FUSE folder)", "#c1c6d7"));
  engine.shutdown();
}

}  // namespace
}  // namespace talvex
