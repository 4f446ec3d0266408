// Start-up and idle cost of the real window: time from process start (and from main) to the main
// window's first paint with a settings file without targets, the RSS at that moment, and CPU time
// and RSS of the idle program over 60 s while one folder is watched.
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config.h"
#include "engine/engine.h"
#include "support/process_stats.h"
#include "support/temp_home.h"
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

class FirstPaint : public QObject {
 public:
  double at = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && at == 0) at = now_s();
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double t_main = now_s();
  const double t_process = process_start_s();
  test::TempHome home;
  test::TempDir watched;
  save_config(DEFAULT_CONFIG());  // no targets: the start-up probe ends at once

  QApplication app(argc, argv);
  QApplication::setApplicationName("Talvex");
  QApplication::setOrganizationName("Talvex");
  QApplication::setStyle("Fusion");
  App window;
  AppEngine engine(&window);
  FirstPaint paint;
  window.installEventFilter(&paint);
  window.show();
  while (paint.at == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  std::printf("window shown %.0f ms after process start (%.0f ms after main); %s\n",
              (paint.at - t_process) * 1000, (paint.at - t_main) * 1000, rss_text().c_str());

  const int idle_s = argc > 1 ? std::atoi(argv[1]) : 60;
  Record fs = DEFAULT_CONFIG();
  fs["watch_folder"] = watched.path().string();
  fs["targets"] = {{{"type", "discord"}, {"webhook_url", "http://127.0.0.1:1/unused"}}};
  QTimer::singleShot(0, [&] { engine._start_watching(MAIN_FOLDER_ID, fs); });
  double cpu0 = 0;
  QTimer::singleShot(1000, [&] { cpu0 = test::process_cpu_seconds(); });  // after the watch settled
  QTimer::singleShot((idle_s + 1) * 1000, [&] {
    const double cpu = test::process_cpu_seconds() - cpu0;
    std::printf("idle %d s watching one folder: CPU %.3f s (%.3f %% of one core), %s\n", idle_s,
                cpu, cpu / idle_s * 100, rss_text().c_str());
    engine.shutdown();
    app.quit();
  });
  app.exec();
  return 0;
}
