// A studio-sized setup.
// 1. 200 folders watched at once by the headless engine, idle: the threads the program holds
//    beyond what Qt had started, CPU over an idle interval, inotify instances.
// 2. 1,000,000 files in 20,000 folders on a tmpfs the benchmark mounts: polled (first scan, a
//    repeat scan with nothing changed, the snapshot's memory) and by inotify (registration of
//    every folder, memory beyond the kernel's).
// 3. The engine's start with 10,000 deliveries waiting in the outbox: time on the GUI thread and
//    memory, against the start with an empty outbox.
// Times are CPU times where the machine's other work could stretch a wall time.
// Usage: bench_scale [--quick]  (--quick: 100,000 files in 2,000 folders, a shorter idle)
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/record_id.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/inotify_notifier.h"
#include "core/polling_notifier.h"
#include "engine/engine.h"
#include "engine/outbox.h"
#include "report.h"
#include "support/process_stats.h"
#include "support/temp_home.h"

using namespace talvex;
using bench::Better;

namespace {
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double secs(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Bytes the heap hands out now: what a structure costs, without the allocator's slack.
double heap_bytes() {
  return static_cast<double>(mallinfo2().uordblks);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// CPU seconds of each thread, by thread id.
std::map<int, double> thread_cpu_all() {
  std::map<int, double> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15; ++i) {
      rest >> field;
      if (i >= 14) ticks += std::stod(field);
    }
    out[std::stoi(task.path().filename().string())] =
        ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return out;
}

int inotify_instances() {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Lets the event loop run for `seconds` of wall time, waking for nothing of its own.
void spin(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

Record target_nobody_answers() {
  return Record{{"type", "discord"}, {"webhook_url", "http://127.0.0.1:1/unused"}};
}

// ---- 1. Many idle watches

void idle_watches(bench::Report& report, int folders, int idle_s) {
  const int qt_threads = static_cast<int>(thread_names().size());
  test::TempDir root;
  AppEngine engine(nullptr);
  for (int i = 0; i < folders; ++i) {
    const fs::path dir = root.path() / ("shot_" + std::to_string(i));
    fs::create_directories(dir / "renders");
    Record settings = DEFAULT_CONFIG();
    settings["watch_folder"] = dir.string();
    settings["targets"] = Record::array({target_nobody_answers()});
    engine._start_watching(QStringLiteral("folder-%1").arg(i), settings);
  }
  spin(6);  // the watch threads end once registered; the detection threads settle
  const auto names = thread_names();
  const int ours = static_cast<int>(names.size()) - qt_threads;
  std::map<std::string, int> by_name;
  for (const auto& n : names) ++by_name[n];
  std::printf("%d folders watched: %zu threads (%d before the engine):", folders, names.size(),
              qt_threads);
  for (const auto& [name, count] : by_name) std::printf(" %s x%d", name.c_str(), count);
  std::printf("\n");

  const double cpu0 = test::process_cpu_seconds();
  const auto per_thread0 = thread_cpu_all();
  const auto t0 = Steady::now();
  spin(idle_s);
  const double cpu = test::process_cpu_seconds() - cpu0;
  std::printf("idle CPU by thread (ms):");
  for (const auto& [tid, c] : thread_cpu_all())
    std::printf(" %s%d: %.0f", tid == ::getpid() ? "main " : "", tid,
                (c - (per_thread0.count(tid) ? per_thread0.at(tid) : 0)) * 1e3);
  std::printf("\n");
  const double wall = secs(Steady::now() - t0);
  const int instances = inotify_instances();
  std::printf("idle %.0f s: CPU %.3f s (%.3f %% of a core); %d inotify instance(s)\n", wall, cpu,
              cpu / wall * 100, instances);
  const std::string n = std::to_string(folders) + " folders watched";
  report.add("threads beyond Qt's own, " + n, ours, "threads", 8, Better::lower);
  report.add("idle CPU, " + n, cpu / wall * 100, "% of a core", 0.2, Better::lower);
  report.add("inotify instances, " + n, instances, "", 1, Better::lower);
  engine.shutdown();
}

// ---- 2. A big tree

// A tmpfs of our own, so that the tree's size is the benchmark's and no disk is touched. Falls
// back to the temporary folder where mounting is not allowed.
class Tmpfs {
 public:
  explicit Tmpfs(const fs::path& at) : _at(at) {
    fs::create_directories(at);
    _mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2g,nr_inodes=4m") == 0;
    if (!_mounted)
      std::printf("no tmpfs (%s): the tree goes on %s\n", std::strerror(errno), at.c_str());
  }
  ~Tmpfs() {
    if (_mounted) ::umount2(_at.c_str(), MNT_DETACH);
  }

 private:
  fs::path _at;
  bool _mounted = false;
};

// `files` empty files, `per_folder` to a folder, 100 folders to a shot.
void make_tree(const fs::path& root, int files, int per_folder) {
  for (int f = 0; f * per_folder < files; ++f) {
    const fs::path dir = root / ("shot_" + std::to_string(f / 100)) / ("pass_" + std::to_string(f));
    fs::create_directories(dir);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < per_folder && f * per_folder + i < files; ++i) {
      const std::string name = "beauty_v012." + std::to_string(1000 + i) + ".exr";
      ::mknodat(dfd, name.c_str(), S_IFREG | 0644, 0);
    }
    ::close(dfd);
  }
}

class NullHandler : public FsEventHandler {
 public:
  void on_created(const FsEvent&) override { ++events; }
  void on_modified(const FsEvent&) override { ++events; }
  void on_moved(const FsEvent&) override { ++events; }
  void on_deleted(const FsEvent&) override { ++events; }
  long events = 0;
};

void polled_tree(bench::Report& report, const fs::path& tree, int files, int folders) {
  const std::string n = std::to_string(files) + " files polled";
  auto handler = std::make_shared<NullHandler>();
  auto clock = std::make_shared<ManualClock>();
  const double heap0 = heap_bytes();
  double first_cpu = 0, first_wall = 0, repeat_cpu = 1e9, full_cpu = 0;
  std::size_t repeat_stats = 0;
  {
    PollingNotifier notifier(PollingNotifier::Options{kDefaultPollInterval, clock, true});
    const auto t0 = Steady::now();
    const double c0 = thread_cpu();
    if (!notifier.register_handler(tree.string(), handler, true)) {
      std::printf("cannot scan %s\n", tree.c_str());
      return;
    }
    first_cpu = thread_cpu() - c0;
    first_wall = secs(Steady::now() - t0);
    const double heap = heap_bytes() - heap0;
    // The folders' times are trusted once they are older than the coarsest file-system tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    clock->advance(std::chrono::seconds(2));
    {
      const double c = thread_cpu();
      notifier.scan_now();
      full_cpu = thread_cpu() - c;
    }
    for (int r = 0; r < 5; ++r) {
      clock->advance(std::chrono::seconds(2));
      const double c = thread_cpu();
      notifier.scan_now();
      if (thread_cpu() - c < repeat_cpu) {
        repeat_cpu = thread_cpu() - c;
        repeat_stats = notifier.last_scan_cost().stats;
      }
    }
    std::printf(
        "polled, %d files in %d folders: first scan %.2f s (CPU %.2f s, %.2f us per file); "
        "snapshot %.1f MB (%.0f B per file); repeat scan CPU %.1f ms (%zu stats), with every "
        "folder "
        "read %.0f ms\n",
        files, folders, first_wall, first_cpu, first_cpu * 1e6 / files, heap / 1e6, heap / files,
        repeat_cpu * 1e3, repeat_stats, full_cpu * 1e3);
    report.add("first scan CPU per file, " + n, first_cpu * 1e6 / files, "us", 2.5, Better::lower);
    report.add("first scan wall per file, " + n, first_wall * 1e6 / files, "us");
    report.add("repeat scan CPU, nothing changed, " + n, repeat_cpu * 1e3, "ms", 50, Better::lower);
    report.add("scan CPU reading every folder, " + n, full_cpu * 1e3, "ms");
    report.add("memory per file, " + n, heap / files, "B", 100, Better::lower);
  }
  if (handler->events != 0) std::printf("  unexpected: %ld events\n", handler->events);
}

void inotify_tree(bench::Report& report, const fs::path& tree, int files, int folders) {
  const std::string n = std::to_string(folders) + " folders";
  auto handler = std::make_shared<NullHandler>();
  const double heap0 = heap_bytes();
  InotifyNotifier notifier;
  const auto t0 = Steady::now();
  const double c0 = thread_cpu();
  if (!notifier.register_handler(tree.string(), handler, true)) {
    std::printf("inotify cannot watch %s\n", tree.c_str());
    return;
  }
  notifier.start();
  while (!notifier.is_running() && Steady::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double wall = secs(Steady::now() - t0);
  const double cpu = thread_cpu() - c0;
  const double heap = heap_bytes() - heap0;
  std::printf(
      "inotify, %d folders (%d files): registration %.2f s (CPU here %.2f s); %.1f MB "
      "(%.0f B per file, %.0f B per folder)\n",
      folders, files, wall, cpu, heap / 1e6, heap / files, heap / folders);
  report.add("inotify registration, " + n, wall, "s", 2, Better::lower);
  report.add("inotify registration CPU, " + n, cpu, "s");
  report.add("inotify memory per file, " + std::to_string(files) + " files", heap / files, "B", 60,
             Better::lower);
  notifier.stop();
  notifier.join();
}

// ---- 3. A full outbox at start

// GUI-thread CPU of an engine's start, and the private memory it holds once settled.
struct Start {
  double cpu = 0;
  double heap = 0;
};

Start engine_start() {
  // The load may run on another thread, whose heap mallinfo2 does not see.
  const double heap0 = test::proc_status("RssAnon:") * 1024.0;
  const double c0 = thread_cpu();
  Start s;
  {
    AppEngine engine(nullptr);
    QCoreApplication::processEvents();  // what the start posted to itself
    s.cpu = thread_cpu() - c0;
    spin(2);  // a load off the GUI thread has ended by then
    s.heap = test::proc_status("RssAnon:") * 1024.0 - heap0;
    engine.shutdown();
  }
  return s;
}

void full_outbox(bench::Report& report, int waiting) {
  // The outbox syncs each file it writes: on a tmpfs the setup takes seconds, not minutes.
  Tmpfs fast(CONFIG_DIR() / "outbox");
  const Start empty = engine_start();
  {
    Outbox outbox(CONFIG_DIR() / "outbox");
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (int i = 0; i < waiting; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%013lld-%06d", static_cast<long long>(now_ms), i);
      OutboxEntry entry{id,
                        record_id(target_nobody_answers()),
                        false,
                        "/renders/shot_010/beauty_v012." + std::to_string(1000 + i) + ".exr",
                        "✅ Render finished: beauty_v012." + std::to_string(1000 + i) + ".exr",
                        {},
                        false,
                        false,
                        OutboxEntry::Stage::kText,
                        now_ms,
                        true};
      // The saved settings hold no target: each entry carries its own, as older entries do.
      entry.legacy_target = target_nobody_answers();
      outbox.write(entry);
    }
  }
  const Start full = engine_start();
  std::printf(
      "engine start, %d deliveries waiting: GUI thread %.1f ms (empty outbox %.1f ms); heap "
      "%.1f MB (empty %.1f MB)\n",
      waiting, full.cpu * 1e3, empty.cpu * 1e3, full.heap / 1e6, empty.heap / 1e6);
  const std::string n = std::to_string(waiting) + " deliveries waiting at start";
  report.add("GUI thread CPU, " + n, full.cpu * 1e3, "ms");
  report.add("GUI thread CPU, empty outbox", empty.cpu * 1e3, "ms");
  report.add("GUI thread CPU beyond an empty outbox's, " + n, (full.cpu - empty.cpu) * 1e3, "ms",
             20, Better::lower);
  report.add("memory, " + n, (full.heap - empty.heap) / 1e6, "MB", 20, Better::lower);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  test::TempHome home;
  save_config(DEFAULT_CONFIG());
  QCoreApplication app(argc, argv);
  bench::Report report("bench_scale");

  idle_watches(report, 200, quick ? 10 : 30);

  const int files = quick ? 100000 : 1000000;
  const int per_folder = 50;
  const int folders = files / per_folder;
  {
    test::TempDir dir;
    Tmpfs tmpfs(dir.path() / "tmpfs");
    const fs::path tree = dir.path() / "tmpfs" / "project";
    const auto t0 = Steady::now();
    make_tree(tree, files, per_folder);
    std::printf("made %d files in %d folders in %.1f s\n", files, folders,
                secs(Steady::now() - t0));
    polled_tree(report, tree, files, folders);
    inotify_tree(report, tree, files, folders);
  }

  full_outbox(report, 10000);
  return 0;
}
