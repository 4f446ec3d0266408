// The render farm end to end: a real broker, the manager's REST API as recorded JSON on the local
// server, a real watch of the job's output folder, and the MQTT target's documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/config.h"
#include "core/history/history_store.h"
#include "engine/engine.h"
#include "engine/history_recorder.h"
#include "support/event_loop.h"
#include "support/http_server.h"
#include "support/mqtt_broker.h"
#include "support/render_files.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using test::spin_until;

constexpr const char* kJob = "2f6ad7b8-4c3e-4a55-9d49-8f1a0a9e0c12";
const fs::path kData = TALVEX_SOURCE_DIR "/tests/data/flamenco";

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& with) {
  for (const auto& [from, to] : with)
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

class FarmTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  test::MqttBroker broker;         // the manager's
  test::MqttBroker studio_broker;  // the MQTT target's, which stays up
  test::HttpServer manager;
  test::MqttWatcher events{studio_broker, "talvex/+/events"};

  fs::path output() const { return dir.path() / "forest_v012"; }

  std::string recorded(const std::string& file, const std::string& status,
                       const std::string& updated) const {
    return fill(test::read_file(kData / file), {{"@ID@", kJob},
                                                {"@NAME@", "forest_v012"},
                                                {"@STATUS@", status},
                                                {"@UPDATED@", updated},
                                                {"@OUTPUT@", output().string()}});
  }

  // The manager's answers for the job in `status`; the query lists it when `listed`.
  void serve(const std::string& status, const std::string& updated, bool listed = true) {
    const std::string job = recorded("job.json", status, updated);
    manager.respond(std::string("/api/v3/jobs/") + kJob, 200, job);
    manager.respond("/api/v3/jobs/query", 200,
                    listed ? "{\"jobs\":[" + job + "]}" : std::string("{\"jobs\":[]}"));
    manager.respond(std::string("/api/v3/jobs/") + kJob + "/tasks", 200,
                    recorded("tasks_failed.json", status, updated));
    manager.respond("/api/v3/tasks/task-0017", 200, recorded("task_0017.json", status, updated));
    manager.respond("/api/v3/tasks/task-0017/logtail", 200,
                    test::read_file(kData / "logtail_0017.txt"));
    manager.respond("/api/v3/version", 200, test::read_file(kData / "version.json"));
  }

  bool publish(const std::string& status, const std::string& updated) {
    return test::mqtt_publish(broker, "flamenco/jobs",
                              recorded("job_update.json", status, updated));
  }

  // Until the source has handled everything published before: it handles updates in order, and
  // a new running job makes it ask the manager.
  void wait_handled(const std::string& marker) {
    const std::string update =
        fill(recorded("job_update.json", "active", "2026-03-01T13:00:00Z"), {{kJob, marker}});
    ASSERT_TRUE(test::mqtt_publish(broker, "flamenco/jobs", update));
    ASSERT_TRUE(spin_until([&] {
      for (const auto& r : manager.requests())
        if (r.path == "/api/v3/jobs/" + marker) return true;
      return false;
    }));
  }

  Record settings() const {
    Record s = DEFAULT_CONFIG();
    s["watch_folder"] = dir.path().string();
    s["render_wait_time"] = 1;
    s["file_extensions"] = {".png"};
    s["targets"] = Record::array(
        {Record{{"id", "mqtt-1"}, {"type", "mqtt"}, {"broker_url", studio_broker.url()}}});
    s["farm_sources"] = Record::array({Record{{"id", "farm-1"},
                                              {"type", "flamenco"},
                                              {"name", "Studio farm"},
                                              {"manager_url", manager.base_url()},
                                              {"broker_url", broker.url()}}});
    return s;
  }

  // Until the source hears the broker: an update of the running job reaches it, and it asks the
  // manager for the job.
  void wait_listening() {
    const std::string path = std::string("/api/v3/jobs/") + kJob;
    auto asked = [&] {
      for (const auto& r : manager.requests())
        if (r.path == path) return true;
      return false;
    };
    ASSERT_TRUE(
        spin_until([&] { return publish("active", "2026-03-01T13:10:00+01:00") && asked(); }));
  }

  std::vector<Record> documents(const std::string& kind) const {
    std::vector<Record> out;
    for (const auto& m : events.messages()) {
      const Record doc = Record::parse(m.payload);
      if (doc.value("kind", "") == kind) out.push_back(doc);
    }
    return out;
  }

  static void expect_valid(const Record& doc) {
    EXPECT_EQ(test::schema_errors(doc.dump(), TALVEX_SOURCE_DIR "/docs/mqtt-event.schema.json"), "")
        << doc.dump(2);
  }
};

TEST_F(FarmTest, ACompletedJobIsOneMessageWithTheJoinedCountsWhateverTheBrokerRedelivers) {
  serve("active", "2026-03-01T13:10:00+01:00");
  Record s = settings();
  AppEngine engine(nullptr, s);
  engine._start_watching(MAIN_FOLDER_ID, s);
  ASSERT_TRUE(spin_until([&] { return engine.is_observing(MAIN_FOLDER_ID); }));
  ASSERT_NO_FATAL_FAILURE(wait_listening());

  // Frames 1, 2 and 4 of 1-4; 4 is cut short.
  fs::create_directories(output());
  test::renders::write_png(output() / "frame_0001.png", 64, 48, false, false);
  test::renders::write_png(output() / "frame_0002.png", 64, 48, false, false);
  test::renders::write_png(dir.path() / "scratch.tmp", 64, 48, false, false);
  test::renders::cut(dir.path() / "scratch.tmp", fs::file_size(dir.path() / "scratch.tmp") / 2);
  fs::rename(dir.path() / "scratch.tmp", output() / "frame_0004.png");
  // The watcher has the sequence before the job ends, as on a farm.
  ASSERT_TRUE(spin_until([&] {
    engine.history().flush(10000);
    return !HistoryReader((CONFIG_DIR() / "history.sqlite3").string()).renders({}).empty();
  }));

  serve("completed", "2026-03-01T14:12:30+01:00");
  ASSERT_TRUE(publish("completed", "2026-03-01T14:12:30+01:00"));
  ASSERT_TRUE(publish("completed", "2026-03-01T14:12:30+01:00"));
  ASSERT_TRUE(spin_until([&] { return !documents("job_completed").empty(); }));
  // Every report of the watch made and delivered: still one message, and no sequence messages.
  ASSERT_TRUE(spin_until([&] {
    engine.history().flush(10000);
    const auto r = HistoryReader((CONFIG_DIR() / "history.sqlite3").string()).renders({});
    return !r.empty() && r[0].result == "completed";
  }));
  engine.wait_for_deliveries();
  const auto completed = documents("job_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(documents("sequence_started").empty());
  EXPECT_TRUE(documents("sequence_completed").empty());

  const Record& doc = completed[0];
  expect_valid(doc);
  EXPECT_EQ(doc["folder"], output().string());
  EXPECT_EQ(doc["job"]["id"], kJob);
  EXPECT_EQ(doc["job"]["name"], "forest_v012");
  EXPECT_EQ(doc["job"]["type"], "simple-blender-render");
  EXPECT_EQ(doc["job"]["status"], "completed");
  EXPECT_EQ(doc["job"]["manager"], "Studio farm");
  EXPECT_EQ(doc["job"]["frames_asked"], 4);
  EXPECT_DOUBLE_EQ(doc["job"]["seconds"].get<double>(), 72 * 60 + 30);
  EXPECT_EQ(doc["sequence"]["name"], "frame_[SEQ].png");
  EXPECT_EQ(doc["sequence"]["frames"], 3);
  EXPECT_EQ(doc["sequence"]["missing"], Record::array({"0003"}));
  ASSERT_EQ(doc["sequence"]["bad"].size(), 1u);
  EXPECT_EQ(doc["sequence"]["bad"][0]["frame"], "0004");
  const std::string text = doc["text"];
  EXPECT_NE(text.find("✅ Job completed: forest_v012 (simple-blender-render)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("3 of 4 frames on disk, 1 bad (0004 "), std::string::npos) << text;
  EXPECT_NE(text.find("Missing: 0003"), std::string::npos) << text;
  EXPECT_NE(text.find("⏱ 1 h 12 min"), std::string::npos) << text;
  engine.shutdown();
}

TEST_F(FarmTest, AFailedJobTellsItsFailedTaskWorkerAndLogTail) {
  serve("active", "2026-03-01T13:10:00+01:00");
  AppEngine engine(nullptr, settings());
  ASSERT_NO_FATAL_FAILURE(wait_listening());
  serve("failed", "2026-03-01T13:25:00+01:00");
  ASSERT_TRUE(publish("failed", "2026-03-01T13:25:00+01:00"));
  ASSERT_TRUE(spin_until([&] { return !documents("job_failed").empty(); }));
  engine.wait_for_deliveries();
  const auto failed = documents("job_failed");
  ASSERT_EQ(failed.size(), 1u);
  const Record& doc = failed[0];
  expect_valid(doc);
  EXPECT_EQ(doc["job"]["failed_tasks"],
            Record::array({Record{{"name", "render-3-4"}, {"worker", "r12"}}}));
  ASSERT_EQ(doc["job"]["log_tail"].size(), 5u);
  EXPECT_EQ(doc["job"]["log_tail"][3], "Error: CUDA out of memory");
  const std::string text = doc["text"];
  EXPECT_NE(text.find("❌ Job failed: forest_v012"), std::string::npos) << text;
  EXPECT_NE(text.find("Task render-3-4 on r12 failed"), std::string::npos) << text;
  EXPECT_NE(text.find("CUDA out of memory"), std::string::npos) << text;
  engine.shutdown();
}

TEST_F(FarmTest, ABrokerRestartMidJobLosesNothingAndDoublesNothing) {
  serve("active", "2026-03-01T13:10:00+01:00");
  AppEngine engine(nullptr, settings());
  ASSERT_NO_FATAL_FAILURE(wait_listening());
  broker.stop();
  // The job ends while the broker is down: the manager knows, and the broker's session gets the
  // update once it is back. Both reach the bridge.
  serve("completed", "2026-03-01T14:12:30+01:00");
  broker.start();
  ASSERT_TRUE(publish("completed", "2026-03-01T14:12:30+01:00"));
  ASSERT_TRUE(spin_until([&] { return !documents("job_completed").empty(); }));
  // The catch-up of the new connection ran, and the update was handled.
  ASSERT_TRUE(spin_until([&] {
    std::size_t queries = 0;
    for (const auto& r : manager.requests()) queries += r.path == "/api/v3/jobs/query";
    return queries >= 2;
  }));
  ASSERT_NO_FATAL_FAILURE(wait_handled("marker-1"));
  engine.wait_for_deliveries();
  EXPECT_EQ(documents("job_completed").size(), 1u);
  engine.shutdown();
}

TEST_F(FarmTest, AJobThatEndedWhileTheProgramWasStoppedIsToldOnceAtTheNextStart) {
  serve("active", "2026-03-01T13:10:00+01:00", false);
  {
    AppEngine first(nullptr, settings());
    // The first start learns where the present begins.
    ASSERT_TRUE(spin_until([&] { return fs::exists(CONFIG_DIR() / "farm-farm-1.json"); }));
    first.shutdown();
  }
  // Ended meanwhile; nothing on the broker tells of it, only the manager.
  serve("completed", "2099-01-01T00:00:00Z");
  {
    AppEngine second(nullptr, settings());
    ASSERT_TRUE(spin_until([&] { return !documents("job_completed").empty(); }));
    second.wait_for_deliveries();
    second.shutdown();
  }
  {
    AppEngine third(nullptr, settings());
    // The broker hands the update over late: told already.
    ASSERT_NO_FATAL_FAILURE(wait_listening());
    ASSERT_TRUE(publish("completed", "2099-01-01T00:00:00Z"));
    ASSERT_NO_FATAL_FAILURE(wait_handled("marker-2"));
    third.wait_for_deliveries();
    third.shutdown();
  }
  const auto told = documents("job_completed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["job"]["status"], "completed");
}

}  // namespace
}  // namespace talvex
