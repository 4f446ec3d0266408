#include "core/inotify_notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "support/fs_event_recorder.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FsEvent::Kind;
using test::TempDir;
using test::write_file;

using test::RecordingHandler;
using test::Seen;

class NotifierTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir outside;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  InotifyNotifier notifier;
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }

  void start(bool recursive, const fs::path& root) {
    ASSERT_TRUE(notifier.register_handler(root.string(), handler, recursive));
    notifier.start();
    ASSERT_TRUE(notifier.is_running());
  }
  void TearDown() override {
    notifier.stop();
    EXPECT_TRUE(notifier.wait(5s));
    EXPECT_FALSE(notifier.is_running());
  }
};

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
  for (const auto& s : handler->seen()) EXPECT_EQ(s.src.find("/d/after"), std::string::npos);
}

TEST_F(NotifierTest, NonRecursiveIgnoresSubfolders) {
  fs::create_directory(p("sub"));
  start(false, dir.path());
  write_file(p("sub/inner.png"), "x");
  write_file(p("top.png"), "x");
  ASSERT_TRUE(handler->wait_for({Kind::created, p("top.png"), "", false}));
  std::this_thread::sleep_for(200ms);
  for (const auto& s : handler->seen()) EXPECT_EQ(s.src.find("inner"), std::string::npos);
}

TEST_F(NotifierTest, FolderMovedOutIsNoLongerWatched) {
  // Siblings whose names sort between "d" and "d/..." must not hide d's subfolders.
  for (const char* d : {"d/sub/deeper", "d-x", "d.x", "d x"}) fs::create_directories(p(d));
  start(true, dir.path());
  fs::rename(p("d"), outside.path() / "d");
  ASSERT_TRUE(handler->wait_for({Kind::deleted, p("d"), "", true}));
  write_file(outside.path() / "d/sub/f.png", "x");
  write_file(outside.path() / "d/sub/deeper/g.png", "x");
  write_file(p("d-x/h.png"), "x");
  ASSERT_TRUE(handler->wait_for({Kind::created, p("d-x/h.png"), "", false}));
  std::this_thread::sleep_for(200ms);
  for (const auto& s : handler->seen()) EXPECT_EQ(s.src.find("/d/sub"), std::string::npos) << s.src;
}

TEST_F(NotifierTest, QueueOverflowOffersEveryFileThatAppeared) {
  int queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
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
  handler->hook = [gate, block = p("block")](const FsEvent& e) {
    std::unique_lock lock(gate->m);
    // Draining the backlog takes longer than the rescan's slack, as on a loaded machine.
    if (!gate->slow_path.empty() && e.src_path == gate->slow_path) {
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
    ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->entered; }));
  }
  const int files = queue_limit + queue_limit / 4;  // one event each: past the limit
  for (int i = 0; i < files; ++i) {
    int fd = ::open(p("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    std::lock_guard lock(gate->m);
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

}  // namespace
}  // namespace talvex
