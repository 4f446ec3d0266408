// A finished or failed render in a real watched folder, through the real engine and clients, to
// a local server standing in for the services.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/config.h"
#include "engine/engine.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using test::HttpServer;
using test::RecordedRequest;

class DispatchTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  HttpServer server;
  test::ScopedEndpoints endpoints{server};

  Record telegram() { return {{"type", "telegram"}, {"bot_token", "1:tok"}, {"chat_id", "42"}}; }
  Record ntfy() { return {{"type", "ntfy"}, {"topic", "renders"}}; }
  Record slack() { return {{"type", "slack"}, {"webhook_url", server.url("/slack/hook")}}; }
  Record discord() { return {{"type", "discord"}, {"webhook_url", server.url("/discord/hook")}}; }

  Record watch_settings(Record targets) {
    Record fs = DEFAULT_CONFIG();
    fs["watch_folder"] = dir.path().string();
    fs["targets"] = std::move(targets);
    fs["render_wait_time"] = 1;
    fs["file_extensions"] = {".png", ".mp4"};
    return fs;
  }

  // Runs the event loop (the engine posts its window calls) until `done` or the time-out.
  template <typename Pred>
  bool spin_until(Pred done, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  void start(AppEngine& engine, Record& fs) {
    engine._start_watching(MAIN_FOLDER_ID, fs);
    ASSERT_TRUE(spin_until([&] { return engine.is_observing(MAIN_FOLDER_ID); }));
  }

  std::size_t outbox_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(CONFIG_DIR() / "outbox", ec))
      n += e.path().extension() == ".json";
    return n;
  }

  std::vector<RecordedRequest> on(const std::string& path_prefix) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    return out;
  }
};

TEST_F(DispatchTest, VideoWithFileAndThumbnailReachesEveryServiceItsOwnWay) {
  // One target refuses for good: the fall-back runs, and the thumbnail must still go.
  server.respond("/discord", 400, "nope");
  AppEngine engine(nullptr);
  Record fs = watch_settings({telegram(), ntfy(), slack(), discord()});
  fs["send_file"] = true;
  fs["generate_thumbnails"] = true;
  fs["thumbnail_value"] = 1;
  start(engine, fs);
  fs::copy_file(test::media::h264_mp4(), dir.path() / "shot 01.mp4");

  // Telegram 1 document; ntfy file + text; Slack its text; Discord file, photo, text (all 400).
  ASSERT_TRUE(server.wait_for_requests(7, std::chrono::seconds(20)));
  engine.wait_for_deliveries();
  engine.shutdown();

  auto tg = on("/bot1:tok/");
  ASSERT_EQ(tg.size(), 1u);
  EXPECT_EQ(tg[0].path, "/bot1:tok/sendDocument");
  EXPECT_EQ(tg[0].part_names(),
            (std::vector<std::string>{"chat_id", "caption", "document", "thumb"}));
  const std::string caption = tg[0].part("caption")->data;
  EXPECT_EQ(caption.rfind("🎬 New render: shot 01.mp4\n📁 " + dir.path().string() + "\n🕐 ", 0), 0u);
  EXPECT_NE(caption.find("\n\n📊 Metadata:\n⚖️ Size: "), std::string::npos);
  EXPECT_NE(caption.find("🎬 Resolution: 320x240\n"), std::string::npos);
  EXPECT_EQ(tg[0].part("document")->filename, "shot 01.mp4");
  const std::string thumb_name = tg[0].part("thumb")->filename.value_or("");
  EXPECT_EQ(thumb_name.rfind("thumb_", 0), 0u);
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / thumb_name));

  auto nt = on("/renders");
  ASSERT_EQ(nt.size(), 2u);
  EXPECT_EQ(nt[0].method, "PUT");
  EXPECT_EQ(nt[0].body_size, fs::file_size(dir.path() / "shot 01.mp4"));
  EXPECT_EQ(nt[1].method, "POST");
  EXPECT_EQ(nt[1].body, caption);

  auto sl = on("/slack");
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_EQ(sl[0].json()["text"], caption);

  auto dc = on("/discord");
  ASSERT_EQ(dc.size(), 3u);  // file, then the thumbnail as a photo, then the text
  EXPECT_EQ(dc[2].json()["content"], caption);
}

TEST_F(DispatchTest, QuietHoursMakeEveryRequestSilentAndFailuresAreReported) {
  Record quiet = DEFAULT_CONFIG();
  quiet["dnd_enabled"] = true;
  quiet["dnd_start_time"] = "00:00";
  quiet["dnd_end_time"] = "00:00";  // equal ends: quiet all day
  save_config(quiet);
  AppEngine engine(nullptr);
  Record fs = watch_settings({telegram(), ntfy()});
  start(engine, fs);

  test::write_file(dir.path() / "a.png", "not really a png, but finished");
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(15)));
  // A render that vanishes while under test is reported failed.
  test::write_file(dir.path() / "b.mp4", "growing");
  ASSERT_TRUE(spin_until([&] { return engine.pending_count(MAIN_FOLDER_ID) == 1; }));
  fs::remove(dir.path() / "b.mp4");
  ASSERT_TRUE(server.wait_for_requests(4, std::chrono::seconds(15)));
  engine.wait_for_deliveries();
  engine.shutdown();

  auto tg = on("/bot1:tok/sendMessage");
  ASSERT_EQ(tg.size(), 2u);
  for (const auto& r : tg) EXPECT_EQ(r.json()["disable_notification"], true);
  EXPECT_EQ(tg[0].json()["text"].get<std::string>().rfind("🎬 New render: a.png\n", 0), 0u);
  const std::string fail = tg[1].json()["text"];
  EXPECT_EQ(fail.rfind("❌ Render Failed/Cancelled: b.mp4\n📁 " + dir.path().string() +
                           "\n⚠️ Reason: File deleted\n🕐 ",
                       0),
            0u);
  for (const auto& r : on("/renders")) EXPECT_EQ(r.header("x-priority"), "low");
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(DispatchTest, SequenceGivesStartedAndCompletedNotifications) {
  AppEngine engine(nullptr);
  Record fs = watch_settings({telegram()});
  start(engine, fs);
  test::write_file(dir.path() / "render_0001.png", "frame 1");
  test::write_file(dir.path() / "render_0002.png", "frame 2");
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(15)));
  engine.wait_for_deliveries();
  engine.shutdown();
  auto tg = on("/bot1:tok/sendMessage");
  ASSERT_EQ(tg.size(), 2u);
  EXPECT_EQ(
      tg[0].json()["text"].get<std::string>().rfind("🎬 New render: render_[SEQ].png started\n", 0),
      0u);
  EXPECT_EQ(tg[1].json()["text"].get<std::string>().rfind(
                "🎬 New render: render_[SEQ].png completed (2 frames)\n", 0),
            0u);
}

TEST_F(DispatchTest, StillImageGoesAsItsOwnPhotoAndIsKept) {
  AppEngine engine(nullptr);
  Record fs = watch_settings({telegram()});
  fs["generate_thumbnails"] = true;
  start(engine, fs);
  fs::copy_file(test::media::png(), dir.path() / "still.png");
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(15)));
  engine.wait_for_deliveries();
  engine.shutdown();
  auto tg = on("/bot1:tok/");
  ASSERT_EQ(tg.size(), 1u);
  EXPECT_EQ(tg[0].path, "/bot1:tok/sendPhoto");
  EXPECT_EQ(tg[0].part("photo")->filename, "still.png");
  EXPECT_TRUE(fs::exists(dir.path() / "still.png"));
}

// What is reported after the quit began is not lost: it waits in the outbox, in report order, and
// the next start delivers it.
TEST_F(DispatchTest, WorkOfferedAfterShutdownWaitsForTheNextStart) {
  auto engine = std::make_unique<AppEngine>(nullptr);
  Record fs = watch_settings({telegram()});
  start(*engine, fs);
  engine->shutdown();
  auto settings = std::make_shared<const Record>(fs);
  engine->_on_file_ready(MAIN_FOLDER_ID, settings, "/x/late.png", "late.png", "/x", "10:00:00");
  engine->_on_file_failed(MAIN_FOLDER_ID, settings, "/x/late.png", "late.png", "/x", "10:00:00",
                          "File deleted");
  engine->wait_for_deliveries();  // every request the pool makes ends before this returns
  EXPECT_EQ(server.request_count(), 0u);
  engine.reset();
  EXPECT_EQ(outbox_files(), 2u);

  save_config(fs);  // the targets the entries name
  AppEngine next(nullptr);
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(15)));
  next.wait_for_deliveries();
  auto tg = on("/bot1:tok/sendMessage");
  ASSERT_EQ(tg.size(), 2u);
  EXPECT_EQ(tg[0].json()["text"].get<std::string>().rfind("🎬 New render: late.png\n", 0), 0u);
  EXPECT_EQ(tg[1].json()["text"].get<std::string>().rfind("❌ Render Failed/Cancelled: late.png", 0),
            0u);
  EXPECT_EQ(outbox_files(), 0u);
}

// A ready report whose media take a while to read keeps its place: a failure reported after it
// reaches the target after it.
TEST_F(DispatchTest, AReadyTextIsNotOvertakenByALaterFailure) {
  AppEngine engine(nullptr);
  Record fs = watch_settings({telegram()});
  fs["generate_thumbnails"] = true;
  start(engine, fs);
  // Outside the watched folder: only this test reports it.
  test::TempDir elsewhere;
  const fs::path video = elsewhere.path() / "shot.mp4";
  fs::copy_file(test::media::h264_mp4(), video);
  auto settings = std::make_shared<const Record>(fs);
  engine._on_file_ready(MAIN_FOLDER_ID, settings, video.string(), "shot.mp4", dir.path().string(),
                        "10:00:00");
  engine._on_file_failed(MAIN_FOLDER_ID, settings, (dir.path() / "b.mp4").string(), "b.mp4",
                         dir.path().string(), "10:00:01", "File deleted");
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(20)));
  engine.wait_for_deliveries();
  engine.shutdown();
  auto tg = on("/bot1:tok/");
  ASSERT_EQ(tg.size(), 2u);
  ASSERT_EQ(tg[0].path, "/bot1:tok/sendPhoto");
  EXPECT_EQ(tg[0].part("caption")->data.rfind("🎬 New render: shot.mp4\n", 0), 0u);
  EXPECT_NE(tg[0].part("caption")->data.find("📊 Metadata"), std::string::npos);
  EXPECT_EQ(tg[1].json()["text"].get<std::string>().rfind("❌ Render Failed/Cancelled: b.mp4", 0),
            0u);
}

// Killed while the media of a finished render are still being read: the render is already in the
// outbox, and the next start tells of it (as plain text, all that was known).
TEST_F(DispatchTest, AKillWhileTheMediaAreReadLosesNoRender) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a threaded process; covered by the other builds";
#endif
  const fs::path video = dir.path() / "shot.mp4";
  fs::copy_file(test::media::h264_mp4(), video);
  const fs::path reported = home.path() / "reported";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AppEngine engine(nullptr);
    Record fs = watch_settings({telegram()});
    fs["generate_thumbnails"] = true;
    engine._start_watching(MAIN_FOLDER_ID, fs);
    engine._on_file_ready(MAIN_FOLDER_ID, std::make_shared<const Record>(fs), video.string(),
                          "shot.mp4", dir.path().string(), "10:00:00");
    test::write_file(reported, "");
    ::_exit(0);  // as sudden as a kill: no destructor runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(reported));

  save_config(watch_settings({telegram()}));  // the target the entry names
  AppEngine engine(nullptr);
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(15)));
  engine.wait_for_deliveries();
  auto tg = on("/bot1:tok/sendMessage");
  ASSERT_EQ(tg.size(), 1u);
  EXPECT_EQ(tg[0].json()["text"],
            "🎬 New render: shot.mp4\n📁 " + dir.path().string() + "\n🕐 10:00:00");
  EXPECT_EQ(outbox_files(), 0u);
}

// A target removed in the settings takes what waits for it along, and the engine says how much.
TEST_F(DispatchTest, RemovingATargetDiscardsWhatWaitsForItAndSaysSo) {
  Record down{{"name", "Old chat"},
              {"type", "telegram"},
              {"bot_token", "1:down"},
              {"chat_id", "7"},
              {"id", "00000000000000aa"}};
  server.respond("/bot1:down/", test::Reply{503, "{}", {"Retry-After: 3600"}, {}});
  Record fs = watch_settings({down, telegram()});
  AppEngine engine(nullptr, fs);
  start(engine, fs);
  auto settings = std::make_shared<const Record>(fs);
  for (const char* name : {"a.png", "b.png"})
    engine._on_file_failed(MAIN_FOLDER_ID, settings, "/x/" + std::string(name), name, "/x",
                           "10:00:00", "File deleted");
  ASSERT_TRUE(
      spin_until([&] { return on("/bot1:down/").size() == 1 && on("/bot1:tok/").size() == 2; }));
  engine.wait_for_deliveries();
  ASSERT_EQ(engine.waiting_deliveries(), 2u);

  fs["targets"] = Record::array({telegram()});
  testing::internal::CaptureStdout();
  engine._save_settings(fs);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Discarded 2 waiting deliveries to Old chat"), std::string::npos)
      << console;
  EXPECT_EQ(engine.waiting_deliveries(), 0u);
  EXPECT_EQ(outbox_files(), 0u);
  engine.shutdown();
}

// Quitting while a target is slow and renders have just finished: nothing is lost. What did not
// get through waits in the outbox, and the next start delivers each once, in order.
TEST_F(DispatchTest, DestroyingTheEngineWithReadyTasksQueuedBehindSlowSends) {
  auto cap = std::make_unique<test::ScopedTimeoutCap>(1);
  server.hang("/");
  const std::string frame = (dir.path() / "late.png").string();
  test::write_file(frame, "finished");
  auto engine = std::make_unique<AppEngine>(nullptr);
  // A target sends one at a time, so five targets take the pool's five threads.
  Record targets = Record::array();
  for (int i = 0; i < 5; ++i)
    targets.push_back({{"type", "telegram"}, {"bot_token", "1:tok"}, {"chat_id", 40 + i}});
  Record fs = watch_settings(targets);
  start(*engine, fs);
  auto settings = std::make_shared<const Record>(fs);
  // A failure send to each holds the pool's five threads until the server's silence times out...
  engine->_on_file_failed(MAIN_FOLDER_ID, settings, frame, "late.png", dir.path().string(),
                          "10:00:00", "File deleted");
  // ...with ready reports behind them.
  for (int i = 0; i < 3; ++i)
    engine->_on_file_ready(MAIN_FOLDER_ID, settings, frame, "late.png", dir.path().string(),
                           "10:00:00");
  ASSERT_TRUE(server.wait_for_requests(5, std::chrono::seconds(10)));
  engine.reset();
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(outbox_files(), 20u);

  cap.reset();
  server.clear();
  server.respond("/", 200, "{}");
  save_config(fs);  // the targets the entries name
  AppEngine next(nullptr);
  ASSERT_TRUE(server.wait_for_requests(20, std::chrono::seconds(30)));
  next.wait_for_deliveries();
  EXPECT_EQ(server.request_count(), 20u);
  for (int chat = 40; chat < 45; ++chat) {
    std::vector<std::string> kinds;
    for (const auto& r : on("/bot1:tok/sendMessage"))
      if (r.json()["chat_id"] == std::to_string(chat))
        kinds.push_back(r.json()["text"].get<std::string>().rfind("❌", 0) == 0 ? "failed"
                                                                               : "ready");
    EXPECT_EQ(kinds, (std::vector<std::string>{"failed", "ready", "ready", "ready"})) << chat;
  }
}

}  // namespace
}  // namespace talvex
