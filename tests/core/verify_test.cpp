// Whole, cut short or broken: finished renders written by ffmpeg and the formats' own libraries,
// then damaged the way crashed, killed or out-of-space writers leave them.
#include "core/verify.h"

#include "support/media_maker.h"
#include "support/render_files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace talvex {
namespace {
namespace fs = std::filesystem;
namespace media = test::media;
namespace renders = test::renders;
using renders::ExrLayout;
using renders::Fill;

// Every generated still has this size, and the expected counts below follow from it. The
// uncompressed EXR stores one scanline per block, so 128 rows give "128 scanline blocks". ZIP
// compression groups 16 scanlines per block, so the zip file has 128 / 16 = 8 blocks.
constexpr int kW = 256;
constexpr int kH = 128;

// One directory of source files for the whole suite; each case damages a copy of its own.
const fs::path& corpus() {
  // A function-local static is created on the first call and lives until the test binary exits.
  // Every test in the suite therefore shares one corpus, and sources made by one test are reused
  // by later ones.
  static test::TempDir dir;
  return dir.path();
}

// The file is written only if that name is not in the corpus yet. A second call with the same name
// but another layout, fill or size returns the first file unchanged, so each distinct content
// needs its own name.
fs::path exr(const std::string& name, ExrLayout layout, Fill fill = Fill::gradient, int width = kW,
             int height = kH) {
  const fs::path p = corpus() / name;
  if (!fs::exists(p)) renders::write_exr(p, width, height, layout, fill);
  return p;
}

// Uses the same write-once-by-name rule as exr(), at the fixed kW by kH size.
fs::path png(const std::string& name, bool interlaced, bool sixteen, Fill fill = Fill::gradient) {
  const fs::path p = corpus() / name;
  if (!fs::exists(p)) renders::write_png(p, kW, kH, interlaced, sixteen, fill);
  return p;
}

// directory_first decides whether the image directory precedes the image data. That decides what a
// truncated copy loses.
fs::path tiff(const std::string& name, bool tiled, bool directory_first) {
  const fs::path p = corpus() / name;
  if (!fs::exists(p)) renders::write_tiff(p, kW, kH, tiled, directory_first);
  return p;
}

// These are ffmpeg input arguments for a single 256x128 test-pattern frame, matching kW and kH.
const std::vector<std::string> kPicture = {"-f",        "lavfi", "-i", "testsrc2=s=256x128:d=1",
                                           "-frames:v", "1"};

fs::path ffmpeg_still(const std::string& name, const std::vector<std::string>& extra = {}) {
  // Extra arguments go after the input arguments, so they act as output options, such as -q:v for
  // the JPEG quality.
  std::vector<std::string> args = kPicture;
  args.insert(args.end(), extra.begin(), extra.end());
  return media::make(name, args);
}

// +faststart places the moov index before the media data. A truncated copy then keeps its index
// but loses samples, unlike the plain mp4, whose index comes last and is lost.
fs::path faststart_mp4() {
  return media::make("verify_faststart.mp4",
                     {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=24:d=2", "-c:v", "libx264",
                      "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
}

// ffmpeg writing to a pipe cannot go back to patch sizes and indexes: what a killed writer leaves.
fs::path unfinished(const std::string& name, const std::vector<std::string>& args) {
  const fs::path p = corpus() / name;
  // Reused across tests like the other sources, so ffmpeg runs at most once per name.
  if (fs::exists(p)) return p;
  // -nostdin keeps ffmpeg from reading the test's standard input, -v error limits its output to
  // errors, and -y allows overwriting.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Output goes to standard output, which cannot be seeked. The muxer therefore cannot go back to
  // fill in sizes, durations or indexes when it finishes.
  argv.push_back("pipe:1");
  std::string error;
  // A failing ffmpeg throws, which fails whichever case asked for this file.
  if (media::run(argv, p, &error) != 0) throw std::runtime_error("ffmpeg: " + error);
  return p;
}

// A damaged copy of `source` in the corpus directory.
fs::path damaged(const std::string& name, const fs::path& source,
                 const std::function<void(const fs::path&)>& damage) {
  // Unlike the source helpers, this copies and damages the file on every call. A later case that
  // reads the same damaged path (zero_pixels.exr, cut.jpg) therefore relies on the case that makes
  // it coming earlier in its list.
  const fs::path p = corpus() / name;
  renders::copy(source, p);
  damage(p);
  return p;
}

// Truncates the copy to the given fraction of its current size, rounded down. For example, 0.5 of
// a 1000-byte file leaves 500 bytes.
std::function<void(const fs::path&)> cut_at(double fraction) {
  return [fraction](const fs::path& p) {
    renders::cut(p, static_cast<std::uint64_t>(static_cast<double>(fs::file_size(p)) * fraction));
  };
}

struct Expect {
  bool whole = true;
  // The pattern goes to std::regex_match, so it must match the entire failure text. Literal
  // parentheses in expected reasons are escaped for that reason.
  std::string reason;  // a pattern for the whole failure text; empty for a whole file
  bool black = false;
  bool constant = false;
  bool nonfinite = false;
};

struct Case {
  const char* name;
  std::function<fs::path()> file;
  VerifyMode mode;
  Expect expect;
};

// This one-line summary of every flag is streamed after failed expectations, so a mismatch shows
// the whole verdict.
std::string describe(const RenderVerdict& v) {
  return std::string("whole=") + (v.whole ? "1" : "0") + " reason='" + v.failure_reason() +
         "' black=" + (v.black ? "1" : "0") + " constant=" + (v.constant ? "1" : "0") +
         " nan=" + (v.nonfinite ? "1" : "0");
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is made inside the scoped trace. A throw or failure while making it is then
    // reported under the case's name.
    const fs::path path = c.file();
    const RenderVerdict v = verify_render(path.string(), c.mode);
    // Every case here expects a real check. Unchecked verdicts are covered by their own tests.
    EXPECT_TRUE(v.checked) << describe(v);
    EXPECT_EQ(v.whole, c.expect.whole) << describe(v);
    if (c.expect.reason.empty())
      EXPECT_EQ(v.failure_reason(), "");
    else
      EXPECT_TRUE(std::regex_match(v.failure_reason(), std::regex(c.expect.reason)))
          << "'" << v.failure_reason() << "' does not match '" << c.expect.reason << "'";
    EXPECT_EQ(v.black, c.expect.black) << describe(v);
    EXPECT_EQ(v.constant, c.expect.constant) << describe(v);
    EXPECT_EQ(v.nonfinite, c.expect.nonfinite) << describe(v);
  }
}

// A whole file with no failure text and none of the full-check flags set.
const Expect kWhole{};

Expect incomplete(const std::string& pattern) {
  // Every expected incomplete verdict's reason starts with "File incomplete: ", followed by the
  // specific problem.
  return {false, "File incomplete: " + pattern};
}

// The default check must never turn a good render into a failure, whoever wrote it; the full
// check decodes it and finds nothing to flag.
TEST(VerifyRender, GoodFilesFromSeveralWritersPass) {
  // Each maker runs only when its case runs, so a failing writer affects only its own two cases.
  std::vector<std::pair<const char*, std::function<fs::path()>>> files = {
      {"exr scanline zip", [] { return exr("good_zip.exr", ExrLayout::scanline_zip); }},
      {"exr scanline plain", [] { return exr("good_plain.exr", ExrLayout::scanline_plain); }},
      {"exr tiled", [] { return exr("good_tiled.exr", ExrLayout::tiled); }},
      {"exr multi-part", [] { return exr("good_multipart.exr", ExrLayout::multipart); }},
      {"png libpng 8 bit", [] { return png("good8.png", false, false); }},
      {"png libpng 16 bit interlaced", [] { return png("good16i.png", true, true); }},
      {"png ffmpeg", [] { return ffmpeg_still("verify_good.png"); }},
      {"jpeg ffmpeg",
       [] {
         return ffmpeg_still("verify_good.jpg", {"-q:v", "3"});
       }},
      {"tiff libtiff strips", [] { return tiff("good_strips.tif", false, false); }},
      {"tiff libtiff tiles", [] { return tiff("good_tiles.tiff", true, false); }},
      {"tiff libtiff directory first", [] { return tiff("good_dirfirst.tif", false, true); }},
      {"tiff ffmpeg", [] { return ffmpeg_still("verify_good.tiff"); }},
      {"dpx ffmpeg", [] { return ffmpeg_still("verify_good.dpx"); }},
      {"bmp ffmpeg", [] { return ffmpeg_still("verify_good.bmp"); }},
      {"mp4 ffmpeg", [] { return media::h264_mp4(); }},
      {"mp4 ffmpeg moov first", [] { return faststart_mp4(); }},
      {"mov ffmpeg", [] { return media::prores_mov(); }},
      {"mkv ffmpeg", [] { return media::no_frame_rate_mkv(); }},
      {"wav ffmpeg", [] { return media::wav(); }},
      {"aiff ffmpeg",
       [] {
         return media::make("verify_good.aiff", {"-f", "lavfi", "-i", "sine=d=1"});
       }},
  };
  // ffmpeg builds need not include an EXR encoder, so this writer is added only where one exists.
  if (media::has_encoder("exr"))
    files.push_back({"exr ffmpeg", [] { return ffmpeg_still("verify_good.exr"); }});
  std::vector<Case> cases;
  for (const auto& [name, file] : files) {
    // Each good file is checked twice: by structure only, and decoded in full.
    cases.push_back({name, file, VerifyMode::complete, kWhole});
    cases.push_back({name, file, VerifyMode::full, kWhole});
  }
  run_cases(cases);
}

TEST(VerifyRender, DamagedFilesAreFoundWithTheirReason) {
  // These source makers are shared by several damaged cases. Each source is still written only
  // once.
  const auto plain = [] { return exr("src_plain.exr", ExrLayout::scanline_plain); };
  const auto zip = [] { return exr("src_zip.exr", ExrLayout::scanline_zip); };
  const std::vector<Case> cases = {
      {"exr cut in the header",
       [&] { return damaged("cut_header.exr", zip(), [](auto& p) { renders::cut(p, 40); }); },
       VerifyMode::complete, incomplete("no readable header")},
      {"exr cut in the offset table",
       [&] {
         // The offset table holds one 8-byte offset per block. Cutting 3 × 8 bytes in keeps three
         // whole offsets but no pixel data after the table, so all 8 blocks still count as
         // missing.
         return damaged("cut_table.exr", zip(),
                        [](auto& p) { renders::cut(p, renders::exr_offset_table(p) + 3 * 8); });
       },
       VerifyMode::complete, incomplete("8 of 8 scanline blocks missing")},
      {"exr cut half-way through the pixels",
       [&] {
         return damaged("cut_pixels.exr", plain(), [](auto& p) {
           // The plain file has one scanline per block. The chunk for row kH / 2 = 64 is cut
           // through its middle, so rows 64 to 127 are gone: 64 of 128.
           const renders::Span chunk = renders::exr_chunk(p, kH / 2);
           renders::cut(p, chunk.offset + chunk.size / 2);
         });
       },
       VerifyMode::complete, incomplete("64 of 128 scanline blocks missing")},
      {"exr with a zeroed block of offsets",
       [&] {
         return damaged("zero_table.exr", zip(), [](auto& p) {
           // Zeroes the third and fourth 8-byte offsets. Those two blocks lose their location,
           // giving 2 of 8 missing.
           renders::zero(p, renders::exr_offset_table(p) + 2 * 8, 2 * 8);
         });
       },
       VerifyMode::complete, incomplete("2 of 8 scanline blocks missing")},
      {"exr with a zeroed block of pixel data, structure only",
       [&] {
         return damaged("zero_pixels.exr", zip(), [](auto& p) {
           const renders::Span chunk = renders::exr_chunk(p, 3);
           // Zeroes block 3's data but keeps its first and last 16 bytes, so the block framing
           // still looks intact. The structure check passes, and only decoding finds the damage.
           // The next case decodes this same file.
           renders::zero(p, chunk.offset + 16, chunk.size - 32);
         });
       },
       VerifyMode::complete, kWhole},
      {"exr with a zeroed block of pixel data, decoded",
       [] { return corpus() / "zero_pixels.exr"; }, VerifyMode::full,
       incomplete("pixel data does not decode")},
      {"tiled exr cut short",
       [] { return damaged("cut_tiled.exr", exr("src_tiled.exr", ExrLayout::tiled), cut_at(0.6)); },
       VerifyMode::complete, incomplete("[0-9]+ of 32 tiles missing")},
      {"multi-part exr cut short",
       [] {
         // Truncated at 70% of its size. The regex allows any count, since how many blocks go
         // depends on the layout.
         return damaged("cut_multipart.exr", exr("src_multi.exr", ExrLayout::multipart),
                        cut_at(0.7));
       },
       VerifyMode::complete, incomplete("[0-9]+ of 16 scanline blocks missing")},
      {"black exr, structure only",
       [] { return exr("black.exr", ExrLayout::scanline_zip, Fill::black); }, VerifyMode::complete,
       kWhole},
      {"black exr",
       [] { return exr("black.exr", ExrLayout::scanline_zip, Fill::black); },
       VerifyMode::full,
       {true, "", true, true, false}},
      {"one-colour exr",
       [] { return exr("grey.exr", ExrLayout::tiled, Fill::grey); },
       VerifyMode::full,
       {true, "", false, true, false}},
      {"exr with a NaN pixel",
       [] { return exr("nan.exr", ExrLayout::scanline_zip, Fill::nan); },
       VerifyMode::full,
       {true, "", false, false, true}},
      {"png cut short",
       [] { return damaged("cut.png", png("src.png", false, false), cut_at(0.6)); },
       VerifyMode::complete, incomplete("no end of image")},
      {"png without its end chunk",
       [] {
         // A PNG ends with the 12-byte IEND chunk (length, type and CRC, with no data). Removing
         // exactly 12 bytes drops only that chunk.
         return damaged("no_iend.png", png("src.png", false, false),
                        [](auto& p) { renders::cut(p, fs::file_size(p) - 12); });
       },
       VerifyMode::complete, incomplete("no end of image")},
      {"png with a zeroed block",
       [] {
         // Zeroing 64 bytes at the middle of the file lands inside a chunk, so that chunk's CRC no
         // longer matches.
         return damaged("zero.png", png("src.png", false, false),
                        [](auto& p) { renders::zero(p, fs::file_size(p) / 2, 64); });
       },
       VerifyMode::complete, incomplete("broken chunk \\(checksum wrong\\)")},
      {"black png",
       [] { return png("black.png", false, false, Fill::black); },
       VerifyMode::full,
       {true, "", true, true, false}},
      {"jpeg cut short",
       [] {
         // Uses its own source name, apart from verify_good.jpg. The next case decodes the same
         // truncated copy in full mode and expects the same reason.
         return damaged("cut.jpg", ffmpeg_still("verify_src.jpg", {"-q:v", "2"}), cut_at(0.5));
       },
       VerifyMode::complete, incomplete("no end of image")},
      {"jpeg cut short, decoded", [] { return corpus() / "cut.jpg"; }, VerifyMode::full,
       incomplete("no end of image")},
      {"tiff cut half-way through the strips",
       [] { return damaged("cut_strips.tif", tiff("src_dirfirst.tif", false, true), cut_at(0.5)); },
       VerifyMode::complete, incomplete("[0-9]+ of 32 strips missing")},
      {"tiff cut half-way through the tiles",
       [] {
         // With the directory first, cutting half keeps the directory and loses tiles or strips.
         // The following case writes its directory last, so the same cut loses the directory
         // instead.
         return damaged("cut_tiles.tif", tiff("src_dirfirst_tiles.tif", true, true), cut_at(0.5));
       },
       VerifyMode::complete, incomplete("[0-9]+ of 128 tiles missing")},
      {"tiff that lost its directory",
       [] { return damaged("cut_dir.tif", tiff("src_strips.tif", false, false), cut_at(0.5)); },
       VerifyMode::complete, incomplete("no readable header or image directory")},
      {"dpx cut short",
       [] { return damaged("cut.dpx", ffmpeg_still("verify_src.dpx"), cut_at(0.5)); },
       VerifyMode::complete, incomplete("image data cut short")},
      {"mp4 whose writer stopped before the index",
       [] { return damaged("cut.mp4", media::h264_mp4(), cut_at(0.5)); }, VerifyMode::complete,
       incomplete("no index \\(moov\\) — the writer did not finish")},
      {"mp4 with its index first, cut short",
       [] { return damaged("cut_faststart.mp4", faststart_mp4(), cut_at(0.5)); },
       VerifyMode::complete, incomplete("[0-9]+ of [0-9]+ samples lie past the end of the file")},
      {"mkv whose writer never closed it",
       [] {
         // MJPEG in Matroska, written through the pipe, so the muxer never goes back to record the
         // duration.
         return unfinished("unfinished.mkv", {"-f", "lavfi", "-i", "testsrc2=s=160x120:d=1", "-c:v",
                                              "mjpeg", "-f", "matroska"});
       },
       VerifyMode::complete, incomplete("no duration — the writer did not finish")},
      {"wav cut short", [] { return damaged("cut.wav", media::wav(), cut_at(0.5)); },
       VerifyMode::complete,
       incomplete("shorter than its header says \\([0-9]+ of [0-9]+ bytes\\)")},
      {"wav whose writer never closed it",
       [] {
         // WAV through the pipe leaves the header without its final sizes.
         return unfinished("unfinished.wav", {"-f", "lavfi", "-i", "sine=d=1", "-f", "wav"});
       },
       VerifyMode::complete, incomplete("no final size — the writer did not finish")},
  };
  run_cases(cases);
}

// The off mode judges nothing: even a truncated PNG comes back unchecked and whole.
TEST(VerifyRender, OffAndUnknownTypesJudgeNothing) {
  const fs::path cut = damaged("off.png", png("src.png", false, false), cut_at(0.5));
  const RenderVerdict off = verify_render(cut.string(), VerifyMode::off);
  EXPECT_FALSE(off.checked);
  EXPECT_TRUE(off.whole);

  // An extension the verifier does not know, holding plain text. Both checking modes leave it
  // unchecked and whole.
  const fs::path own = corpus() / "scene.blendcache";
  test::write_file(own, std::string("a user's own format, not media"));
  for (VerifyMode mode : {VerifyMode::complete, VerifyMode::full}) {
    const RenderVerdict v = verify_render(own.string(), mode);
    EXPECT_FALSE(v.checked);
    EXPECT_TRUE(v.whole);
  }
}

// Without its module (not installed, or no library) nothing is judged: files are announced as
// before, and the console says why once. In a fresh process, where the module is not loaded yet.
TEST(VerifyRender, MissingModuleJudgesNothingAndSaysSo) {
  // The threadsafe death-test style re-runs the test binary for the child. The child then starts
  // with the verify module not loaded yet, so the path set below takes effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path cut = damaged("no_module.png", png("src.png", false, false), cut_at(0.5));
  // A file with the module's name that is not a loadable library. The loop tries both a missing
  // path and this file.
  const fs::path not_a_library = corpus() / "libtalvex_verify.so";
  test::write_file(not_a_library, "not a library");
  for (const fs::path& module : {corpus() / "absent" / "libtalvex_verify.so", not_a_library}) {
    SCOPED_TRACE(module);
    // In the child, stdout is made a copy of stderr, so the console line is seen by the matcher
    // wherever it is printed. The child exits 0 only if the verdict is unchecked and whole and the
    // load time is negative.
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the console line is matched on stderr
          test_hooks::set_verify_module_path(module.string());
          const RenderVerdict v = verify_render(cut.string(), VerifyMode::full);
          std::_Exit(!v.checked && v.whole && verify_module_load_ms() < 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "could not be loaded; finished renders are announced unchecked");
  }
}

// Only the exact lower-case names are recognised. A missing key, another spelling or a non-string
// value falls back to complete.
TEST(VerifyRender, ModeIsReadFromTheFolderRecord) {
  struct {
    Record folder;
    VerifyMode mode;
  } cases[] = {{Record::object(), VerifyMode::complete},
               {{{"verify_renders", "off"}}, VerifyMode::off},
               {{{"verify_renders", "complete"}}, VerifyMode::complete},
               {{{"verify_renders", "full"}}, VerifyMode::full},
               {{{"verify_renders", "FULL"}}, VerifyMode::complete},
               {{{"verify_renders", 2}}, VerifyMode::complete}};
  for (const auto& c : cases) {
    EXPECT_EQ(verify_mode_of(c.folder), c.mode) << c.folder.dump();
    // Round trip: each mode's key reads back as that same mode.
    EXPECT_EQ(verify_mode_of({{"verify_renders", std::string(verify_mode_key(c.mode))}}), c.mode);
  }
}

// Each flag adds a line with a leading newline. Black suppresses the one-colour line even though
// it sets constant too. One-colour shows only when constant is set without black.
TEST(VerifyRender, StillWarningsNameWhatFullFound) {
  RenderVerdict v;
  EXPECT_EQ(v.warning_lines(), "");
  v.black = v.constant = true;
  EXPECT_EQ(v.warning_lines(), "\n⚠️ black frame");
  v.black = false;
  v.nonfinite = true;
  EXPECT_EQ(v.warning_lines(), "\n⚠️ one-colour frame\n⚠️ NaN pixels");
}

// Thirty frames of one sequence, three of them bad, checked as the engine checks them.
TEST(VerifySequence, BadFramesAreNamedInOneLine) {
  const fs::path good = exr("seq_good.exr", ExrLayout::scanline_zip);
  const fs::path black = exr("seq_black.exr", ExrLayout::scanline_zip, Fill::black);
  const fs::path nan = exr("seq_nan.exr", ExrLayout::scanline_zip, Fill::nan);
  // Half the width and height of the others, for the size-mismatch frame.
  const fs::path small = exr("seq_small.exr", ExrLayout::scanline_zip, Fill::gradient, 128, 64);
  const fs::path cut = damaged("seq_cut.exr", good, cut_at(0.5));
  for (VerifyMode mode : {VerifyMode::complete, VerifyMode::full}) {
    SequenceVerdicts seq;
    // Frame 5 is truncated, 12 is black, 20 has a NaN pixel and 27 is the smaller size. All other
    // frames are the good file.
    for (int f = 1; f <= 30; ++f) {
      char frame[8];
      std::snprintf(frame, sizeof frame, "%04d", f);
      const fs::path& file = f == 5    ? cut
                             : f == 12 ? black
                             : f == 20 ? nan
                             : f == 27 ? small
                                       : good;
      seq.add(frame, verify_render(file.string(), mode));
    }
    // The structure-only check cannot see black, NaN or size, so only the cut frame counts. The
    // full check names all four bad frames in frame order.
    if (mode == VerifyMode::complete) {
      EXPECT_EQ(seq.bad_frames_line(), "⚠️ 1 bad frame: 0005 (incomplete)");
    } else {
      EXPECT_EQ(seq.bad_frames_line(),
                "⚠️ 4 bad frames: 0005 (incomplete), 0012 (black), 0020 (NaN pixels), 0027 "
                "(size 128×64)");
    }
  }

  // Two whole, decoded frames of equal size give an empty line.
  SequenceVerdicts all_good;
  all_good.add("0001", verify_render(good.string(), VerifyMode::full));
  all_good.add("0002", verify_render(good.string(), VerifyMode::full));
  EXPECT_EQ(all_good.bad_frames_line(), "");
}

TEST(VerifySequence, LongListsNameTheFirstTwenty) {
  // A default verdict with only whole cleared is named "incomplete". Past twenty names the rest
  // are counted: 23 − 20 = 3 more.
  RenderVerdict broken;
  broken.whole = false;
  SequenceVerdicts seq;
  std::string named;
  for (int f = 1; f <= 23; ++f) {
    seq.add(std::to_string(f), broken);
    if (f <= 20) named += (f > 1 ? ", " : "") + std::to_string(f) + " (incomplete)";
  }
  EXPECT_EQ(seq.bad_frames_line(), "⚠️ 23 bad frames: " + named + " … and 3 more");
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// Builds a verdict by hand, with no file. A frame that is not whole gets a problem and counts as
// not decoded. black sets constant as well, and the height is always 48.
RenderVerdict frame_verdict(bool whole, int width = 64, bool black = false) {
  RenderVerdict v;
  v.checked = true;
  v.whole = whole;
  if (!whole) v.problem = "no end of image";
  v.decoded = whole;
  v.black = v.constant = black;
  v.width = width;
  v.height = 48;
  v.channels = "RGB";
  return v;
}

// Checks end in any order on the pool; each verdict still counts in the order the frames came,
// so the comparison with the first whole frame is the same as one by one.
TEST(VerifySequence, VerdictsThatEndInAnyOrderCountInTheOrderTheFramesCame) {
  // Frame 0001 is incomplete, so 0002 is the first whole frame and sets the 64×48 reference. 0003
  // at 32 wide mismatches it, and 0004 is black.
  const std::vector<std::pair<std::string, RenderVerdict>> frames = {
      {"0001", frame_verdict(false)},    {"0002", frame_verdict(true, 64)},
      {"0003", frame_verdict(true, 32)}, {"0004", frame_verdict(true, 64, true)},
      {"0005", frame_verdict(true, 64)}, {"0006", frame_verdict(true, 64)}};
  SequenceVerdicts in_order;
  for (const auto& [frame, verdict] : frames) in_order.add(frame, verdict);
  const std::string expected =
      "⚠️ 3 bad frames: 0001 (incomplete), 0003 (size 32×48), 0004 (black)";
  ASSERT_EQ(in_order.bad_frames_line(), expected);

  // One order is fully reversed and one shuffled. add_arrived gets each frame's original index, so
  // counting waits for the index order.
  const std::vector<std::size_t> orders[] = {{5, 4, 3, 2, 1, 0}, {2, 0, 4, 1, 5, 3}};
  for (const auto& order : orders) {
    SequenceVerdicts seq;
    for (std::size_t i : order) seq.add_arrived(i, frames[i].first, frames[i].second);
    // Once every index from 0 to 5 has arrived, all six frames are counted.
    EXPECT_EQ(seq.counted(), frames.size());
    EXPECT_EQ(seq.bad_frames_line(), expected);
  }
  // Counted only once the gap before them is filled.
  SequenceVerdicts partial;
  // Indexes 1 and 2 arrive before index 0, so both wait. Nothing is counted and no line is made
  // yet.
  partial.add_arrived(1, "0002", frame_verdict(true));
  partial.add_arrived(2, "0003", frame_verdict(false));
  EXPECT_EQ(partial.counted(), 0u);
  EXPECT_EQ(partial.bad_frames_line(), "");
  // Index 0 fills the gap, so all three count at once. 0003 is the only bad frame.
  partial.add_arrived(0, "0001", frame_verdict(true));
  EXPECT_EQ(partial.counted(), 3u);
  EXPECT_EQ(partial.bad_frames_line(), "⚠️ 1 bad frame: 0003 (incomplete)");
}

// Named by frame number, whatever order they came in; a frame written again counts as it is now.
TEST(VerifySequence, BadFramesAreNamedInFrameOrderAndOnceEach) {
  // Names are sorted by frame number, not by text or arrival order. 9 and 10 come before 0045
  // despite the padding.
  SequenceVerdicts seq;
  for (const char* frame : {"0102", "0045", "9", "10", "0046"})
    seq.add(frame, frame_verdict(false));
  EXPECT_EQ(seq.bad_frames_line(),
            "⚠️ 5 bad frames: 9 (incomplete), 10 (incomplete), 0045 (incomplete), 0046 "
            "(incomplete), 0102 (incomplete)");
  // A frame added again replaces its earlier verdict. 0046 leaves the list, and 0045 is now named
  // black, which leaves four bad frames.
  seq.add("0046", frame_verdict(true));  // rendered again, whole
  seq.add("0045", frame_verdict(true, 64, true));
  EXPECT_EQ(
      seq.bad_frames_line(),
      "⚠️ 4 bad frames: 9 (incomplete), 10 (incomplete), 0045 (black), 0102 (incomplete)");
  EXPECT_EQ(seq.bad_count(), 4u);
}

}  // namespace
}  // namespace talvex
