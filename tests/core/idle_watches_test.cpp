// What idle watches cost in threads, and that the threads they share still keep every watch going.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/watcher.h"
#include "report_recorder.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::Recorder;
using test::TempDir;
using test::write_file;

int threads() {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc/self/task"), ::closedir);
  if (!d) return -1;
  while (const dirent* e = ::readdir(d.get())) n += e->d_name[0] != '.';
  return n;
}

#if defined(__SANITIZE_THREAD__)
constexpr int kToolThreads = 1;  // ThreadSanitizer starts a thread of its own beside the first one
#else
constexpr int kToolThreads = 0;
#endif

template <class Pred>
bool within(std::chrono::seconds deadline, Pred pred) {
  const auto end = Steady::now() + deadline;
  while (!pred()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Watches started as the engine starts them, on a thread each that it never waits for; half by
// inotify, half polled. Once registered they hold no thread of their own: the program keeps the
// inotify reader, the scheduler's timer and a worker or two, however many folders it watches.
TEST(IdleWatches, HoldNoThreadOfTheirOwnAndStillReport) {
  constexpr int kWatches = 24;
  constexpr int kShared = 4;  // inotify reader, timer, up to two workers
  const int before = threads();
  auto rec = std::make_shared<Recorder>();
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::shared_ptr<FolderWatcher>> watches;
  for (int i = 0; i < kWatches; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    ChoosingNotifier::Options options;
    options.poll_interval = 1000ms;
    if (i % 2)
      options.choose = [](const std::string&) {
        return WatchChoice{WatchMethod::polling, WatchReason::network};
      };
    watches.push_back(std::make_shared<FolderWatcher>(
        std::vector<std::string>{dirs.back()->path().string()}, std::vector<std::string>{}, true,
        rec->ready(), rec->failure(), "folder", 1, Clock::steady(), options));
  }
  struct StopAll {
    std::vector<std::shared_ptr<FolderWatcher>>& watches;
    ~StopAll() {
      for (auto& w : watches) w->stop();
    }
  } stop_all{watches};
  for (auto& w : watches) std::thread([w] { w->start(); }).detach();
  ASSERT_TRUE(within(20s, [&] {
    for (auto& w : watches)
      if (!w->is_running()) return false;
    return true;
  }));
  EXPECT_TRUE(within(20s, [&] { return threads() - before <= kShared + kToolThreads; }))
      << threads() - before << " threads more for " << kWatches << " idle watches";

  // Shared threads, but every kind of watch still reports.
  write_file(dirs[0]->path() / "events.png", "x");
  write_file(dirs[1]->path() / "polled.png", "x");
  ASSERT_TRUE(rec->wait_for(2, 30s));
  std::multiset<std::string> names;
  for (const auto& r : rec->reports()) names.insert(r.name);
  EXPECT_EQ(names, (std::multiset<std::string>{"events.png", "polled.png"}));
}

}  // namespace
}  // namespace talvex
