// Start-up and idle cost of the real window: time from process start (and from main) to the main
// window's first paint with a settings file without targets, the RSS at that moment, and CPU time
// and RSS of the idle program over 60 s while one folder is watched. Start time and RSS are also
// compared with a bare Qt Widgets window of the same size started just before, in a process of
// its own as the real window is: the floor any Qt program pays on this machine.
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPaintEvent>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/config.h"
#include "engine/engine.h"
#include "report.h"
#include "support/process_stats.h"
#include "support/temp_home.h"
#include "ui/assets.h"
#include "ui/main_window.h"

using namespace talvex;

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// When the kernel started this process, in seconds since boot (10 ms resolution).
double process_start_s() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: starttime
  return std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Most of the resident set is mapped library code that other processes share.
std::string rss_text() {
  char buf[128];
  std::snprintf(buf, sizeof buf, "RSS %.1f MB (private %.1f MB, mapped files %.1f MB)",
                test::proc_status("VmRSS:") / 1024.0, test::proc_status("RssAnon:") / 1024.0,
                test::proc_status("RssFile:") / 1024.0);
  return buf;
}

// Mapped FFmpeg libraries: a start and an idle watch should need none of them.
int ffmpeg_libraries_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    for (const char* lib : {"libavcodec", "libavformat", "libavutil", "libswscale"}) {
      if (line.find(lib) != std::string::npos) names.insert(lib);
    }
  }
  return static_cast<int>(names.size());
}

class FirstPaint : public QObject {
 public:
  double at = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && at == 0) at = now_s();
    return false;
  }
};

// While the program idles only the blinking status dot should be drawn: the largest area any
// widget repaints, against the dot's own.
class IdlePaints : public QObject {
 public:
  bool counting = false;
  long events = 0;
  long largest_area = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (counting && e->type() == QEvent::Paint) {
      ++events;
      const QRect r = static_cast<QPaintEvent*>(e)->region().boundingRect();
      largest_area = std::max(largest_area, static_cast<long>(r.width()) * r.height());
    }
    return false;
  }
};

// Times the threads of this process were woken, summed over all of them.
long context_switches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// The floor: a bare window as large as the program's, in the program's style. Prints its start
// time in ms and its RSS in kB when it first paints.
int bare_window(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  QMainWindow window;
  window.setCentralWidget(new QLabel("Talvex"));
  window.resize(940, 700);
  FirstPaint paint;
  window.installEventFilter(&paint);
  window.show();
  while (paint.at == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  std::printf("%.3f %ld\n", (paint.at - process_start_s()) * 1000, test::proc_status("VmRSS:"));
  return 0;
}

// Runs the bare window, then the program, each in a fresh process started by this one.
int compare_with_bare_window(const char* idle_s) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::FILE* bare = popen(("'" + self + "' --bare").c_str(), "r");
  double bare_ms = -1;
  long bare_kb = -1;
  if (!bare || std::fscanf(bare, "%lf %ld", &bare_ms, &bare_kb) != 2) {
    std::fprintf(stderr, "the bare window did not start\n");
  }
  if (bare && pclose(bare) != 0) bare_ms = -1;
  std::printf("bare Qt Widgets window shown %.0f ms after process start; RSS %.1f MB\n", bare_ms,
              bare_kb / 1024.0);
  std::fflush(stdout);
  const std::string program = "'" + self + "' --program " + std::to_string(bare_ms) + " " +
                              std::to_string(bare_kb) + " " + idle_s;
  const int status = std::system(program.c_str());
  return bare_ms > 0 && status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double t_main = now_s();
  const double t_process = process_start_s();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--bare") return bare_window(argc, argv);
  if (mode != "--program") return compare_with_bare_window(argc > 1 ? argv[1] : "60");
  const double bare_ms = argc > 2 ? std::atof(argv[2]) : -1;
  const double bare_mb = argc > 3 ? std::atof(argv[3]) / 1024.0 : -1;
  test::TempHome home;
  test::TempDir watched;
  save_config(DEFAULT_CONFIG());  // no targets: the start-up probe ends at once

  QApplication app(argc, argv);
  QApplication::setApplicationName("Talvex");
  QApplication::setOrganizationName("Talvex");
  QApplication::setStyle("Fusion");
  QApplication::setWindowIcon(window_icon());  // as the program does
  App window;
  AppEngine engine(&window);
  FirstPaint paint;
  window.installEventFilter(&paint);
  window.show();
  while (paint.at == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  std::printf("window shown %.0f ms after process start (%.0f ms after main); %s\n",
              (paint.at - t_process) * 1000, (paint.at - t_main) * 1000, rss_text().c_str());
  using bench::Better;
  bench::Report report("bench_startup");
  const double start_ms = (paint.at - t_process) * 1000;
  const double rss_mb = test::proc_status("VmRSS:") / 1024.0;
  report.add("process start -> window shown", start_ms, "ms", 150, Better::lower);
  report.add("bare Qt window: process start -> shown", bare_ms, "ms");
  // Without a floor the ratio is NaN, which never meets its target.
  report.add("start / bare window's", bare_ms > 0 ? start_ms / bare_ms : NAN, "x", 1.25,
             Better::lower);
  report.add("main -> window shown", (paint.at - t_main) * 1000, "ms");
  report.add("RSS when the window shows", rss_mb, "MB", 45, Better::lower);
  report.add("bare Qt window: RSS when shown", bare_mb, "MB");
  report.add("RSS / bare window's", bare_mb > 0 ? rss_mb / bare_mb : NAN, "x", 1.4, Better::lower);
  report.add("  of it mapped files", test::proc_status("RssFile:") / 1024.0, "MB");
  report.add("  of it private", test::proc_status("RssAnon:") / 1024.0, "MB");
  report.add("FFmpeg libraries mapped at start", ffmpeg_libraries_mapped(), "", 0, Better::lower);

  const int idle_s = argc > 4 ? std::atoi(argv[4]) : 60;
  Record fs = DEFAULT_CONFIG();
  fs["watch_folder"] = watched.path().string();
  fs["targets"] = {{{"type", "discord"}, {"webhook_url", "http://127.0.0.1:1/unused"}}};
  QTimer::singleShot(0, [&] { engine._start_watching(MAIN_FOLDER_ID, fs); });
  double cpu0 = 0;
  long switches0 = 0;
  IdlePaints paints;
  app.installEventFilter(&paints);
  QTimer::singleShot(1000, [&] {  // after the watch settled
    cpu0 = test::process_cpu_seconds();
    switches0 = context_switches();
    paints.counting = true;
  });
  QTimer::singleShot((idle_s + 1) * 1000, [&] {
    const double cpu = test::process_cpu_seconds() - cpu0;
    const long switches = context_switches() - switches0;
    paints.counting = false;
    std::printf("idle %d s watching one folder: CPU %.3f s (%.3f %% of one core), %s\n", idle_s,
                cpu, cpu / idle_s * 100, rss_text().c_str());
    report.add("idle CPU, one folder watched", cpu / idle_s * 100, "% of a core", 0.1,
               Better::lower);
    report.add("idle wake-ups (voluntary switches, all threads)",
               static_cast<double>(switches) / idle_s, "/s");
    const QLabel* dot = window.findChild<QLabel*>("StatusDot");
    const long dot_area = dot ? static_cast<long>(dot->width()) * dot->height() : 0;
    std::printf("idle paints: %ld events, largest %ld px (the status dot: %ld px)\n", paints.events,
                paints.largest_area, dot_area);
    report.add("idle paint events", static_cast<double>(paints.events) / idle_s, "/s");
    report.add("largest idle repaint / status dot area",
               dot_area > 0 ? static_cast<double>(paints.largest_area) / dot_area : -1, "x", 1,
               Better::lower);
    report.add("RSS after the idle watch", test::proc_status("VmRSS:") / 1024.0, "MB");
    report.add("FFmpeg libraries mapped after the idle watch", ffmpeg_libraries_mapped(), "", 0,
               Better::lower);
    engine.shutdown();
    app.quit();
  });
  app.exec();
  return 0;
}
