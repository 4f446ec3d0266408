// Deliveries per target through the real clients to the local server, with a clock the tests
// move: back-off, the services' own delays, order, pace, the maximum age and the outbox.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "engine/delivery_queue.h"
#include "engine/engine.h"
#include "engine/outbox.h"
#include "engine/worker_pool.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using test::HttpServer;

TEST(Backoff, DoublesFromAboutFiveSecondsToTenMinutes) {
  const struct {
    int failures;
    double jitter, low, high;
  } cases[] = {{1, 0.0, 3.75, 3.75}, {1, 0.999, 6.2, 6.25}, {2, 0.5, 10, 10},
               {3, 0.5, 20, 20},     {7, 0.5, 320, 320},    {8, 0.0, 450, 450},
               {8, 0.999, 600, 600}, {40, 0.5, 600, 600}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.failures);
    EXPECT_GE(backoff_seconds(tc.failures, tc.jitter), tc.low);
    EXPECT_LE(backoff_seconds(tc.failures, tc.jitter), tc.high);
  }
}

// Sending as fast as each service's pace allows never breaks one of its limits in any window,
// and the pace lets sends through at all.
TEST(Pace, GreedySendsStayInsideEveryLimitOfEveryService) {
  for (const Service& service : services()) {
    SCOPED_TRACE(std::string(service.key));
    ASSERT_FALSE(service.pace.empty());
    Pace pace(service.pace);
    std::vector<std::int64_t> sent;
    std::int64_t now = 0;
    for (int i = 0; i < 300; ++i) {
      now = pace.ready_at(now);
      pace.sent(now);
      sent.push_back(now);
    }
    for (const PaceLimit& limit : service.pace) {
      const auto window = static_cast<std::int64_t>(limit.seconds * 1000);
      for (std::size_t i = 0; i + limit.count < sent.size(); ++i)
        ASSERT_GE(sent[i + limit.count] - sent[i], window) << "limit " << limit.count;
    }
    EXPECT_LT(sent.back(), 300LL * 3600 * 1000 / 100);  // not stalled
  }
}

// Telegram's twenty a minute hold in groups and channels only; a private chat keeps one a second.
TEST(Pace, TelegramGroupLimitOnlyForGroupsAndChannels) {
  const struct {
    Record chat_id;
    bool group;
  } cases[] = {{42, false},
               {"42", false},
               {-1001234567890LL, true},
               {"-1001234567890", true},
               {"@render_farm", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.chat_id.dump());
    const Record target = {{"type", "telegram"}, {"bot_token", "1:tok"}, {"chat_id", tc.chat_id}};
    const std::vector<PaceLimit> pace = target_pace(target);
    ASSERT_EQ(pace.size(), tc.group ? 2U : 1U);
    EXPECT_EQ(pace[0].count, 1);
    if (tc.group) {
      EXPECT_EQ(pace[1].count, 20);
    }
  }
}

class DeliveryQueueTest : public ::testing::Test {
 protected:
  test::TempHome home;
  HttpServer server;
  test::ScopedEndpoints endpoints{server};
  ManualDeliveryClock clock;
  WorkerPool pool{5};
  Outbox outbox{CONFIG_DIR() / "outbox"};

  ~DeliveryQueueTest() override { pool.join(); }

  Record telegram(int chat = 42) {
    return {{"type", "telegram"}, {"bot_token", "1:tok"}, {"chat_id", chat}};
  }

  OutboxEntry text_entry(DeliveryQueue& q, const Record& target, const std::string& text) {
    return OutboxEntry{
        q.next_id(),   target, false, {}, text, {}, false, false, OutboxEntry::Stage::kText,
        clock.now_ms()};
  }

  // Moves the clock `step_ms` at a time until `done`, or gives up after a real deadline.
  template <typename Pred>
  bool drive(DeliveryQueue& q, Pred done, std::int64_t step_ms = 1000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      clock.advance_ms(step_ms);
      q.wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::vector<std::string> texts_to(const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == "/bot1:tok/sendMessage" && r.json()["chat_id"] == chat)
        out.push_back(r.json()["text"]);
    return out;
  }

  std::size_t outbox_files() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(outbox.directory()))
      n += e.path().extension() == ".json";
    return n;
  }
};

// A service down for a while (20 s on the clock): the same content is retried, not stepped
// down; each message arrives once after it came back, in order; another target never waited.
TEST_F(DeliveryQueueTest, TargetDownThenUpDeliversInOrderWithoutHoldingUpOthers) {
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  const Record down{{"type", "telegram"}, {"bot_token", "1:down"}, {"chat_id", "7"}};
  const Record up = telegram();
  server.respond("/bot1:down/", 503, "{}");
  for (const char* text : {"started", "completed"}) {
    ASSERT_TRUE(q.add(text_entry(q, down, text)));
    ASSERT_TRUE(q.add(text_entry(q, up, text)));
  }
  ASSERT_TRUE(drive(
      q, [&] { return texts_to("42").size() == 2; }, 100));
  EXPECT_EQ(texts_to("42"), (std::vector<std::string>{"started", "completed"}));

  const std::int64_t went_down = clock.now_ms();
  ASSERT_TRUE(drive(q, [&] { return clock.now_ms() - went_down >= 20'000; }));
  server.respond("/bot1:down/", 200, "{}");
  ASSERT_TRUE(drive(q, [&] { return q.waiting() == 0; }));

  std::vector<std::string> texts;
  std::vector<std::string> paths;
  for (const auto& r : server.requests())
    if (r.path.rfind("/bot1:down/", 0) == 0) {
      texts.push_back(r.json()["text"]);
      paths.push_back(r.path);
    }
  ASSERT_GE(texts.size(), 3u);  // at least one failure, then the two
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{"started", "completed"}));
  for (std::size_t i = 0; i + 2 < texts.size(); ++i) EXPECT_EQ(texts[i], "started");
  for (const auto& p : paths) EXPECT_EQ(p, "/bot1:down/sendMessage");
  EXPECT_EQ(outbox_files(), 0u);
  auto states = q.states();
  ASSERT_EQ(states.size(), 2u);
  for (const auto& st : states) {
    EXPECT_FALSE(st.failing);
    EXPECT_TRUE(st.last_delivered);
    EXPECT_EQ(st.waiting, 0u);
  }
}

// After a 429 the next try waits for the service's delay, not the shorter back-off; without a
// delay the back-off grows.
TEST_F(DeliveryQueueTest, RetryWaitsFollowTheServiceOrTheBackoff) {
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  server.respond("/bot1:tok/", test::Reply{429, R"({"parameters":{"retry_after":120}})", {}, {}});
  ASSERT_TRUE(q.add(text_entry(q, telegram(), "x")));
  auto failing = [&] {
    auto st = q.states();
    return !st.empty() && st[0].failing && st[0].retry_ms > 0;
  };
  ASSERT_TRUE(drive(q, failing, 0));
  auto st = q.states()[0];
  EXPECT_EQ(st.retry_ms - st.last_ms, 120'000);
  EXPECT_EQ(st.last_error, "HTTP 429");
  EXPECT_EQ(st.waiting, 1u);

  server.respond("/bot1:tok/", 502, "bad gateway");
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 2; ++i) {
    clock.advance_ms(st.retry_ms - clock.now_ms());
    q.wake();
    // The clock stands still until that attempt has ended.
    ASSERT_TRUE(drive(
        q, [&] { return failing() && q.states()[0].last_ms == clock.now_ms(); }, 0));
    st = q.states()[0];
    waits.push_back(st.retry_ms - st.last_ms);
  }
  EXPECT_EQ(server.request_count(), 3u);
  // The 429 counted as the first failure.
  EXPECT_GE(waits[0], 7'500);
  EXPECT_LE(waits[0], 12'500);
  EXPECT_GE(waits[1], 15'000);
  EXPECT_LE(waits[1], 25'000);
}

// Past the maximum age a delivery is given up once: a console line, a count, its outbox file
// gone, and the next message of that target goes on.
TEST_F(DeliveryQueueTest, MaximumAgeGivesUpOnceAndTheNextMessageGoesOn) {
  DeliveryQueue q(pool, &outbox, clock, 60);
  server.respond("/bot1:tok/", 500, "{}");
  ASSERT_TRUE(q.add(text_entry(q, telegram(), "old")));
  ASSERT_TRUE(drive(
      q, [&] { return q.given_up() == 1; }, 5'000));
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(outbox_files(), 0u);
  server.respond("/bot1:tok/", 200, "{}");
  ASSERT_TRUE(q.add(text_entry(q, telegram(), "new")));
  ASSERT_TRUE(drive(
      q, [&] { return q.waiting() == 0; }, 100));
  EXPECT_EQ(texts_to("42").back(), "new");
  EXPECT_EQ(q.given_up(), 1u);
}

// A file refused for good steps down to the photo, then the text; a file that disappeared while
// the delivery waited goes as the text; a kept thumbnail outlives the original.
TEST_F(DeliveryQueueTest, RefusalsStepDownAndMissingFilesFallBackToTheText) {
  test::TempDir dir;
  const std::string file = (dir.path() / "shot.mp4").string();
  const std::string thumb = (dir.path() / "thumb_1.jpg").string();
  test::write_file(file, "video");
  test::write_file(thumb, "jpeg");
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  server.respond("/bot1:tok/sendDocument", 400, "{}");
  OutboxEntry e{
      q.next_id(),   telegram(), false, file, "text", thumb, false, true, OutboxEntry::Stage::kFile,
      clock.now_ms()};
  ASSERT_TRUE(q.add(e));
  fs::remove(thumb);  // the kept copy is what goes
  ASSERT_TRUE(drive(
      q, [&] { return q.waiting() == 0; }, 100));
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/bot1:tok/sendDocument", "/bot1:tok/sendPhoto"}));
  EXPECT_EQ(server.requests()[1].part("photo")->filename, "thumb_1.jpg");

  server.clear();
  fs::remove(file);
  e.id = q.next_id();
  e.thumb.clear();
  ASSERT_TRUE(q.add(e));
  ASSERT_TRUE(drive(
      q, [&] { return q.waiting() == 0; }, 100));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/bot1:tok/sendMessage");
  EXPECT_TRUE(fs::is_empty(outbox.directory()));
}

TEST_F(DeliveryQueueTest, OutboxIsPrivateAndAnUnreadableFileIsKeptAside) {
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  server.hang("/");
  test::ScopedTimeoutCap cap(1);
  ASSERT_TRUE(q.add(text_entry(q, telegram(), "a")));
  EXPECT_EQ(outbox_files(), 1u);  // written before the first attempt, which never ends here
  const auto dir_perms = fs::status(outbox.directory()).permissions();
  EXPECT_EQ(dir_perms & fs::perms::all, fs::perms::owner_all);
  for (const auto& f : fs::directory_iterator(outbox.directory()))
    EXPECT_EQ(f.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  q.close();

  test::write_file(outbox.directory() / "0000000000000001-000000.json", "{ not json");
  test::write_file(outbox.directory() / "0000000000000002-000000.json", R"({"id":"other"})");
  int aside = 0;
  auto entries = outbox.load(&aside);
  EXPECT_EQ(aside, 2);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "a");
  EXPECT_TRUE(fs::exists(outbox.directory() / "0000000000000001-000000.unreadable"));
  EXPECT_TRUE(fs::exists(outbox.directory() / "0000000000000002-000000.unreadable"));
}

// A process killed with deliveries waiting: a new engine sends each of them once, in order.
TEST_F(DeliveryQueueTest, KilledProcessLosesNothingWrittenToTheOutbox) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot start threads in a child forked from a threaded process.
  GTEST_SKIP() << "forks a threaded process; covered by the other builds";
#endif
  server.hang("/");
  const fs::path ready = home.path() / "written";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SystemDeliveryClock now;
    WorkerPool child_pool(5);
    DeliveryQueue q(child_pool, &outbox, now, 24 * 3600);
    for (const char* text : {"one", "two", "three"})
      q.add(OutboxEntry{q.next_id(),
                        telegram(),
                        false,
                        {},
                        text,
                        {},
                        false,
                        false,
                        OutboxEntry::Stage::kText,
                        now.now_ms()});
    test::write_file(ready, "");
    for (;;) ::pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(fs::exists(ready));

  server.clear();
  server.respond("/", 200, "{}");
  AppEngine engine(nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine.waiting_deliveries() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  engine.wait_for_deliveries();
  EXPECT_EQ(texts_to("42"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(outbox_files(), 0u);
}

}  // namespace
}  // namespace talvex
