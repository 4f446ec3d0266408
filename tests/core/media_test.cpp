// Metadata blocks and thumbnails on real media made by the ffmpeg tool.
#include "core/media.h"

#include "support/media_maker.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace talvex {
namespace {
namespace fs = std::filesystem;
namespace media = test::media;

// The header facts of a JPEG file that the thumbnail rules are about.
struct JpegHeader {
  bool baseline = false;
  int width = 0;
  int height = 0;
  std::vector<int> luma_table;  // first quantisation table, in file (zig-zag) order
};

std::optional<JpegHeader> read_jpeg_header(const fs::path& path) {
  const std::string bytes = test::read_file(path);
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
  JpegHeader header;
  bool sized = false;
  std::size_t i = 2;
  while (i + 4 <= bytes.size() && at(i) == 0xFF) {
    const int marker = at(i + 1);
    const std::size_t length = at(i + 2) << 8 | at(i + 3);
    if (i + 2 + length > bytes.size()) return std::nullopt;
    const std::size_t body = i + 4;
    if (marker == 0xDB && header.luma_table.empty() && (at(body) & 0xF0) == 0) {
      for (int k = 0; k < 64; ++k) header.luma_table.push_back(at(body + 1 + k));
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC) {
      header.baseline = marker == 0xC0;
      header.height = at(body + 1) << 8 | at(body + 2);
      header.width = at(body + 3) << 8 | at(body + 4);
      sized = true;
    } else if (marker == 0xDA) {
      break;
    }
    i += 2 + length;
  }
  if (!sized) return std::nullopt;
  return header;
}

// The standard luminance table scaled for quality 85, sorted: the file stores it in zig-zag
// order, which a sorted comparison need not know.
std::vector<int> quality_85_luma_table() {
  const int base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  std::vector<int> table;
  for (int q : base) table.push_back(std::clamp((q * 30 + 50) / 100, 1, 255));
  std::sort(table.begin(), table.end());
  return table;
}

void expect_thumbnail_jpeg(const fs::path& path, int width, int height) {
  const std::optional<JpegHeader> header = read_jpeg_header(path);
  ASSERT_TRUE(header) << path;
  EXPECT_TRUE(header->baseline);
  EXPECT_EQ(header->width, width);
  EXPECT_EQ(header->height, height);
  std::vector<int> table = header->luma_table;
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table, quality_85_luma_table());
}

std::string line_starting(const std::string& text, const std::string& start) {
  const std::size_t at = text.find("\n" + start);
  if (at == std::string::npos) return {};
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Thumbnails land in a temporary directory of the test's own, through TMPDIR.
class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::directory();  // the maker's cache must not live inside the per-test directory
    _tmp.emplace();
    if (const char* old = std::getenv("TMPDIR")) _old_tmpdir = old;
    setenv("TMPDIR", _tmp->path().c_str(), 1);
  }
  void TearDown() override {
    if (_old_tmpdir)
      setenv("TMPDIR", _old_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
    _tmp.reset();
  }
  const fs::path& tmp() const { return _tmp->path(); }
  std::size_t files_in_tmp() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(tmp()), fs::directory_iterator()));
  }

 private:
  std::optional<test::TempDir> _tmp;
  std::optional<std::string> _old_tmpdir;
};

TEST_F(MediaTest, MetadataBlockListsWhatEachFileHas) {
  const std::string head = "\n\n📊 Metadata:\n⚖️ Size: [0-9]+\\.[0-9] KB\n";
  const std::vector<std::string> h264_aac_args = {
      "-f",   "lavfi",   "-i",       "testsrc2=s=320x240:r=24:d=2",
      "-f",   "lavfi",   "-i",       "sine=f=440:r=48000:d=2",
      "-c:v", "libx264", "-preset",  "ultrafast",
      "-c:a", "aac",     "-shortest"};
  std::vector<std::string> fragmented_args = h264_aac_args;
  fragmented_args.insert(fragmented_args.end(), {"-movflags", "+frag_keyframe+empty_moov"});
  struct Case {
    fs::path file;
    std::string rest;
  };
  const Case cases[] = {
      {media::h264_mp4(),
       "⏱ Duration: 00:02\n🎬 Resolution: 320x240\n🎞 Framerate: 24.00 fps\n"
       "📹 Video Codec: H264\n🎵 Audio Codec: AAC\n"},
      {media::prores_mov(),
       "⏱ Duration: 00:01\n🎬 Resolution: 320x240\n🎞 Framerate: 29.97 fps\n"
       "📹 Video Codec: PRORES\n"},
      {media::wav(), "⏱ Duration: 00:01\n🎵 Audio Codec: PCM_S16LE\n"},
      {media::dpx(), "🎬 Resolution: 64x48\n🎞 Framerate: 25.00 fps\n📹 Video Codec: DPX\n"},
      {media::no_duration_stream(), "🎬 Resolution: 160x120\n📹 Video Codec: MJPEG\n"},
      {media::no_frame_rate_mkv(),
       "⏱ Duration: 00:02\n🎬 Resolution: 160x120\n📹 Video Codec: MJPEG\n"},
      // Headers that leave values to be found in the packets: the size of MPEG-TS video, the
      // duration of raw AAC (from its bit rate), and a fragmented MP4's rate and duration.
      {media::make("h264_aac.ts", h264_aac_args),
       "⏱ Duration: 00:02\n🎬 Resolution: 320x240\n🎞 Framerate: 24.00 fps\n"
       "📹 Video Codec: H264\n🎵 Audio Codec: AAC\n"},
      {media::make("adts.aac", {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:a", "aac"}),
       "⏱ Duration: 00:02\n🎵 Audio Codec: AAC\n"},
      {media::make("fragmented.mp4", fragmented_args),
       "⏱ Duration: 00:02\n🎬 Resolution: 320x240\n🎞 Framerate: 23.75 fps\n"
       "📹 Video Codec: H264\n🎵 Audio Codec: AAC\n"},
  };
  for (const Case& c : cases) {
    const std::string text = extract_metadata(c.file.string());
    EXPECT_TRUE(std::regex_match(text, std::regex(head + c.rest))) << c.file << "\n" << text;
  }
}

TEST_F(MediaTest, SizeLineRoundsHalfToEvenInItsUnit) {
  // A tiny Matroska file stretched with a sparse tail: its header still reads, and the demuxer
  // does not walk the zeros (a WAV demuxer would, chunk by chunk).
  const fs::path tiny =
      media::make("tiny.mkv", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.002",
                               "-c:a", "pcm_u8", "-fflags", "+bitexact", "-map_metadata", "-1"});
  ASSERT_LT(fs::file_size(tiny), 512u);
  const fs::path file = tmp() / "sized.mkv";
  fs::copy_file(tiny, file);
  const struct {
    std::uintmax_t bytes;
    const char* line;
  } cases[] = {
      {512, "⚖️ Size: 0.5 KB"},           {1023, "⚖️ Size: 1.0 KB"},
      {1280, "⚖️ Size: 1.2 KB"},          {1792, "⚖️ Size: 1.8 KB"},
      {1048575, "⚖️ Size: 1024.0 KB"},    {1048576, "⚖️ Size: 1.0 MB"},
      {1073741823, "⚖️ Size: 1024.0 MB"}, {1073741824, "⚖️ Size: 1.00 GB"},
      {1207959552, "⚖️ Size: 1.12 GB"},   {1216348160, "⚖️ Size: 1.13 GB"},
  };
  for (const auto& c : cases) {
    fs::resize_file(file, c.bytes);
    EXPECT_EQ(line_starting(extract_metadata(file.string()), "⚖️ Size:"), c.line) << c.bytes;
  }
}

TEST_F(MediaTest, DurationIsCutToWholeSecondsAndSplit) {
  const struct {
    const char* seconds;
    const char* line;
  } cases[] = {
      {"59.9", "⏱ Duration: 00:59"},
      {"61.5", "⏱ Duration: 01:01"},
      {"3725.7", "⏱ Duration: 01:02:05"},
  };
  for (const auto& c : cases) {
    // Silence at 100 samples a second keeps an hour under half a megabyte.
    const fs::path file = media::make(
        std::string("silence_") + c.seconds + ".wav",
        {"-f", "lavfi", "-i", "anullsrc=r=100:cl=mono", "-t", c.seconds, "-c:a", "pcm_u8"});
    EXPECT_EQ(line_starting(extract_metadata(file.string()), "⏱ Duration:"), c.line) << c.seconds;
  }
}

TEST_F(MediaTest, ThumbnailComesFromTheChosenPlace) {
  const fs::path video = media::seconds_mp4();  // 5 s, 24 fps, key frame every second
  const struct {
    double value;
    bool percentage;
    bool frame;
    int second;
  } cases[] = {
      {1, false, true, 0},     // the default: frame 1
      {72, false, true, 3},    // frame 72 at 24 fps is 3 s
      {1000, false, true, 2},  // beyond the end: the middle
      {3.5, false, false, 3},  // seconds: back to the key frame at 3 s
      {99, false, false, 2},   // beyond the end: the middle
      {50, true, false, 2},    // 2.5 s
      {150, true, false, 4},   // counts as 100 %: the last key frame
      {-10, true, false, 0},   // counts as 0 %
      {20, true, true, 0},     // both flags: frame 20, not 20 %
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " pct=" << c.percentage << " frame=" << c.frame);
    const std::string thumb = extract_thumbnail(video.string(), c.value, c.percentage, c.frame);
    ASSERT_FALSE(thumb.empty());
    EXPECT_EQ(fs::path(thumb).parent_path(), tmp());
    expect_thumbnail_jpeg(thumb, 160, 120);
    EXPECT_EQ(media::second_shown(thumb), c.second);
    fs::remove(thumb);
  }
}

// HEVC decoders hold pictures back for reordering; whatever the stream's layout, the thumbnail is
// still the key frame the seek lands on, never a picture shown before it. Open groups of pictures
// put pictures of the previous second right after each key frame.
TEST_F(MediaTest, HevcThumbnailIsTheKeyFrameWhateverTheLayout) {
  const std::string grey =
      "color=c=black:s=160x120:r=24:d=4,geq=lum='40+40*floor(T)':cb=128:cr=128";
  const struct {
    const char* name;
    const char* params;
    const char* pixels;
  } layouts[] = {
      {"closed.mp4", "open-gop=0:bframes=4", "yuv420p"},
      {"open.mp4", "open-gop=1:bframes=4", "yuv420p"},
      {"open_pyramid.mkv", "open-gop=1:bframes=8:b-pyramid=1:rc-lookahead=16", "yuv420p"},
      {"open_10bit.mp4", "open-gop=1:bframes=4", "yuv420p10le"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path video = media::make(
        std::string("hevc_") + layout.name,
        {"-f", "lavfi", "-i", grey, "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
         std::string("keyint=24:min-keyint=24:scenecut=0:log-level=error:") + layout.params,
         "-pix_fmt", layout.pixels});
    for (const auto& [value, percentage, second] :
         {std::tuple{2.5, false, 2}, {50.0, true, 2}, {1.2, false, 1}, {0.0, false, 0}}) {
      const std::string thumb = extract_thumbnail(video.string(), value, percentage, false);
      ASSERT_FALSE(thumb.empty()) << value;
      expect_thumbnail_jpeg(thumb, 160, 120);
      EXPECT_EQ(media::second_shown(thumb), second) << value;
      fs::remove(thumb);
    }
  }
}

TEST_F(MediaTest, StreamsWithoutTimingFallBack) {
  // No average frame rate: frame 24 at the assumed 24 fps is 1.0 s, where the second grey starts
  // (at 25 fps it would be 0.96 s, still the first).
  const std::string thumb = extract_thumbnail(media::no_frame_rate_mkv().string(), 24, false, true);
  ASSERT_FALSE(thumb.empty());
  EXPECT_EQ(media::second_shown(thumb), 1);
  fs::remove(thumb);

  // No duration: seconds and percentages have no target and take the first frame.
  for (const bool percentage : {false, true}) {
    const std::string first =
        extract_thumbnail(media::no_duration_stream().string(), 2, percentage, false);
    ASSERT_FALSE(first.empty()) << percentage;
    EXPECT_EQ(media::second_shown(first), 0) << percentage;
    fs::remove(first);
  }
}

// Names that the image demuxers would take for the pattern of a numbered sequence ("%03d",
// globs, "{2}") are opened as the one file they are. Such a demuxer cannot seek within its one
// image, so the thumbnail comes from the start, wherever it was asked for.
TEST_F(MediaTest, NamesWithPatternCharactersAreSingleFiles) {
  const char* names[] = {"take{2}.dpx",   "shot?.tif", "a*b.dpx",
                         "frame%03d.tif", "100%.dpx",  "[v2].tif"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path file = tmp() / name;
    fs::copy_file(file.extension() == ".dpx" ? media::dpx() : media::tif(), file);
    const std::string text = extract_metadata(file.string());
    EXPECT_NE(text.find("\n🎬 Resolution: 64x48\n"), std::string::npos) << text;
    for (const auto& [value, percentage, frame] :
         {std::tuple{1.0, false, true}, std::tuple{100.0, true, false},
          std::tuple{5.0, false, false}}) {
      const std::string thumb = extract_thumbnail(file.string(), value, percentage, frame);
      ASSERT_FALSE(thumb.empty()) << value << " pct=" << percentage << " frame=" << frame;
      expect_thumbnail_jpeg(thumb, 64, 48);
      fs::remove(thumb);
    }
  }
  EXPECT_EQ(files_in_tmp(), std::size(names));
}

TEST_F(MediaTest, StillImagesAreTheirOwnThumbnailOthersAreDecoded) {
  // Still names are answered without opening anything, so the files need not exist.
  for (const char* name : {"a.png", "b.JPG", "c.jpeg", "d.exr", "e.hdr", "f.TIFF", "g.bmp", "h.gif",
                           "i.tga", "j.webp"}) {
    const std::string path = (tmp() / name).string();
    EXPECT_EQ(extract_thumbnail(path, 1, false, true), path);
  }
  EXPECT_EQ(extract_thumbnail(media::png().string(), 50, true, false), media::png().string());
  if (const fs::path exr = media::exr(); !exr.empty()) {
    EXPECT_EQ(extract_thumbnail(exr.string(), 1, false, true), exr.string());
  }
  for (const fs::path& frame : {media::dpx(), media::tif()}) {
    const std::string thumb = extract_thumbnail(frame.string(), 1, false, true);
    ASSERT_FALSE(thumb.empty()) << frame;
    EXPECT_NE(thumb, frame.string());
    expect_thumbnail_jpeg(thumb, 64, 48);
    fs::remove(thumb);
  }
}

// Without its media module (not installed, or a file that is no library) the program goes on:
// notifications simply lack metadata and video thumbnails, stills are still their own picture.
// Each case in a fresh process, where the module is not loaded yet.
TEST_F(MediaTest, MissingOrBrokenModuleGivesNothingAndSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path not_a_library = tmp() / "libtalvex_media.so";
  { std::ofstream(not_a_library) << "not a library"; }
  const std::string video = media::seconds_mp4().string();
  const std::string still = media::png().string();
  for (const fs::path& module : {tmp() / "absent" / "libtalvex_media.so", not_a_library}) {
    SCOPED_TRACE(module);
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the console line is matched on stderr
          test_hooks::set_media_module_path(module.string());
          const bool ok =
              extract_metadata(video).empty() && extract_thumbnail(video, 1, false, true).empty() &&
              extract_thumbnail(still, 1, false, true) == still && media_module_load_ms() < 0;
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "could not be loaded; notifications go without metadata");
  }
}

TEST_F(MediaTest, ThumbnailsMadeAtOnceGetTheirOwnNames) {
  const std::string video = media::seconds_mp4().string();
  const std::string metadata = extract_metadata(video);
  ASSERT_FALSE(metadata.empty());
  std::vector<std::future<std::pair<std::string, std::string>>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      return std::pair(extract_thumbnail(video, 50, true, false), extract_metadata(video));
    }));
  }
  std::vector<std::string> names;
  const std::regex name("thumb_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.jpg");
  for (auto& run : runs) {
    const auto [thumb, text] = run.get();
    EXPECT_EQ(text, metadata);
    ASSERT_FALSE(thumb.empty());
    EXPECT_TRUE(std::regex_match(fs::path(thumb).filename().string(), name)) << thumb;
    EXPECT_EQ(media::second_shown(thumb), 2);
    names.push_back(thumb);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST_F(MediaTest, UnreadableFilesGiveNothing) {
  const fs::path empty = tmp() / "empty.mp4";
  test::write_file(empty, "");
  const fs::path noise = tmp() / "noise.mp4";
  std::mt19937 random(7);
  std::string bytes(64 * 1024, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  test::write_file(noise, bytes);
  // The index of a plain mp4 is written last, so the first half holds no index at all.
  const std::string whole = test::read_file(media::h264_mp4());
  const fs::path truncated = tmp() / "truncated.mp4";
  test::write_file(truncated, whole.substr(0, whole.size() / 2));
  const fs::path folder = tmp() / "folder.mp4";
  fs::create_directory(folder);

  for (const fs::path& file : {tmp() / "missing.mp4", empty, noise, truncated, folder}) {
    EXPECT_EQ(extract_metadata(file.string()), "") << file;
    EXPECT_EQ(extract_thumbnail(file.string(), 50, true, false), "") << file;
  }
  EXPECT_EQ(files_in_tmp(), 4u);  // the inputs themselves, no thumbnail
}

TEST_F(MediaTest, DamagedOrOddStreamsGiveNoThumbnail) {
  // Audio only.
  EXPECT_EQ(extract_thumbnail(media::wav().string(), 1, false, true), "");

  // A video stream under a codec tag nothing decodes: size and resolution, no codec line.
  std::string avi = test::read_file(media::make(
      "mjpeg.avi", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=24:d=1", "-c:v", "mjpeg"}));
  for (std::size_t at; (at = avi.find("MJPG")) < 4096;) avi.replace(at, 4, "ZZZZ");
  const fs::path unknown = tmp() / "unknown_codec.avi";
  test::write_file(unknown, avi);
  const std::string text = extract_metadata(unknown.string());
  EXPECT_NE(text.find("🎬 Resolution: 320x240\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Video Codec"), std::string::npos) << text;
  EXPECT_EQ(extract_thumbnail(unknown.string(), 1, false, true), "");

  // A frame header claiming 60000 x 60000 pixels over a few kilobytes of data.
  std::string dpx = test::read_file(media::dpx());
  const bool big_endian = dpx.substr(0, 4) == "SDPX";
  ASSERT_TRUE(big_endian || dpx.substr(0, 4) == "XPDS");
  const char width[4] = {0, 0, static_cast<char>(0xEA), 0x60};  // 60000
  for (std::size_t offset : {772u, 776u}) {  // pixels per line, lines per element
    for (int k = 0; k < 4; ++k) dpx[offset + k] = width[big_endian ? k : 3 - k];
  }
  const fs::path huge = tmp() / "huge.dpx";
  test::write_file(huge, dpx);
  EXPECT_EQ(extract_thumbnail(huge.string(), 1, false, true), "");

  // Bytes overwritten in the middle of a stream whose index comes first.
  const fs::path faststart = media::make(
      "faststart.mp4", {"-i", media::h264_mp4().string(), "-c", "copy", "-movflags", "+faststart"});
  std::string damaged = test::read_file(faststart);
  std::mt19937 random(11);
  for (std::size_t i = damaged.size() / 3; i < damaged.size() * 2 / 3; ++i) {
    damaged[i] = static_cast<char>(random());
  }
  const fs::path broken = tmp() / "broken.mp4";
  test::write_file(broken, damaged);
  EXPECT_NE(extract_metadata(broken.string()).find("🎬 Resolution: 320x240"), std::string::npos);
  // Whatever frame still decodes, the result is a whole JPEG or nothing.
  for (double percent : {0.0, 50.0, 100.0}) {
    const std::string thumb = extract_thumbnail(broken.string(), percent, true, false);
    if (!thumb.empty()) {
      expect_thumbnail_jpeg(thumb, 320, 240);
      fs::remove(thumb);
    }
  }
  EXPECT_EQ(files_in_tmp(), 3u);  // the three inputs, no thumbnail
}

TEST_F(MediaTest, TemporaryDirectoryTroubleGivesNothingAndLeavesNothing) {
  const std::string video = media::seconds_mp4().string();

  setenv("TMPDIR", (tmp() / "missing").c_str(), 1);
  EXPECT_EQ(extract_thumbnail(video, 1, false, true), "");
  // Nobody, root included, may create files in /proc.
  setenv("TMPDIR", "/proc", 1);
  EXPECT_EQ(extract_thumbnail(video, 1, false, true), "");
  setenv("TMPDIR", tmp().c_str(), 1);

  // A full disk, played by a file size limit: the write stops after 100 bytes.
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string thumb = extract_thumbnail(video, 1, false, true);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(thumb, "");
  EXPECT_EQ(files_in_tmp(), 0u);  // the half-written JPEG is gone
}

}  // namespace
}  // namespace talvex
