/*
 * Exercises the history store, which records render events, frames and deliveries into an SQLite
 * file, and the separate reader that queries them back. Each fixture test opens a HistoryStore on
 * a fresh temporary file with its clock pinned to kNow and its problem messages gathered by
 * Problems, records events, calls flush and requires it to return true, then opens a HistoryReader
 * on the same path to check what landed. Further tests cover upgrading a file in the first schema,
 * leaving a newer one alone, pruning by age and by size, and a full disk; frame_stats is tested on
 * its own at the end.
 */
#include "core/history/history_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/temp_home.h"
#include "support/tmpfs.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;

// One day in milliseconds, the unit of at_ms and every *_ms field here.
constexpr std::int64_t kDay = 24LL * 3600 * 1000;
constexpr std::int64_t kNow = 1'800'000'000'000;  // a fixed "now" the tests' events sit around

// Collects the store's problem messages; the sink and all() lock the same mutex so messages added
// from another thread are read whole.
struct Problems {
  std::mutex mutex;
  std::vector<std::string> said;
  // The returned lambda captures this, so Problems must outlive every store given the sink; stores
  // here are locals destroyed before the fixture's members.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      said.push_back(text);
    };
  }
  // Returns a copy made under the lock so callers compare it without racing new messages.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return said;
  }
};

// Builds an event named after the path's last component, e.g. /renders/shot/beauty.mov gives
// beauty.mov; the name is taken before path is moved from.
HistoryEvent event(HistoryKind kind, std::string path, std::int64_t at,
                   std::string folder = "/renders/shot") {
  HistoryEvent e;
  e.kind = kind;
  e.name = fs::path(path).filename().string();
  e.path = std::move(path);
  e.folder = std::move(folder);
  e.at_ms = at;
  return e;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Each store gets the fixed clock, so ages such as kNow - 200 * kDay land on a known side of the
  // retention limit.
  std::unique_ptr<HistoryStore> open_store(HistoryLimits limits = {}) {
    auto store = std::make_unique<HistoryStore>(db.string(), limits, problems.sink());
    store->set_now_for_tests([] { return kNow; });
    return store;
  }
  test::TempDir dir;
  // Declared after dir because members initialise in declaration order and this path is built from
  // it.
  fs::path db = dir.path() / "history.sqlite3";
  Problems problems;
};

TEST_F(HistoryTest, EventsReachTheFileWithTheirFields) {
  {
    auto store = open_store();
    HistoryEvent still = event(HistoryKind::finished, "/renders/shot/beauty.mov", kNow - 5000);
    still.media = MediaSummary{12.5, 1920, 1080, "h264, aac", 4'000'000};
    // record returns the render's uid, which record_delivery then uses to attach deliveries to it.
    const std::string still_uid = store->record(still);
    store->record_delivery(still_uid, {"t1", "Phone", kNow - 4000, 2, ""});
    // A delivered time of 0 with an error text is stored and read back unchanged.
    store->record_delivery(still_uid, {"t2", "Chat", 0, 3, "HTTP 502"});
    HistoryEvent failure = event(HistoryKind::failed, "/renders/shot/cut.exr", kNow - 4500);
    failure.reason = "File incomplete: no end of image";
    store->record(failure);

    const std::string first = "/renders/shot/frame_0001.exr";
    // sequence_started returns a uid; progress and completion events for the same first-frame path
    // return that same uid and update one render row.
    const std::string seq = store->record(event(HistoryKind::sequence_started, first, kNow - 3000));
    // Frame n arrives at kNow - 3000 + n * 100 with size 1000 + n, so frame 3 is read back at kNow
    // - 2700 with size 1003.
    for (int n = 1; n <= 4; ++n) store->record_frame(first, {n, kNow - 3000 + n * 100, 1000 + n});
    EXPECT_EQ(store->record(event(HistoryKind::sequence_progress, first, kNow - 2500)), seq);
    HistoryEvent done = event(HistoryKind::sequence_completed, first, kNow - 2000);
    done.frames = 4;
    done.missing = 1;
    done.bad = 1;
    done.bad_frames = "0003 (black)";
    EXPECT_EQ(store->record(done), seq);
    // The same file rendered again is a new render.
    EXPECT_NE(store->record(event(HistoryKind::sequence_started, first, kNow - 1000)), seq);
    // The store is destroyed only after flush reports its writes done, so the reader below sees
    // them.
    ASSERT_TRUE(store->flush(10000));
  }
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The history file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HistoryReader reader(db.string());
  ASSERT_EQ(reader.error(), "");
  const auto renders = reader.renders({});
  // Four renders: the restarted sequence (still running), the completed sequence, the failure and
  // the still, newest first by their times kNow - 1000, kNow - 2000, kNow - 4500 and kNow - 5000.
  ASSERT_EQ(renders.size(), 4u);
  // Newest first.
  EXPECT_EQ(renders[0].result, "running");
  const HistoryRender& sequence = renders[1];
  EXPECT_TRUE(sequence.sequence);
  EXPECT_EQ(sequence.result, "completed");
  EXPECT_EQ(sequence.frames, 4);
  EXPECT_EQ(sequence.missing, 1);
  EXPECT_EQ(sequence.bad, 1);
  EXPECT_EQ(sequence.bad_frames, "0003 (black)");
  // first_ms keeps the start event's time while reported_ms follows the completion event.
  EXPECT_EQ(sequence.first_ms, kNow - 3000);
  EXPECT_EQ(sequence.reported_ms, kNow - 2000);
  const auto frames = reader.frames(sequence.id);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].number, 3);
  EXPECT_EQ(frames[2].arrived_ms, kNow - 2700);
  EXPECT_EQ(frames[2].size, 1003);

  EXPECT_EQ(renders[2].result, "failed");
  EXPECT_EQ(renders[2].reason, "File incomplete: no end of image");
  const HistoryRender& still = renders[3];
  EXPECT_FALSE(still.sequence);
  EXPECT_EQ(still.result, "finished");
  EXPECT_EQ(still.media.width, 1920);
  EXPECT_EQ(still.media.codecs, "h264, aac");
  EXPECT_DOUBLE_EQ(still.media.duration_s, 12.5);
  ASSERT_EQ(still.deliveries.size(), 2u);
  // The undelivered Chat entry comes before the Phone one delivered at kNow - 4000.
  EXPECT_EQ(still.deliveries[0].target_name, "Chat");
  EXPECT_EQ(still.deliveries[0].delivered_ms, 0);
  EXPECT_EQ(still.deliveries[0].last_error, "HTTP 502");
  EXPECT_EQ(still.deliveries[1].delivered_ms, kNow - 4000);
  EXPECT_TRUE(problems.all().empty());
}

// Thirty events: odd i are ForestN in /r/a, even i are cityN in /r/b, every third from i = 0
// fails, and event i sits at kNow - 1000 * (30 - i), so Forest29 is newest.
TEST_F(HistoryTest, QueriesFilterSearchAndPage) {
  {
    auto store = open_store();
    for (int i = 0; i < 30; ++i) {
      HistoryEvent e = event(i % 3 ? HistoryKind::finished : HistoryKind::failed,
                             "/r/" + std::string(i % 2 ? "Forest" : "city") + std::to_string(i),
                             kNow - 1000 * (30 - i), i % 2 ? "/r/a" : "/r/b");
      store->record(e);
    }
    ASSERT_TRUE(store->flush(10000));
  }
  HistoryReader reader(db.string());
  // Builds a HistoryQuery by letting a lambda set only the fields under test.
  const auto query = [](auto&& set) {
    HistoryQuery q;
    set(q);
    return q;
  };
  struct Case {
    HistoryQuery query;
    std::size_t count;
    std::string first_name;
  } cases[] = {
      {{}, 30, "Forest29"},
      {query([](HistoryQuery& q) { q.since_ms = kNow - 5000; }), 5, "Forest29"},
      {query([](HistoryQuery& q) { q.folder = "/r/a"; }), 15, "Forest29"},
      {query([](HistoryQuery& q) { q.failed_only = true; }), 10, "Forest27"},
      {query([](HistoryQuery& q) { q.text = "forest2"; }), 5, "Forest29"},
      {query([](HistoryQuery& q) { q.limit = 10, q.offset = 10; }), 10, "Forest19"},
  };
  for (const Case& c : cases) {
    // Worked counts: since kNow - 5000 keeps i = 25..29; failed_only keeps i = 0, 3, ..., 27;
    // "forest2" matches Forest21 to Forest29 regardless of case; offset 10 skips 29..20 so the
    // page starts at Forest19.
    const auto got = reader.renders(c.query);
    ASSERT_EQ(got.size(), c.count) << c.first_name;
    EXPECT_EQ(got.front().name, c.first_name);
  }
  // Each folder appears once, in sorted order.
  EXPECT_EQ(reader.folders(), (std::vector<std::string>{"/r/a", "/r/b"}));
}

// What the first release wrote: renders and frames, nothing of checks or deliveries.
const char* kFirstSchema =
    "CREATE TABLE renders(id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, sequence INTEGER NOT "
    "NULL DEFAULT 0, path TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', folder TEXT NOT "
    "NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', first_ms "
    "INTEGER NOT NULL DEFAULT 0, last_ms INTEGER NOT NULL DEFAULT 0, reported_ms INTEGER NOT NULL "
    "DEFAULT 0, frames INTEGER NOT NULL DEFAULT 0, missing INTEGER NOT NULL DEFAULT 0, duration_s "
    "REAL NOT NULL DEFAULT -1, width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT "
    "0, codecs TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT -1);"
    "CREATE INDEX renders_reported ON renders(reported_ms);"
    "CREATE TABLE frames(render_id INTEGER NOT NULL, number INTEGER NOT NULL, arrived_ms INTEGER "
    "NOT NULL, size INTEGER NOT NULL DEFAULT -1, PRIMARY KEY(render_id, number)) WITHOUT ROWID;"
    "INSERT INTO renders(uid, sequence, name, folder, result, reported_ms, frames) "
    "VALUES('old', 1, 'old_####.exr', '/r', 'completed', 1799999990000, 12);"
    "INSERT INTO frames VALUES(1, 1, 1799999980000, 10);"
    "PRAGMA user_version=1;";

// Runs SQL on the file through plain sqlite3, bypassing the store; the error text is copied before
// sqlite3_free and the connection closed before the assertion can return early.
void write_raw(const fs::path& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
  const std::string why = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

TEST_F(HistoryTest, AnOlderFileIsBroughtUpToDateWithItsRowsKept) {
  write_raw(db, kFirstSchema);
  // The reader does not upgrade: on the first schema it reports an error until a store has opened
  // the file.
  EXPECT_NE(HistoryReader(db.string()).error(), "");
  {
    auto store = open_store();
    HistoryEvent done = event(HistoryKind::sequence_completed, "/r/new_0001.exr", kNow);
    done.bad = 2;
    const std::string uid = store->record(done);
    store->record_delivery(uid, {"t", "Phone", kNow, 1, ""});
    ASSERT_TRUE(store->flush(10000));
  }
  HistoryReader reader(db.string());
  ASSERT_EQ(reader.error(), "");
  const auto renders = reader.renders({});
  ASSERT_EQ(renders.size(), 2u);
  EXPECT_EQ(renders[0].bad, 2);
  EXPECT_EQ(renders[0].deliveries.size(), 1u);
  EXPECT_EQ(renders[1].uid, "old");
  EXPECT_EQ(renders[1].frames, 12);
  // The old row keeps its frame count 12 and its one frame, and reads 0 in the bad column the
  // upgrade adds.
  EXPECT_EQ(renders[1].bad, 0);
  EXPECT_EQ(reader.frames(renders[1].id).size(), 1u);
  EXPECT_TRUE(problems.all().empty());
}

// A user_version above what the store knows leaves the file untouched: flush still succeeds, the
// sink gets one message, and the reader refuses with its own wording.
TEST_F(HistoryTest, AFileFromANewerVersionIsLeftAlone) {
  write_raw(db, "CREATE TABLE future(x); PRAGMA user_version=99;");
  {
    auto store = open_store();
    store->record(event(HistoryKind::finished, "/r/a.png", kNow));
    ASSERT_TRUE(store->flush(10000));
  }
  EXPECT_EQ(problems.all(),
            std::vector<std::string>{"History not written: the file was written by a newer version "
                                     "of Talvex"});
  EXPECT_EQ(HistoryReader(db.string()).error(),
            "the history was written by a newer version of Talvex");
}

TEST_F(HistoryTest, OldRendersArePrunedByAgeAndBySize) {
  // With the fixed clock, 180 days of retention drops the event from 200 days back and keeps the
  // one from 10 days back; max_bytes 0 prunes nothing by size here.
  auto store = open_store({.retention_days = 180, .max_bytes = 0});
  store->record(event(HistoryKind::finished, "/r/ancient.png", kNow - 200 * kDay));
  store->record(event(HistoryKind::finished, "/r/recent.png", kNow - 10 * kDay));
  ASSERT_TRUE(store->flush(10000));
  {
    HistoryReader reader(db.string());
    const auto renders = reader.renders({});
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0].name, "recent.png");
  }

  // Enough rows to pass a small limit; the newest stay.
  const std::string first = "/r/long_0001.exr";
  store->record(event(HistoryKind::sequence_started, first, kNow - kDay));
  // Five thousand frame rows make this sequence take most of the file, so it is the render that
  // pruning by size removes.
  for (int n = 1; n <= 5000; ++n) store->record_frame(first, {n, kNow - kDay + n, 4096});
  store->record(event(HistoryKind::sequence_completed, first, kNow - kDay + 30000));
  for (int i = 0; i < 50; ++i)
    store->record(event(HistoryKind::finished, "/r/new" + std::to_string(i), kNow - 50 + i));
  ASSERT_TRUE(store->flush(30000));
  // What the history takes on the disk, its write-ahead log included.
  const auto file_size = [&] {
    // The -wal file counts only when it exists; a set error code means no log and adds zero.
    std::error_code ec;
    const auto wal = fs::file_size(db.string() + "-wal", ec);
    return fs::file_size(db) + (ec ? 0 : wal);
  };
  const auto before = file_size();
  // The lowered limit applies on the next write: the file must shrink below its earlier size and
  // under 64 KiB while the newest render stays.
  store->set_limits({.retention_days = 180, .max_bytes = 64 * 1024});
  store->record(event(HistoryKind::finished, "/r/newest.png", kNow));
  ASSERT_TRUE(store->flush(30000));
  HistoryReader reader(db.string());
  const auto renders = reader.renders({});
  ASSERT_FALSE(renders.empty());
  EXPECT_EQ(renders[0].name, "newest.png");
  for (const HistoryRender& r : renders) EXPECT_NE(r.name, "long_0001.exr");
  EXPECT_LT(file_size(), before);
  EXPECT_LE(file_size(), 64u * 1024);
}

TEST_F(HistoryTest, AFullDiskIsSaidOnceAndNeverStopsRecording) {
  // A 512k tmpfs lets the disk fill for real; the test is skipped when mount returns a reason.
  test::Tmpfs disk(dir.path(), "512k");
  if (auto why = disk.mount(); !why.empty()) GTEST_SKIP() << why;
  auto store = open_store();
  store->record(event(HistoryKind::finished, "/r/before.png", kNow));
  ASSERT_TRUE(store->flush(10000));
  // Everything left on the disk is taken.
  {
    std::ofstream filler(dir.path() / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writing 4096-byte blocks until a write fails takes every free byte.
    while (filler.write(block.data(), block.size())) {
    }
  }
  // Three batches of 200 events with 200-character names cannot be written, yet each flush returns
  // true and the sink hears exactly one message in all.
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 200; ++i)
      store->record(
          event(HistoryKind::finished,
                "/r/lost" + std::to_string(batch) + "_" + std::to_string(i) + std::string(200, 'n'),
                kNow));
    ASSERT_TRUE(store->flush(10000));
  }
  EXPECT_EQ(problems.all(), std::vector<std::string>{"History not written: the disk is full"});

  // Once space is freed recording resumes: after.png is newest and before.png, written before the
  // disk filled, is still there as the oldest.
  fs::remove(dir.path() / "filler");
  store->record(event(HistoryKind::finished, "/r/after.png", kNow + 1));
  ASSERT_TRUE(store->flush(10000));
  HistoryReader reader(db.string());
  const auto renders = reader.renders({});
  ASSERT_FALSE(renders.empty());
  EXPECT_EQ(renders.front().name, "after.png");
  EXPECT_EQ(renders.back().name, "before.png");
}

// Seconds per frame are gaps between arrival times: in "one slow frame" the gaps are 10, 10.1,
// 9.8, 40.1 and 10, giving median 10 and maximum 40.1, and the 40.1 gap ends at frame 5, the
// outlier; a single frame has no gap and gives 0.
TEST(FrameStats, SecondsPerFrameMedianAndOutliers) {
  struct Case {
    const char* what;
    std::vector<HistoryFrame> frames;
    double median;
    double max;
    std::vector<std::int64_t> outlier_frames;
  } cases[] = {
      {"one frame has no time", {{1, 1000, 0}}, 0, 0, {}},
      {"steady", {{1, 0, 0}, {2, 10000, 0}, {3, 20000, 0}, {4, 30000, 0}}, 10, 10, {}},
      {"one slow frame",
       {{1, 0, 0}, {2, 10000, 0}, {3, 20100, 0}, {4, 29900, 0}, {5, 70000, 0}, {6, 80000, 0}},
       10,
       40.1,
       {5}},
      // Frames written out of order: times follow arrival, and are listed by frame number.
      {"out of order", {{3, 0, 0}, {1, 5000, 0}, {2, 10000, 0}}, 5, 5, {}},
  };
  for (const Case& c : cases) {
    const FrameStats s = frame_stats(c.frames);
    EXPECT_EQ(s.frames, static_cast<std::int64_t>(c.frames.size())) << c.what;
    EXPECT_NEAR(s.median_s, c.median, 1e-9) << c.what;
    EXPECT_NEAR(s.max_s, c.max, 1e-9) << c.what;
    std::vector<std::int64_t> outliers;
    // outliers holds indexes into numbers, which is sorted by frame number, so each index is
    // mapped back to its frame number before comparing.
    for (std::size_t i : s.outliers) outliers.push_back(s.numbers[i]);
    EXPECT_EQ(outliers, c.outlier_frames) << c.what;
    EXPECT_TRUE(std::is_sorted(s.numbers.begin(), s.numbers.end())) << c.what;
  }
}

}  // namespace
}  // namespace talvex
