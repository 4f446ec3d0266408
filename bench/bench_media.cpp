// Media inspection in-process against the ffprobe / ffmpeg tools run as processes, on files
// made at run time. Prints the first call and the steady-state median (later calls) of each,
// their ratio, and whether the targets are met. Metadata is also compared with the least any
// in-process reader pays: libavformat opening the file and reading its stream information.
#include "core/media.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "report.h"
#include "support/media_maker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
namespace media = talvex::test::media;
using Clock = std::chrono::steady_clock;

// Holds one timing result for measure(): the cold first call and the median of the calls after it.
struct Timing {
  double first_ms = 0;
  double median_ms = 0;  // of the calls after the first
};

// Runs `call` once cold and `steady` more times; false from `call` aborts the measurement.
bool measure(int steady, const std::function<bool()>& call, Timing& out) {
  // measure() makes steady + 1 calls. With steady = 15, the 15 later times are sorted and index 7,
  // the true median, is taken; with steady = 5 it takes index 2. steady must be at least 1, or
  // rest is empty.
  std::vector<double> times;
  for (int i = 0; i <= steady; ++i) {
    const auto start = Clock::now();
    // A failing call returns at once and leaves `out` untouched.
    if (!call()) return false;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  out.first_ms = times.front();
  std::vector<double> rest(times.begin() + 1, times.end());
  std::sort(rest.begin(), rest.end());
  out.median_ms = rest[rest.size() / 2];
  return true;
}

struct Input {
  const char* label;
  fs::path path;
  // half_seconds is the -ss seek time given to ffmpeg: 1.0 for the 2 s clips, 5.0 for the 10 s
  // WAV, and 0 for stills.
  double half_seconds;  // where 50 % of the duration lies
  double metadata_ratio_target;
  double thumbnail_ms_target;        // steady median; 0: no thumbnail target
  double thumbnail_first_ms_target;  // 0: the first call has no target of its own
};

std::vector<Input> make_inputs() {
  // With r = 24, a GOP of 24 gives one keyframe each second, so the 1.0 s seek on a 2 s clip lands
  // on a keyframe. HEVC gets the same spacing through -x265-params.
  const std::vector<std::string> key_each_second = {"-g", "24", "-keyint_min", "24"};
  std::vector<std::string> h264 = {
      "-f",       "lavfi",   "-i",      "testsrc2=s=1920x1080:r=24:d=2",
      "-f",       "lavfi",   "-i",      "sine=f=440:r=48000:d=2",
      "-c:v",     "libx264", "-preset", "veryfast",
      "-pix_fmt", "yuv420p", "-c:a",    "aac",
      "-shortest"};
  h264.insert(h264.end(), key_each_second.begin(), key_each_second.end());
  const std::vector<std::string> hevc = {"-f",           "lavfi",
                                         "-i",           "testsrc2=s=3840x2160:r=24:d=2",
                                         "-c:v",         "libx265",
                                         "-preset",      "ultrafast",
                                         "-x265-params", "keyint=24:min-keyint=24:log-level=error",
                                         "-pix_fmt",     "yuv420p",
                                         "-tag:v",       "hvc1"};
  std::vector<std::string> hevc10 = hevc;
  *std::find(hevc10.begin(), hevc10.end(), "yuv420p") = "yuv420p10le";
  const std::vector<std::string> prores = {
      "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=24:d=2", "-c:v", "prores_ks", "-profile:v", "2"};
  const std::vector<std::string> wav = {"-f",  "lavfi", "-i",   "sine=f=440:r=48000:d=10",
                                        "-ac", "2",     "-c:a", "pcm_s16le"};
  const std::vector<std::string> still = {"-f",        "lavfi", "-i", "testsrc2=s=1920x1080",
                                          "-frames:v", "1"};
  std::vector<std::string> exr = still;
  exr.insert(exr.end(), {"-pix_fmt", "gbrpf32le"});

  // The fields are: label, file made now, seek time, metadata ratio target, thumbnail median
  // target and thumbnail first-call target. The WAV's zero thumbnail target keeps it out of the
  // thumbnail table.
  std::vector<Input> inputs = {
      {"H.264 1080p .mp4", media::make("h264_1080p.mp4", h264), 1.0, 20, 30, 0},
      {"HEVC 2160p .mp4", media::make("hevc_2160p.mp4", hevc), 1.0, 20, 150, 250},
      {"HEVC 2160p 10-bit", media::make("hevc10_2160p.mp4", hevc10), 1.0, 20, 150, 250},
      {"ProRes 1080p .mov", media::make("prores_1080p.mov", prores), 1.0, 4, 60, 0},
      {"WAV", media::make("audio.wav", wav), 5.0, 20, 0, 0},
      {"PNG 1080p", media::make("still_1080p.png", still), 0, 4, 60, 0},
      {"DPX 1080p", media::make("still_1080p.dpx", still), 0, 4, 60, 0},
  };
  // The EXR input exists only when the local ffmpeg has an encoder for it, so there are seven or
  // eight inputs.
  if (media::has_encoder("exr")) {
    inputs.push_back({"EXR 1080p", media::make("still_1080p.exr", exr), 0, 4, 60, 0});
  }
  return inputs;
}

// What a minimal reader of the same values does: open, read the stream information, close.
bool bare_probe(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  // The "file:" prefix makes libavformat treat the whole string as a local path, even one that
  // contains a colon.
  const std::string url = "file:" + path;
  // When avformat_open_input fails it frees the context itself, so only the success path needs to
  // close it.
  if (avformat_open_input(&ctx, url.c_str(), nullptr, nullptr) < 0) return false;
  const bool ok = avformat_find_stream_info(ctx, nullptr) >= 0;
  avformat_close_input(&ctx);
  return ok;
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

// Both sides slow down alike on a busy machine, but the fixed targets do not: say how busy.
std::string load_average() {
  // The first field of /proc/loadavg is the one-minute load average; if the file cannot be opened
  // or read, "unknown" is returned.
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  const std::string load = read ? text : "unknown";
  return load.substr(0, load.find(' '));
}

}  // namespace

int main() {
  talvex::bench::Report report("bench_media");
  std::printf("Making inputs... (load average %s on %u cores)\n", load_average().c_str(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  // Inputs are encoded before any timing, so their ffmpeg runs do not load the measurements.
  const std::vector<Input> inputs = make_inputs();
  // Paid once per process, by whichever media request comes first.
  const double load_ms = talvex::media_module_load_ms();
  std::printf("media module loaded on first use in %.1f ms\n", load_ms);
  report.add("media module load on first use", load_ms, "ms");
  const fs::path out_jpg = media::directory() / "process_out.jpg";
  bool all_ran = true;
  bool all_met = true;

  // Keeps libavformat's log quiet during the bare probes so it does not mix into the table.
  av_log_set_level(AV_LOG_QUIET);
  std::printf(
      "\nextract_metadata in-process vs `ffprobe -v error -show_format -show_streams`, and vs "
      "a bare libavformat probe in-process (open + stream information)\n");
  std::printf("%-18s %10s %10s %12s %12s %9s %8s %9s %9s  %s\n", "input", "first ms", "median ms",
              "proc first", "proc median", "ratio", "target", "probe ms", "/ probe", "");
  for (const Input& in : inputs) {
    const std::string path = in.path.string();
    Timing mine, tool, probe;
    // The three measurements are chained with &&, so one failure skips the rest for that input.
    // The ffprobe process gets only 5 later runs because each one spawns a process.
    const bool ok = measure(
                        15, [&] { return !talvex::extract_metadata(path).empty(); }, mine) &&
                    measure(
                        15, [&] { return bare_probe(path); }, probe) &&
                    measure(
                        5,
                        [&] {
                          return media::run({"ffprobe", "-v", "error", "-show_format",
                                             "-show_streams", path}) == 0;
                        },
                        tool);
    if (!ok) {
      std::printf("%-18s failed\n", in.label);
      all_ran = false;
      continue;
    }
    // For example, an ffprobe median of 40 ms against 1.6 ms in-process gives 25x, which meets a
    // target of 20.
    const double ratio = tool.median_ms / mine.median_ms;
    // report.add returns whether the value meets its target; that result is what feeds met and
    // near_probe.
    const bool met = report.add(std::string("metadata vs ffprobe, ") + in.label, ratio, "x",
                                in.metadata_ratio_target, talvex::bench::Better::higher);
    report.add(std::string("metadata median, ") + in.label, mine.median_ms, "ms");
    const double over_probe = mine.median_ms / probe.median_ms;
    const bool near_probe = report.add(std::string("metadata / bare probe, ") + in.label,
                                       over_probe, "x", 3, talvex::bench::Better::lower);
    report.add(std::string("bare probe median, ") + in.label, probe.median_ms, "ms");
    // all_met is printed in the closing summary only. The exit status depends on all_ran alone.
    all_met = all_met && met && near_probe;
    std::printf("%-18s %10.2f %10.2f %12.1f %12.1f %8.0fx %7.0fx %9.2f %8.2fx  %s\n", in.label,
                mine.first_ms, mine.median_ms, tool.first_ms, tool.median_ms, ratio,
                in.metadata_ratio_target, probe.median_ms, over_probe, verdict(met && near_probe));
  }

  std::printf(
      "\nextract_thumbnail at 50 %% in-process vs `ffmpeg -v error -y -ss T -i FILE -frames:v 1 "
      "out.jpg`\n");
  std::printf("%-18s %10s %10s %12s %12s %9s %10s  %s\n", "input", "first ms", "median ms",
              "proc first", "proc median", "ratio", "target ms", "");
  for (const Input& in : inputs) {
    if (in.thumbnail_ms_target == 0) continue;
    const std::string path = in.path.string();
    std::string result;
    Timing mine, tool;
    const bool ok = measure(
                        10,
                        [&] {
                          // Each produced thumbnail is removed unless it is the input itself, so
                          // every call does the full work and files do not pile up.
                          result = talvex::extract_thumbnail(path, 50, true, false);
                          if (result.empty()) return false;
                          if (result != path) fs::remove(result);
                          return true;
                        },
                        mine) &&
                    measure(
                        5,
                        [&] {
                          // -ss before -i seeks in the input; -y lets every run overwrite the same
                          // out_jpg.
                          return media::run({"ffmpeg", "-v", "error", "-y", "-ss",
                                             std::to_string(in.half_seconds), "-i", path,
                                             "-frames:v", "1", out_jpg.string()}) == 0;
                        },
                        tool);
    if (!ok) {
      std::printf("%-18s failed\n", in.label);
      all_ran = false;
      continue;
    }
    // When the thumbnail is the input's own path, no ratio or timing is recorded and the input
    // counts as met.
    const bool own_path = result == path;
    const double ratio = tool.median_ms / mine.median_ms;
    bool met = own_path;
    if (!own_path) {
      using talvex::bench::Better;
      const std::string label = in.label;
      met = report.add("thumbnail vs ffmpeg, " + label, ratio, "x", 5, Better::higher);
      // report.add is written before "&& met", so every entry is still added after an earlier one
      // misses.
      met = report.add("thumbnail median, " + label, mine.median_ms, "ms", in.thumbnail_ms_target,
                       Better::lower) &&
            met;
      // Only the HEVC inputs have a first-call target (250 ms).
      if (in.thumbnail_first_ms_target > 0) {
        met = report.add("thumbnail first call, " + label, mine.first_ms, "ms",
                         in.thumbnail_first_ms_target, Better::lower) &&
              met;
      }
    }
    all_met = all_met && met;
    std::printf("%-18s %10.2f %10.2f %12.1f %12.1f %8.0fx %10.0f  %s%s\n", in.label, mine.first_ms,
                mine.median_ms, tool.first_ms, tool.median_ms, ratio, in.thumbnail_ms_target,
                verdict(met), own_path ? " (still: its own path)" : "");
  }
  std::printf("\nLoad average at the end: %s\n", load_average().c_str());
  std::printf(
      "Targets: metadata >= 4x the ffprobe process (>= 20x for H.264, HEVC, WAV) and <= 3x the "
      "bare probe; "
      "thumbnail >= 5x the ffmpeg process and median <= 30 ms for H.264 1080p, <= 60 ms for the "
      "other 1080p inputs, <= 150 ms (first call <= 250 ms) at 2160p.\nAll targets %s.\n",
      all_met ? "met" : "NOT met");
  // A missed target prints "NOT met" but does not change the exit code; only a failed measurement
  // returns 1.
  return all_ran ? 0 : 1;
}
