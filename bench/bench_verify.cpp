// The render check against the format library's own reading of the same file, measured in one
// run: structure on a 4K multi-channel EXR, the decoding check against a plain decode, a long
// 1080p sequence on two threads (200 frames, 2,000 with TALVEX_BENCH_FULL=1), how late another
// thread wakes meanwhile, and how much of a 4 GiB MP4 the structure check reads.
#include "core/verify.h"

#include "report.h"
#include "support/media_maker.h"
#include "support/render_files.h"
#include "support/temp_home.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfThreading.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
namespace renders = talvex::test::renders;
using talvex::bench::Better;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_ms(int runs, const std::function<void()>& call) {
  call();  // page cache and first-use costs out of the figure
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    call();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The library's own full read: every channel into a buffer of its own type.
void plain_decode(const fs::path& path) {
  Imf::InputFile file(path.c_str(), Imf::globalThreadCount());
  const Imath::Box2i dw = file.header().dataWindow();
  const std::size_t w = static_cast<std::size_t>(dw.max.x - dw.min.x + 1);
  const std::size_t h = static_cast<std::size_t>(dw.max.y - dw.min.y + 1);
  std::vector<std::vector<char>> planes;
  Imf::FrameBuffer fb;
  for (auto it = file.header().channels().begin(); it != file.header().channels().end(); ++it) {
    const std::size_t size = it.channel().type == Imf::HALF ? 2 : 4;
    planes.emplace_back(w * h * size);
    fb.insert(it.name(),
              Imf::Slice::Make(it.channel().type, planes.back().data(), dw, size, size * w));
  }
  file.setFrameBuffer(fb);
  file.readPixels(dw.min.y, dw.max.y);
}

std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A finished MP4 grown to 4 GiB by a sparse free box between its media data and its index, so
// that the index sits at the end of a 4 GiB file as a long render leaves it.
fs::path huge_mp4(const fs::path& dir) {
  const fs::path small = talvex::test::media::h264_mp4();
  std::ifstream in(small, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0, moov = std::string::npos;
  while (at + 8 <= bytes.size()) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::uint64_t size = std::uint64_t(b(0)) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    if (bytes.compare(at + 4, 4, "moov") == 0) moov = at;
    if (size < 8) break;
    at += size;
  }
  if (moov == std::string::npos) return {};
  const std::uint64_t gap = 4ull << 30;
  const fs::path out = dir / "huge.mp4";
  std::ofstream f(out, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(moov));
  // A 64-bit sized free box: size 1, type, then the large size.
  unsigned char head[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
  for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<unsigned char>(gap >> (56 - 8 * i));
  f.write(reinterpret_cast<const char*>(head), sizeof head);
  f.close();
  fs::resize_file(out, moov + gap);
  std::ofstream tail(out, std::ios::binary | std::ios::in | std::ios::ate);
  tail.write(bytes.data() + moov, static_cast<std::streamsize>(bytes.size() - moov));
  return out;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  talvex::bench::Report report("bench_verify");
  talvex::test::TempDir dir;
  report.add("verification module load on first use", talvex::verify_module_load_ms(), "ms");

  // 4K, eight half-float channels, ZIP: a typical multi-layer render frame.
  const fs::path frame4k = dir.path() / "frame_4k.exr";
  renders::write_exr(frame4k, 4096, 2160, renders::ExrLayout::scanline_zip, renders::Fill::gradient,
                     {"A", "B", "G", "R", "N.X", "N.Y", "N.Z", "Z"});
  const int runs = env_int("TALVEX_BENCH_VERIFY_RUNS", 9);
  const double decode_ms = median_ms(runs, [&] { plain_decode(frame4k); });
  const double complete_ms = median_ms(
      runs * 5, [&] { talvex::verify_render(frame4k.string(), talvex::VerifyMode::complete); });
  const double full_ms =
      median_ms(runs, [&] { talvex::verify_render(frame4k.string(), talvex::VerifyMode::full); });
  report.add("plain decode, 4K 8-channel half EXR", decode_ms, "ms");
  report.add("complete, 4K 8-channel half EXR", complete_ms, "ms", 1, Better::lower);
  report.add("complete vs plain decode", complete_ms / decode_ms * 100, "%", 5, Better::lower);
  report.add("full, 4K 8-channel half EXR", full_ms, "ms");
  report.add("full vs plain decode", full_ms / decode_ms, "x", 1.3, Better::lower);

  // A 1080p sequence on two threads, one frame file hard-linked under every frame name: 200
  // frames in a normal run (the figures are rates), the 2,000 of the target with
  // TALVEX_BENCH_FULL=1, or TALVEX_BENCH_VERIFY_FRAMES.
  const int frames = std::max(
      1, env_int("TALVEX_BENCH_VERIFY_FRAMES", env_int("TALVEX_BENCH_FULL", 0) ? 2000 : 200));
  report.add("1080p sequence length", frames, "frames");
  const fs::path first = dir.path() / "seq.0001.exr";
  renders::write_exr(first, 1920, 1080, renders::ExrLayout::scanline_zip);
  std::vector<fs::path> sequence = {first};
  for (int i = 2; i <= frames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seq.%04d.exr", i);
    fs::create_hard_link(first, dir.path() / name);
    sequence.push_back(dir.path() / name);
  }
  auto on_two_threads = [&](const std::function<void(const fs::path&)>& work) {
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        for (std::size_t i; (i = next++) < sequence.size();) work(sequence[i]);
      });
    for (auto& t : threads) t.join();
    return sequence.size() / (ms_since(start) / 1000);
  };
  const double decoder_fps = on_two_threads(plain_decode);
  std::atomic<bool> checking{true};
  double worst_wake_ms = 0;
  // Stands in for a detection thread: it wants to run every 10 ms while the checks go on.
  std::thread detection([&] {
    while (checking) {
      const auto due = Clock::now() + std::chrono::milliseconds(10);
      std::this_thread::sleep_until(due);
      worst_wake_ms = std::max(
          worst_wake_ms, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
  });
  const double checker_fps = on_two_threads(
      [](const fs::path& p) { talvex::verify_render(p.string(), talvex::VerifyMode::full); });
  checking = false;
  detection.join();
  report.add("plain decode, 1080p sequence, 2 threads", decoder_fps, "frames/s");
  report.add("full, 1080p sequence, 2 threads", checker_fps, "frames/s");
  report.add("full vs decoder throughput", checker_fps / decoder_fps * 100, "%", 80,
             Better::higher);
  report.add("another thread's worst wake-up delay during full checks", worst_wake_ms, "ms", 50,
             Better::lower);

  const fs::path huge = huge_mp4(dir.path());
  if (!huge.empty()) {
    const std::uint64_t before = bytes_read_so_far();
    const talvex::RenderVerdict v =
        talvex::verify_render(huge.string(), talvex::VerifyMode::complete);
    const double kib = static_cast<double>(bytes_read_so_far() - before) / 1024;
    report.add("complete on a 4 GiB MP4: bytes read", kib, "KiB", 1024, Better::lower);
    if (!v.whole)
      std::fprintf(stderr, "the 4 GiB MP4 was judged: %s\n", v.failure_reason().c_str());
  }
  std::printf("%s\n", report.all_met() ? "all targets met" : "some targets missed");
  return report.all_met() ? 0 : 1;
}
