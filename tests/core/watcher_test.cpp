#include "core/watcher.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "report_recorder.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::names_of;
using test::Recorder;
using test::TempDir;
using test::write_file;

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(DetectionRules, NormaliseExtensions) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"*.EXR", "..png", " .Tiff\t"}, {".exr", ".png", ".tiff"}},
      {{"tar.gz"}, {".tar.gz"}},
      {{"*", "", "  ", ".", "*.*"}, {}},
      {{"png", ".png", "*png"}, {".png", ".png", ".png"}},  // order kept, duplicates too
      {{"*.*.mov"}, {".mov"}},
      {{".ÉXR"}, {".éxr"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_extensions(c.in), c.out) << c.in.size();
}

TEST(DetectionRules, PathExtension) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"/r/a.PNG", ".png"}, {"/r/a.png.tmp", ".tmp"},  {"/r/x.TAR.GZ", ".gz"},   {"/r/.png", ""},
      {"/r/..png", ""},     {"/r/..a.b", ".b"},        {"/r/noext", ""},         {"/r/a.", "."},
      {"/r.d/file", ""},    {"shot_0001.exr", ".exr"}, {"/r/a b ü.Mov", ".mov"}, {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
}

TEST(DetectionRules, AbsolutePathIsLexical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"//x///y", "/x/y"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.in), c.out) << c.in;
  EXPECT_EQ(absolute_path("rel/./f.png"), fs::current_path().string() + "/rel/f.png");
  EXPECT_EQ(folder_of("/a/b.png"), "/a");
  EXPECT_EQ(folder_of("/b.png"), "/");
  EXPECT_EQ(file_name_of("/a/b.png"), "b.png");
}

TEST(DetectionRules, PollParameters) {
  const std::vector<std::string> none;
  const std::vector<std::string> listed{".flac", ".mov", ".gif"};
  struct Case {
    const char* path;
    const std::vector<std::string>* exts;
    double wait;
    PollParameters expected;
  } cases[] = {
      // Fast class: known images, and anything custom.
      {"/r/a.png", &none, 20, {1, 2, 60}},
      {"/r/a.GIF", &none, 999, {1, 2, 60}},
      {"/r/a.flac", &listed, 20, {1, 2, 60}},
      // Media class examples.
      {"/r/a.mov", &none, 20, {5, 4, 360}},
      {"/r/a.mov", &listed, 20, {5, 4, 360}},  // listed media is never custom
      {"/r/a.flac", &none, 20, {5, 4, 360}},
      {"/r/a.mov", &none, 9, {2.25, 4, 800}},
      {"/r/a.mov", &none, 8, {2, 4, 900}},
      {"/r/a.mov", &none, 7, {3.5, 2, 514}},
      {"/r/a.mov", &none, 4, {2, 2, 900}},
      {"/r/a.mov", &none, 3.9, {3.9, 1, 461}},
      {"/r/a.mov", &none, 1, {1, 1, 1800}},
      {"/r/a.mov", &none, 0.5, {1, 1, 1800}},
      {"/r/a.mov", &none, 999, {249.75, 4, 7}},
      {"/r/noext", &none, 20, {5, 4, 360}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(poll_parameters(c.path, *c.exts, c.wait), c.expected) << c.path << " w=" << c.wait;
}

TEST(DetectionRules, SequenceNames) {
  struct Case {
    const char* name;
    std::optional<SequenceName> expected;
  } cases[] = {
      {"render_0001.png", SequenceName{"render_", ".png"}},
      {"shot2_v3_0010.exr", SequenceName{"shot2_v3_", ".exr"}},
      {"0001.png", SequenceName{"", ".png"}},
      {"still_01.PNG", SequenceName{"still_", ".PNG"}},  // extension kept as written
      {"a.b_12.tif", SequenceName{"a.b_", ".tif"}},
      {"v001_final.exr", std::nullopt},
      {"frame.png", std::nullopt},
      {"frame12.", std::nullopt},
      {"12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_sequence_name(c.name), c.expected) << c.name;

  const std::vector<std::string> none;
  const std::vector<std::string> listed{".gif", ".flac", ".mov"};
  EXPECT_TRUE(sequence_test_applies("/r/a_1.exr", none));
  EXPECT_FALSE(sequence_test_applies("/r/a_1.gif", none));
  EXPECT_TRUE(sequence_test_applies("/r/a_1.gif", listed));
  EXPECT_TRUE(sequence_test_applies("/r/a_1.flac", listed));
  EXPECT_FALSE(sequence_test_applies("/r/a_1.mov", listed));
}

TEST(DetectionRules, StabilityTrackerScripts) {
  using V = StabilityTracker::Verdict;
  constexpr std::optional<std::uintmax_t> gone = std::nullopt;
  struct Case {
    const char* what;
    PollParameters params;
    std::vector<std::optional<std::uintmax_t>> reads;
    std::vector<bool> locked;  // answer per read, when asked
    V last;
  } cases[] = {
      {"settles after the required reads", {1, 2, 60}, {5, 5, 5}, {}, V::stable},
      {"growth restarts the count", {1, 2, 60}, {5, 5, 9, 9, 9}, {}, V::stable},
      {"locked repeat does not count",
       {1, 2, 60},
       {5, 5, 5, 5},
       {false, true, false},
       V::keep_polling},
      {"vanishes", {1, 2, 60}, {5, gone}, {}, V::vanished},
      {"one read needed", {1, 1, 1800}, {3, 3}, {}, V::stable},
      {"stall wins over the last stable read", {1, 2, 2}, {5, 5, 5}, {}, V::stalled},
  };
  for (const auto& c : cases) {
    StabilityTracker t(c.params);
    std::size_t asked = 0;
    V v = V::keep_polling;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      v = t.observe(c.reads[i], [&] {
        bool answer = asked < c.locked.size() && c.locked[asked];
        ++asked;
        return answer;
      });
      if (i + 1 < c.reads.size()) {
        EXPECT_EQ(v, V::keep_polling) << c.what << " read " << i;
      }
    }
    EXPECT_EQ(v, c.last) << c.what;
  }

  // An empty file never settles: the 61st read (60 polls after the first) stalls it.
  StabilityTracker empty({1, 2, 60});
  int reads = 0;
  V v;
  do {
    v = empty.observe(0, [] { return false; });
    ++reads;
  } while (v == V::keep_polling && reads < 1000);
  EXPECT_EQ(v, V::stalled);
  EXPECT_EQ(reads, 61);

  // A shrink restarts the stable count but not the poll count.
  StabilityTracker shrink({1, 2, 3});
  EXPECT_EQ(shrink.observe(9, [] { return false; }), V::keep_polling);
  EXPECT_EQ(shrink.observe(4, [] { return false; }), V::keep_polling);
  EXPECT_EQ(shrink.observe(4, [] { return false; }), V::keep_polling);
  EXPECT_EQ(shrink.observe(4, [] { return false; }), V::stalled);
}

// ---------------------------------------------------------------------------------------------
// Real folders, real notifier. Most tests move a manual clock: once the events they wait for
// have been delivered, the reads run when the test moves the clock, and nothing is left to chance.

struct WatchOptions {
  std::vector<std::string> extensions;
  bool recursive = false;
  std::string mode = "folder";
  double wait = 1;
  std::vector<std::string> ignore = {};
  ReachabilityCallback reachability = {};
  std::optional<ChoosingNotifier::Options> notifier = {};
};

// A FolderWatcher started on its own thread, as the engine runs it.
class RunningWatch {
 public:
  RunningWatch(const fs::path& target, const WatchOptions& o, const std::shared_ptr<Recorder>& rec,
               const std::shared_ptr<Clock>& clock)
      : _steady(clock == Clock::steady()),
        _watcher({target.string()}, o.extensions, o.recursive, rec->ready(), rec->failure(), o.mode,
                 o.wait, clock),
        _thread(start(o)) {
    auto deadline = Steady::now() + 5s;
    while (!_watcher.is_running() && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  ~RunningWatch() {
    stop();
    // Leave no poll or timer running into the next test. On a manual clock nothing runs unless
    // moved, and the clock drops what waits when it goes.
    auto deadline = Steady::now() + 10s;
    while (_steady && !idle() && Steady::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  void stop() {
    _watcher.stop();
    if (_thread.joinable()) _thread.join();
  }
  // The notifier is replaced before the watch thread starts: the constructor asks it whether it
  // runs meanwhile.
  std::thread start(const WatchOptions& o) {
    if (o.notifier) _watcher.set_notifier_options(*o.notifier);
    return std::thread([this, ignore = o.ignore, reachability = o.reachability] {
      _watcher.set_ignore_patterns(ignore);
      _watcher.set_reachability_callback(reachability);
      _watcher.start();
    });
  }
  const RenderEventHandler& handler() const { return *_watcher.handlers().at(0); }
  bool idle() const {
    for (const auto& h : _watcher.handlers())
      if (h->pending_count() || h->open_sequence_count()) return false;
    return true;
  }
  // Until `count` files are under test (the notifier's thread queues them). Events reach the
  // handler in the order they happened, so every earlier event has been delivered by then.
  bool wait_for_pending(std::size_t count) const {
    return wait_until([&] { return handler().pending_count() == count; });
  }
  // Until exactly these paths are under test.
  bool wait_for_pending(const std::vector<fs::path>& paths) const {
    return wait_until([&] {
      return handler().pending_count() == paths.size() &&
             std::all_of(paths.begin(), paths.end(),
                         [&](const fs::path& p) { return handler().is_pending(p.string()); });
    });
  }
  // Until nothing is under test and no sequence is open: no report can follow any more.
  bool wait_until_idle() const {
    return wait_until([&] { return idle(); });
  }
  bool is_running() const { return _watcher.is_running(); }
  FolderWatcher& watcher() { return _watcher; }

 private:
  template <class Pred>
  static bool wait_until(Pred pred) {
    auto deadline = Steady::now() + 10s;
    while (!pred()) {
      if (Steady::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  bool _steady;
  FolderWatcher _watcher;
  std::thread _thread;
};

class WatchTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared before what its steps own, so that it goes after them.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>(clock);
  fs::path root() const { return dir.path(); }
  RunningWatch watch(const fs::path& target, const WatchOptions& o = {}) {
    return RunningWatch(target, o, rec, clock);
  }
  void advance(double seconds) { clock->advance(std::chrono::duration<double>(seconds)); }
  // Written elsewhere and moved in: one event, none trailing behind. A write in place may leave
  // its modification event behind the test, which makes a file that has gone a candidate again.
  void place(const fs::path& rel, const std::string& bytes) {
    const fs::path staged = staging.path() / rel.filename();
    write_file(staged, bytes);
    fs::rename(staged, root() / rel);
  }
  TempDir staging;
};

// The whole path on the real clock: every kind of name, a symbolic link, and a sequence.
TEST_F(WatchTest, FinishedFilesAreReportedOnceWithTheirDetailsInRealTime) {
  TempDir outside;
  write_file(outside.path() / "real.png", "linked");
  auto live = std::make_shared<Recorder>();
  RunningWatch watch(root(), {}, live, Clock::steady());
  ASSERT_TRUE(watch.is_running());
  const std::vector<std::string> names{"plain.png", "a b ü漢.png", "new\nline.exr",
                                       "noext",     ".dotfile",    "x.TAR.GZ"};
  for (const auto& n : names) write_file(root() / n, "content of " + n);
  fs::create_symlink(outside.path() / "real.png", root() / "link.png");
  write_file(root() / "still_01.png", "frame");

  std::multiset<std::string> expected(names.begin(), names.end());
  expected.insert({"link.png", "still_[SEQ].png started", "still_[SEQ].png completed (1 frames)"});
  ASSERT_TRUE(live->wait_for(expected.size(), 20s));
  ASSERT_TRUE(watch.wait_until_idle());
  auto reports = live->reports();
  EXPECT_EQ(names_of(reports), expected);
  const std::regex hhmmss("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]$");
  for (const auto& r : reports) {
    EXPECT_FALSE(r.failed);
    const std::string file = r.name.find("[SEQ]") != std::string::npos ? "still_01.png" : r.name;
    EXPECT_EQ(r.path, (root() / file).string());
    EXPECT_EQ(r.folder, root().string());
    EXPECT_TRUE(std::regex_match(r.time, hhmmss)) << r.time;
  }
}

struct FilterCase {
  const char* what;
  WatchOptions options;
  const char* target;  // relative to the folder; empty for the folder itself
  // Those to be ignored first: once the last one is under test, the events of all are delivered.
  std::vector<std::string> files;
  std::multiset<std::string> reported;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.what;
}

class CandidateFilterTest : public WatchTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(CandidateFilterTest, OnlyMatchingFilesAreExamined) {
  const FilterCase& c = GetParam();
  fs::create_directory(root() / "sub");
  fs::path target = *c.target ? root() / c.target : root();
  RunningWatch watch = this->watch(target, c.options);
  ASSERT_TRUE(watch.is_running());
  for (const auto& f : c.files) write_file(root() / f, "data");
  ASSERT_TRUE(watch.wait_for_pending(c.reported.size()));
  advance(3);
  EXPECT_EQ(names_of(rec->reports()), c.reported);
  EXPECT_TRUE(watch.idle());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CandidateFilterTest,
    ::testing::Values(FilterCase{"extension_list",
                                 {{"*.PNG"}, false, "folder", 1},
                                 "",
                                 {"a.png.tmp", "b.txt", "a.PNG", "c.png"},
                                 {"a.PNG", "c.png"}},
                      FilterCase{"single_file",
                                 {{".png"}, true, "file", 1},
                                 "out.mov",
                                 {"other.mov", "out.mov.bak", "sub/out.mov", "x.png", "out.mov"},
                                 {"out.mov"}},
                      FilterCase{"stray_files_of_other_tools",
                                 {{}, true, "folder", 1, default_ignore_patterns()},
                                 "",
                                 {"._shot_0001.exr", "sub/._shot_0002.exr", "render.tmp",
                                  "clip.mov.part", "scene.blend1", "scene.blend@", "Thumbs.db",
                                  "sub/desktop.ini", "edit.mov~", "beauty.exr", "sub/scene.blend"},
                                 {"beauty.exr", "scene.blend"}}),
    [](const auto& info) { return std::string(info.param.what); });

struct RemovalCase {
  const char* what;
  void (*remove)(const fs::path& root, const fs::path& elsewhere);
  const char* reason;
  bool by_event;  // reported by the notifier's event, else by the reads
};

void PrintTo(const RemovalCase& c, std::ostream* os) {
  *os << c.what;
}

class RemovalWhilePendingTest : public WatchTest,
                                public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalWhilePendingTest, GivesExactlyOneFailure) {
  TempDir elsewhere;
  fs::create_directory(root() / "sub");
  WatchOptions o;
  o.recursive = true;
  RunningWatch watch = this->watch(root(), o);
  place("sub/frame.mov", "partial");
  ASSERT_TRUE(watch.wait_for_pending(1));
  GetParam().remove(root(), elsewhere.path());
  if (GetParam().by_event) {
    ASSERT_TRUE(rec->wait_for(1, 10s));
  }
  advance(5);  // the reads side of the race must stay silent, or give the one report

  auto reports = rec->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].failed);
  EXPECT_EQ(reports[0].reason, GetParam().reason);
  EXPECT_EQ(reports[0].path, (root() / "sub" / "frame.mov").string());
  EXPECT_EQ(reports[0].folder, (root() / "sub").string());
  EXPECT_TRUE(watch.idle());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RemovalWhilePendingTest,
    ::testing::Values(RemovalCase{"deleted",
                                  [](const fs::path& root, const fs::path&) {
                                    fs::remove(root / "sub" / "frame.mov");
                                  },
                                  "File deleted", true},
                      RemovalCase{"folder_moved_away",
                                  [](const fs::path& root, const fs::path& elsewhere) {
                                    fs::rename(root / "sub", elsewhere / "sub");
                                  },
                                  "File deleted or inaccessible", false},
                      // Moved out of the tree: its test finds it gone.
                      RemovalCase{"file_moved_away",
                                  [](const fs::path& root, const fs::path& elsewhere) {
                                    fs::rename(root / "sub" / "frame.mov", elsewhere / "frame.mov");
                                  },
                                  "File deleted or inaccessible", false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(WatchTest, FileDeletedAndWrittenAgainWhilePendingIsReportedOnce) {
  RunningWatch watch = this->watch(root());
  write_file(root() / "redo.png", "first attempt");
  ASSERT_TRUE(watch.wait_for_pending(1));
  fs::remove(root() / "redo.png");
  ASSERT_TRUE(rec->wait_for(1, 10s));
  write_file(root() / "redo.png", "second attempt");
  ASSERT_TRUE(watch.wait_for_pending(1));

  advance(5);  // the first candidate's test must end silently
  EXPECT_EQ(names_of(rec->reports()),
            (std::multiset<std::string>{"redo.png | File deleted", "redo.png"}));
  EXPECT_TRUE(watch.idle());
}

TEST_F(WatchTest, NumberedFramesFormSequencesOtherNamesDoNot) {
  RunningWatch watch = this->watch(root());
  write_file(root() / "shot_0001.exr", "frame");
  // Under test before the others, it passes first: a folder's reads run in the order they fall due.
  ASSERT_TRUE(watch.wait_for_pending(1));
  for (int i = 2; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "shot_%04d.exr", i);
    write_file(root() / name, "frame");
  }
  for (const char* n : {"still_01.png", "v001_final.exr", "clip_0001.mov", "anim_0001.gif"})
    write_file(root() / n, "data");
  ASSERT_TRUE(watch.wait_for_pending(14));

  advance(3);
  const std::multiset<std::string> started{"shot_[SEQ].exr started", "still_[SEQ].png started",
                                           "v001_final.exr", "clip_0001.mov", "anim_0001.gif"};
  EXPECT_EQ(names_of(rec->reports()), started);
  advance(1);  // the wait time after the last frame passed
  std::multiset<std::string> all = started;
  all.insert({"shot_[SEQ].exr completed (10 frames)", "still_[SEQ].png completed (1 frames)"});
  EXPECT_EQ(names_of(rec->reports()), all);
  for (const auto& r : rec->reports()) {
    if (r.name.rfind("shot_", 0) == 0) {
      EXPECT_EQ(r.path, (root() / "shot_0001.exr").string());
    }
    if (r.name.rfind("still_", 0) == 0) {
      EXPECT_EQ(r.path, (root() / "still_01.png").string());
    }
    EXPECT_EQ(r.folder, root().string());
  }
  EXPECT_TRUE(watch.idle());
}

// Stopping forgets the open sequences unreported; a test under way still ends in its report.
TEST_F(WatchTest, StopReportsNoOpenSequenceButFinishesTheTestsUnderWay) {
  WatchOptions o;
  o.wait = 2;
  RunningWatch watch = this->watch(root(), o);
  write_file(root() / "seq_001.png", "frame");
  ASSERT_TRUE(watch.wait_for_pending(1));
  advance(3);
  ASSERT_EQ(names_of(rec->reports()), std::multiset<std::string>{"seq_[SEQ].png started"});
  write_file(root() / "late.png", "still rendering when the watch stops");
  ASSERT_TRUE(watch.wait_for_pending(1));
  watch.stop();
  EXPECT_EQ(watch.handler().open_sequence_count(), 0u);
  advance(10);
  EXPECT_EQ(names_of(rec->reports()),
            (std::multiset<std::string>{"seq_[SEQ].png started", "late.png"}));
}

class RecursionTest : public WatchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecursionTest, FilesInAFolderCreatedAfterTheStart) {
  const bool recursive = GetParam();
  WatchOptions o;
  o.recursive = recursive;
  RunningWatch watch = this->watch(root(), o);
  // Written at once, so some may exist before their folder's watch does.
  fs::create_directories(root() / "new" / "deeper");
  write_file(root() / "new" / "a.png", "a");
  write_file(root() / "new" / "deeper" / "b.png", "b");
  write_file(root() / "top.png", "t");

  std::multiset<std::string> expected{"top.png"};
  if (recursive) expected.insert({"a.png", "b.png"});
  ASSERT_TRUE(watch.wait_for_pending(expected.size()));
  advance(3);
  EXPECT_EQ(names_of(rec->reports()), expected);
  for (const auto& r : rec->reports()) EXPECT_EQ(file_name_of(r.path), r.name);
}

INSTANTIATE_TEST_SUITE_P(OnOff, RecursionTest, ::testing::Bool());

TEST_F(WatchTest, FilesMovedIntoPlaceAreCandidates) {
  TempDir outside;
  write_file(outside.path() / "from_outside.png", "rendered elsewhere");
  write_file(root() / "renamed.tmp", "written under a temporary name");
  RunningWatch watch = this->watch(root(), {{".png"}});
  fs::rename(outside.path() / "from_outside.png", root() / "from_outside.png");
  fs::rename(root() / "renamed.tmp", root() / "renamed.png");
  ASSERT_TRUE(watch.wait_for_pending(2));
  advance(3);
  EXPECT_EQ(names_of(rec->reports()),
            (std::multiset<std::string>{"from_outside.png", "renamed.png"}));
  EXPECT_TRUE(watch.idle());
}

// Renderers and copy tools write under a temporary name and rename the file into place: the test
// under way goes on under the new name, and one render gives one report.
struct RenameCase {
  const char* what;
  WatchOptions options;
  std::vector<std::pair<const char*, const char*>> writes;  // file, then the name it gets ("" none)
  std::vector<const char*> pending_after;                   // once the renames are delivered
  std::multiset<std::string> reported;
  const char* reported_path;  // relative to the folder, of the first report
};

void PrintTo(const RenameCase& c, std::ostream* os) {
  *os << c.what;
}

class RenamedWhilePendingTest : public WatchTest,
                                public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenamedWhilePendingTest, GivesOneReportUnderTheNewName) {
  const RenameCase& c = GetParam();
  fs::create_directory(root() / "final");
  RunningWatch watch = this->watch(root(), c.options);
  for (const auto& [file, renamed] : c.writes) place(file, std::string("render ") + file);
  ASSERT_TRUE(watch.wait_for_pending(c.writes.size()));
  for (const auto& [file, renamed] : c.writes)
    if (*renamed) fs::rename(root() / file, root() / renamed);
  std::vector<fs::path> pending;
  for (const char* p : c.pending_after) pending.push_back(root() / p);
  ASSERT_TRUE(watch.wait_for_pending(pending));

  advance(5);
  EXPECT_EQ(names_of(rec->reports()), c.reported);
  ASSERT_FALSE(rec->reports().empty());
  EXPECT_EQ(rec->reports().at(0).path, (root() / c.reported_path).string());
  EXPECT_TRUE(watch.idle());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RenamedWhilePendingTest,
    ::testing::Values(
        RenameCase{"temporary_suffix",
                   {},
                   {{"beauty.exr.tmp", "beauty.exr"}},
                   {"beauty.exr"},
                   {"beauty.exr"},
                   "beauty.exr"},
        RenameCase{"hidden_copy",
                   {},
                   {{".clip.mov.Xy12Ab", "clip.mov"}},
                   {"clip.mov"},
                   {"clip.mov"},
                   "clip.mov"},
        RenameCase{"into_a_subfolder",
                   {{}, true},
                   {{"out.png", "final/out.png"}},
                   {"final/out.png"},
                   {"out.png"},
                   "final/out.png"},
        // Onto a name whose own test runs: that test alone goes on.
        RenameCase{"onto_a_pending_name",
                   {},
                   {{"a.png.part", "a.png"}, {"a.png", ""}},
                   {"a.png"},
                   {"a.png"},
                   "a.png"},
        // A name the watch does not take keeps the old one pending, and its test finds it gone.
        RenameCase{"to_a_name_not_watched",
                   {{".png"}},
                   {{"a.png", "a.png.bak"}},
                   {"a.png"},
                   {"a.png | File deleted or inaccessible"},
                   "a.png"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(WatchTest, StopBeforeStartAndMissingFolderEndAtOnce) {
  struct Case {
    const char* what;
    fs::path target;
    bool stop_first;
  } cases[] = {{"stopped before start", root(), true}, {"folder vanished", root() / "gone", false}};
  for (const auto& c : cases) {
    FolderWatcher w({c.target.string()}, {}, false, rec->ready(), rec->failure(), "folder", 1,
                    clock);
    if (c.stop_first) w.stop();
    std::promise<void> returned;
    auto done = returned.get_future();
    std::thread t([&] {
      w.start();
      returned.set_value();
    });
    bool at_once = done.wait_for(2s) == std::future_status::ready;
    if (!at_once) w.stop();  // do not hang the suite on a failure
    t.join();
    EXPECT_TRUE(at_once) << c.what;
    // Nothing observes the folder: no event can make a candidate.
    EXPECT_FALSE(w.is_running()) << c.what;
  }
  EXPECT_TRUE(rec->reports().empty());
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// The watched folder goes away while a file is under test (a share unmounted, a folder moved off)
// and comes back after far longer than the stall time: the file is held, not failed, and tested
// afresh once the folder is back.
struct AwayCase {
  const char* what;
  std::function<void(const fs::path& away)> meanwhile;
  std::multiset<std::string> reported;
};

void PrintTo(const AwayCase& c, std::ostream* os) {
  *os << c.what;
}

class FolderAwayTest : public WatchTest, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(FolderAwayTest, HeldFilesAreCheckedAgainWhenItIsBack) {
  const fs::path share = root() / "share", away = root() / "away";
  fs::create_directory(share);
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> changes;
  WatchOptions o;
  o.reachability = [&](const std::string& folder, bool reachable) {
    std::lock_guard lock(mutex);
    changes.emplace_back(folder, reachable);
  };
  RunningWatch watch = this->watch(share, o);
  ASSERT_TRUE(watch.is_running());
  write_file(share / "shot.mov", "partial");
  ASSERT_TRUE(watch.wait_for_pending(1));
  fs::rename(share, away);
  // Half an hour of polls would stall any file; a held one is not read at all.
  for (int i = 0; i < 400; ++i) advance(5);
  GetParam().meanwhile(away);
  fs::rename(away, share);
  for (int i = 0; i < 10 && !watch.idle(); ++i) advance(5);
  ASSERT_TRUE(watch.wait_until_idle());
  EXPECT_EQ(names_of(rec->reports()), GetParam().reported);
  std::lock_guard lock(mutex);
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, bool>>{{share.string(), false},
                                                                {share.string(), true}}));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FolderAwayTest,
    ::testing::Values(AwayCase{"finished_meanwhile",
                               [](const fs::path& away) {
                                 write_file(away / "shot.mov", "all of it");
                               },
                               {"shot.mov"}},
                      AwayCase{"unchanged", [](const fs::path&) {}, {"shot.mov"}},
                      AwayCase{"really_gone",
                               [](const fs::path& away) { fs::remove(away / "shot.mov"); },
                               {"shot.mov | File deleted or inaccessible"}}),
    [](const auto& info) { return std::string(info.param.what); });

// A folder polled as a network folder is, on the manual clock: its scans run where the clock is
// moved, like the reads of the files under test.
class PolledWatchTest : public WatchTest {
 protected:
  static WatchOptions polled(std::chrono::milliseconds interval) {
    WatchOptions o;
    o.recursive = true;
    ChoosingNotifier::Options n;
    n.poll_interval = interval;
    n.choose = [](const std::string&) {
      return WatchChoice{WatchMethod::polling, WatchReason::network};
    };
    o.notifier = n;
    return o;
  }
};

TEST_F(PolledWatchTest, ScansComeAtThePollInterval) {
  RunningWatch w = watch(root(), polled(5s));
  ASSERT_TRUE(w.is_running());
  EXPECT_EQ(w.watcher().watch_choice().method, WatchMethod::polling);
  place("first.png", "x");
  advance(4.9);
  EXPECT_EQ(w.handler().pending_count(), 0u) << "no scan before the interval";
  advance(0.1);
  EXPECT_TRUE(w.handler().is_pending((root() / "first.png").string()));
  advance(3);  // its stability test passes
  ASSERT_EQ(rec->count(), 1u);
  place("second.png", "x");
  advance(1.9);
  EXPECT_EQ(w.handler().pending_count(), 0u) << "the next scan is an interval after the last";
  advance(0.1);
  EXPECT_TRUE(w.handler().is_pending((root() / "second.png").string()));
}

// The folder of a growing file is not read again once its times settle; the file is still
// looked at, so no later scan takes it for a new change and reports it twice.
TEST_F(PolledWatchTest, AFileGrowingInAFolderThatIsNotReadIsReportedOnce) {
  fs::create_directories(root() / "shot/beauty");
  WatchOptions o = polled(2s);
  o.wait = 20;  // reads 5 s apart: a file growing every 2 s never looks still
  RunningWatch w = watch(root(), o);
  ASSERT_TRUE(w.is_running());
  const fs::path file = root() / "shot/beauty/frame.mov";
  write_file(file, "first bytes");
  advance(2);
  ASSERT_EQ(w.handler().pending_count(), 1u);
  // Growing past a reading of the whole tree, so that only the looks at the file itself know its
  // last size.
  for (int i = 0; i < 35; ++i) {
    std::ofstream(file, std::ios::binary | std::ios::app) << "more bytes";
    advance(2);
  }
  for (int i = 0; i < 20 && !w.idle(); ++i) advance(5);
  ASSERT_TRUE(w.idle());
  ASSERT_EQ(names_of(rec->reports()), (std::multiset<std::string>{"frame.mov"}));
  // Past the next reading of the whole tree.
  for (int i = 0; i < 40; ++i) advance(2);
  EXPECT_EQ(rec->count(), 1u);
}

// Frames stop arriving while their folder is away, and that does not end the sequence: it is
// completed once, a wait time after its last frame, counting the frames from after the return.
TEST_F(PolledWatchTest, AnOpenSequenceWaitsForItsFolderToComeBack) {
  const fs::path share = root() / "share", away = root() / "away";
  fs::create_directory(share);
  WatchOptions o = polled(2s);
  o.wait = 10;
  RunningWatch watch = this->watch(share, o);
  ASSERT_TRUE(watch.is_running());
  const auto frame = [&](int n) {
    place("share/f_000" + std::to_string(n) + ".png", "frame");
    advance(2);  // a scan finds it
    ASSERT_TRUE(watch.wait_for_pending(1));
    advance(3);  // its stability test passes
    ASSERT_TRUE(watch.wait_for_pending(0));
  };
  frame(1);
  frame(2);
  advance(2);
  fs::rename(share, away);
  for (int i = 0; i < 400; ++i) advance(5);
  EXPECT_EQ(names_of(rec->reports()), (std::multiset<std::string>{"f_[SEQ].png started"}));
  fs::rename(away, share);
  frame(3);
  for (int i = 0; i < 10 && !watch.idle(); ++i) advance(5);
  ASSERT_TRUE(watch.wait_until_idle());
  EXPECT_EQ(
      names_of(rec->reports()),
      (std::multiset<std::string>{"f_[SEQ].png started", "f_[SEQ].png completed (3 frames)"}));
}

// A polled folder read only every 10 s sees a file mid-write; the next scan finds it bigger than
// it was then, long after it was reported: still one report.
TEST_F(PolledWatchTest, AFileFirstSeenMidWriteIsReportedOnce) {
  RunningWatch w = watch(root(), polled(10s));
  ASSERT_TRUE(w.is_running());
  const fs::path file = root() / "a.png";
  advance(9.5);
  write_file(file, "first half");
  advance(0.5);  // the scan sees it
  ASSERT_TRUE(w.handler().is_pending(file.string()));
  std::ofstream(file, std::ios::binary | std::ios::app) << " and the second half";
  for (int i = 0; i < 40; ++i) advance(1);
  EXPECT_EQ(names_of(rec->reports()), (std::multiset<std::string>{"a.png"}));
}

struct PolledRenameCase {
  const char* what;
  double wait;
  const char* first;  // written before the first scan
  std::function<void(const fs::path& root)> meanwhile;
  std::multiset<std::string> reported;
};

void PrintTo(const PolledRenameCase& c, std::ostream* os) {
  *os << c.what;
}

class PolledRenameTest : public PolledWatchTest,
                         public ::testing::WithParamInterface<PolledRenameCase> {};

// Under polling a rename shows only at the next scan: the test under way waits for it, and pairs
// the two names by the file's inode, whatever happened to its size meanwhile.
TEST_P(PolledRenameTest, IsOneReportUnderTheNewName) {
  const PolledRenameCase& c = GetParam();
  WatchOptions o = polled(2s);
  o.wait = c.wait;
  fs::create_directories(root() / "shot");
  RunningWatch w = watch(root(), o);
  ASSERT_TRUE(w.is_running());
  write_file(root() / c.first, "part");
  advance(2);
  ASSERT_EQ(w.handler().pending_count(), 1u);
  advance(0.5);
  c.meanwhile(root());
  for (int i = 0; i < 60 && !w.idle(); ++i) advance(1);
  EXPECT_TRUE(w.idle());
  EXPECT_EQ(names_of(rec->reports()), c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PolledRenameTest,
    ::testing::Values(
        PolledRenameCase{"finished_file_renamed",
                         1,
                         "a.png",
                         [](const fs::path& root) { fs::rename(root / "a.png", root / "b.png"); },
                         {"b.png"}},
        PolledRenameCase{"folder_renamed_while_a_video_grows",
                         20,
                         "shot/v.mov",
                         [](const fs::path& root) {
                           std::ofstream(root / "shot/v.mov", std::ios::binary | std::ios::app)
                               << " more";
                           fs::rename(root / "shot", root / "shot_v2");
                         },
                         {"v.mov"}}),
    [](const auto& info) { return std::string(info.param.what); });

// A share that comes back is compared with what it held, not by its file times: a server whose
// clock runs an hour ahead does not make a reported file new again.
TEST_F(PolledWatchTest, ATreeThatComesBackOffersOnlyWhatChanged) {
  const fs::path share = root() / "share", away = root() / "away";
  fs::create_directory(share);
  RunningWatch w = watch(share, polled(2s));
  ASSERT_TRUE(w.is_running());
  const auto server_time = [](const fs::path& file, std::chrono::hours off) {
    fs::last_write_time(file, fs::file_time_type::clock::now() + off);
  };
  write_file(share / "early.png", "done before");
  server_time(share / "early.png", 1h);
  for (int i = 0; i < 6; ++i) advance(1);
  ASSERT_EQ(names_of(rec->reports()), (std::multiset<std::string>{"early.png"}));
  fs::rename(share, away);
  for (int i = 0; i < 10; ++i) advance(1);
  write_file(away / "during.png", "written meanwhile");
  server_time(away / "during.png", -1h);
  fs::rename(away, share);
  for (int i = 0; i < 20; ++i) advance(1);
  EXPECT_TRUE(w.idle());
  EXPECT_EQ(names_of(rec->reports()), (std::multiset<std::string>{"early.png", "during.png"}));
}

// A stopped watch leaves nothing held for a folder that is away: no report and no "reachable
// again" when it comes back.
TEST_F(WatchTest, StopEndsTheTestsHeldForAFolderThatIsAway) {
  const fs::path share = root() / "share", away = root() / "away";
  fs::create_directory(share);
  std::mutex mutex;
  std::vector<bool> changes;
  WatchOptions o;
  o.reachability = [&](const std::string&, bool reachable) {
    std::lock_guard lock(mutex);
    changes.push_back(reachable);
  };
  RunningWatch watch = this->watch(share, o);
  ASSERT_TRUE(watch.is_running());
  write_file(share / "shot.mov", "partial");
  ASSERT_TRUE(watch.wait_for_pending(1));
  fs::rename(share, away);
  for (int i = 0; i < 4; ++i) advance(5);
  watch.stop();
  fs::rename(away, share);
  for (int i = 0; i < 10; ++i) advance(5);
  EXPECT_TRUE(watch.idle());
  EXPECT_TRUE(rec->reports().empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(changes, std::vector<bool>{false});
}

// ---------------------------------------------------------------------------------------------
// The detection state alone, fed the events a notifier would give, on the manual clock.

class HandlerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>(clock);
  std::shared_ptr<RenderEventHandler> make(double wait = 1,
                                           std::vector<std::string> extensions = {}) {
    return std::make_shared<RenderEventHandler>(dir.path().string(), std::move(extensions),
                                                rec->ready(), rec->failure(), "folder", wait,
                                                clock);
  }
  void offer(RenderEventHandler& h, const std::string& name) {
    h.on_created({FsEvent::Kind::created, (dir.path() / name).string(), {}, false, false});
  }
  void advance(double seconds) { clock->advance(std::chrono::duration<double>(seconds)); }
};

// What a rescan after an overflow, a hand-over to polling or a folder coming back offers again:
// an unchanged file is not reported twice, and a sequence does not open again; a file written
// anew is a new render.
TEST_F(HandlerTest, AnUnchangedFileOfferedAgainIsNotReportedTwice) {
  struct Case {
    const char* name;
    std::multiset<std::string> once, rewritten;
  } cases[] = {
      {"plain.png", {"plain.png"}, {"plain.png", "plain.png"}},
      {"f_0001.png",
       {"f_[SEQ].png started", "f_[SEQ].png completed (1 frames)"},
       {"f_[SEQ].png started", "f_[SEQ].png completed (1 frames)", "f_[SEQ].png started",
        "f_[SEQ].png completed (1 frames)"}},
  };
  for (const auto& c : cases) {
    auto h = make();
    const auto before = rec->count();
    write_file(dir.path() / c.name, "finished");
    offer(*h, c.name);
    advance(10);
    offer(*h, c.name);
    advance(10);
    auto reports = rec->reports();
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(names_of(reports), c.once) << c.name;
    write_file(dir.path() / c.name, "rendered again, longer");
    offer(*h, c.name);
    advance(10);
    reports = rec->reports();
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(names_of(reports), c.rewritten) << c.name;
  }
}

// A file whose size is set in full first (a copy that preallocates) is still written: a new
// modification time restarts the test like growth.
TEST_F(HandlerTest, ANewModificationTimeCountsAsGrowth) {
  auto h = make();
  const fs::path file = dir.path() / "copy.png";
  write_file(file, std::string(64, '\0'));
  offer(*h, "copy.png");
  for (int i = 0; i < 4; ++i) {
    advance(1);
    fs::last_write_time(file, fs::last_write_time(file) + 1s);  // a write in place
  }
  EXPECT_EQ(rec->count(), 0u) << "reported while still written";
  advance(3);
  EXPECT_EQ(names_of(rec->reports()), (std::multiset<std::string>{"copy.png"}));
}

// A frame written again is one frame; every second frame rendered leaves no gap; and a frame
// still under test when the sequence's time runs out keeps the sequence open.
TEST_F(HandlerTest, SequencesCountFramesNotArrivals) {
  std::vector<SequenceReport> reports;
  std::mutex mutex;
  auto h = make(8);
  h->set_sequence_callback({}, [&](const SequenceReport& r) {
    std::lock_guard lock(mutex);
    reports.push_back(r);
  });
  for (const char* f : {"s_0001.png", "s_0003.png", "s_0005.png"}) {
    write_file(dir.path() / f, "frame");
    offer(*h, f);
  }
  advance(6.5);
  write_file(dir.path() / "s_0003.png", "frame written again");
  offer(*h, "s_0003.png");
  // A frame that takes long to settle: the sequence's time runs out meanwhile.
  write_file(dir.path() / "s_0007.png", "a");
  offer(*h, "s_0007.png");
  for (int i = 0; i < 12; ++i) {
    advance(1);
    std::ofstream(dir.path() / "s_0007.png", std::ios::binary | std::ios::app) << "more";
  }
  for (int i = 0; i < 25; ++i) advance(1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].display_name, "s_[SEQ].png started");
  EXPECT_EQ(reports[1].display_name, "s_[SEQ].png completed (4 frames)");
  EXPECT_EQ(reports[1].details.find("missing"), std::string::npos) << reports[1].details;
}

// Frames slower than the wait time but steady keep one sequence open, for three of their
// intervals, once two intervals tell the pace: only the first two frames end alone. Quick frames
// end a wait time after the last one, and a frame rendered again is no pace.
TEST_F(HandlerTest, SlowSteadyFramesKeepOneSequenceOpen) {
  struct Case {
    const char* what;
    std::vector<const char*> frames;
    int every;  // seconds between two frames
    std::vector<std::string> reports;
    int ends_after_last;  // seconds from the last frame passing to the last report
  } cases[] = {
      {"slow frames",
       {"s_0001.png", "s_0002.png", "s_0003.png", "s_0004.png", "s_0005.png", "s_0006.png"},
       10,
       {"s_[SEQ].png started", "s_[SEQ].png completed (1 frames)", "s_[SEQ].png started",
        "s_[SEQ].png completed (1 frames)", "s_[SEQ].png started",
        "s_[SEQ].png completed (4 frames)"},
       30},
      {"quick frames",
       {"q_0001.png", "q_0002.png", "q_0003.png", "q_0004.png"},
       1,
       {"q_[SEQ].png started", "q_[SEQ].png completed (4 frames)"},
       4},
      {"one frame rendered again",
       {"r_0001.png", "r_0001.png", "r_0001.png"},
       10,
       {"r_[SEQ].png started", "r_[SEQ].png completed (1 frames)", "r_[SEQ].png started",
        "r_[SEQ].png completed (1 frames)", "r_[SEQ].png started",
        "r_[SEQ].png completed (1 frames)"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::vector<std::string> reports;
    Clock::time_point last_frame{}, last_report{};
    auto h = make(4);
    h->set_sequence_callback({}, [&](const SequenceReport& r) {
      std::lock_guard lock(mutex);
      reports.push_back(r.display_name);
      last_report = clock->now();
    });
    h->set_frame_callback([&](const SequenceFrame&) {
      std::lock_guard lock(mutex);
      last_frame = clock->now();
    });
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      write_file(dir.path() / c.frames[i], "frame " + std::to_string(i));
      offer(*h, c.frames[i]);
      for (int s = 0; s < c.every; ++s) advance(1);
    }
    for (int s = 0; s < 60; ++s) advance(1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(last_report - last_frame, std::chrono::seconds(c.ends_after_last));
  }
}

// Each frame that passes is told with its sequence's id, right after the report it brought: the
// engine checks frames as they come. Two sequences have two ids; a frame written again is told
// again.
TEST_F(HandlerTest, EveryFrameIsToldWithItsSequence) {
  struct Told {
    std::string what;  // "started", "progress", "completed" or the frame's digits
    std::uint64_t sequence;
    std::string path;
  };
  std::vector<Told> told;
  std::mutex mutex;
  auto h = make(8);
  h->set_sequence_callback({2, 0}, [&](const SequenceReport& r) {
    std::lock_guard lock(mutex);
    const char* kinds[] = {"started", "progress", "completed"};
    told.push_back({kinds[static_cast<int>(r.kind)], r.sequence, r.first_path});
  });
  h->set_frame_callback([&](const SequenceFrame& f) {
    std::lock_guard lock(mutex);
    told.push_back({f.frame, f.sequence, f.path});
  });
  for (const char* f : {"a_0001.exr", "a_0002.exr", "b_17.exr"}) {
    write_file(dir.path() / f, "frame");
    offer(*h, f);
  }
  advance(6);  // past the guard against reporting a path twice at once
  write_file(dir.path() / "a_0002.exr", "frame written again");
  offer(*h, "a_0002.exr");
  advance(30);
  std::lock_guard lock(mutex);
  const auto p = [&](const char* name) { return (dir.path() / name).string(); };
  std::string all;
  for (const Told& t : told) all += t.what + " " + std::to_string(t.sequence) + "; ";
  ASSERT_EQ(told.size(), 9u) << all;
  const std::uint64_t a = told[0].sequence, b = told[4].sequence;
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  const Told expected[] = {{"started", a, p("a_0001.exr")},  {"0001", a, p("a_0001.exr")},
                           {"progress", a, p("a_0001.exr")}, {"0002", a, p("a_0002.exr")},
                           {"started", b, p("b_17.exr")},    {"17", b, p("b_17.exr")},
                           {"0002", a, p("a_0002.exr")},     {"completed", b, p("b_17.exr")},
                           {"completed", a, p("a_0001.exr")}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(told[i].what, expected[i].what);
    EXPECT_EQ(told[i].sequence, expected[i].sequence);
    EXPECT_EQ(told[i].path, expected[i].path);
  }
}

// A folder that cannot be read now (an expired ticket, permissions taken away) is not a deletion:
// the test waits for it. Run as another user, since root reads everything.
int held_while_unreadable(const fs::path& base) {
  const fs::path folder = base / "shots";
  fs::create_directory(folder);
  auto clock = std::make_shared<ManualClock>();
  auto rec = std::make_shared<Recorder>(clock);
  auto h = std::make_shared<RenderEventHandler>(folder.string(), std::vector<std::string>{},
                                                rec->ready(), rec->failure(), "folder", 1, clock);
  write_file(folder / "a.png", "finished");
  h->on_created({FsEvent::Kind::created, (folder / "a.png").string(), {}, false, false});
  clock->advance(1s);
  fs::permissions(folder, fs::perms::none);
  for (int i = 0; i < 100; ++i) clock->advance(1s);
  if (rec->count() != 0) return 10;
  fs::permissions(folder, fs::perms::owner_all);
  for (int i = 0; i < 10; ++i) clock->advance(1s);
  return names_of(rec->reports()) == std::multiset<std::string>{"a.png"} ? 0 : 11;
}

// A finished file this user may not read is said to be unreadable, once, when its test would
// pass; it is not locked, so it does not wait half an hour to stall.
int unreadable_file(const fs::path& base) {
  auto clock = std::make_shared<ManualClock>();
  auto rec = std::make_shared<Recorder>(clock);
  auto h = std::make_shared<RenderEventHandler>(base.string(), std::vector<std::string>{},
                                                rec->ready(), rec->failure(), "folder", 1, clock);
  h->on_created({FsEvent::Kind::created, (base / "secret.png").string(), {}, false, false});
  for (int i = 0; i < 5; ++i) clock->advance(1s);
  return names_of(rec->reports()) ==
                 std::multiset<std::string>{"secret.png | File unreadable (permission denied)"}
             ? 0
             : 12;
}

// Runs `body` in a child process as the user nobody; its exit code.
int as_another_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);  // the child's deadline
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PermissionsTest, UnreadableFoldersHoldAndUnreadableFilesAreSaidOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  write_file(dir.path() / "secret.png", "root's own");
  fs::permissions(dir.path() / "secret.png", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(as_another_user([&] { return held_while_unreadable(dir.path()); }), 0);
  EXPECT_EQ(as_another_user([&] { return unreadable_file(dir.path()); }), 0);
}

// A link to a folder among the files (with an empty extension list) is no render: it neither
// stalls nor is reported.
TEST_F(HandlerTest, ALinkToAFolderIsNoRender) {
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  auto h = make();
  offer(*h, "linked");
  for (int i = 0; i < 70; ++i) advance(1);
  EXPECT_TRUE(rec->reports().empty());
  EXPECT_EQ(h->pending_count(), 0u);
}

}  // namespace
}  // namespace talvex
