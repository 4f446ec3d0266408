/*
 * Builds test media on demand by running the ffmpeg command-line tool through posix_spawnp, and
 * measures decoded frames for tests. Every made file lives in one process-wide temporary
 * directory, which is created by the first call to directory() and removed by a static destructor
 * at normal exit. make() caches each file by name under a global mutex and writes through a
 * "partial-" scratch name that is renamed into place. no_frame_rate_mkv() additionally patches the
 * Matroska bytes that make() produced. second_shown() reverses the grey-per-second encoding used
 * by the stepping videos.
 */
#include "support/media_maker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

// posix_spawnp needs the parent's environment explicitly, so PATH lookup and the child see the
// same variables as this process.
extern char** environ;

namespace talvex::test::media {
namespace fs = std::filesystem;

namespace {

// A function-local static, so it is built on first use without any ordering problem between
// translation units. It is not recursive, so no caller may hold it while calling make().
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Created on first use, removed with everything in it when the process ends.
class MediaDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place inside the string's buffer, which is why the
  // name is read back from tmpl afterwards.
  MediaDir() {
    std::string tmpl = (fs::temp_directory_path() / "talvex-media-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("media maker: mkdtemp failed");
    _path = tmpl;
  }
  // Errors are swallowed so that teardown at exit never throws.
  ~MediaDir() {
    std::error_code ec;
    fs::remove_all(_path, ec);
  }
  MediaDir(const MediaDir&) = delete;
  MediaDir& operator=(const MediaDir&) = delete;
  const fs::path& path() const { return _path; }

 private:
  fs::path _path;
};

// A missing or unreadable file yields an empty string, because a failed stream produces an empty
// range.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Grey levels (limited-range luma) of second 0, 1, 2, ... in the stepping videos.
constexpr int grey_base = 40;
constexpr int grey_step = 40;
// The luma is 40 + 40 * floor(T), with T in seconds, so seconds 0 through 4 show 40, 80, 120, 160
// and 200. The chroma of 128 keeps every frame neutral grey.
const std::string grey_steps = "geq=lum='40+40*floor(T)':cb=128:cr=128";

}  // namespace

fs::path directory() {
  static MediaDir dir;
  return dir.path();
}

int run(const std::vector<std::string>& argv, const fs::path& stdout_file, std::string* error) {
  if (argv.empty()) return -1;
  static std::atomic<int> counter{0};
  // The pid and the counter make each stderr file name unique across threads and across processes
  // that share the temporary root.
  const fs::path err_file = error ? directory() / ("stderr-" + std::to_string(getpid()) + "-" +
                                                   std::to_string(counter++) + ".txt")
                                  : fs::path("/dev/null");
  const std::string out = stdout_file.empty() ? std::string("/dev/null") : stdout_file.string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null so ffmpeg can never block waiting for input, and O_TRUNC clears any stale
  // output from an earlier run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (started == 0) {
    // The wait is retried when a signal interrupts it, so a signal cannot turn a normal exit into
    // a -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (error) {
    *error = slurp(err_file);
    std::error_code ec;
    fs::remove(err_file, ec);
  }
  // When the spawn failed, status is still 0, so started must be checked first to report -1 rather
  // than a fake success.
  if (started != 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

fs::path make(const std::string& name, const std::vector<std::string>& args) {
  // The lock is held through the whole ffmpeg run, so two threads asking for the same name make it
  // only once, and all makes run one after another.
  std::lock_guard guard(lock());
  const fs::path target = directory() / name;
  if (fs::exists(target)) return target;
  // Written under a scratch name so a failed run never leaves a file that looks made.
  const fs::path scratch = directory() / ("partial-" + name);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(scratch.string());
  std::string error;
  // Both checks are needed, since ffmpeg can exit 0 without writing a file.
  if (run(argv, {}, &error) != 0 || !fs::exists(scratch)) {
    std::error_code ec;
    fs::remove(scratch, ec);
    throw std::runtime_error("media maker: ffmpeg could not make " + name + ": " + error);
  }
  // The rename stays within one directory, so the target appears whole or not at all.
  fs::rename(scratch, target);
  return target;
}

bool has_encoder(const std::string& encoder) {
  const fs::path list = directory() / "encoders.txt";
  {
    std::lock_guard guard(lock());
    // The encoder list is produced once per process and then reused from encoders.txt.
    if (!fs::exists(list)) run({"ffmpeg", "-hide_banner", "-encoders"}, list);
  }
  const std::string text = slurp(list);
  // Padding with spaces matches only a whole column entry, so "exr" would not match inside a
  // longer encoder name.
  const std::string needle = " " + encoder + " ";
  return text.find(needle) != std::string::npos;
}

fs::path h264_mp4() {
  return make("h264.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=24:d=2", "-f", "lavfi", "-i",
                           "sine=f=440:r=48000:d=2", "-c:v", "libx264", "-preset", "ultrafast",
                           "-g", "24", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

fs::path prores_mov() {
  return make("prores.mov", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30000/1001:d=1", "-c:v",
                             "prores_ks", "-profile:v", "0"});
}

fs::path wav() {
  return make("audio.wav",
              {"-f", "lavfi", "-i", "sine=f=440:r=8000:d=1", "-c:a", "pcm_s16le", "-ac", "1"});
}

fs::path png() {
  return make("still.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"});
}

fs::path dpx() {
  return make("still.dpx", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"});
}

fs::path tif() {
  return make("still.tif", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"});
}

fs::path exr() {
  // Callers must treat the empty path as "skip", because make() would throw if the encoder were
  // missing.
  if (!has_encoder("exr")) return {};
  return make("still.exr",
              {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", "-pix_fmt", "gbrpf32le"});
}

// With -g 24, -keyint_min 24 and scene-cut detection off, frames 0, 24, 48 and so on are exactly
// the key frames at 24 fps.
fs::path seconds_mp4() {
  // Key frames exactly on every second, so a backward seek lands on a known grey.
  return make("seconds.mp4", {"-f", "lavfi", "-i", "color=c=black:s=160x120:r=24:d=5," + grey_steps,
                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-keyint_min",
                              "24", "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
}

fs::path no_duration_stream() {
  // Multipart JPEG carries no timing at all.
  return make("no_duration.mpjpeg",
              {"-f", "lavfi", "-i", "color=c=black:s=160x120:r=25:d=3," + grey_steps, "-c:v",
               "mjpeg", "-q:v", "3", "-f", "mpjpeg"});
}

fs::path no_frame_rate_mkv() {
  // Even frames from the second on run 4 ms late: no two gaps agree, so no rate is guessed.
  const fs::path raw =
      make("uneven_declared.mkv",
           {"-f", "lavfi", "-i",
            "color=c=black:s=160x120:r=25:d=3," + grey_steps +
                ",settb=1/1000,setpts='N/(25*TB)+if(mod(N\\,2)+eq(N\\,0)\\,0\\,0.004/TB)'",
            "-fps_mode", "passthrough", "-c:v", "mjpeg", "-q:v", "3", "-f", "matroska"});
  // Taken only after make() has returned and released the lock, because the mutex is not
  // recursive.
  std::lock_guard guard(lock());
  const fs::path target = directory() / "uneven.mkv";
  if (fs::exists(target)) return target;
  // The muxer still declares a rate in the track's DefaultDuration element (ID 23 E3 83, a
  // one-byte size): overwrite it with a Void element of the same length.
  std::string bytes = slurp(raw);
  const std::size_t at = bytes.find("\x23\xE3\x83");
  if (at == std::string::npos || at + 4 > bytes.size() ||
      (static_cast<unsigned char>(bytes[at + 3]) & 0x80) == 0) {
    throw std::runtime_error("media maker: no DefaultDuration element to remove");
  }
  // The size byte has its top bit set as a one-byte length, and its low 7 bits give the payload
  // length. For example, 0x88 means an 8-byte payload, so the whole element is 3 ID bytes + 1 size
  // byte + 8 = 12 bytes.
  const std::size_t total = 4 + (static_cast<unsigned char>(bytes[at + 3]) & 0x7F);
  bytes.replace(at, total, std::string(total, '\0'));
  bytes[at] = static_cast<char>(0xEC);
  // The Void element keeps the same total length, one ID byte and one size byte plus total − 2
  // bytes of zeros (10, giving 0x8A, in the example above), so no other offset in the file moves.
  bytes[at + 1] = static_cast<char>(0x80 | (total - 2));
  const fs::path scratch = directory() / "partial-uneven.mkv";
  {
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Same scratch-then-rename rule as make(). The bytes are flushed by closing the stream in the
  // block above.
  fs::rename(scratch, target);
  return target;
}

std::array<int, 3> mean_rgb(const fs::path& image) {
  static std::atomic<int> counter{0};
  // The counter only keeps concurrent calls from sharing an output file.
  const fs::path out = directory() / ("mean-" + std::to_string(counter++) + ".rgb");
  std::string error;
  // An area-filtered scale to one pixel averages the whole frame, and rgb24 rawvideo makes that
  // exactly 3 bytes.
  const int status = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", image.string(), "-vf",
                          "scale=1:1:flags=area", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                          "rgb24", out.string()},
                         {}, &error);
  const std::string bytes = slurp(out);
  std::error_code ec;
  fs::remove(out, ec);
  // A short or empty read means the decode failed even when ffmpeg reported success.
  if (status != 0 || bytes.size() != 3) {
    throw std::runtime_error("media maker: cannot read the colour of " + image.string() + ": " +
                             error);
  }
  return {static_cast<unsigned char>(bytes[0]), static_cast<unsigned char>(bytes[1]),
          static_cast<unsigned char>(bytes[2])};
}

int second_shown(const fs::path& image) {
  const std::array<int, 3> rgb = mean_rgb(image);
  const double grey = (rgb[0] + rgb[1] + rgb[2]) / 3.0;
  // Maps full-range RGB back to limited-range luma (16..235). For example, a mean of 121.1 gives
  // 121.1 × 219 / 255 + 16 ≈ 120.0, so (120 − 40) / 40 = second 2.
  const double luma = grey * 219.0 / 255.0 + 16.0;
  const long second = std::lround((luma - grey_base) / grey_step);
  // A tolerance of 12 luma levels absorbs compression error while staying well under half of a
  // 40-level step.
  if (second < 0 || std::fabs(luma - (grey_base + grey_step * second)) > 12.0) return -1;
  return static_cast<int>(second);
}

}  // namespace talvex::test::media
