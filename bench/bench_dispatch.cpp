// Dispatch benchmarks: latency from a ready report to the first request at a local server with six
// targets (with and without metadata), and a soak of 1,000 reports that checks every request
// arrives exactly once and that memory stays flat. The number of reports is the first argument.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "engine/engine.h"
#include "integrations/test_hooks.h"
#include "report.h"
#include "six_targets.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/process_stats.h"
#include "support/temp_home.h"

using namespace talvex;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int reports = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 10000;
  bench::Report report("bench_dispatch");
  test::TempHome home;
  test::TempDir dir;
  test::HttpServer server;
  test::ScopedEndpoints endpoints(server);
  // The soak measures the program; the services' pace would stretch it to hours.
  test_hooks::set_unpaced(true);

  AppEngine engine(nullptr);
  Record fs = DEFAULT_CONFIG();
  fs["watch_folder"] = dir.path().string();
  fs["targets"] = bench::six_targets(server);
  engine._start_watching(MAIN_FOLDER_ID, fs);
  auto settings = std::make_shared<const Record>(fs);

  const std::string video = test::media::h264_mp4().string();
  const std::string plain = (dir.path() / "notes.txt").string();
  test::write_file(plain, "not media");

  int status = 0;
  for (const auto& [label, path] :
       {std::pair{"with metadata", video}, {"without metadata", plain}}) {
    std::vector<double> ms;
    for (int i = 0; i < 60; ++i) {
      size_t before = server.request_count();
      auto t0 = Clock::now();
      engine._on_file_ready(MAIN_FOLDER_ID, settings, path, "r.mp4", dir.path().string(),
                            "10:00:00");
      server.wait_for_requests(before + 1, std::chrono::seconds(10));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      engine.wait_for_deliveries();
      QCoreApplication::processEvents();
    }
    std::printf("latency to first request, six targets, %-16s median %.2f ms, p95 %.2f ms\n", label,
                percentile(ms, 0.5), percentile(ms, 0.95));
    report.add(std::string("latency to first request, ") + label, percentile(ms, 0.5), "ms");
  }

  // Soak: six deliveries per report. Memory is compared once the pools and caches have warmed up.
  // The server's requests are tallied and dropped every 50 reports, into counts allocated up
  // front, so that what grows is the program and not the record of what it sent.
  server.clear();
  const int kReports = reports;
  const std::vector<std::pair<std::string, std::string>> services = {
      {"telegram", "/bot"},  {"ntfy", "/renders"},    {"pushover", "/1/messages"},
      {"gotify", "/gotify"}, {"discord", "/discord"}, {"slack", "/slack"}};
  std::vector<std::vector<unsigned char>> seen(services.size(),
                                               std::vector<unsigned char>(kReports, 0));
  std::size_t requests = 0;
  const auto tally = [&] {
    for (const auto& r : server.requests()) {
      ++requests;
      std::size_t service = services.size();
      for (std::size_t k = 0; k < services.size(); ++k)
        if (r.path.rfind(services[k].second, 0) == 0) service = k;
      std::string text = r.body;
      for (const auto& [key, value] : r.form())
        if (key == "message") text = value;
      const size_t at = text.find("New render: r");
      if (service == services.size() || at == std::string::npos) continue;
      const int id = std::atoi(text.c_str() + at + 13);
      if (id >= 0 && id < kReports && seen[service][id] < 255) ++seen[service][id];
    }
    server.clear();
  };
  long rss_after_100 = 0, rss_after_1000 = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kReports; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "r%d.txt", i);
    engine._on_file_ready(MAIN_FOLDER_ID, settings, plain, name, dir.path().string(), "10:00:00");
    if (i % 50 == 49) {
      engine.wait_for_deliveries();
      QCoreApplication::processEvents();
      tally();
    }
    if (i == 99) rss_after_100 = test::proc_status("VmRSS:");
    if (i == 999) rss_after_1000 = test::proc_status("VmRSS:");
  }
  engine.wait_for_deliveries();
  QCoreApplication::processEvents();
  tally();
  const double soak_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rss_end = test::proc_status("VmRSS:");

  // Every (target, report) pair exactly once.
  int missing = 0, doubled = 0;
  for (const auto& counts : seen)
    for (const unsigned char n : counts) {
      missing += n == 0;
      doubled += n > 1;
    }
  std::printf("soak: %d reports x 6 targets in %.2f s, %zu requests, missing %d, doubled %d\n",
              kReports, soak_s, requests, missing, doubled);
  std::printf(
      "soak: RSS after 100 reports %.1f MB, after 1,000 %.1f MB, at the end %.1f MB (growth from "
      "1,000 %.1f MB)\n",
      rss_after_100 / 1024.0, rss_after_1000 / 1024.0, rss_end / 1024.0,
      (rss_end - rss_after_1000) / 1024.0);
  report.add("soak reports", kReports, "");
  report.add("soak deliveries missing or doubled", missing + doubled, "", 0, bench::Better::lower);
  report.add("soak RSS growth, report 1,000 to the end", (rss_end - rss_after_1000) / 1024.0, "MB",
             2, bench::Better::lower);
  report.add("soak RSS at the end", rss_end / 1024.0, "MB");
  if (missing || doubled) status = 1;
  engine.shutdown();
  return status;
}
