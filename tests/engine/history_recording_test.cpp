// Renders reported by the real watcher and engine reach the history file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/history/history_store.h"
#include "engine/engine.h"
#include "engine/history_recorder.h"
#include "support/event_loop.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
using test::spin_until;
namespace fs = std::filesystem;

// Each test gets its own temporary home and watch folder; the history file is read from
// CONFIG_DIR().
class HistoryRecordingTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;

  // Watches the test folder for .png and .mp4 only, with a one-second render wait so renders
  // settle quickly.
  Record watch_settings(Record targets) {
    Record settings = DEFAULT_CONFIG();
    settings["watch_folder"] = dir.path().string();
    settings["targets"] = std::move(targets);
    settings["render_wait_time"] = 1;
    settings["file_extensions"] = {".png", ".mp4"};
    return settings;
  }

  // Flushes the recorder's pending writes first, then opens a new reader, so the result shows what
  // is on disk.
  std::vector<HistoryRender> renders(AppEngine& engine) {
    engine.history().flush(10000);
    return HistoryReader((CONFIG_DIR() / "history.sqlite3").string()).renders({});
  }
};

TEST_F(HistoryRecordingTest, FinishedFailedAndSequenceRendersAreRemembered) {
  // A target that takes none of these events: the history is kept all the same.
  AppEngine engine(nullptr);
  // Every event is switched off and the webhook points at port 9, so this target sends nothing.
  Record silent = {{"type", "discord"},
                   {"webhook_url", "http://127.0.0.1:9/hook"},
                   {"events",
                    {{"finished", false},
                     {"failed", false},
                     {"sequence_started", false},
                     {"sequence_completed", false},
                     {"sequence_progress", false}}}};
  Record settings = watch_settings(Record::array({silent}));
  engine._start_watching(MAIN_FOLDER_ID, settings);
  ASSERT_TRUE(spin_until([&] { return engine.is_observing(MAIN_FOLDER_ID); }));
  // Nothing is opened before there is something to remember.
  EXPECT_FALSE(fs::exists(CONFIG_DIR() / "history.sqlite3"));

  // A real H.264 file; the wait requires width > 0, so its media was read and not just its row
  // written.
  fs::copy_file(test::media::h264_mp4(), dir.path() / "shot 01.mp4");
  ASSERT_TRUE(spin_until([&] {
    const auto r = renders(engine);
    return r.size() == 1 && r[0].media.width > 0;
  }));

  // The file becomes pending, then its removal turns it into a failed render with reason "File
  // deleted".
  test::write_file(dir.path() / "b.mp4", "growing");
  ASSERT_TRUE(spin_until([&] { return engine.pending_count(MAIN_FOLDER_ID) == 1; }));
  fs::remove(dir.path() / "b.mp4");
  // Two numbered frames form a sequence named with [SEQ] in place of the number.
  fs::copy_file(test::media::png(), dir.path() / "frame_0001.png");
  fs::copy_file(test::media::png(), dir.path() / "frame_0002.png");
  ASSERT_TRUE(spin_until([&] {
    const auto r = renders(engine);
    // Renders are listed newest first, so the completed sequence is index 0, the failed file 1 and
    // the video 2.
    return r.size() == 3 && r[0].result == "completed" && r[0].media.width > 0;
  }));
  engine.shutdown();

  const auto all = renders(engine);
  const HistoryRender& sequence = all[0];
  EXPECT_TRUE(sequence.sequence);
  EXPECT_EQ(sequence.name, "frame_[SEQ].png");
  EXPECT_EQ(sequence.folder, dir.path().string());
  EXPECT_EQ(sequence.path, (dir.path() / "frame_0001.png").string());
  EXPECT_EQ(sequence.frames, 2);
  // Its media from the first frame; a frame's size is not the sequence's.
  EXPECT_EQ(sequence.media.codecs, "PNG");
  // The size is -1 because a sequence has no single file size; each frame's size is kept with the
  // frame.
  EXPECT_EQ(sequence.media.size, -1);
  const auto frames =
      HistoryReader((CONFIG_DIR() / "history.sqlite3").string()).frames(sequence.id);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].number, 2);
  EXPECT_EQ(frames[1].size,
            static_cast<std::int64_t>(fs::file_size(dir.path() / "frame_0002.png")));

  const HistoryRender& failed = all[1];
  EXPECT_EQ(failed.result, "failed");
  EXPECT_EQ(failed.name, "b.mp4");
  EXPECT_EQ(failed.reason, "File deleted");

  const HistoryRender& video = all[2];
  EXPECT_EQ(video.result, "finished");
  EXPECT_EQ(video.name, "shot 01.mp4");
  EXPECT_EQ(video.media.width, 320);
  EXPECT_EQ(video.media.height, 240);
  // The clip is expected to last about 2 seconds, allowing a margin of 1.
  EXPECT_NEAR(video.media.duration_s, 2, 1);
  EXPECT_EQ(video.media.codecs, "H264, AAC");
  EXPECT_EQ(video.media.size, static_cast<std::int64_t>(fs::file_size(dir.path() / "shot 01.mp4")));
}

// Each target's outcome is kept with the render it told of: delivered or refused with the
// service's answer, and a sequence's messages counted together under the sequence.
TEST_F(HistoryRecordingTest, EachTargetsDeliveryIsKeptWithItsRender) {
  test::HttpServer server;
  test::ScopedEndpoints endpoints{server};
  server.respond("/gone", 404, "{}");
  const Record telegram{{"name", "Phone"},
                        {"type", "telegram"},
                        {"bot_token", "1:tok"},
                        {"chat_id", "42"},
                        {"id", "00000000000000a1"}};
  // Sequence events are off for this channel, so it is told only of the single still.
  const Record discord{{"name", "Old channel"},
                       {"type", "discord"},
                       {"webhook_url", server.url("/gone")},
                       {"id", "00000000000000b2"},
                       {"events", {{"sequence_started", false}, {"sequence_completed", false}}}};
  Record settings = watch_settings(Record::array({telegram, discord}));
  AppEngine engine(nullptr, settings);
  engine._start_watching(MAIN_FOLDER_ID, settings);
  ASSERT_TRUE(spin_until([&] { return engine.is_observing(MAIN_FOLDER_ID); }));
  fs::copy_file(test::media::png(), dir.path() / "still.png");
  ASSERT_TRUE(spin_until([&] {
    const auto r = renders(engine);
    return r.size() == 1 && r[0].deliveries.size() == 2;
  }));
  fs::copy_file(test::media::png(), dir.path() / "frame_0001.png");
  fs::copy_file(test::media::png(), dir.path() / "frame_0002.png");
  // attempts == 2 on the sequence's telegram delivery: its started and completed messages are
  // counted under one entry.
  ASSERT_TRUE(spin_until([&] {
    const auto r = renders(engine);
    return r.size() == 2 && r[0].result == "completed" && !r[0].deliveries.empty() &&
           r[0].deliveries[0].attempts == 2;
  }));
  engine.shutdown();

  const auto all = renders(engine);
  auto by_target = [](const HistoryRender& render, const std::string& id) {
    for (const HistoryDelivery& d : render.deliveries)
      if (d.target_id == id) return d;
    return HistoryDelivery{};
  };
  // Newest first, so the still, written before the sequence, is index 1.
  const HistoryRender& still = all[1];
  const HistoryDelivery phone = by_target(still, "00000000000000a1");
  EXPECT_EQ(phone.target_name, "Phone");
  EXPECT_GT(phone.delivered_ms, 0);
  EXPECT_EQ(phone.attempts, 1);
  EXPECT_EQ(phone.last_error, "");
  const HistoryDelivery old = by_target(still, "00000000000000b2");
  EXPECT_EQ(old.target_name, "Old channel");
  EXPECT_EQ(old.delivered_ms, 0);
  EXPECT_EQ(old.attempts, 1);
  // The refusal keeps delivered_ms at 0 and stores the service's status as "HTTP 404".
  EXPECT_EQ(old.last_error, "HTTP 404");

  const HistoryRender& sequence = all[0];
  ASSERT_EQ(sequence.deliveries.size(), 1u);  // the channel takes neither of its messages
  EXPECT_EQ(sequence.deliveries[0].target_id, "00000000000000a1");
  EXPECT_GT(sequence.deliveries[0].delivered_ms, 0);
}

// Durations parse as h:m:s or m:s: 01:02:03 gives 3723 s and 00:07 gives 7 s. Codecs are joined
// video first, then audio, with ", ". Empty text gives duration -1, width 0 and no codecs, and
// size is always the value passed in, here 5.
TEST(MediaSummary, ReadFromTheMetadataBlock) {
  struct Case {
    const char* text;
    double duration;
    int width;
    std::string codecs;
  } cases[] = {
      {"\n\n📊 Metadata:\n⚖️ Size: 1.2 MB\n⏱ Duration: 01:02:03\n🎬 Resolution: "
       "3840x2160\n"
       "🎞 Framerate: 24.00 fps\n📹 Video Codec: HEVC\n🎵 Audio Codec: AAC\n",
       3723, 3840, "HEVC, AAC"},
      {"\n\n📊 Metadata:\n⏱ Duration: 00:07\n🎵 Audio Codec: PCM_S16LE\n", 7, 0, "PCM_S16LE"},
      {"", -1, 0, ""},
  };
  for (const Case& c : cases) {
    const MediaSummary m = media_summary_from_text(c.text, 5);
    EXPECT_DOUBLE_EQ(m.duration_s, c.duration) << c.text;
    EXPECT_EQ(m.width, c.width) << c.text;
    EXPECT_EQ(m.codecs, c.codecs) << c.text;
    EXPECT_EQ(m.size, 5);
  }
}

}  // namespace
}  // namespace talvex
