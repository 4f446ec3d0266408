// The timed rules of detection on a clock moved by hand: stability reads, the stall limit, the
// re-report guard and sequence completion, each checked at its exact moment and without waiting.
// The handler gets its events as the notifier would deliver them; the files are real.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/watcher.h"
#include "report_recorder.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using test::names_of;
using test::Recorder;
using test::Report;
using test::TempDir;
using test::write_file;
using Kind = FsEvent::Kind;

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void append(const fs::path& p, std::size_t bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << std::string(bytes, 'x');
}

// One watched folder on its own manual clock, which starts at 0 s.
struct Detection {
  Detection(const fs::path& root, std::vector<std::string> extensions, double wait)
      : handler(std::make_shared<RenderEventHandler>(root.string(), std::move(extensions),
                                                     rec->ready(), rec->failure(), "folder", wait,
                                                     clock)) {}

  double now() const { return seconds(clock->now()); }
  // Moves the clock to `at` seconds, running every step due by then.
  void advance_to(double at) {
    clock->advance(std::chrono::duration<double>(at) - clock->now().time_since_epoch());
  }
  void created(const fs::path& p) { handler->on_created(event(Kind::created, p)); }
  void modified(const fs::path& p) { handler->on_modified(event(Kind::modified, p)); }
  void moved(const fs::path& from, const fs::path& to) {
    handler->on_moved(event(Kind::moved, from, to));
  }
  void deleted(const fs::path& p, bool moved_away = false) {
    handler->on_deleted(event(Kind::deleted, p, {}, moved_away));
  }
  static FsEvent event(Kind kind, const fs::path& src, const fs::path& dest = {},
                       bool moved_away = false) {
    return {kind, src.string(), dest.string(), false, moved_away};
  }

  // Declared first, so that it goes last: the steps it drops own the handler.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>(clock);
  std::shared_ptr<RenderEventHandler> handler;
};

// What a report says and when: display name (or "name | reason"), clock time, path.
using Seen = std::tuple<std::string, double, std::string>;

std::multiset<Seen> seen(const std::vector<Report>& reports, const fs::path& root) {
  std::multiset<Seen> out;
  for (const auto& r : reports)
    out.insert({r.failed ? r.name + " | " + r.reason : r.name, seconds(r.at),
                fs::relative(r.path, root).string()});
  return out;
}

class TimingTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root() const { return dir.path(); }
};

// A file that no longer changes passes after (required reads + 1) poll intervals.
TEST_F(TimingTest, ReadyAfterTheRequiredQuietReads) {
  struct Case {
    const char* file;
    std::vector<std::string> extensions;
    double wait;
    double ready_at;
  } cases[] = {
      {"a.png", {}, 20, 3},         {"a.mov", {}, 20, 25},       {"a.mov", {}, 9, 11.25},
      {"a.mov", {}, 7, 10.5},       {"a.mov", {}, 4, 6},         {"a.mov", {}, 1, 2},
      {"a.flac", {".flac"}, 20, 3},                               // custom: the fast class
      {"a.flac", {}, 20, 25},       {"a.mov", {".mov"}, 20, 25},  // listed media is not custom
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " w=" + std::to_string(c.wait));
    TempDir folder;
    Detection d(folder.path(), c.extensions, c.wait);
    write_file(folder.path() / c.file, "finished");
    d.created(folder.path() / c.file);
    d.advance_to(c.ready_at - 0.001);
    EXPECT_EQ(d.rec->count(), 0u);
    d.advance_to(c.ready_at);
    EXPECT_EQ(seen(d.rec->reports(), folder.path()),
              (std::multiset<Seen>{{c.file, c.ready_at, c.file}}));
    EXPECT_EQ(d.handler->pending_count(), 0u);
  }
}

// Each growth starts the count of quiet reads over; events for the file under test change
// nothing, as its own reads see the growth.
TEST_F(TimingTest, GrowthRestartsTheTestAndTheReportHasTheFinalSize) {
  Detection d(root(), {".png"}, 20);
  const fs::path file = root() / "grow.png";
  std::ofstream writer(file, std::ios::binary);  // kept open throughout, as a renderer may
  writer << std::string(1000, 'x') << std::flush;
  d.created(file);
  for (double at : {1.5, 3.5}) {  // between reads: the reads at 2 and 4 see growth
    d.advance_to(at);
    writer << std::string(1000, 'x') << std::flush;
    d.modified(file);
    EXPECT_EQ(d.handler->pending_count(), 1u);
  }
  d.advance_to(5.999);
  EXPECT_EQ(d.rec->count(), 0u);
  d.advance_to(6);
  auto reports = d.rec->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(seconds(reports[0].at), 6);
  EXPECT_EQ(reports[0].size, 3000u);
}

// Saving a file again less than 3.0 s after its report is part of the same render; from 3.0 s on
// it is a new one.
TEST_F(TimingTest, ResavesWithinTheGuardAreIgnored) {
  Detection d(root(), {}, 20);
  const fs::path file = root() / "still.png";
  write_file(file, "first");
  d.created(file);
  d.advance_to(3);
  ASSERT_EQ(d.rec->count(), 1u);
  for (double at : {3.0, 5.999}) {
    d.advance_to(at);
    append(file, 1);
    d.modified(file);
    EXPECT_EQ(d.handler->pending_count(), 0u) << at;
  }
  d.advance_to(6);
  append(file, 1);
  d.modified(file);
  EXPECT_EQ(d.handler->pending_count(), 1u);
  d.advance_to(20);
  auto reports = d.rec->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(seconds(reports[1].at), 9);
  EXPECT_EQ(reports[1].size, 8u);
}

// Only the guard reads the times of past reports: a long watch keeps no more of them than the
// last few seconds made.
TEST_F(TimingTest, ReportTimesAreKeptOnlyAsLongAsTheGuard) {
  Detection d(root(), {}, 20);
  write_file(root() / "first.png", "1");
  d.created(root() / "first.png");
  d.advance_to(3);
  EXPECT_EQ(d.handler->remembered_count(), 1u);
  write_file(root() / "second.png", "2");
  d.created(root() / "second.png");
  d.advance_to(6);  // first.png's report is exactly 3.0 s old now
  EXPECT_EQ(names_of(d.rec->reports()), (std::multiset<std::string>{"first.png", "second.png"}));
  EXPECT_EQ(d.handler->remembered_count(), 1u);
}

// An empty file never settles; the poll limit ends its test. In the fast class that is one minute,
// in the media class about thirty.
TEST_F(TimingTest, EmptyFilesAreReportedStalledAtThePollLimit) {
  struct Case {
    const char* file;
    std::vector<std::string> extensions;
    double wait;
    double stalled_at;  // first read, then poll limit more
  } cases[] = {
      {"empty.png", {}, 20, 61},    {"empty.flac", {".flac"}, 20, 61}, {"empty.mov", {}, 1, 1801},
      {"empty.mov", {}, 20, 1805},  // 360 polls of 5 s after the first
      {"empty.mov", {}, 999, 1998},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " w=" + std::to_string(c.wait));
    TempDir folder;
    Detection d(folder.path(), c.extensions, c.wait);
    write_file(folder.path() / c.file, "");
    d.created(folder.path() / c.file);
    d.advance_to(c.stalled_at - 0.001);
    EXPECT_EQ(d.rec->count(), 0u);
    d.advance_to(c.stalled_at);
    auto reports = d.rec->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(seconds(reports[0].at), c.stalled_at);
    EXPECT_TRUE(reports[0].failed);
    EXPECT_EQ(reports[0].reason, "Render stalled (30m timeout)");
    EXPECT_EQ(reports[0].path, (folder.path() / c.file).string());
    EXPECT_EQ(reports[0].name, c.file);
    EXPECT_EQ(reports[0].folder, folder.path().string());
    EXPECT_EQ(d.handler->pending_count(), 0u);
  }
}

// A file that goes while under test is reported once, by whichever side notices first: its
// deletion event, or a read that finds it gone and a second read a quarter second later.
TEST_F(TimingTest, AFileGoneWhilePendingGivesOneFailure) {
  struct Case {
    const char* what;
    bool moved_away;   // out of the tree, else deleted
    bool event_first;  // the event comes before the first read, else after the report
    Seen report;
  } cases[] = {
      {"deleted, event first", false, true, {"f.mov | File deleted", 0.5, "f.mov"}},
      {"deleted, read first",
       false,
       false,
       {"f.mov | File deleted or inaccessible", 1.25, "f.mov"}},
      // The event side leaves a move out to the reads.
      {"moved out of the tree",
       true,
       true,
       {"f.mov | File deleted or inaccessible", 1.25, "f.mov"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder, elsewhere;
    Detection d(folder.path(), {}, 1);  // a read every second
    const fs::path file = folder.path() / "f.mov";
    write_file(file, "partial");
    d.created(file);
    d.advance_to(0.5);
    if (c.moved_away)
      fs::rename(file, elsewhere.path() / "f.mov");
    else
      fs::remove(file);
    if (c.event_first) d.deleted(file, c.moved_away);
    d.advance_to(1.9);
    if (!c.event_first) d.deleted(file, c.moved_away);
    d.advance_to(30);
    EXPECT_EQ(seen(d.rec->reports(), folder.path()), std::multiset<Seen>{c.report});
    EXPECT_EQ(d.handler->pending_count(), 0u);
  }
}

TEST_F(TimingTest, AFileDeletedAndWrittenAgainWhilePendingIsReportedOnceMore) {
  Detection d(root(), {}, 20);
  const fs::path file = root() / "redo.png";
  write_file(file, "first attempt");
  d.created(file);
  d.advance_to(0.5);
  fs::remove(file);
  d.deleted(file);
  d.advance_to(0.6);
  write_file(file, "second attempt");
  d.created(file);
  d.advance_to(30);
  // The first test ends silently at its next read: the path is the second one's.
  EXPECT_EQ(seen(d.rec->reports(), root()),
            (std::multiset<Seen>{{"redo.png | File deleted", 0.5, "redo.png"},
                                 {"redo.png", 3.6, "redo.png"}}));
}

// A renderer that writes under a temporary name and renames the file into place gives one report
// under the new name, however late the rename's event comes, as long as it comes before the read
// that confirms the file is gone.
TEST_F(TimingTest, ARenameGoesOnUnderTheNewName) {
  struct Case {
    const char* what;
    double event_at;  // the rename itself happens at 0.5 s
    std::multiset<Seen> reports;
  } cases[] = {
      {"event before the next read", 0.5, {{"a.png", 3, "a.png"}}},
      // The read at 1 s finds .a.png gone; the one at 1.25 s finds it under the new name and
      // starts the count over.
      {"event between the two reads", 1.1, {{"a.png", 3.25, "a.png"}}},
      {"event after the confirming read",
       1.5,
       {{".a.png | File deleted or inaccessible", 1.25, ".a.png"}, {"a.png", 4.5, "a.png"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    Detection d(folder.path(), {}, 20);
    write_file(folder.path() / ".a.png", "render");  // a hidden copy, as copy tools make
    d.created(folder.path() / ".a.png");
    d.advance_to(0.5);
    fs::rename(folder.path() / ".a.png", folder.path() / "a.png");
    d.advance_to(c.event_at);
    d.moved(folder.path() / ".a.png", folder.path() / "a.png");
    d.advance_to(30);
    EXPECT_EQ(seen(d.rec->reports(), folder.path()), c.reports);
  }
}

struct SequenceCase {
  const char* what;
  std::vector<std::string> extensions;
  double wait;
  std::vector<std::pair<std::string, double>> arrivals;  // file, event time
  std::multiset<Seen> reports;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.what;
}

std::vector<std::pair<std::string, double>> frames(const char* pattern, int count, double every) {
  std::vector<std::pair<std::string, double>> out;
  for (int i = 1; i <= count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, i);
    out.emplace_back(name, (i - 1) * every);
  }
  return out;
}

class SequenceTest : public TimingTest, public ::testing::WithParamInterface<SequenceCase> {};

// A sequence starts when its first frame passes and completes one wait time after its last frame
// passed; both reports carry the first frame's path.
TEST_P(SequenceTest, StartsAndCompletesAtItsMoments) {
  const SequenceCase& c = GetParam();
  Detection d(root(), c.extensions, c.wait);
  for (const auto& [file, at] : c.arrivals) {
    d.advance_to(at);
    write_file(root() / file, "frame");
    d.created(root() / file);
  }
  d.advance_to(200);
  EXPECT_EQ(seen(d.rec->reports(), root()), c.reports);
  EXPECT_EQ(d.handler->open_sequence_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceTest,
    ::testing::Values(
        // The last frame arrives at 24.75 s and passes at 27.75 s.
        SequenceCase{"hundred_frames_faster_than_the_wait_time",
                     {},
                     20,
                     frames("shot_%04d.exr", 100, 0.25),
                     {{"shot_[SEQ].exr started", 3, "shot_0001.exr"},
                      {"shot_[SEQ].exr completed (100 frames)", 47.75, "shot_0001.exr"}}},
        SequenceCase{"a_single_numbered_still",
                     {},
                     2,
                     {{"still_01.png", 0}},
                     {{"still_[SEQ].png started", 3, "still_01.png"},
                      {"still_[SEQ].png completed (1 frames)", 5, "still_01.png"}}},
        SequenceCase{"a_pause_longer_than_the_wait_time_starts_another",
                     {},
                     1,
                     {{"a_1.png", 0}, {"a_2.png", 2}},
                     {{"a_[SEQ].png started", 3, "a_1.png"},
                      {"a_[SEQ].png completed (1 frames)", 4, "a_1.png"},
                      {"a_[SEQ].png started", 5, "a_2.png"},
                      {"a_[SEQ].png completed (1 frames)", 6, "a_2.png"}}},
        // The key is folder, prefix and extension as written.
        SequenceCase{"other_extension_or_case_is_another_sequence",
                     {},
                     2,
                     {{"s_1.exr", 0}, {"s_2.EXR", 0}, {"s_3.png", 0}, {"s_4.exr", 0}},
                     {{"s_[SEQ].exr started", 3, "s_1.exr"},
                      {"s_[SEQ].exr completed (2 frames)", 5, "s_1.exr"},
                      {"s_[SEQ].EXR started", 3, "s_2.EXR"},
                      {"s_[SEQ].EXR completed (1 frames)", 5, "s_2.EXR"},
                      {"s_[SEQ].png started", 3, "s_3.png"},
                      {"s_[SEQ].png completed (1 frames)", 5, "s_3.png"}}},
        SequenceCase{"names_that_are_no_frames",
                     {},
                     1,
                     {{"v001_final.exr", 0}, {"clip_0001.mov", 0}, {"anim_0001.gif", 0}},
                     {{"v001_final.exr", 3, "v001_final.exr"},
                      {"clip_0001.mov", 2, "clip_0001.mov"},
                      {"anim_0001.gif", 3, "anim_0001.gif"}}},
        // Listed types that are no known media are custom: fast reads, and grouped.
        SequenceCase{
            "listed_gif_and_flac_are_grouped",
            {".gif", ".flac", ".mov"},
            2,
            {{"anim_0001.gif", 0}, {"anim_0002.gif", 0}, {"song_01.flac", 0}, {"clip_0001.mov", 0}},
            {{"anim_[SEQ].gif started", 3, "anim_0001.gif"},
             {"anim_[SEQ].gif completed (2 frames)", 5, "anim_0001.gif"},
             {"song_[SEQ].flac started", 3, "song_01.flac"},
             {"song_[SEQ].flac completed (1 frames)", 5, "song_01.flac"},
             {"clip_0001.mov", 4, "clip_0001.mov"}}}),
    [](const auto& info) { return std::string(info.param.what); });

// Stopping forgets the open sequences without reporting them; a test still running goes on, and
// its frame opens a new sequence.
TEST_F(TimingTest, CancelledSequencesAreNotReported) {
  Detection d(root(), {}, 2);
  write_file(root() / "f_1.png", "frame");
  d.created(root() / "f_1.png");
  d.advance_to(3);
  write_file(root() / "f_2.png", "frame");
  d.created(root() / "f_2.png");
  d.advance_to(3.5);
  d.handler->cancel_all_sequences();
  EXPECT_EQ(d.handler->open_sequence_count(), 0u);
  d.advance_to(30);
  EXPECT_EQ(seen(d.rec->reports(), root()),
            (std::multiset<Seen>{{"f_[SEQ].png started", 3, "f_1.png"},
                                 {"f_[SEQ].png started", 6, "f_2.png"},
                                 {"f_[SEQ].png completed (1 frames)", 8, "f_2.png"}}));
}

}  // namespace
}  // namespace talvex
