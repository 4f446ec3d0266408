// Client benchmarks: pooled against fresh connections for 1,000 messages, and a 1 GiB upload
// streamed from disk (throughput and the growth of peak memory).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "integrations/http.h"
#include "integrations/ntfy.h"
#include "integrations/telegram.h"
#include "report.h"
#include "support/http_server.h"
#include "support/temp_home.h"

using namespace talvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 1000;
constexpr std::uint64_t kUploadSize = 1ull << 30;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A sparse file of `size` bytes in /tmp, removed with the object. It is read through once, so it
// sits in the page cache as a file a render has just written does: otherwise the first reading
// of its holes fills the cache, and whichever upload runs first pays that (several times the
// upload's own cost), not the upload path under test.
struct SparseFile {
  std::string path;
  explicit SparseFile(std::uint64_t size) {
    char name[] = "/tmp/talvex-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      std::perror("sparse file");
      std::exit(1);
    }
    static char buffer[64 * 1024];  // small: the upload's peak memory is measured
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    path = name;
  }
  ~SparseFile() { std::filesystem::remove(path); }
};

bool upload(bench::Report& report, const char* label, test::HttpServer& server, long rest_kib,
            const std::function<bool(const std::string&)>& send) {
  SparseFile file(kUploadSize);
  server.clear();
  auto start = Clock::now();
  bool ok = send(file.path);
  double elapsed = seconds_since(start);
  auto requests = server.requests();
  std::uint64_t received = requests.empty() ? 0 : requests.back().body_size;
  std::printf("%-28s %s, %.2f s, %.0f MB/s, server received %.1f MiB; peak RSS growth %.1f MiB\n",
              label, ok ? "ok" : "FAILED", elapsed, kUploadSize / elapsed / 1e6,
              received / 1048576.0, (peak_rss_kib() - rest_kib) / 1024.0);
  report.add(std::string(label) + ", throughput", ok ? kUploadSize / elapsed / 1e6 : 0, "MB/s", 500,
             bench::Better::higher);
  report.add(std::string(label) + ", peak RSS growth", (peak_rss_kib() - rest_kib) / 1024.0, "MiB",
             16, bench::Better::lower);
  return ok;
}

// Over HTTPS a fresh connection is a TLS handshake as well; the pool pays it once.
int https_pooled_vs_fresh(bench::Report& report) {
  test::TempDir dir;
  test::HttpServer::Options options;
  options.tls = test::make_self_signed_certificate(dir.path());
  test::HttpServer server(options);
  test::ScopedCaFile trust(options.tls->certificate);
  int failures = 0;
  double seconds[2] = {0, 0};
  for (const bool own : {false, true}) {
    http::Pool pool;
    server.clear();
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      Record body = {{"content", "Render done: frame " + std::to_string(i)}};
      http::Request request = http::json_post(server.url("/hook"), body, 10);
      request.own_connection = own;
      const auto response = pool.perform(request);
      if (!response.answered || response.status != 200) ++failures;
    }
    seconds[own] = seconds_since(start);
    std::printf("%d messages over HTTPS, %-16s %.3f s (%.3f ms each), %zu connection(s)\n",
                kMessages, own ? "fresh connection:" : "pooled:", seconds[own],
                seconds[own] * 1000 / kMessages, server.connection_count());
  }
  std::printf("fresh / pooled over HTTPS: %.2fx\n", seconds[1] / seconds[0]);
  report.add("1,000 messages, fresh / pooled (HTTPS)", seconds[1] / seconds[0], "x", 10,
             bench::Better::higher);
  return failures;
}

}  // namespace

int main() {
  bench::Report report("bench_clients");
  test::HttpServer::Options options;
  options.body_limit = 64 * 1024;  // the server counts big bodies instead of keeping them
  test::HttpServer server(options);
  test::ScopedEndpoints endpoints(server);

  // 1,000 messages over the pool.
  TelegramClient telegram("123456:bench-token", "42");
  auto start = Clock::now();
  int failures = 0;
  for (int i = 0; i < kMessages; ++i)
    if (!telegram.send_message("Render done: frame " + std::to_string(i))) ++failures;
  double pooled = seconds_since(start);
  std::size_t pooled_connections = server.connection_count();

  // The same requests, each on a fresh connection.
  http::Pool fresh_pool;
  server.clear();
  start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    Record body = {{"chat_id", "42"}, {"text", "Render done: frame " + std::to_string(i)}};
    http::Request request =
        http::json_post(server.url("/bot123456:bench-token/sendMessage"), body, 10);
    request.own_connection = true;
    auto response = fresh_pool.perform(request);
    if (!response.answered || response.status != 200) ++failures;
  }
  double fresh = seconds_since(start);
  std::size_t fresh_connections = server.connection_count();

  std::printf("%d messages, pooled:           %.3f s (%.3f ms each), %zu connection(s)\n",
              kMessages, pooled, pooled * 1000 / kMessages, pooled_connections);
  std::printf("%d messages, fresh connection: %.3f s (%.3f ms each), %zu connection(s)\n",
              kMessages, fresh, fresh * 1000 / kMessages, fresh_connections);
  std::printf("fresh / pooled: %.2fx\n", fresh / pooled);
  report.add("1,000 messages, fresh / pooled (HTTP)", fresh / pooled, "x");
  failures += https_pooled_vs_fresh(report);

  // 1 GiB streamed uploads, measured against the process at rest.
  long rest_kib = peak_rss_kib();
  std::printf("peak RSS at rest: %.1f MiB\n", rest_kib / 1024.0);
  NtfyClient ntfy("bench");
  bool ok = upload(report, "1 GiB Telegram multipart", server, rest_kib,
                   [&](const std::string& path) { return telegram.send_file(path); });
  ok = upload(report, "1 GiB ntfy PUT (raw body)", server, rest_kib,
              [&](const std::string& path) { return ntfy.send_file(path); }) &&
       ok;
  return failures == 0 && ok ? 0 : 1;
}
