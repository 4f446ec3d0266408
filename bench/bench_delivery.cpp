// Delivery soak: 1,000 reports to six targets while a fifth of all requests fail passingly at
// random, with a quit and a new start twice on the way, and a quit and a new start half-way
// through making the reports (half of them pending, their content still being read). The clock is
// moved by the benchmark, so back-off and pace cost no real time. Prints lost and duplicated
// messages, and memory. (The pace itself is checked by the engine tests.)
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/record_id.h"
#include "core/config.h"
#include "engine/delivery_queue.h"
#include "engine/outbox.h"
#include "engine/worker_pool.h"
#include "report.h"
#include "six_targets.h"
#include "support/http_server.h"
#include "support/process_stats.h"
#include "support/temp_home.h"

using namespace talvex;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  test::TempHome home;
  test::HttpServer server;
  test::ScopedEndpoints endpoints(server);
  server.fail_some("/", 0.2, 503);
  const Record all = bench::six_targets(server);
  const std::vector<Record> targets(all.begin(), all.end());
  const char* prefixes[] = {"/bot1:tok/", "/renders", "/1/messages",
                            "/gotify",    "/discord", "/slack"};
  constexpr int kReports = 1000;

  ManualDeliveryClock clock;
  WorkerPool pool(5);
  Outbox outbox(CONFIG_DIR() / "outbox");
  const long rss_start = test::proc_status("VmRSS:");
  long rss_half = 0;
  std::size_t reloads = 0;
  auto start = [&] {
    auto queue = std::make_unique<DeliveryQueue>(pool, &outbox, clock, 24 * 3600);
    queue->set_targets(targets);
    return queue;
  };
  {
    auto queue = start();
    auto report = [&](int i) {
      std::vector<OutboxEntry> made;
      for (const Record& t : targets)
        made.push_back(OutboxEntry{queue->next_id(),
                                   record_id(t),
                                   false,
                                   {},
                                   "pending",
                                   {},
                                   false,
                                   false,
                                   OutboxEntry::Stage::kText,
                                   clock.now_ms()});
      queue->add(made, true);
      for (OutboxEntry& e : made) {
        e.text = "report " + std::to_string(i);
        queue->fill(std::move(e));
      }
    };
    for (int i = 0; i < kReports / 2; ++i) report(i);
    // The quit in the middle of the reports: the first half waits on disk for the new start.
    for (int i = 0; i < 50; ++i) {
      clock.advance_ms(1000);
      queue->wake();
    }
    queue.reset();
    ++reloads;
    queue = start();
    queue->resume(outbox.load());
    for (int i = kReports / 2; i < kReports; ++i) report(i);
    const std::int64_t began = clock.now_ms();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    while (queue->waiting() > 0 && std::chrono::steady_clock::now() < deadline) {
      const std::size_t waiting = queue->waiting();
      if (!rss_half && waiting < kReports * targets.size() / 2)
        rss_half = test::proc_status("VmRSS:");
      // A quit and a new start at two thirds and at one third: what waited comes back from disk.
      if (waiting < kReports * targets.size() * (3 - reloads) / 3 && reloads < 3) {
        queue.reset();
        ++reloads;
        queue = start();
        queue->resume(outbox.load());
      }
      clock.advance_ms(1000);
      queue->wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pool.wait_idle();
    std::printf("waiting at the end: %zu, given up: %zu, clock moved %.0f min, reloads: %zu\n",
                queue->waiting(), queue->given_up(),
                static_cast<double>(clock.now_ms() - began) / 60000, reloads);
  }
  pool.join();

  std::size_t requests = 0, failed = 0, lost = 0, duplicates = 0;
  std::map<std::string, std::map<std::string, int>> delivered;  // prefix -> text -> count
  for (const auto& r : server.requests()) {
    ++requests;
    if (r.failed_on_purpose) {
      ++failed;
      continue;
    }
    std::string text;
    if (r.path.rfind("/bot1:tok/", 0) == 0)
      text = r.json()["text"];
    else if (r.path.rfind("/renders", 0) == 0)
      text = r.body;
    else if (r.path.rfind("/1/messages", 0) == 0)
      for (const auto& [k, v] : r.form())
        if (k == "message") text = v;
    if (r.path.rfind("/gotify", 0) == 0) text = r.json()["message"];
    if (r.path.rfind("/discord", 0) == 0) text = r.json()["content"];
    if (r.path.rfind("/slack", 0) == 0) text = r.json()["text"];
    for (const char* p : prefixes)
      if (r.path.rfind(p, 0) == 0) ++delivered[p][text];
  }
  for (const char* p : prefixes)
    for (int i = 0; i < kReports; ++i) {
      const int n = delivered[p]["report " + std::to_string(i)];
      if (n == 0) ++lost;
      if (n > 1) duplicates += static_cast<std::size_t>(n - 1);
    }
  std::printf("%d reports x %zu targets: %zu requests, %zu failed on purpose\n", kReports,
              targets.size(), requests, failed);
  std::printf("lost: %zu, duplicates: %zu\n", lost, duplicates);
  const long rss_end = test::proc_status("VmRSS:");
  std::printf("RSS kB: start %ld, half-way %ld, end %ld (the test server keeps every request)\n",
              rss_start, rss_half, rss_end);
  bench::Report report("bench_delivery");
  report.add("messages lost (1,000 reports x 6 targets, 20 % failing)", static_cast<double>(lost),
             "", 0, bench::Better::lower);
  report.add("duplicates", static_cast<double>(duplicates), "");
  report.add("requests", static_cast<double>(requests), "");
  report.add("quits and new starts on the way", static_cast<double>(reloads), "");
  report.add("RSS growth, half-way to end", static_cast<double>(rss_end - rss_half) / 1024, "MB");
  return lost == 0 && duplicates == 0 ? 0 : 1;
}
