// Progress of a running image sequence: when its messages fall due on the detection clock, what
// they say, and what the completion adds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/sequence_progress.h"
#include "core/watcher.h"
#include "support/temp_home.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;

// Frames with the given numbers arrive `every` apart on a manual clock; the counts at which a
// message fell due.
std::vector<std::size_t> due_counts(ProgressSettings settings, int frames,
                                    std::chrono::seconds every) {
  ManualClock clock;
  SequenceProgress progress(settings, "shot_[SEQ].exr");
  std::vector<std::size_t> due;
  for (int i = 1; i <= frames; ++i) {
    if (i > 1) clock.advance(every);
    if (progress.add_frame(std::to_string(i), clock.now())) due.push_back(progress.count());
  }
  return due;
}

TEST(SequenceProgress, MessagesFallDueEveryNFramesOrEveryMMinutes) {
  struct Case {
    const char* what;
    ProgressSettings settings;
    int frames;
    std::chrono::seconds every;
    std::vector<std::size_t> due;
  };
  const Case cases[] = {
      {"off", {0, 0}, 30, 10s, {}},
      {"every 10 frames", {10, 0}, 35, 1s, {10, 20, 30}},
      {"every frame but the first", {1, 0}, 3, 1s, {2, 3}},
      // Frames 40 s apart: two minutes have passed at 120 s, then at 240 s.
      {"every 2 minutes", {0, 2}, 8, 40s, {4, 7}},
      {"slow frames: each one past the minutes", {0, 1}, 3, 5min, {2, 3}},
      // A message by frames restarts the minutes too.
      {"both", {3, 1}, 7, 25s, {3, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(due_counts(c.settings, c.frames, c.every), c.due) << c.what;
}

TEST(SequenceProgress, TextsTellFramesAverageLastFrameAndGaps) {
  ManualClock clock;
  SequenceProgress progress({0, 0}, "shot_[SEQ].exr");
  progress.add_frame("0001", clock.now());
  EXPECT_EQ(progress.completion_text(), "");
  EXPECT_EQ(progress.progress_text(), "shot_[SEQ].exr — 1 frames, last frame 0001");
  for (const char* frame : {"0002", "0003", "0006", "0004"}) {
    clock.advance(38s);
    progress.add_frame(frame, clock.now());
  }
  EXPECT_EQ(progress.progress_text(), "shot_[SEQ].exr — 5 frames, 38 s per frame, last frame 0004");
  EXPECT_EQ(progress.completion_text(), "38 s per frame, missing: 0005");
}

// With the frames expected, progress says how many of them and the time left at the pace so far;
// more frames than expected drop both rather than count down past zero.
TEST(SequenceProgress, TheFramesExpectedGiveTheTimeLeft) {
  struct Case {
    int expected;
    int frames;
    double seconds_apart;
    const char* text;
  };
  const Case cases[] = {
      {240, 1, 0, "s — 1 of 240 frames, last frame 0001"},
      {240, 120, 38,
       "s — 120 of 240 frames, 38 s per frame, last frame 0120, about 1 h 16 min left"},
      {10, 9, 20, "s — 9 of 10 frames, 20 s per frame, last frame 0009, less than a minute left"},
      {10, 10, 20, "s — 10 of 10 frames, 20 s per frame, last frame 0010"},
      {10, 12, 20, "s — 12 frames, 20 s per frame, last frame 0012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ManualClock clock;
    SequenceProgress progress({0, 0, c.expected}, "s");
    for (int frame = 1; frame <= c.frames; ++frame) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%04d", frame);
      if (frame > 1)
        clock.advance(std::chrono::milliseconds(static_cast<long>(c.seconds_apart * 1000)));
      progress.add_frame(digits, clock.now());
    }
    EXPECT_EQ(progress.progress_text(), c.text);
  }
  EXPECT_EQ(time_left_text(12 * 60), "about 12 min left");
  EXPECT_EQ(progress_settings(Record{{"progress_expected_frames", 240}}).expected_frames, 240);
}

TEST(SequenceProgress, MissingFramesAreListedPaddedAndCapped) {
  struct Case {
    std::set<long long> frames;
    std::size_t width;
    std::string expected;
  };
  std::set<long long> many_gaps, every_third;
  for (long long f = 1; f <= 1000; ++f)
    if (f % 3 != 0) many_gaps.insert(f);
  for (long long f = 1; f <= 1000; f += 3) every_third.insert(f);
  const Case cases[] = {
      {{1, 2, 3}, 4, ""},
      {{7}, 4, ""},
      {{1, 2, 4, 5, 9}, 4, "missing: 0003, 0006, 0007, 0008"},
      {{98, 101}, 2, "missing: 99, 100"},
      {{1, 400},
       4,
       "missing: 0002, 0003, 0004, 0005, 0006, 0007, 0008, 0009, 0010, 0011, 0012, 0013, 0014, "
       "0015, 0016, 0017, 0018, 0019, 0020, 0021 … and 378 more"},
      {many_gaps, 4,
       "missing: 0003, 0006, 0009, 0012, 0015, 0018, 0021, 0024, 0027, 0030, 0033, 0036, 0039, "
       "0042, 0045, 0048, 0051, 0054, 0057, 0060 … and 313 more"},
      // Every n-th frame rendered: a step, not gaps; a gap in it is missing at that step.
      {every_third, 4, ""},
      {{2, 4, 8, 10}, 4, "missing: 0006"},
      {{10, 20, 30, 50}, 2, "missing: 40"},
      // A stray frame far away is counted, not walked.
      {{1, 1000000000000},
       1,
       "missing: 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21 … and "
       "999999999978 more"},
  };
  for (const Case& c : cases) EXPECT_EQ(missing_frames_text(c.frames, c.width), c.expected);
}

TEST(SequenceProgress, TimePerFrameAndSettingsFromTheFolderRecord) {
  EXPECT_EQ(per_frame_text(2.54), "2.5 s per frame");
  EXPECT_EQ(per_frame_text(38.2), "38 s per frame");
  EXPECT_EQ(per_frame_text(125), "2 min 5 s per frame");

  struct Case {
    Record folder;
    int frames;
    int minutes;
  };
  const Case cases[] = {
      {Record::object(), 0, 0},
      {{{"progress_every_frames", 25}, {"progress_every_minutes", 10}}, 25, 10},
      {{{"progress_every_frames", -3}, {"progress_every_minutes", "5"}}, 0, 0},
      {{{"progress_every_frames", 2.5}}, 0, 0},
  };
  for (const Case& c : cases) {
    const ProgressSettings s = progress_settings(c.folder);
    EXPECT_EQ(s.every_frames, c.frames) << c.folder.dump();
    EXPECT_EQ(s.every_minutes, c.minutes) << c.folder.dump();
    EXPECT_EQ(s.on(), c.frames > 0 || c.minutes > 0);
  }
}

// How long a sequence waits for its next frame, from the latest frame intervals: an odd long one
// does not stretch it, a pause longer than any render test breaks the pace, and only a sequence
// numbered on goes on with a pace.
TEST(FramePace, WaitsThreeMedianIntervalsOrTheWaitTime) {
  struct Case {
    const char* what;
    std::vector<int> arrivals;  // seconds
    std::chrono::seconds wait;
  } cases[] = {
      {"one frame", {0}, 20s},
      {"one interval is no pace yet", {0, 60}, 20s},
      {"quick frames", {0, 2, 4, 6}, 20s},
      {"slow frames", {0, 60, 120}, 180s},
      {"one odd pause", {0, 10, 20, 300, 310}, 30s},
      {"a pause longer than a render test", {0, 60, 120, 4000}, 20s},
  };
  for (const auto& c : cases) {
    FramePace pace;
    const Clock::time_point zero{};
    long long frame = 0;
    for (int at : c.arrivals) pace.add(++frame, zero + std::chrono::seconds(at));
    EXPECT_EQ(pace.wait(20s), c.wait) << c.what;
  }
  FramePace pace;
  const Clock::time_point zero{};
  pace.add(7, zero);
  EXPECT_TRUE(pace.continued_by(8, zero + 60s));
  EXPECT_FALSE(pace.continued_by(7, zero + 60s)) << "the same frame again";
  EXPECT_FALSE(pace.continued_by(1, zero + 60s)) << "numbered from the start again";
  EXPECT_FALSE(pace.continued_by(std::nullopt, zero + 60s));
  EXPECT_FALSE(pace.continued_by(8, zero + 2h)) << "too late";
  EXPECT_FALSE(pace.stale(zero + 60s));
  EXPECT_TRUE(pace.stale(zero + 2h));
}

// Through detection: frames pass their test on a manual clock, and the reports go to the
// sequence callback with their progress and completion lines.
TEST(SequenceProgress, DetectionReportsProgressAndGapsOnItsClock) {
  test::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  std::mutex mutex;
  std::vector<std::pair<SequenceReport, double>> reports;
  auto handler = std::make_shared<RenderEventHandler>(
      dir.path().string(), std::vector<std::string>{}, [](auto&&...) {}, [](auto&&...) {}, "folder",
      20, clock);
  const auto start = clock->now();
  handler->set_sequence_callback({3, 0}, [&](const SequenceReport& r) {
    std::lock_guard lock(mutex);
    reports.emplace_back(r, std::chrono::duration<double>(clock->now() - start).count());
  });
  // Frame 5 never comes; each frame passes its test 3 s after it appears.
  int at = 0;
  for (const char* frame : {"shot_0001.exr", "shot_0002.exr", "shot_0003.exr", "shot_0004.exr",
                            "shot_0006.exr", "shot_0007.exr"}) {
    clock->advance(std::chrono::seconds(at) - (clock->now() - start));
    test::write_file(dir.path() / frame, "frame");
    handler->on_created({FsEvent::Kind::created, (dir.path() / frame).string(), {}, false, false});
    at += 10;
  }
  clock->advance(200s);

  std::lock_guard lock(mutex);
  using Kind = SequenceReport::Kind;
  struct Expected {
    Kind kind;
    double at;
    std::string display_name;
    std::string details;
  };
  const Expected expected[] = {
      {Kind::started, 3, "shot_[SEQ].exr started", ""},
      {Kind::progress, 23, "shot_[SEQ].exr",
       "shot_[SEQ].exr — 3 frames, 10 s per frame, last frame 0003"},
      {Kind::progress, 53, "shot_[SEQ].exr",
       "shot_[SEQ].exr — 6 frames, 10 s per frame, last frame 0007"},
      // Three of its 10 s frame intervals after the last frame, which is longer than the wait.
      {Kind::completed, 83, "shot_[SEQ].exr completed (6 frames)", "10 s per frame, missing: 0005"},
  };
  ASSERT_EQ(reports.size(), std::size(expected));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& [r, when] = reports[i];
    EXPECT_EQ(r.kind, expected[i].kind) << i;
    EXPECT_DOUBLE_EQ(when, expected[i].at) << i;
    EXPECT_EQ(r.display_name, expected[i].display_name) << i;
    EXPECT_EQ(r.details, expected[i].details) << i;
    EXPECT_EQ(r.first_path, (dir.path() / "shot_0001.exr").string()) << i;
  }
}

}  // namespace
}  // namespace talvex
