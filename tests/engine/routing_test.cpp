// Which events reach which targets: each target's `events` choice, through the real engine and
// clients to the local server.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "engine/delivery.h"
#include "engine/engine.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/temp_home.h"

namespace talvex {
namespace {

constexpr EventKind kAllKinds[] = {EventKind::finished, EventKind::sequence_started,
                                   EventKind::sequence_completed, EventKind::sequence_progress,
                                   EventKind::failed};

TEST(TargetEvents, EachKindFollowsItsOwnMemberAndAnythingElseMeansYes) {
  struct Case {
    const char* what;
    Record events;  // null: no `events` key at all
    std::vector<EventKind> refused;
  };
  const Case cases[] = {
      {"no events key", nullptr, {}},
      {"empty object", Record::object(), {}},
      {"not an object", "failed", {}},
      {"only failures",
       {{"finished", false},
        {"sequence_started", false},
        {"sequence_completed", false},
        {"sequence_progress", false}},
       {EventKind::finished, EventKind::sequence_started, EventKind::sequence_completed,
        EventKind::sequence_progress}},
      {"no failures", {{"failed", false}}, {EventKind::failed}},
      {"progress off, others explicit",
       {{"finished", true}, {"sequence_progress", false}, {"failed", true}},
       {EventKind::sequence_progress}},
      {"a member that is not a boolean", {{"finished", 0}}, {}},
  };
  for (const Case& c : cases) {
    Record target = {{"type", "ntfy"}, {"topic", "t"}};
    if (!c.events.is_null()) target["events"] = c.events;
    for (EventKind kind : kAllKinds) {
      const bool refused = std::find(c.refused.begin(), c.refused.end(), kind) != c.refused.end();
      EXPECT_EQ(target_takes(target, kind), !refused) << c.what << ": " << event_key(kind);
    }
  }
}

class RoutingTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  test::HttpServer server;
  test::ScopedEndpoints endpoints{server};

  static Record ntfy(const char* topic, Record events = nullptr) {
    Record target = {{"type", "ntfy"}, {"topic", topic}};
    if (!events.is_null()) target["events"] = std::move(events);
    return target;
  }

  void start(AppEngine& engine, Record targets) {
    settings = DEFAULT_CONFIG();
    settings["watch_folder"] = dir.path().string();
    settings["targets"] = std::move(targets);
    ASSERT_NO_FATAL_FAILURE(start_watching(engine));
  }

  // Starts the watch of `settings` and waits until it observes.
  void start_watching(AppEngine& engine) {
    engine._start_watching(MAIN_FOLDER_ID, settings);
    QElapsedTimer t;
    t.start();
    while (!engine.is_observing(MAIN_FOLDER_ID) && t.elapsed() < 15000) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(engine.is_observing(MAIN_FOLDER_ID));
  }

  std::vector<std::string> topics_reached() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  Record settings;
};

TEST_F(RoutingTest, FailuresGoToThePhoneAndCompletionsToTheChatOnly) {
  AppEngine engine(nullptr);
  start(engine, {ntfy("phone", {{"finished", false},
                                {"sequence_started", false},
                                {"sequence_completed", false},
                                {"sequence_progress", false}}),
                 ntfy("chat", {{"failed", false}, {"sequence_progress", false}}), ntfy("all")});
  auto fs = std::make_shared<const Record>(settings);
  const std::string folder = dir.path().string();

  engine._on_file_failed(MAIN_FOLDER_ID, fs, folder + "/a.exr", "a.exr", folder, "10:00:00",
                         "File deleted");
  engine.wait_for_deliveries();
  EXPECT_EQ(topics_reached(), (std::vector<std::string>{"/all", "/phone"}));

  server.clear();
  engine._on_file_ready(MAIN_FOLDER_ID, fs, folder + "/b.exr", "b.exr", folder, "10:00:01");
  engine.wait_for_deliveries();
  EXPECT_EQ(topics_reached(), (std::vector<std::string>{"/all", "/chat"}));
}

// A watched sequence with progress on: the progress message goes only to the targets that take it,
// and the completion adds the gap.
TEST_F(RoutingTest, SequenceProgressReachesOnlyItsTakersAndTheCompletionNamesTheGap) {
  AppEngine engine(nullptr);
  start(engine, {ntfy("phone", {{"sequence_progress", false}}), ntfy("chat")});
  settings["render_wait_time"] = 2;
  settings["file_extensions"] = {".png"};
  settings["progress_every_frames"] = 2;
  engine._stop_watching();
  ASSERT_NO_FATAL_FAILURE(start_watching(engine));

  for (const char* frame : {"seq_0001.png", "seq_0002.png", "seq_0004.png"})
    std::filesystem::copy_file(test::media::png(), dir.path() / frame);
  auto bodies = [&](const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == topic) out.push_back(r.body);
    return out;
  };
  // Started, progress and completed on the chat; no progress on the phone.
  QElapsedTimer t;
  t.start();
  while (bodies("/chat").size() < 3 && t.elapsed() < 20000) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  engine._stop_watching();
  engine.wait_for_deliveries();
  const auto chat = bodies("/chat");
  const auto phone = bodies("/phone");
  ASSERT_EQ(chat.size(), 3u);
  ASSERT_EQ(phone.size(), 2u);
  auto has = [](const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has(chat, "seq_[SEQ].png — 2 frames"));
  EXPECT_FALSE(has(phone, "seq_[SEQ].png — 2 frames"));
  EXPECT_TRUE(has(chat, "missing: 0003"));
  EXPECT_TRUE(has(phone, "missing: 0003"));
  EXPECT_FALSE(has(chat, "bad frame"));
}

}  // namespace
}  // namespace talvex
