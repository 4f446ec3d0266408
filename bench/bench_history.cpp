// The history at a studio's size: what recording costs the reporting path, how fast the page
// shows a first table and how fast `talvex history --json --since 7d` answers, on a file of
// 50,000 renders and 1,000,000 frame rows written through the store itself.
//   bench_history [--quick]
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/history/history_store.h"
#include "report.h"
#include "support/temp_home.h"
#include "ui/pages/history_page.h"
#include "ui/styles.h"

using namespace talvex;

namespace {

// Wall time rather than steady time, because the stored timestamps are compared with "now" when
// the command line answers --since 7d.
std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The index is min(n − 1, p·n). For n = 5, p = 0.5 gives index 2, and p = 0.99 gives 4.95, which
// truncates to 4.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // The full run has 500 sequences × 2,000 = 1,000,000 frame rows and 500 + 49,500 = 50,000
  // renders. --quick is a tenth of both.
  const int sequences = quick ? 50 : 500;
  const int frames_per_sequence = 2000;
  const int stills = quick ? 4950 : 49500;
  bench::Report report("bench_history");
  test::TempHome home;
  const std::string path = (CONFIG_DIR() / "history.sqlite3").string();

  // Written as the engine writes it: events and frames through the store, timed per call.
  std::vector<double> call_us;
  // 500 × 2,002 + 49,500 = 1,050,500 timed calls. Reserving up front keeps vector growth out of
  // the per-call timings.
  call_us.reserve(static_cast<std::size_t>(sequences) * (frames_per_sequence + 2) + stills);
  QElapsedTimer whole;
  whole.start();
  {
    // The store lives in this block, so it is destroyed before the page and the command line open
    // the same file.
    HistoryStore store(path, {0, 0});
    // Events start six days back. Each sequence advances `at` by 99 × 500 + 2,000 × 20 = 89,500
    // ms, so 500 sequences add about 12.4 hours and everything stays inside the 7-day window.
    const std::int64_t start = wall_ms() - 6LL * 86400 * 1000;
    std::int64_t at = start;
    const auto timed = [&](auto&& call) {
      const auto t0 = std::chrono::steady_clock::now();
      call();
      call_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    };
    // 49,500 / 500 = 99 stills before each sequence.
    const int stills_between = stills / sequences;
    for (int s = 0; s < sequences; ++s) {
      for (int i = 0; i < stills_between; ++i) {
        HistoryEvent e;
        // i = 0, 20, 40, 60 and 80 are failed, so 5 of each 99 stills fail.
        e.kind = i % 20 ? HistoryKind::finished : HistoryKind::failed;
        e.name = "still_" + std::to_string(s) + "_" + std::to_string(i) + ".png";
        e.path = "/projects/show/shot" + std::to_string(s % 40) + "/" + e.name;
        e.folder = "/projects/show/shot" + std::to_string(s % 40);
        e.at_ms = at += 500;
        timed([&] { store.record(e); });
      }
      HistoryEvent seq;
      seq.kind = HistoryKind::sequence_started;
      seq.name = "seq" + std::to_string(s) + "_[SEQ].exr";
      seq.path = "/projects/show/seq" + std::to_string(s) + "/seq_0001.exr";
      seq.folder = "/projects/show/seq" + std::to_string(s);
      seq.at_ms = at;
      timed([&] { store.record(seq); });
      for (int n = 1; n <= frames_per_sequence; ++n) {
        at += 20;
        // Each frame row gets its number, a timestamp 20 ms after the previous one, and 8 << 20 =
        // 8,388,608 as its third value.
        timed([&] { store.record_frame(seq.path, {n, at, 8 << 20}); });
      }
      // The same event is reused, so the completion shares the start's name, path and folder.
      seq.kind = HistoryKind::sequence_completed;
      seq.frames = frames_per_sequence;
      seq.at_ms = at;
      timed([&] { store.record(seq); });
    }
    store.flush(600000);
  }
  // The whole timer covers the flush and the store's destruction as well as the calls themselves.
  const double write_s = whole.elapsed() / 1000.0;
  report.add("record call on the reporting path, median", percentile(call_us, 0.5), "us");
  report.add("record call on the reporting path, 99th percentile", percentile(call_us, 0.99), "us",
             1000, bench::Better::lower);
  report.add("writing " + std::to_string(call_us.size()) + " events and frames", write_s, "s");

  // The GUI application is created only after the writes, so no Qt event loop or style work runs
  // during the recording timings.
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  app.setStyleSheet(build_stylesheet(DARK_THEME()));

  // The page from nothing to its first painted table.
  std::vector<double> page_ms;
  for (int round = 0; round < 5; ++round) {
    QElapsedTimer t;
    t.start();
    HistoryPage page(path);
    page.resize(720, 640);
    page.show();
    // grab() renders the viewport synchronously, so each round's time runs from construction to a
    // painted first table.
    page._table->viewport()->grab();
    page_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    // An empty model means the page read nothing from the file, which makes the timing
    // meaningless.
    if (page._model->rowCount() == 0) {
      std::fprintf(stderr, "the page shows no renders\n");
      return 1;
    }
  }
  report.add("History page opened to its first painted table (" +
                 std::to_string(sequences * frames_per_sequence) + " frames, " +
                 std::to_string(sequences + stills) + " renders)",
             percentile(page_ms, 0.5), "ms", 150, bench::Better::lower);

  // The command line, as a script runs it.
  std::vector<double> cli_ms;
  qint64 bytes = 0;
  for (int round = 0; round < 5; ++round) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME points at the temporary home, so the child process finds the same configuration and
    // history file.
    env.insert("HOME", QString::fromStdString(home.path().string()));
    p.setProcessEnvironment(env);
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(TALVEX_BINARY), {"history", "--json", "--since", "7d"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
      std::fprintf(stderr, "talvex history failed: %s\n", p.readAllStandardError().constData());
      return 1;
    }
    cli_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    // Only the last round's output size is kept; it is used in the label.
    bytes = p.readAllStandardOutput().size();
  }
  report.add("talvex history --json --since 7d (" + std::to_string(bytes / 1024) + " KiB out)",
             percentile(cli_ms, 0.5), "ms", 200, bench::Better::lower);
  // The exit status follows report.all_met().
  return report.all_met() ? 0 : 1;
}
