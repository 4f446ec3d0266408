// What the MQTT target publishes for the watcher's own events: a real watch, real files, a real
// broker; each document checked field by field and against the schema in docs/.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "engine/engine.h"
#include "integrations/mqtt.h"
#include "support/event_loop.h"
#include "support/media_maker.h"
#include "support/mqtt_broker.h"
#include "support/render_files.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using test::spin_until;

const fs::path kEventSchema = TALVEX_SOURCE_DIR "/docs/mqtt-event.schema.json";

class MqttEventsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  test::MqttBroker broker;

  Record start(AppEngine& engine, Record events = nullptr) {
    Record target = {{"id", "mqtt-1"}, {"type", "mqtt"}, {"broker_url", broker.url()}};
    if (!events.is_null()) target["events"] = std::move(events);
    Record settings = DEFAULT_CONFIG();
    settings["watch_folder"] = dir.path().string();
    settings["targets"] = Record::array({target});
    settings["render_wait_time"] = 1;
    settings["file_extensions"] = {".png", ".mp4"};
    engine._start_watching(MAIN_FOLDER_ID, settings);
    EXPECT_TRUE(spin_until([&] { return engine.is_observing(MAIN_FOLDER_ID); }));
    return settings;
  }

  static Record document(const test::MqttWatcher& watcher, const std::string& kind) {
    for (const auto& m : watcher.messages()) {
      const Record doc = Record::parse(m.payload);
      if (doc.value("kind", "") == kind) return doc;
    }
    return nullptr;
  }

  static void expect_valid(const Record& doc) {
    EXPECT_EQ(test::schema_errors(doc.dump(), kEventSchema), "") << doc.dump(2);
    EXPECT_TRUE(test::is_iso8601_with_offset(doc.value("time", ""))) << doc.value("time", "");
  }
};

TEST_F(MqttEventsTest, AFinishedVideoCarriesItsMediaAndASequenceItsFrames) {
  test::MqttWatcher watcher(broker, "talvex/+/events");
  AppEngine engine(nullptr);
  start(engine);
  const std::string folder = dir.path().string();

  fs::copy_file(test::media::h264_mp4(), dir.path() / "shot.mp4");
  ASSERT_TRUE(spin_until([&] { return !document(watcher, "finished").is_null(); }));
  const Record finished = document(watcher, "finished");
  expect_valid(finished);
  EXPECT_EQ(finished["file"], folder + "/shot.mp4");
  EXPECT_EQ(finished["folder"], folder);
  EXPECT_NE(finished["text"].get<std::string>().find("shot.mp4"), std::string::npos);
  EXPECT_FALSE(finished.contains("sequence"));
  const Record& media = finished["metadata"];
  EXPECT_EQ(media["duration"], 2);
  EXPECT_EQ(media["width"], 320);
  EXPECT_EQ(media["height"], 240);
  EXPECT_DOUBLE_EQ(media["fps"].get<double>(), 24.0);
  EXPECT_EQ(media["video_codec"], "H264");
  EXPECT_EQ(media["audio_codec"], "AAC");

  // Frames 1, 2 and 4 (3 never came), 4 cut short.
  test::renders::write_png(dir.path() / "beauty_0001.png", 64, 48, false, false);
  test::renders::write_png(dir.path() / "beauty_0002.png", 64, 48, false, false);
  test::renders::write_png(dir.path() / "scratch.bin", 64, 48, false, false);
  test::renders::cut(dir.path() / "scratch.bin", fs::file_size(dir.path() / "scratch.bin") / 2);
  fs::rename(dir.path() / "scratch.bin", dir.path() / "beauty_0004.png");
  ASSERT_TRUE(spin_until([&] { return !document(watcher, "sequence_completed").is_null(); }));
  const Record completed = document(watcher, "sequence_completed");
  expect_valid(completed);
  EXPECT_EQ(completed["folder"], folder);
  EXPECT_EQ(completed["file"], folder + "/beauty_0001.png");
  const Record& sequence = completed["sequence"];
  EXPECT_EQ(sequence["name"], "beauty_[SEQ].png");
  EXPECT_EQ(sequence["frames"], 3);
  EXPECT_EQ(sequence["missing"], Record::array({"0003"}));
  ASSERT_EQ(sequence["bad"].size(), 1u) << completed.dump(2);
  EXPECT_EQ(sequence["bad"][0]["frame"], "0004");
  EXPECT_FALSE(sequence["bad"][0]["problem"].get<std::string>().empty());
  // The same event is told to people in the text.
  EXPECT_NE(completed["text"].get<std::string>().find("0004"), std::string::npos);

  const Record started = document(watcher, "sequence_started");
  ASSERT_FALSE(started.is_null());
  expect_valid(started);
  engine.shutdown();
}

TEST_F(MqttEventsTest, TheTargetsEventsChoiceHoldsAndFailuresSayWhy) {
  test::MqttWatcher watcher(broker, "talvex/+/events");
  AppEngine engine(nullptr);
  const Record settings = start(engine, {{"finished", false}});
  auto fs = std::make_shared<const Record>(settings);
  const std::string folder = dir.path().string();
  engine._on_file_ready(MAIN_FOLDER_ID, fs, folder + "/a.exr", "a.exr", folder, "10:00:00");
  engine._on_file_failed(MAIN_FOLDER_ID, fs, folder + "/b.exr", "b.exr", folder, "10:00:01",
                         "File deleted");
  ASSERT_TRUE(watcher.wait_for(1));
  engine.wait_for_deliveries();
  const auto all = watcher.messages();
  ASSERT_EQ(all.size(), 1u);
  const Record failed = Record::parse(all[0].payload);
  expect_valid(failed);
  EXPECT_EQ(failed["kind"], "failed");
  EXPECT_EQ(failed["file"], folder + "/b.exr");
  EXPECT_EQ(failed["reason"], "File deleted");
  engine.shutdown();
}

}  // namespace
}  // namespace talvex
