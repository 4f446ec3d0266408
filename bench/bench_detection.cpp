// Burst detection: 2,000 numbered frames and 200 plain files copied at once into a watched folder.
// Prints the time to the last ready report, peak threads, peak RSS and CPU seconds, and checks
// that every plain file was reported once and the frames as one sequence of 2,000.
// Usage: bench_detection [wait_time_seconds]  (default 20, the program's default)

#include <atomic>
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

#include "core/watcher.h"
#include "report.h"
#include "support/process_stats.h"
#include "support/temp_home.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kFrames is also written into the expected report text "completed (2000 frames)" further down, so
// changing it means changing that string too.
constexpr int kFrames = 2000;
constexpr int kPlain = 200;

// Four-digit, zero-padded numbers behind a shared prefix (7 gives beauty_0007.exr, 2000 gives
// beauty_2000.exr); the checks below expect the watcher to report these as one "beauty_[SEQ].exr"
// sequence rather than as 2,000 files.
std::string frame_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "beauty_%04d.exr", i);
  return buf;
}

// Odd numbers get .mov and even numbers .png (3 gives plate_003_final.mov); every name starts with
// "plate_", and on_ready counts plain files by that prefix.
std::string plain_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "plate_%03d_final.%s", i, i % 2 ? "mov" : "png");
  return buf;
}

}  // namespace

// atof gives 0 for a non-numeric argument, so the watcher then runs with a wait time of zero.
int main(int argc, char** argv) {
  const double wait_time = argc > 1 ? std::atof(argv[1]) : 20;
  talvex::test::TempDir staging, watched;
  talvex::test::write_file(staging.path() / "frame", std::string(16 * 1024, 'f'));
  talvex::test::write_file(staging.path() / "plain", std::string(256 * 1024, 'p'));

  // m guards ready, failures and last_ready, which the watcher's callbacks write on other threads
  // and main reads at the end.
  std::mutex m;
  std::map<std::string, int> ready;
  std::vector<std::string> failures;
  // These are atomic so the polling loop in main can read them without taking m.
  std::atomic<int> done_plain{0}, completed{0};
  Clock::time_point last_ready;
  auto on_ready = [&](const std::string&, const std::string& name, const std::string&,
                      const std::string&) {
    std::lock_guard lock(m);
    ready[name]++;
    last_ready = Clock::now();
    if (name.rfind("plate_", 0) == 0) ++done_plain;
    if (name.find("[SEQ]") != std::string::npos && name.find(" completed (") != std::string::npos)
      ++completed;
  };
  auto on_failed = [&](const std::string&, const std::string& name, const std::string&,
                       const std::string&, const std::string& reason) {
    std::lock_guard lock(m);
    failures.push_back(name + ": " + reason);
  };

  talvex::FolderWatcher watcher({watched.path().string()}, {}, false, on_ready, on_failed, "folder",
                                wait_time);
  // start() runs on its own thread and returns only after stop(). Main spins on is_running() so no
  // copy lands before the folder is watched.
  std::thread watch([&] { watcher.start(); });
  while (!watcher.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  // The thread count is sampled every 5 ms, so a thread that lives and dies between two samples is
  // not counted.
  std::thread sampler([&] {
    while (sampling) {
      long t = talvex::test::proc_status("Threads:");
      if (t > peak_threads) peak_threads = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // CPU is counted from before the first copy to the end of the settle wait, so it includes this
  // thread's copying and the sampler.
  const double cpu_before = talvex::test::process_cpu_seconds();
  const auto begun = Clock::now();
  for (int i = 1; i <= kFrames; ++i)
    fs::copy_file(staging.path() / "frame", watched.path() / frame_name(i));
  for (int i = 1; i <= kPlain; ++i)
    fs::copy_file(staging.path() / "plain", watched.path() / plain_name(i));
  const auto copied = Clock::now();

  // For the default wait time of 20 s the deadline is 3 × 20 + 120 = 180 s after the last copy.
  const auto deadline = copied + std::chrono::duration<double>(wait_time * 3 + 120);
  while ((done_plain < kPlain || completed < 1) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Anything more (a duplicate, a second completion) would come within one wait time.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait_time, 5.0) + 1));
  // CPU is read before the sampler and the watcher stop, so their shutdown is not counted.
  const double cpu = talvex::test::process_cpu_seconds() - cpu_before;
  sampling = false;
  sampler.join();
  // stop() has to come before join(), because the watch thread only leaves start() once stop() is
  // called.
  watcher.stop();
  watch.join();

  using secs = std::chrono::duration<double>;
  // Both the sampler and the watch thread have been joined by now, so this lock is held to the end
  // of main without contention.
  std::lock_guard lock(m);
  std::printf("burst: %d frames + %d plain files, wait time %g s\n", kFrames, kPlain, wait_time);
  std::printf("copy time:              %.2f s\n", secs(copied - begun).count());
  std::printf("time to last ready:     %.2f s (from the first copy)\n",
              secs(last_ready - begun).count());
  std::printf("peak threads:           %ld\n", peak_threads.load());
  std::printf("peak RSS:               %.1f MB\n", talvex::test::proc_status("VmHWM:") / 1024.0);
  std::printf("CPU:                    %.2f s\n", cpu);

  bool ok = failures.empty();
  for (const auto& f : failures) std::printf("unexpected failure: %s\n", f.c_str());
  for (int i = 1; i <= kPlain; ++i) {
    // count() is tested before operator[] so a missing name is not inserted into ready. Such an
    // insert would change ready.size(), which is checked below.
    int n = ready.count(plain_name(i)) ? ready[plain_name(i)] : 0;
    if (n != 1) {
      ok = false;
      std::printf("%s reported %d times\n", plain_name(i).c_str(), n);
    }
  }
  const std::string started = "beauty_[SEQ].exr started";
  const std::string finished = "beauty_[SEQ].exr completed (2000 frames)";
  // ready must hold exactly the 200 plain names plus the two sequence reports. Any extra name,
  // such as a per-frame report or a second sequence, fails the run.
  if (ready[started] != 1 || ready[finished] != 1 || ready.size() != kPlain + 2) {
    ok = false;
    for (const auto& [name, n] : ready)
      if (name.rfind("plate_", 0) != 0) std::printf("reported %dx: %s\n", n, name.c_str());
  }
  std::printf("counts:                 %s\n", ok ? "OK" : "WRONG");
  talvex::bench::Report report("bench_detection");
  report.add("burst: time to last ready", secs(last_ready - begun).count(), "s");
  report.add("burst: peak threads", static_cast<double>(peak_threads.load()), "");
  report.add("burst: peak RSS", talvex::test::proc_status("VmHWM:") / 1024.0, "MB");
  report.add("burst: CPU", cpu, "s");
  // This entry is reported as 0 or 1 against a target of 0, so any wrong count shows as missed.
  report.add("burst: wrong reports", ok ? 0 : 1, "", 0, talvex::bench::Better::lower);
  return ok ? 0 : 1;
}
