/*
 * Tests the polling notifier, which finds changes by comparing one scan of a tree with the last,
 * and the choice that sends a tree to polling or to file-system events. Most scan tests call
 * scan_now themselves and check what the recording handler took since the last take, so each step
 * sees only its own events; lifecycle tests start the notifier's own thread instead. A manual
 * clock stands for the time between scans, so tests can count how many folders a scan read while
 * unchanged ones are skipped. The choice tests feed file-system types and watch budgets and check
 * the method, the reason and the console text.
 */
#include "core/polling_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/notifier_choice.h"
#include "support/fs_event_recorder.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FsEvent::Kind;
using test::TempDir;
using test::write_file;

using test::RecordingHandler;
using test::Seen;
using test::WritesWhileRegistered;

// Append mode grows the file in place instead of replacing it, which a scan reports as modified.
void append(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

// Seconds since the epoch on the wall clock, the scale take_over's `since` is given in.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each test gets its own watched folder and a folder beside it for moves in and out; most tests
// here drive scans with scan_now rather than the 50 ms thread.
class PollingScanTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir outside;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  PollingNotifier notifier{50ms};
  // Absolute path of `rel` under the watched folder, as events name it.
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }
};

// One change and the events the next scan must deliver for it, in that order; `what` labels a
// failure.
struct Step {
  const char* what;
  std::function<void()> act;
  std::vector<Seen> expect;
};

// Every kind of event, one change at a time, under `root` with `outside` beside it.
std::vector<Step> event_kind_steps(const fs::path& root, const fs::path& outside) {
  auto p = [root](const std::string& rel) { return (root / rel).string(); };
  // The steps run in order and build on each other: grow and rename need the a.png from create,
  // move in brings back the b.png moved out, and folder turned file needs the `old` folder the
  // test makes before registering.
  return {
      {"nothing changed since registering", [] {}, {}},
      {"create", [=] { write_file(p("a.png"), "x"); }, {{Kind::created, p("a.png"), "", false}}},
      {"grow", [=] { append(p("a.png"), "yy"); }, {{Kind::modified, p("a.png"), "", false}}},
      {"rename",
       [=] { fs::rename(p("a.png"), p("b.png")); },
       {{Kind::moved, p("a.png"), p("b.png"), false}}},
      {"new folder with a file",
       [=] {
         // A new folder reports itself, then its subfolder, then the file inside, parent first.
         fs::create_directories(p("d/e"));
         write_file(p("d/e/c.png"), "x");
       },
       {{Kind::created, p("d"), "", true},
        {Kind::created, p("d/e"), "", true},
        {Kind::created, p("d/e/c.png"), "", false}}},
      {"rename folder",
       [=] { fs::rename(p("d"), p("f")); },
       {{Kind::moved, p("d"), p("f"), true},
        {Kind::moved, p("d/e"), p("f/e"), true},
        {Kind::moved, p("d/e/c.png"), p("f/e/c.png"), false}}},
      {"replaced by a file written elsewhere",
       [=] {
         // The path stays but the file is another one, renamed over it with a different size; it
         // counts as one modification, not as a delete and a create.
         write_file(outside / "new.png", "longer content");
         fs::rename(outside / "new.png", p("f/e/c.png"));
       },
       {{Kind::modified, p("f/e/c.png"), "", false}}},
      {"move out",
       [=] { fs::rename(p("b.png"), outside / "b.png"); },
       {{Kind::deleted, p("b.png"), "", false}}},
      {"move in",
       [=] { fs::rename(outside / "b.png", p("in.png")); },
       {{Kind::created, p("in.png"), "", false}}},
      {"delete folder",
       [=] { fs::remove_all(p("f")); },
       {{Kind::deleted, p("f/e/c.png"), "", false},
        {Kind::deleted, p("f/e"), "", true},
        {Kind::deleted, p("f"), "", true}}},
      {"folder turned file",
       [=] {
         // The same name as another kind: reported as a folder deleted and a file created, not as
         // a modification.
         fs::remove(p("old"));
         write_file(p("old"), "x");
       },
       {{Kind::deleted, p("old"), "", true}, {Kind::created, p("old"), "", false}}},
  };
}

// What exists at registration, before.png and old, is the baseline and is never reported as
// created.
TEST_F(PollingScanTest, EventKindsFromTwoScans) {
  write_file(p("before.png"), "x");
  fs::create_directory(p("old"));
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  for (const auto& step : event_kind_steps(dir.path(), outside.path())) {
    step.act();
    notifier.scan_now();
    EXPECT_EQ(handler->take(), step.expect) << step.what;
  }
}

// Without recursion the file in sub is not seen, and the new folder is reported only as a folder,
// its own file unreported.
TEST_F(PollingScanTest, WithoutRecursionSubfoldersAreNotEntered) {
  fs::create_directory(p("sub"));
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, false));
  write_file(p("sub/inner.png"), "x");
  fs::create_directory(p("new"));
  write_file(p("new/inner.png"), "x");
  write_file(p("top.png"), "x");
  notifier.scan_now();
  EXPECT_EQ(handler->take(), (std::vector<Seen>{{Kind::created, p("new"), "", true},
                                                {Kind::created, p("top.png"), "", false}}));
  // Registering a path that does not exist fails.
  EXPECT_FALSE(notifier.register_handler(p("missing"), std::make_shared<RecordingHandler>(), true));
}

// A tree that goes away and comes back (a share unmounted, a folder moved off and back) offers
// only what changed meanwhile, not every file it holds.
TEST_F(PollingScanTest, TreeThatComesBackOffersOnlyWhatChanged) {
  fs::path root = dir.path() / "share";
  fs::create_directory(root);
  write_file(root / "old.png", "x");
  ASSERT_TRUE(notifier.register_handler(root.string(), handler, true));
  notifier.scan_now();
  // Moving the root away looks like losing it: each file it held is reported deleted.
  fs::rename(root, outside.path() / "away");
  notifier.scan_now();
  EXPECT_EQ(handler->take(),
            (std::vector<Seen>{{Kind::deleted, (root / "old.png").string(), "", false}}));
  notifier.scan_now();
  EXPECT_TRUE(handler->take().empty()) << "a lost tree is reported once";
  // Written while the tree is away, so on its return only new.png differs from what was last seen;
  // old.png, unchanged since it went, is not offered again.
  write_file(outside.path() / "away/new.png", "x");
  fs::rename(outside.path() / "away", root);
  notifier.scan_now();
  EXPECT_EQ(handler->take(),
            (std::vector<Seen>{{Kind::created, (root / "new.png").string(), "", false}}));
}

TEST_F(PollingScanTest, TakeOverOffersWhatChangedSinceTheGivenTime) {
  write_file(p("old.png"), "x");
  fs::create_directory(p("sub"));
  // Lets old.png and sub age well before `since`, so that only what is written next counts as new.
  std::this_thread::sleep_for(1200ms);
  const double since = wall_now() - 0.5;  // file times are coarser than the clock
  write_file(p("sub/new.png"), "x");
  // Unlike register_handler, take_over offers on the next scan what changed after `since`, rather
  // than taking everything as the baseline.
  notifier.take_over(dir.path().string(), handler, true, since);
  notifier.scan_now();
  // The folder changed too, by the file it gained.
  EXPECT_EQ(handler->take(), (std::vector<Seen>{{Kind::created, p("sub"), "", true},
                                                {Kind::created, p("sub/new.png"), "", false}}));
  // After the take-over scan the tree is the baseline again, so an append is a plain modification.
  append(p("old.png"), "x");
  notifier.scan_now();
  EXPECT_EQ(handler->take(), (std::vector<Seen>{{Kind::modified, p("old.png"), "", false}}));
}

TEST_F(PollingScanTest, DeliversOnItsOwnThreadUntilStopped) {
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  notifier.start();
  ASSERT_TRUE(notifier.is_running());
  // wait(0ms) returns at once: false while the thread still runs.
  EXPECT_FALSE(notifier.wait(0ms));
  write_file(p("a.png"), "x");
  ASSERT_TRUE(handler->wait_for({Kind::created, p("a.png"), "", false}));
  // Events come from the notifier's thread, not from the test's.
  EXPECT_NE(handler->thread(), std::this_thread::get_id());
  EXPECT_EQ(notifier.scan_now(), 0u) << "no scan beside the running one";

  notifier.stop();
  EXPECT_TRUE(notifier.wait(0ms));
  EXPECT_FALSE(notifier.is_running());
  // Drops whatever was delivered before the stop.
  handler->take();
  write_file(p("late.png"), "x");
  std::this_thread::sleep_for(200ms);  // four intervals
  EXPECT_TRUE(handler->take().empty());
}

// A handler held up (by a share that stopped answering) never holds up a stop, which the window
// waits for.
TEST(PollingLifecycle, StopDoesNotWaitForAHandlerThatIsHeldUp) {
  TempDir dir;
  // Lets the test hold the handler inside its first event and know when it got there.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  const auto gate = std::make_shared<Gate>();
  auto handler = std::make_shared<RecordingHandler>();
  // The hook blocks the delivering thread until the test releases it.
  handler->hook = [gate](const FsEvent&) {
    std::unique_lock lock(gate->m);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->released; });
  };
  // Releases the gate on any exit, so an assertion that returns early does not leave the hook
  // waiting.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard lock(gate->m);
      gate->released = true;
      gate->cv.notify_all();
    }
  } release{gate};
  PollingNotifier n(20ms);
  ASSERT_TRUE(n.register_handler(dir.path().string(), handler, false));
  n.start();
  write_file(dir.path() / "a.png", "x");
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  // stop runs on another thread so the test can time it while the handler is still blocked.
  auto stopped = std::async(std::launch::async, [&] { n.stop(); });
  const bool at_once = stopped.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lock(gate->m);
    // Released only after the timing, so at_once measures the stop alone.
    gate->released = true;
    gate->cv.notify_all();
  }
  stopped.wait();
  EXPECT_TRUE(at_once);
  // Once stop returned, the notifier counts as finished.
  EXPECT_TRUE(n.wait(0ms));
}

TEST(PollingLifecycle, StopBeforeStartNeverObserves) {
  TempDir dir;
  auto handler = std::make_shared<RecordingHandler>();
  PollingNotifier n(10ms);
  ASSERT_TRUE(n.register_handler(dir.path().string(), handler, false));
  // A stop before the start makes the later start do nothing.
  n.stop();
  n.start();
  EXPECT_FALSE(n.is_running());
  EXPECT_TRUE(n.wait(0ms));
  write_file(dir.path() / "a.png", "x");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(handler->take().empty());
}

// A render that finishes while a big tree is still being scanned at the start is offered; what
// was there before is not, even when dated later, and nothing is offered twice.
TEST(PolledStartUp, FilesWrittenWhileTheTreeIsFirstScannedAreOffered) {
  TempDir dir;
  fs::create_directories(dir.path() / "shot/pass");
  write_file(dir.path() / "shot/before.png", "x");
  // As a server whose clock runs an hour ahead dates what it wrote before the start.
  write_file(dir.path() / "shot/pass/ahead.png", "x");
  fs::last_write_time(dir.path() / "shot/pass/ahead.png",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  auto clock = std::make_shared<ManualClock>();
  auto handler = std::make_shared<WritesWhileRegistered>();
  // Options here are the interval and the clock; skipping unchanged folders stays at its default.
  PollingNotifier notifier(PollingNotifier::Options{2s, clock});
  // The during.png files expected below do not exist before this call: they appear while
  // registration first scans the tree, and only they are offered, not before.png nor ahead.png
  // though it is dated an hour later.
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  auto p = [&](const std::string& rel) { return (dir.path() / rel).string(); };
  // The folders changed too, by the files they gained.
  EXPECT_EQ(handler->take(),
            (std::vector<Seen>{{Kind::created, p("shot"), "", true},
                               {Kind::created, p("shot/during.png"), "", false},
                               {Kind::created, p("shot/pass"), "", true},
                               {Kind::created, p("shot/pass/during.png"), "", false}}));
  // One interval later a scan finds nothing new: what was offered at the start is not offered
  // twice.
  clock->advance(2s);
  notifier.scan_now();
  EXPECT_TRUE(handler->take().empty());
}

// ---------------------------------------------------------------------------------------------
// Folders whose times say they have not changed are not read again. The manual clock stands for
// the time between scans; file times follow the kernel's coarse clock, so a test lets that tick
// before a change: two changes within one tick keep a folder's times, which real scans, an
// interval apart, are guarded against.

void next_file_time_tick() {
  // Long enough for the coarse file time to move on, so a change lands in a later tick than the
  // folder's last read.
  std::this_thread::sleep_for(20ms);
}

class SkippingScanTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir outside;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  // Interval of 2 s on the manual clock, with skipping left on, as the test that passes false
  // shows.
  PollingNotifier notifier{PollingNotifier::Options{2s, clock}};
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }
  // `count` scans, each one interval after the last; the cost of the last one.
  PollingNotifier::ScanCost scans(int count) {
    // The clock moves a full interval before each scan, as between real scans.
    for (int i = 0; i < count; ++i) {
      clock->advance(2s);
      notifier.scan_now();
    }
    return notifier.last_scan_cost();
  }
};

TEST_F(SkippingScanTest, EventKindsWhileUnchangedFoldersAreSkipped) {
  write_file(p("before.png"), "x");
  fs::create_directory(p("old"));
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  for (const auto& step : event_kind_steps(dir.path(), outside.path())) {
    scans(2);  // every folder settles
    EXPECT_TRUE(handler->take().empty()) << step.what;
    // Without this tick a change could keep its folder's times and the settled folder would stay
    // unread.
    next_file_time_tick();
    step.act();
    scans(1);
    EXPECT_EQ(handler->take(), step.expect) << step.what;
  }
}

TEST_F(SkippingScanTest, UnchangedFoldersAreNotReadButChangesInsideThemAreSeen) {
  fs::create_directories(p("shot/pass/layer/take"));
  for (int i = 0; i < 20; ++i) write_file(p("shot/frame_" + std::to_string(i) + ".exr"), "x");
  write_file(p("shot/pass/layer/take/deep.exr"), "x");
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  // Four folders, shot, pass, layer and take, plus 21 files, the 20 frames and deep.exr; the root
  // is not an entry.
  const std::size_t entries = 4 + 21;
  // Each folder is read twice, the second time after its times had a chance to settle.
  EXPECT_EQ(scans(1).folders_read, 5u);
  auto settled = scans(1);
  EXPECT_EQ(settled.folders_read, 0u);
  EXPECT_EQ(settled.stats, 5u) << "the root and its four folders";
  EXPECT_EQ(settled.entries, entries);

  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<Seen> expect;
    // How many folders the scan right after the change must read.
    std::size_t folders_read;
  };
  // Only folders whose times changed are read: take for the new file, shot for the removal, and
  // for the new folder both take and v2 itself.
  const std::vector<Case> cases{
      {"a new file in the deepest folder",
       [&] { write_file(p("shot/pass/layer/take/new.exr"), "x"); },
       {{Kind::created, p("shot/pass/layer/take/new.exr"), "", false}},
       1},
      {"a file removed from a subfolder",
       [&] { fs::remove(p("shot/frame_3.exr")); },
       {{Kind::deleted, p("shot/frame_3.exr"), "", false}},
       1},
      {"a new folder deep down",
       [&] {
         fs::create_directory(p("shot/pass/layer/take/v2"));
         write_file(p("shot/pass/layer/take/v2/f.exr"), "x");
       },
       {{Kind::created, p("shot/pass/layer/take/v2"), "", true},
        {Kind::created, p("shot/pass/layer/take/v2/f.exr"), "", false}},
       2},
  };
  for (const Case& c : cases) {
    next_file_time_tick();
    c.act();
    EXPECT_EQ(scans(1).folders_read, c.folders_read) << c.what;
    EXPECT_EQ(handler->take(), c.expect) << c.what;
    // This scan lets the touched folders settle, so the next one reads none.
    scans(1);
    EXPECT_EQ(scans(1).folders_read, 0u) << c.what;
    EXPECT_TRUE(handler->take().empty()) << c.what;
  }
}

// A file that grows leaves its folder's times alone: a file that changed lately is looked at in
// a folder that is not read, one that has been still for long only when the whole tree is read.
TEST_F(SkippingScanTest, FilesChangedInPlaceAreSeen) {
  fs::create_directory(p("renders"));
  write_file(p("renders/old.mov"), "x");
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  // The tick dates growing.mov after the folder's last read.
  next_file_time_tick();
  write_file(p("renders/growing.mov"), "x");
  scans(1);
  EXPECT_EQ(handler->take(),
            (std::vector<Seen>{{Kind::created, p("renders/growing.mov"), "", false}}));
  // Two more scans let renders settle.
  scans(2);
  // Each of three appends is seen by the very next scan, with no folder read.
  for (int i = 0; i < 3; ++i) {
    append(p("renders/growing.mov"), "more");
    auto cost = scans(1);
    EXPECT_EQ(cost.folders_read, 0u);
    EXPECT_EQ(handler->take(),
              (std::vector<Seen>{{Kind::modified, p("renders/growing.mov"), "", false}}));
  }

  // old.mov has been still since registering, so a scan that skips renders does not look at it.
  append(p("renders/old.mov"), "rewritten long after");
  int scans_until_seen = 0;
  std::vector<Seen> seen;
  // Scans until seen, giving up at 40 so that a miss fails instead of looping.
  while (seen.empty() && scans_until_seen < 40) {
    scans(1);
    ++scans_until_seen;
    seen = handler->take();
  }
  EXPECT_EQ(seen, (std::vector<Seen>{{Kind::modified, p("renders/old.mov"), "", false}}));
  EXPECT_LE(scans_until_seen, 30) << "the whole tree is read every 30 scans";
  // Forty more scans include at least one more full read, which must not offer old.mov again.
  scans(40);
  EXPECT_TRUE(handler->take().empty()) << "seen once";
}

// The steady clock stands still while the machine sleeps: the first scan after a resume reads the
// whole tree, since anything may have changed meanwhile.
TEST_F(SkippingScanTest, TheFirstScanAfterASleepReadsTheWholeTree) {
  fs::create_directory(p("renders"));
  write_file(p("renders/old.mov"), "x");
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  // Three scans settle both folders, so the fourth reads none.
  scans(3);
  EXPECT_EQ(scans(1).folders_read, 0u);
  // Eight hours of machine sleep on the manual clock.
  clock->sleep(8h);
  append(p("renders/old.mov"), "rewritten by another machine meanwhile");
  // Two means the root and renders, the whole tree, though no folder's times changed.
  EXPECT_EQ(scans(1).folders_read, 2u);
  EXPECT_EQ(handler->take(),
            (std::vector<Seen>{{Kind::modified, p("renders/old.mov"), "", false}}));
}

TEST_F(SkippingScanTest, WithoutSkippingEveryScanReadsEveryFolder) {
  // The third option turns skipping off.
  PollingNotifier full{PollingNotifier::Options{2s, clock, false}};
  fs::create_directories(p("a/b"));
  ASSERT_TRUE(full.register_handler(dir.path().string(), handler, true));
  for (int i = 0; i < 4; ++i) {
    clock->advance(2s);
    full.scan_now();
    // Three means the root, a and a/b, at every scan.
    EXPECT_EQ(full.last_scan_cost().folders_read, 3u);
  }
}

// Links to folders in a recursive tree are followed like folders, once: a link back up the tree
// or to a folder scanned under its own path is skipped, said once, and the same link wins at
// every scan, whether unchanged folders are read or not.
class PolledLinkTest : public ::testing::TestWithParam<bool> {};

TEST_P(PolledLinkTest, LinkedFoldersAreFollowedWithoutLooping) {
  TempDir dir, outside, other;
  auto p = [&](const std::string& rel) { return (dir.path() / rel).string(); };
  // elsewhere leads out of the tree, alias to a folder inside it, and loop back up to the root.
  fs::create_directories(p("shots/real"));
  fs::create_directory_symlink(outside.path(), p("shots/elsewhere"));
  fs::create_directory_symlink(p("shots/real"), p("shots/alias"));
  fs::create_directory_symlink(dir.path(), p("shots/real/loop"));
  auto clock = std::make_shared<ManualClock>();
  auto handler = std::make_shared<RecordingHandler>();
  // Runs both with skipping on and with it off.
  PollingNotifier notifier(PollingNotifier::Options{2s, clock, GetParam()});
  // Captures the notes on links not followed, checked once every step has run.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, {}},
      {"written through a link out of the tree",
       [&] { write_file(outside.path() / "a.png", "x"); },
       {{Kind::created, p("shots/elsewhere/a.png"), "", false}}},
      {"written in a folder a link in the tree points at",
       [&] { write_file(p("shots/real/b.png"), "x"); },
       {{Kind::created, p("shots/real/b.png"), "", false}}},
      {"a new link",
       [&] { fs::create_directory_symlink(other.path(), p("new_link")); },
       {{Kind::created, p("new_link"), "", true}}},
      {"written through the new link",
       [&] { write_file(other.path() / "c.png", "x"); },
       {{Kind::created, p("new_link/c.png"), "", false}}},
      {"a link taken away",
       [&] { fs::remove(p("shots/elsewhere")); },
       {{Kind::deleted, p("shots/elsewhere/a.png"), "", false},
        {Kind::deleted, p("shots/elsewhere"), "", true}}},
  };
  for (const auto& step : steps) {
    for (int i = 0; i < 2; ++i) {  // every folder settles
      clock->advance(2s);
      notifier.scan_now();
    }
    EXPECT_TRUE(handler->take().empty()) << step.what;
    next_file_time_tick();
    step.act();
    clock->advance(2s);
    notifier.scan_now();
    EXPECT_EQ(handler->take(), step.expect) << step.what;
  }
  // Only alias and loop are skipped, each noted once over all the scans, and real and the root
  // keep their own paths.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Link " + p("shots/alias") + " not followed: its folder " + p("shots/real") +
                " is watched already\nLink " + p("shots/real/loop") + " not followed: its folder " +
                dir.path().string() + " is watched already\n");
}

INSTANTIATE_TEST_SUITE_P(SkippingUnchangedFolders, PolledLinkTest, ::testing::Bool());

// ---------------------------------------------------------------------------------------------
// Choosing the notifier

TEST(WatchChoiceTable, ByFileSystemType) {
  // A default choice means file-system events.
  const WatchChoice events{};
  const WatchChoice network{WatchMethod::polling, WatchReason::network};
  const WatchChoice fuse{WatchMethod::polling, WatchReason::fuse};
  struct Case {
    const char* name;
    std::uint64_t type;
    WatchChoice expected;
  } cases[] = {
      {"ext4", 0xEF53, events},
      {"xfs", 0x58465342, events},
      {"btrfs", 0x9123683E, events},
      {"tmpfs", 0x01021994, events},
      {"overlay", 0x794C7630, events},
      {"unknown", 0, events},
      {"nfs", 0x6969, network},
      {"smb", 0x517B, network},
      {"cifs", 0xFF534D42, network},
      {"smb2", 0xFE534D42, network},
      {"cifs sign-extended",
       static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(0xFF534D42))),
       network},
      {"9p", 0x01021997, network},
      {"ceph", 0x00C36400, network},
      {"fuse", 0x65735546, fuse},
  };
  // choose_watch_method maps a file-system type to a choice; each case's name labels a failure,
  // and the sign-extended case checks that a type held as a negative 32-bit value still counts.
  for (const auto& c : cases) EXPECT_EQ(choose_watch_method(c.type), c.expected) << c.name;

  // Without an interval the text says 2 s; 1500 ms is shown as 1.5 s, and events get no text.
  EXPECT_EQ(watch_method_text(network), "Polling every 2 s (network folder)");
  EXPECT_EQ(watch_method_text(fuse, 1500ms), "Polling every 1.5 s (FUSE folder)");
  EXPECT_EQ(watch_method_text({WatchMethod::polling, WatchReason::watch_limit}),
            "Polling every 2 s (too many folders for file-system events)");
  EXPECT_EQ(watch_method_text(events), "");
  // The advice names both the sysctl command and the folder for a lasting setting.
  EXPECT_NE(watch_limit_advice().find("sysctl fs.inotify.max_user_watches=524288"),
            std::string::npos);
  EXPECT_NE(watch_limit_advice().find("/etc/sysctl.d"), std::string::npos);
  // This test's own temporary folder is on a local disk.
  TempDir dir;
  // A folder on a local disk gets events.
  EXPECT_EQ(choose_watch_method_for(dir.path().string()), events);
}

class WatchLimitTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }
  // Options with room for `watches` watches; each root sent to polling by the limit is recorded in
  // `told`.
  ChoosingNotifier::Options budget(std::size_t watches) {
    ChoosingNotifier::Options o;
    o.poll_interval = 50ms;
    o.watch_budget = watches;
    // The callback may run on the notifier's thread, so `told` is guarded by the mutex.
    o.on_watch_limit = [this](const std::string& root) {
      std::lock_guard lock(mutex);
      told.push_back(root);
    };
    return o;
  }
  std::vector<std::string> told_of() {
    std::lock_guard lock(mutex);
    return told;
  }
  std::mutex mutex;
  std::vector<std::string> told;
};

TEST_F(WatchLimitTest, TreeTooBigAtTheStartIsPolled) {
  // The root with a, b and c makes four folders, over a budget of two.
  fs::create_directories(p("a/b/c"));
  ChoosingNotifier notifier(budget(2));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  // The limit note is printed during registration, before any start.
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(notifier.choice_for(dir.path().string()),
            (WatchChoice{WatchMethod::polling, WatchReason::watch_limit}));
  EXPECT_EQ(console, "Watch limit reached under " + dir.path().string() +
                         ": polling it every 0.05 s instead; raise the kernel setting "
                         "fs.inotify.max_user_watches (for example sysctl "
                         "fs.inotify.max_user_watches=524288) to watch it with file-system "
                         "events\n");
  EXPECT_EQ(told_of(), std::vector<std::string>{dir.path().string()});
  notifier.start();
  ASSERT_TRUE(notifier.is_running());
  write_file(p("a/b/c/deep.png"), "x");
  // A file in the deepest folder is still seen, now by polling.
  EXPECT_TRUE(handler->wait_for({Kind::created, p("a/b/c/deep.png"), "", false}));
  notifier.stop();
  EXPECT_TRUE(notifier.wait(5s));
}

TEST_F(WatchLimitTest, TreeThatOutgrowsTheLimitMovesToPolling) {
  // The root and a fit within a budget of three, so the tree starts on events.
  fs::create_directory(p("a"));
  ChoosingNotifier notifier(budget(3));
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  EXPECT_EQ(notifier.choice_for(dir.path().string()), WatchChoice{});
  notifier.start();
  testing::internal::CaptureStdout();
  // x and x/y bring the tree to four folders, over the budget, once the running notifier sees
  // them.
  fs::create_directories(p("x/y"));
  write_file(p("x/y/early.png"), "x");  // while the tree is being handed over
  // A file written during the hand-over must not be lost.
  ASSERT_TRUE(handler->wait_for({Kind::created, p("x/y/early.png"), "", false}));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits for the switch to polling, which happens after the hand-over begins.
  while (notifier.choice_for(dir.path().string())->method != WatchMethod::polling &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(notifier.choice_for(dir.path().string()),
            (WatchChoice{WatchMethod::polling, WatchReason::watch_limit}));
  write_file(p("x/y/late.png"), "x");
  write_file(p("top.png"), "x");
  // After the switch, changes both deep and at the top keep arriving.
  EXPECT_TRUE(handler->wait_for({Kind::created, p("x/y/late.png"), "", false}));
  EXPECT_TRUE(handler->wait_for({Kind::created, p("top.png"), "", false}));
  notifier.stop();
  EXPECT_TRUE(notifier.wait(5s));
  std::string console = testing::internal::GetCapturedStdout();
  // One line only: the limit note is printed once, however many folders outgrew the budget.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  // The callback, too, is told once, of the root.
  EXPECT_EQ(told_of(), std::vector<std::string>{dir.path().string()});
}

}  // namespace
}  // namespace talvex
