// A finished or failed render in a real watched folder, through the real engine and clients, to
// a local server standing in for the services.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "core/config.h"
#include "engine/engine.h"
#include "support/event_loop.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/render_files.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
using test::spin_until;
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

  fs::copy_file(test::media::png(), dir.path() / "a.png");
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
  fs::copy_file(test::media::png(), dir.path() / "render_0001.png");
  fs::copy_file(test::media::png(), dir.path() / "render_0002.png");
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
  // Whole frames: the texts are as they always were.
  for (const auto& r : tg)
    EXPECT_EQ(r.json()["text"].get<std::string>().find("⚠️"), std::string::npos);
}

// Through the real watcher: the progress of a sequence changes the message its start sent, and
// the completion is a message of its own.
TEST_F(DispatchTest, SequenceProgressChangesTheStartedMessage) {
  server.respond("/bot1:tok/sendMessage", 200, R"({"ok":true,"result":{"message_id":77}})");
  server.respond("/bot1:tok/editMessageText", 200, R"({"ok":true,"result":{"message_id":77}})");
  AppEngine engine(nullptr);
  Record fs = watch_settings({telegram()});
  fs["progress_every_frames"] = 2;
  start(engine, fs);
  for (int frame = 1; frame <= 4; ++frame)
    fs::copy_file(test::media::png(), dir.path() / ("render_000" + std::to_string(frame) + ".png"));
  ASSERT_TRUE(spin_until([&] {
    auto sent = on("/bot1:tok/sendMessage");
    return sent.size() == 2;
  }));
  engine.wait_for_deliveries();
  engine.shutdown();
  auto sent = on("/bot1:tok/sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0].json()["text"].get<std::string>().rfind("🎬 New render: render_[SEQ].png started", 0),
      0u);
  EXPECT_EQ(sent[1].json()["text"].get<std::string>().rfind(
                "🎬 New render: render_[SEQ].png completed (4 frames)", 0),
            0u);
  auto edits = on("/bot1:tok/editMessageText");
  ASSERT_FALSE(edits.empty());
  for (const auto& r : edits) EXPECT_EQ(r.json()["message_id"], 77);
  EXPECT_EQ(
      edits.back().json()["text"].get<std::string>().rfind("⏳ render_[SEQ].png — 4 frames", 0), 0u)
      << edits.back().json()["text"];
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
    // The report is made (and durable) once the file was found whole; the media are read after.
    while (outbox_files() == 0) std::this_thread::yield();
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
  fs::copy_file(test::media::png(), frame);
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

// The activity log as the window gets it, in plain text.
class LogWindow : public EngineWindow {
 public:
  void log_text(const QString& text, const QString& folder_id) override {
    (void)folder_id;
    lines.push_back(text.toStdString());
  }
  bool has(const std::string& pattern) const {
    const std::regex re(pattern);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return std::regex_search(l, re); });
  }
  std::vector<std::string> lines;
};

// An outbox that cannot be written (here a file stands where its folder goes, which holds for
// root too) is said once in the window; the renders are still delivered.
TEST_F(DispatchTest, AnOutboxThatCannotBeWrittenIsSaidOnceInTheWindow) {
  fs::create_directories(CONFIG_DIR());
  test::write_file(CONFIG_DIR() / "outbox", "not a folder");
  LogWindow window;
  Record fs = watch_settings({telegram()});
  AppEngine engine(&window, fs);
  start(engine, fs);
  auto settings = std::make_shared<const Record>(fs);
  for (const char* name : {"a.png", "b.png"})
    engine._on_file_failed(MAIN_FOLDER_ID, settings, "/x/" + std::string(name), name, "/x",
                           "10:00:00", "File deleted");
  ASSERT_TRUE(spin_until([&] { return server.request_count() == 2; }));
  engine.wait_for_deliveries();
  ASSERT_TRUE(spin_until([&] { return window.has("Outbox not writable \\("); }))
      << ::testing::PrintToString(window.lines);
  EXPECT_EQ(std::count_if(window.lines.begin(), window.lines.end(),
                          [](const std::string& l) {
                            return l.find("Outbox not writable") != std::string::npos;
                          }),
            1);
  engine.shutdown();
}

std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string frame_name(const char* prefix, int frame, const char* extension) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%04d%s", prefix, frame, extension);
  return name;
}

// A finished render is checked in its folder's mode before anything is said of it: one that is
// not whole is one failure, with what is wrong; a whole one reads as it always did; full decoding
// adds what it found to the ready text. The files arrive as renderers finish them (renamed into
// the folder), are found by the real watcher and reach the local server through the engine.
TEST_F(DispatchTest, FinishedRendersAreCheckedBeforeTheyAreAnnounced) {
  namespace renders = test::renders;
  test::TempDir staging;
  const fs::path good_exr = staging.path() / "source.exr";
  renders::write_exr(good_exr, 256, 128, renders::ExrLayout::scanline_zip);
  const fs::path good_png = staging.path() / "source.png";
  renders::write_png(good_png, 256, 128, false, false);
  const fs::path black_exr = staging.path() / "source_black.exr";
  renders::write_exr(black_exr, 256, 128, renders::ExrLayout::scanline_zip, renders::Fill::black);
  const auto cut_half = [](const fs::path& source) {
    return [source](const fs::path& to) {
      renders::copy(source, to);
      renders::cut(to, fs::file_size(to) / 2);
    };
  };
  const auto copy_of = [](const fs::path& source) {
    return [source](const fs::path& to) { renders::copy(source, to); };
  };
  const std::string time = R"(\n🕐 [0-9]{2}:[0-9]{2}:[0-9]{2})";
  const std::string metadata = R"((\n\n📊 Metadata:\n[\s\S]*)?$)";
  struct Case {
    const char* name;
    const char* mode;  // verify_renders; "" for none (the default)
    std::function<void(const fs::path&)> write;
    std::string text;  // the pattern of the whole text, with DIR for the folder
    std::string log;   // a pattern of one of the log lines
  } cases[] = {
      {"cut.exr", "", cut_half(good_exr),
       "^❌ Render Failed/Cancelled: cut\\.exr\nDIR\n⚠️ Reason: File incomplete: [0-9]+ of 8 "
       "scanline blocks missing" +
           time + "$",
       "^❌  cut\\.exr  —  File incomplete: [0-9]+ of 8 scanline blocks missing$"},
      {"cut.png", "complete", cut_half(good_png),
       "^❌ Render Failed/Cancelled: cut\\.png\nDIR\n⚠️ Reason: File incomplete: [^\n]+" +
           time + "$",
       "^❌  cut\\.png  —  File incomplete: "},
      {"good.png", "complete", copy_of(good_png),
       "^🎬 New render: good\\.png\nDIR" + time + metadata, "^●  good\\.png  —  "},
      {"good.exr", "full", copy_of(good_exr), "^🎬 New render: good\\.exr\nDIR" + time + metadata,
       "^●  good\\.exr  —  "},
      {"black.exr", "full", copy_of(black_exr),
       "^🎬 New render: black\\.exr\nDIR" + time + "\n⚠️ black frame" + metadata,
       "^⚠  black\\.exr  —  black frame$"},
      {"unchecked.exr", "off", cut_half(good_exr),
       "^🎬 New render: unchecked\\.exr\nDIR" + time + metadata, "^●  unchecked\\.exr  —  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear();
    const fs::path folder = dir.path() / (std::string(c.name) + ".d");
    fs::create_directory(folder);
    LogWindow window;
    {
      AppEngine engine(&window);
      Record fs = watch_settings({telegram()});
      fs["watch_folder"] = folder.string();
      fs["file_extensions"] = {".png", ".exr"};
      if (*c.mode) fs["verify_renders"] = c.mode;
      start(engine, fs);
      const fs::path written = staging.path() / c.name;
      c.write(written);
      fs::rename(written, folder / c.name);
      ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
      engine.wait_for_deliveries();
      ASSERT_TRUE(spin_until([&] { return window.has(c.log); }))
          << ::testing::PrintToString(window.lines);
      engine.shutdown();
    }
    auto tg = on("/bot1:tok/");
    ASSERT_EQ(tg.size(), 1u);
    ASSERT_EQ(tg[0].path, "/bot1:tok/sendMessage");
    const std::string text = tg[0].json()["text"];
    const std::string pattern =
        std::regex_replace(c.text, std::regex("DIR"), "📁 " + escaped(folder.string()));
    EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << text << "\n  pattern: " << pattern;
  }
}

// Thirty frames, three of them bad: the completion names them in one line, the start is as
// ever. Frames are checked as they come, in full.
TEST_F(DispatchTest, ASequenceWithBadFramesNamesThemWhenItCompletes) {
  namespace renders = test::renders;
  test::TempDir staging;
  const fs::path good = staging.path() / "good.exr";
  renders::write_exr(good, 256, 128, renders::ExrLayout::scanline_zip);
  const fs::path black = staging.path() / "black.exr";
  renders::write_exr(black, 256, 128, renders::ExrLayout::scanline_zip, renders::Fill::black);
  const fs::path nan = staging.path() / "nan.exr";
  renders::write_exr(nan, 256, 128, renders::ExrLayout::scanline_zip, renders::Fill::nan);
  const fs::path cut = staging.path() / "cut.exr";
  renders::copy(good, cut);
  renders::cut(cut, fs::file_size(cut) / 2);
  for (int f = 1; f <= 30; ++f)
    renders::copy(f == 5    ? cut
                  : f == 12 ? black
                  : f == 20 ? nan
                            : good,
                  staging.path() / frame_name("beauty_", f, ".exr"));

  LogWindow window;
  AppEngine engine(&window);
  Record fs = watch_settings({telegram()});
  fs["file_extensions"] = {".exr"};
  fs["render_wait_time"] = 2;
  fs["verify_renders"] = "full";
  start(engine, fs);
  for (int f = 1; f <= 30; ++f)
    fs::rename(staging.path() / frame_name("beauty_", f, ".exr"),
               dir.path() / frame_name("beauty_", f, ".exr"));
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(60)));
  engine.wait_for_deliveries();
  const std::string line =
      "⚠️ 3 bad frames: 0005 (incomplete), 0012 (black), 0020 (NaN pixels)";
  EXPECT_TRUE(spin_until([&] {
    return window.has(
        "^⚠  beauty_\\[SEQ\\]\\.exr completed \\(30 frames\\)  —  3 bad frames: 0005 "
        "\\(incomplete\\), 0012 \\(black\\), 0020 \\(NaN pixels\\)$");
  })) << ::testing::PrintToString(window.lines);
  engine.shutdown();

  auto tg = on("/bot1:tok/sendMessage");
  ASSERT_EQ(tg.size(), 2u);
  const std::string started = tg[0].json()["text"];
  EXPECT_EQ(
      started.rfind("🎬 New render: beauty_[SEQ].exr started\n📁 " + dir.path().string() + "\n🕐 ", 0),
      0u)
      << started;
  EXPECT_EQ(started.find("⚠️"), std::string::npos) << started;
  const std::string completed = tg[1].json()["text"];
  EXPECT_EQ(completed.rfind("🎬 New render: beauty_[SEQ].exr completed (30 frames)\n📁 " +
                                dir.path().string() + "\n🕐 ",
                            0),
            0u)
      << completed;
  EXPECT_TRUE(std::regex_search(
      completed, std::regex("\n🕐 [0-9]{2}:[0-9]{2}:[0-9]{2}\n" + escaped(line) + "(\n|$)")))
      << completed;
}

}  // namespace
}  // namespace talvex
