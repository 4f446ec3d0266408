#include "engine/engine.h"
#include "engine/delivery.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "core/config.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
using test::spin_until;
namespace fs = std::filesystem;

// The window as the engine sees it, recording every call.
class RecordingPage : public EngineWatcherPage {
 public:
  void append_log(const QString& html, const QString& folder_id) override {
    logs.push_back({folder_id, html});
  }
  void set_buttons_state(const QString& folder_id, bool watching) override {
    buttons.push_back({folder_id, watching});
  }
  // Keeps the callbacks the engine connects, so a test can fire them as the real page would, for
  // example requests.save_config.
  void connect_requests(QObject*, Requests r) override { requests = std::move(r); }

  // Pairs of folder id and HTML in call order, so back() is the most recent line for any folder.
  std::vector<std::pair<QString, QString>> logs;
  // Folder id and watching flag for each button update; back() shows the last state the engine
  // asked for.
  std::vector<std::pair<QString, bool>> buttons;
  Requests requests;
};

class RecordingWindow : public EngineWindow {
 public:
  void set_status(const QString& text, const QString& colour) override {
    statuses.push_back({text, colour});
  }
  void start_blink() override { ++blink_starts; }
  void stop_blink() override { ++blink_stops; }
  // Returns the member page, so page calls made through the window land in the object the tests
  // inspect.
  EngineWatcherPage* watcher_page() override { return &page; }
  void show_critical(const QString& title, const QString& text) override {
    // Title and text are joined with " | ", the form the start-check cases compare against.
    errors.push_back(title + " | " + text);
  }

  RecordingPage page;
  std::vector<std::pair<QString, QString>> statuses;
  std::vector<QString> errors;
  // These are counters rather than a flag, so a test can tell one start from repeated starts, e.g.
  // two watches give blink_starts 2.
  int blink_starts = 0;
  int blink_stops = 0;
};

// One quiet-hours case: the stored start and end texts, the clock time, and whether that time
// should be quiet.
struct DndCase {
  const char* start;
  const char* end;
  QTime now;
  bool quiet;
};

TEST(QuietHours, Boundaries) {
  // Both ends are inclusive: for 22:00-08:00, 08:00:00 is quiet and 08:00:01 is not. A window that
  // wraps midnight covers 23:30, and equal start and end covers the whole day. "9:5" parses, while
  // hour 24, minute 60, a leading space, a seconds part or an empty text make the window never
  // quiet.
  const DndCase cases[] = {
      {"22:00", "08:00", QTime(23, 30), true},
      {"22:00", "08:00", QTime(8, 0, 0), true},
      {"22:00", "08:00", QTime(8, 0, 1), false},
      {"22:00", "08:00", QTime(12, 0), false},
      {"22:00", "08:00", QTime(22, 0), true},
      {"22:00", "08:00", QTime(21, 59, 59, 999), false},
      {"09:00", "17:00", QTime(9, 0), true},
      {"09:00", "17:00", QTime(17, 0), true},
      {"09:00", "17:00", QTime(8, 59, 59), false},
      {"09:00", "17:00", QTime(17, 0, 1), false},
      {"9:5", "17:00", QTime(9, 5), true},
      {"12:00", "12:00", QTime(3, 0), true},
      {"12:00", "12:00", QTime(12, 0, 30), true},
      {"24:00", "08:00", QTime(3, 0), false},
      {"22:00", "08:60", QTime(3, 0), false},
      {" 22:00", "08:00", QTime(3, 0), false},
      {"22:00:00", "08:00", QTime(3, 0), false},
      {"", "08:00", QTime(3, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "-" + c.end + " at " +
                 c.now.toString("hh:mm:ss.zzz").toStdString());
    Record rec = {{"dnd_enabled", true}, {"dnd_start_time", c.start}, {"dnd_end_time", c.end}};
    EXPECT_EQ(is_dnd_active(rec, c.now), c.quiet);
    // The same times with the switch off must never be quiet, even inside the window.
    rec["dnd_enabled"] = false;
    EXPECT_FALSE(is_dnd_active(rec, c.now));
  }
  // An empty record has no switch, which reads as off.
  EXPECT_FALSE(is_dnd_active(Record::object(), QTime(23, 0)));
  // Defaults 22:00-08:00 when only the switch is stored.
  EXPECT_TRUE(is_dnd_active(Record{{"dnd_enabled", true}}, QTime(23, 0)));
  // A stored time that is not a text does not parse: never quiet, whichever end it is.
  for (const Record& odd :
       {Record(2200), Record(nullptr), Record::array({"22:00"}), Record(true)}) {
    SCOPED_TRACE(odd.dump());
    for (const char* key : {"dnd_start_time", "dnd_end_time"}) {
      Record rec = {{"dnd_enabled", true}, {"dnd_start_time", "22:00"}, {"dnd_end_time", "08:00"}};
      // Only one end is replaced per pass, so each key's type check is hit while the other end
      // stays valid.
      rec[key] = odd;
      EXPECT_FALSE(is_dnd_active(rec, QTime(23, 30))) << key;
      // Both 23:30 and 03:00 lie inside the valid 22:00-08:00 window, so a false here comes from
      // the odd value and not the clock.
      EXPECT_FALSE(is_dnd_active(rec, QTime(3, 0))) << key;
    }
  }
}

// A metadata block is appended verbatim after the time line; the failure text puts the reason
// before the time. The log line escapes &, <, >, double and single quotes inside a span coloured
// with the given value.
TEST(DispatchTexts, ExactWording) {
  EXPECT_EQ(compose_ready_text("a.exr", "/r", "21:07:45", ""),
            "🎬 New render: a.exr\n📁 /r\n🕐 21:07:45");
  EXPECT_EQ(
      compose_ready_text("a.mp4", "/r", "21:07:45", "\n\n📊 Metadata:\n⚖️ Size: 0.5 KB\n"),
      "🎬 New render: a.mp4\n📁 /r\n🕐 21:07:45\n\n📊 Metadata:\n⚖️ Size: 0.5 KB\n");
  EXPECT_EQ(
      compose_failure_text("a.mov", "/r", "01:02:03", "File deleted"),
      "❌ Render Failed/Cancelled: a.mov\n📁 /r\n⚠️ Reason: File deleted\n🕐 01:02:03");
  EXPECT_EQ(log_line_html("▶  <a> & \"b\" 'c'", "#007AFF"),
            "<span style='color:#007AFF;'>▶  &lt;a&gt; &amp; &quot;b&quot; &#x27;c&#x27;</span>");
}

class EngineStartTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  RecordingWindow window;

  // Built from defaults; with_targets adds one telegram target that holds only a bot token, too
  // little for a client.
  Record request(const std::string& mode, const std::string& path, bool with_targets = true) {
    Record fs = DEFAULT_CONFIG();
    fs["watch_mode"] = mode;
    fs["watch_folder"] = path;
    if (with_targets) fs["targets"] = {{{"type", "telegram"}, {"bot_token", "1:x"}}};
    return fs;
  }
};

TEST_F(EngineStartTest, ChecksRunInOrderAndTheFirstFailureWins) {
  AppEngine engine(&window);
  fs::create_directory(dir.path() / "sub");
  test::write_file(dir.path() / "file.txt", "x");
  struct Case {
    std::string mode, path;
    bool targets;
    const char* error;  // "" when the watch starts
  } cases[] = {
      {"folder", "   ", true,
       "Missing Field | Select a watch folder or provide the full file path to watch."},
      {"folder", "", false,
       "Missing Field | Select a watch folder or provide the full file path to watch."},
      {"folder", (dir.path() / "file.txt").string(), false,
       "Invalid Folder | Select an existing watch folder."},
      {"multi_folder", (dir.path() / "nope").string(), true,
       "Invalid Folder | Select an existing watch folder."},
      {"file", "/", true, "Invalid File | Provide the full file path to watch."},
      {"file", (dir.path() / "nope/out.mov").string(), true,
       "Invalid File | The parent folder for the watched file must already exist."},
      {"folder", (dir.path() / "sub").string(), false,
       "No Targets | Add at least one target on the Notifications screen."},
      {"file", (dir.path() / "not_yet.mov").string(), true, ""},
  };
  // Ids are "id_" plus the mode, so the folder cases share one id. The table fixes the order: the
  // blank or trimmed path comes first, then folder existence or the file's path and parent, and
  // targets last. A folder that is really a file, given no targets, reports Invalid Folder rather
  // than No Targets.
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.path);
    // Cleared each pass so every failing case must raise exactly one dialog.
    window.errors.clear();
    Record fs = request(c.mode, c.path, c.targets);
    engine._start_watching("id_" + QString::fromStdString(c.mode), fs);
    // An empty error text marks the one case expected to start.
    if (*c.error) {
      ASSERT_EQ(window.errors.size(), 1u);
      EXPECT_EQ(window.errors[0].toStdString(), c.error);
    } else {
      EXPECT_TRUE(window.errors.empty());
    }
  }
  // The incomplete target built no client, yet the watch runs.
  EXPECT_EQ(engine.clients()->size(), 0u);
  // Only the last case started; every failed check left nothing running under its id.
  EXPECT_EQ(engine.running_ids(), std::vector<QString>{"id_file"});
  engine.shutdown();
}

// The path " renders/./ " is trimmed, resolved against the current directory and normalised. The
// result is stored back into the caller's record and shown in the start log line.
TEST_F(EngineStartTest, RelativePathIsMadeAbsoluteAndWrittenBack) {
  AppEngine engine(&window);
  QString old = QDir::currentPath();
  QDir::setCurrent(QString::fromStdString(dir.path().string()));
  fs::create_directory(dir.path() / "renders");
  Record fs = request("folder", " renders/./ ");
  engine._start_watching(MAIN_FOLDER_ID, fs);
  // The process directory is restored right after the start, so later code does not run inside the
  // temporary folder.
  QDir::setCurrent(old);
  EXPECT_EQ(fs["watch_folder"], (dir.path() / "renders").string());
  ASSERT_FALSE(window.page.logs.empty());
  EXPECT_EQ(window.page.logs.back().second.toStdString(),
            "<span style='color:#007AFF;'>▶  Started watching folder: " +
                (dir.path() / "renders").string() + "</span>");
  engine.shutdown();
}

// In multi_folder mode one watch reads "Watching multiple folders" and two read "Watching 2
// targets". Each start bumps the blink count, stopping one of two keeps blinking, and only the
// last stop shows idle and stops the blink once.
TEST_F(EngineStartTest, StatusFollowsTheRunningWatches) {
  AppEngine engine(&window);
  fs::create_directory(dir.path() / "a");
  fs::create_directory(dir.path() / "b");
  Record a = request("multi_folder", (dir.path() / "a").string());
  Record b = request("multi_folder", (dir.path() / "b").string());
  engine._start_watching("folder_0", a);
  EXPECT_EQ(window.statuses.back().first, "Watching multiple folders");
  engine._start_watching("folder_1", b);
  EXPECT_EQ(window.statuses.back().first, "Watching 2 targets");
  EXPECT_EQ(window.statuses.back().second, "#34C759");
  EXPECT_EQ(window.blink_starts, 2);

  // A second request for a running id changes only the client list.
  Record again = request("multi_folder", (dir.path() / "a").string());
  // Two new targets replace the one telegram target; the check after this expects two clients and
  // no new log line.
  again["targets"] = {{{"type", "ntfy"}, {"topic", "t"}},
                      {{"type", "slack"}, {"webhook_url", "http://127.0.0.1:9/x"}}};
  size_t logs = window.page.logs.size();
  engine._start_watching("folder_0", again);
  EXPECT_EQ(engine.clients()->size(), 2u);
  EXPECT_EQ(window.page.logs.size(), logs);
  EXPECT_EQ(engine.running_ids().size(), 2u);

  engine._stop_watching(QString("folder_0"));
  EXPECT_EQ(window.statuses.back().first, "Watching 1 targets");
  EXPECT_EQ(window.page.logs.back(),
            std::make_pair(QString("folder_0"),
                           QString("<span style='color:#c1c6d7;'>■  Stopped</span>")));
  EXPECT_EQ(window.blink_stops, 0);

  // Stopping an id with no watch logs nothing but still answers the page.
  logs = window.page.logs.size();
  // An id with no watch still gets a false button state, so the page shows it as stopped.
  engine._stop_watching(QString("folder_9"));
  EXPECT_EQ(window.page.logs.size(), logs);
  EXPECT_EQ(window.page.buttons.back(), std::make_pair(QString("folder_9"), false));

  engine._stop_watching(QString("folder_1"));
  EXPECT_EQ(window.statuses.back(),
            std::make_pair(QString("Idle  ·  not watching"), QString("#c1c6d7")));
  EXPECT_EQ(window.blink_stops, 1);
  EXPECT_TRUE(engine.running_ids().empty());
}

// settings() hands out a shared record, and a save swaps in a new one rather than editing it. So
// `before` keeps false while the engine and the file read back true.
TEST_F(EngineStartTest, SaveRequestsReplaceTheRecordAndWriteTheFile) {
  AppEngine engine(&window);
  ASSERT_TRUE(window.page.requests.save_config);
  Record rec = *engine.settings();
  auto before = engine.settings();
  rec["dnd_enabled"] = true;
  window.page.requests.save_config(rec);
  EXPECT_EQ((*engine.settings())["dnd_enabled"], true);
  EXPECT_EQ((*before)["dnd_enabled"], false);  // a reader keeps the value it took
  EXPECT_EQ(load_config()["dnd_enabled"], true);
}

// Without a window, settings that cannot be written give one console line, not one per save,
// and the engine runs on the record it read.
TEST_F(EngineStartTest, UnwritableSettingsGiveOneConsoleLineWithoutAWindow) {
  // A plain file sits where the settings folder belongs, so saving cannot write there.
  test::write_file(CONFIG_DIR(), "not a folder");
  testing::internal::CaptureStdout();
  std::unique_ptr<AppEngine> engine;
  // Building with no window must not throw even though the settings cannot be written.
  ASSERT_NO_THROW(engine = std::make_unique<AppEngine>(nullptr));
  Record rec = *engine->settings();
  rec["dnd_enabled"] = true;
  engine->_save_settings(rec);
  engine->_save_settings(rec);
  const std::string console = testing::internal::GetCapturedStdout();
  // Two failed saves produce exactly one console line.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  EXPECT_EQ(console.rfind("Error saving settings: ", 0), 0u) << console;
  // The record in memory takes the change even though the file write failed.
  EXPECT_EQ((*engine->settings())["dnd_enabled"], true);
  // The blocking file is left untouched by both saves.
  EXPECT_EQ(test::read_file(CONFIG_DIR()), "not a folder");
}

TEST_F(EngineStartTest, WorksWithoutAWindow) {
  AppEngine engine(nullptr);
  fs::create_directory(dir.path() / "a");
  Record fs = request("folder", (dir.path() / "a").string());
  engine._start_watching(MAIN_FOLDER_ID, fs);
  EXPECT_EQ(engine.running_ids().size(), 1u);
  engine.shutdown();
  EXPECT_TRUE(engine.running_ids().empty());
}

// The window's side of delivery: each attempt's end and the waiting summary, with the thread
// each arrived on.
class DeliveryWindow : public RecordingWindow {
 public:
  struct Result {
    Record target;
    bool delivered;
    QString error;
    std::int64_t at_ms;
    bool on_gui_thread;
  };
  void target_delivery_result(const Record& target, bool delivered, const QString& error,
                              std::int64_t at_ms) override {
    // Stores each attempt's outcome together with whether it ran on the GUI thread, for the thread
    // check.
    results.push_back({target, delivered, error, at_ms, on_gui_thread()});
  }
  void show_waiting_deliveries(int, bool, const QString& details) override {
    waiting_details = details;
    // ANDed in, so a single summary shown off the GUI thread leaves this false for good.
    summaries_on_gui_thread = summaries_on_gui_thread && on_gui_thread();
  }
  static bool on_gui_thread() {
    // Compares the calling thread with the thread that owns the application object.
    return QThread::currentThread() == QCoreApplication::instance()->thread();
  }

  std::vector<Result> results;
  QString waiting_details;
  bool summaries_on_gui_thread = true;
};

class DeliveryReportTest : public EngineStartTest {
 protected:
  test::HttpServer server;
  DeliveryWindow shown;

  // A gotify target posting to the local server under `path`, so each target's answer can be set
  // per path.
  Record gotify(const std::string& name, const std::string& path) {
    return {{"name", name},
            {"type", "gotify"},
            {"gotify_url", server.url(path)},
            {"gotify_token", "t"}};
  }

  // A watch on `targets`, then one failed render reported to each of them.
  void report_one(AppEngine& engine, const Record& targets) {
    fs::create_directories(dir.path() / "a");
    Record settings = request("folder", (dir.path() / "a").string());
    settings["targets"] = targets;
    engine._start_watching(MAIN_FOLDER_ID, settings);
    // Reports the failure directly instead of through file detection, passing the settings as a
    // shared const snapshot.
    engine._on_file_failed(MAIN_FOLDER_ID, std::make_shared<const Record>(settings), "/r/a.exr",
                           "a.exr", "/r", "12:00:00", "File deleted");
  }
};

TEST_F(DeliveryReportTest, EachAttemptReachesTheWindowOnItsThreadWithItsTarget) {
  // Only /down is given an error answer; the test expects /up to deliver.
  server.respond("/down", 400, "{}");
  const Record up = gotify("Up", "/up"), down = gotify("Down", "/down");
  // Wall-clock milliseconds taken before the engine exists, a lower bound for every attempt's
  // timestamp.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  AppEngine engine(&shown);
  report_one(engine, Record::array({up, down}));
  ASSERT_TRUE(spin_until([&] { return shown.results.size() == 2; }));
  for (const auto& result : shown.results) {
    SCOPED_TRACE(result.target.dump());
    EXPECT_TRUE(result.on_gui_thread);
    EXPECT_GE(result.at_ms, before);
    // Results may arrive in either order, so each one is matched by its target.
    if (result.target == up) {
      EXPECT_TRUE(result.delivered);
      EXPECT_TRUE(result.error.isEmpty());
    } else {
      EXPECT_EQ(result.target, down);
      EXPECT_FALSE(result.delivered);
      EXPECT_TRUE(result.error.contains(QStringLiteral("400"))) << result.error.toStdString();
    }
  }
  engine.shutdown();
}

// A delivery past its maximum age is counted where the waiting deliveries are described.
TEST_F(DeliveryReportTest, GivenUpDeliveriesAreCountedInTheWaitingSummary) {
  server.respond("/down", 503, "{}");
  Record settings = load_config();
  // 1e-9 hours is about 3.6 microseconds, so the failed delivery is already past its maximum age
  // and is given up.
  settings["delivery_max_age_hours"] = 1e-9;
  save_config(settings);
  AppEngine engine(&shown);
  report_one(engine, Record::array({gotify("Down", "/down")}));
  ASSERT_TRUE(spin_until([&] {
    return shown.waiting_details.contains(QStringLiteral("1 delivery given up since the start"));
  }));
  EXPECT_TRUE(shown.summaries_on_gui_thread);
  // Once given up, the delivery no longer counts as waiting.
  EXPECT_EQ(engine.waiting_deliveries(), 0u);
  engine.shutdown();
}

}  // namespace
}  // namespace talvex
