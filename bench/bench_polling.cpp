// Polling cost and latency.
// 1. One scan over trees of 1,000, 10,000 and 100,000 files (100 per folder, under the system
//    temporary folder, removed afterwards): wall and CPU time of the first scan (which builds
//    the snapshot) and of a repeat scan over an unchanged tree, per file, and the snapshot's
//    memory. The repeat scan twice: reading every folder (as every scan did before folders with
//    unchanged times were skipped), and skipping them, with the folders read and the stats made.
// 2. Latency from a file finishing to its ready report, polling every 2 s, beside the same
//    measure with inotify events.
// Usage: bench_polling [largest_tree]  (default 100000)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/inotify_notifier.h"
#include "core/polling_notifier.h"
#include "core/watcher.h"
#include "report.h"
#include "support/process_stats.h"
#include "support/temp_home.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU seconds of the calling thread only, so work done on any other thread is not counted; the
// scans timed with it run on this thread through register_handler and scan_now.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Counts every event delivered. A tree nobody changes should yield none, so a nonzero count is
// reported as unexpected after the scans.
class NullHandler : public talvex::FsEventHandler {
 public:
  void on_created(const talvex::FsEvent&) override { ++events; }
  void on_modified(const talvex::FsEvent&) override { ++events; }
  void on_moved(const talvex::FsEvent&) override { ++events; }
  void on_deleted(const talvex::FsEvent&) override { ++events; }
  long events = 0;
};

// File i goes to shot_(i/1000)/pass_(i/100), so there are 100 files per pass folder and 10 pass
// folders per shot; for example, i = 1234 becomes shot_1/pass_12/frame_1234.exr.
void make_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    fs::path dir =
        root / ("shot_" + std::to_string(i / 1000)) / ("pass_" + std::to_string(i / 100));
    // The folder is created only for the first file of each pass, which relies on i counting up
    // from 0 in order.
    if (i % 100 == 0) fs::create_directories(dir);
    std::string name = (dir / ("frame_" + std::to_string(i) + ".exr")).string();
    // A file that cannot be opened is passed over without a message. Each file that is created
    // holds 3 bytes.
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] auto w = ::write(fd, "exr", 3);
      ::close(fd);
    }
  }
}

// wall and cpu start at 1e9 so that the first std::min takes the first measured value. cost holds
// the counts of the last scan, not of the fastest one.
struct Repeat {
  double wall = 1e9;
  double cpu = 1e9;
  talvex::PollingNotifier::ScanCost cost;
};

// The best of a few repeat scans, an interval apart on `clock`: the figure of a scan the
// machine's other work did not slow.
Repeat repeat_scans(talvex::PollingNotifier& notifier, talvex::ManualClock& clock) {
  Repeat best;
  for (int r = 0; r < 5; ++r) {
    // The manual clock is the notifier's own, so each scan sees two seconds pass, as it would
    // between real polls.
    clock.advance(std::chrono::seconds(2));
    auto t = Clock::now();
    double c = thread_cpu();
    notifier.scan_now();
    best.wall = std::min(best.wall, secs(Clock::now() - t));
    best.cpu = std::min(best.cpu, thread_cpu() - c);
    best.cost = notifier.last_scan_cost();
  }
  return best;
}

void scan_costs(talvex::bench::Report& report, int largest) {
  std::printf("%8s | %10s %8s %8s | %24s | %33s | %11s\n", "files", "first scan", "CPU", "per file",
              "repeat, every folder read", "repeat, unchanged folders skipped", "snapshot");
  // The sizes ascend, so break ends the loop at the first one above `largest`; with largest =
  // 10000, the runs are for 1000 and 10000.
  for (int files : {1000, 10000, 100000}) {
    if (files > largest) break;
    talvex::test::TempDir dir;
    make_tree(dir.path(), files);
    auto handler = std::make_shared<NullHandler>();
    auto clock = std::make_shared<talvex::ManualClock>();
    // The third option is false here and true for `skipping`, which matches the table's columns:
    // every folder read, and unchanged folders skipped.
    talvex::PollingNotifier notifier(
        talvex::PollingNotifier::Options{talvex::kDefaultPollInterval, clock, false});
    // VmRSS is in kB. The growth across registration is printed in MB as the snapshot's memory.
    long rss_before = talvex::test::proc_status("VmRSS:");
    auto t0 = Clock::now();
    double c0 = thread_cpu();
    // Registration runs the first scan and builds the snapshot, which is what this timing covers.
    // A failure returns from the whole function, so larger trees are not tried.
    if (!notifier.register_handler(dir.path().string(), handler, true)) {
      std::printf("cannot scan %s\n", dir.path().c_str());
      return;
    }
    double first_wall = secs(Clock::now() - t0), first_cpu = thread_cpu() - c0;
    long rss_after = talvex::test::proc_status("VmRSS:");
    const Repeat full = repeat_scans(notifier, *clock);

    // This notifier shares the clock and handler but builds its own snapshot when it registers.
    talvex::PollingNotifier skipping(
        talvex::PollingNotifier::Options{talvex::kDefaultPollInterval, clock, true});
    skipping.register_handler(dir.path().string(), handler, true);
    // Each folder is read once more before its times are trusted.
    clock->advance(std::chrono::seconds(2));
    // This scan is kept outside repeat_scans so that its cost never enters the best figure.
    skipping.scan_now();
    const Repeat skipped = repeat_scans(skipping, *clock);

    std::printf(
        "%8d | %7.1f ms %5.1f ms %5.2f us | %7.1f ms %5.1f ms %5.2f us |"
        " %7.2f ms %5.2f ms %5zu dirs %6zu stats | %8.1f MB\n",
        files, first_wall * 1e3, first_cpu * 1e3, first_wall * 1e6 / files, full.wall * 1e3,
        full.cpu * 1e3, full.wall * 1e6 / files, skipped.wall * 1e3, skipped.cpu * 1e3,
        skipped.cost.folders_read, skipped.cost.stats, (rss_after - rss_before) / 1024.0);
    const std::string n = std::to_string(files) + " files";
    report.add("repeat scan per file, " + n, full.wall * 1e6 / files, "us");
    report.add("repeat scan, every folder read, " + n, full.wall * 1e3, "ms");
    report.add("repeat scan, unchanged folders skipped, " + n, skipped.wall * 1e3, "ms");
    report.add("repeat scan CPU, every folder read, " + n, full.cpu * 1e3, "ms");
    report.add("repeat scan CPU, unchanged folders skipped, " + n, skipped.cpu * 1e3, "ms");
    report.add("stats per repeat scan, every folder read, " + n,
               static_cast<double>(full.cost.stats), "stats");
    report.add("stats per repeat scan, unchanged folders skipped, " + n,
               static_cast<double>(skipped.cost.stats), "stats");
    // The full scan only needs at least `files` entries. The two notifiers must agree exactly.
    if (handler->events != 0 || full.cost.entries < static_cast<std::size_t>(files) ||
        skipped.cost.entries != full.cost.entries)
      std::printf("  unexpected: %ld events, %zu and %zu entries seen\n", handler->events,
                  full.cost.entries, skipped.cost.entries);
  }
}

// Ready latencies of `count` finished files written at spread-out moments.
std::vector<double> latencies(std::unique_ptr<talvex::FsNotifier> notifier, int count) {
  talvex::test::TempDir dir;
  std::mutex m;
  std::map<std::string, Clock::time_point> ready;
  // The callback stores the last time each path was reported. The lock keeps `ready` consistent
  // between the notifier's reporting calls and the waiting loop below.
  auto handler = std::make_shared<talvex::RenderEventHandler>(
      dir.path().string(), std::vector<std::string>{},
      [&](const std::string& path, const std::string&, const std::string&, const std::string&) {
        std::lock_guard lock(m);
        ready[path] = Clock::now();
      },
      nullptr, "folder", 20);
  // false: only the top folder is watched, which is where the files are written.
  notifier->register_handler(dir.path().string(), handler, false);
  notifier->start();
  std::map<std::string, Clock::time_point> finished;
  for (int i = 0; i < count; ++i) {
    std::string path = (dir.path() / ("still_v" + std::to_string(i) + "_final.png")).string();
    talvex::test::write_file(path, std::string(64 * 1024, 'p'));
    // Finishing is stamped after write_file returns, so the latency runs from a complete file to
    // its report.
    finished[path] = Clock::now();
    // 730 ms is not a multiple of the 2 s poll, so files land at different points of the cycle: 0,
    // 0.73, 1.46 and then 2.19 s, which is 0.19 s into the next cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(730));  // walks across the scan phase
  }
  // After 30 s the wait gives up. Files that were never reported are then simply absent from the
  // result.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(m);
      if (ready.size() >= finished.size() || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The notifier is stopped and joined before `ready` is read.
  notifier->stop();
  notifier->join();
  std::vector<double> out;
  std::lock_guard lock(m);
  // Only reported files give a latency, so `out` can hold fewer than `count` values.
  for (const auto& [path, at] : finished)
    if (auto it = ready.find(path); it != ready.end()) out.push_back(secs(it->second - at));
  // Sorting lets print_latency take the minimum from the front, the maximum from the back and the
  // median at size/2.
  std::sort(out.begin(), out.end());
  return out;
}

void print_latency(talvex::bench::Report& report, const char* what, const std::vector<double>& l,
                   int count) {
  // With no latencies, nothing is added to the report.
  if (l.empty()) {
    std::printf("%-22s no report\n", what);
    return;
  }
  std::printf("%-22s min %.2f s  median %.2f s  max %.2f s  (%zu of %d reported)\n", what,
              l.front(), l[l.size() / 2], l.back(), l.size(), count);
  report.add(std::string("ready latency median, ") + what, l[l.size() / 2], "s");
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from atoi, and then every tree size is skipped.
  const int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
  talvex::bench::Report report("bench_polling");
  std::printf("one polling scan (readdir + fstatat, no file opened), warm cache:\n");
  scan_costs(report, largest);

  // Twelve files spaced 730 ms apart take about 8.8 s to write.
  constexpr int kFiles = 12;
  std::printf("\nfile finished -> ready report (.png, stability test 3 s):\n");
  // Both runs use default-constructed notifiers, each with a temporary folder of its own.
  print_latency(report, "polling every 2 s:",
                latencies(std::make_unique<talvex::PollingNotifier>(), kFiles), kFiles);
  print_latency(report,
                "inotify events:", latencies(std::make_unique<talvex::InotifyNotifier>(), kFiles),
                kFiles);
  return 0;
}
