// Deliveries per target through the real clients to the local server, with a clock the tests
// move: back-off, the services' own delays, order, pace, the maximum age and the outbox.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/record_id.h"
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

// At the cap too the jitter goes both ways: clients that failed together come back apart.
TEST(Backoff, DoublesFromAboutFiveSecondsToTenMinutes) {
  const struct {
    int failures;
    double jitter, low, high;
  } cases[] = {{1, 0.0, 3.75, 3.75}, {1, 0.999, 6.2, 6.25}, {2, 0.5, 10, 10},
               {3, 0.5, 20, 20},     {7, 0.5, 320, 320},    {8, 0.0, 450, 450},
               {8, 0.999, 749, 750}, {40, 0.5, 600, 600},   {40, 0.999, 749, 750}};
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

// A digest names files one a line while it fits the service's limit, then says how many follow.
TEST(Digest, NamesFitTheLimitAndTheRestAreCounted) {
  const std::vector<std::string> names = {"a.png", "b.png", "c.png", "d.png"};
  const struct {
    std::size_t limit;
    std::size_t named;
    std::string text;
  } cases[] = {
      {4000, 4, "✅ 4 renders finished in /r:\na.png\nb.png\nc.png\nd.png"},
      {60, 2, "✅ 4 renders finished in /r:\na.png\nb.png\n… and 2 more"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.limit);
    std::size_t named = 0;
    const std::string text = compose_digest("/r", names, tc.limit, &named);
    EXPECT_EQ(text, tc.text);
    EXPECT_EQ(named, tc.named);
    EXPECT_LE(text.size(), tc.limit);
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

  // The target's id, the queue told of its record.
  std::string known(DeliveryQueue& q, const Record& target) {
    q.update_targets({target});
    return record_id(target);
  }

  OutboxEntry text_entry(DeliveryQueue& q, const Record& target, const std::string& text) {
    return OutboxEntry{q.next_id(), known(q, target),          false,         {}, text, {}, false,
                       false,       OutboxEntry::Stage::kText, clock.now_ms()};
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

// A burst that the pace would trickle out for minutes is folded into digests: every finished
// file is named once, the failure keeps its own message, and far fewer messages go.
TEST_F(DeliveryQueueTest, ABurstIsFoldedIntoDigestsThatNameEveryFileOnce) {
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  std::vector<OutboxEntry> burst;
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "frame_" + std::to_string(1000 + i) + ".exr";
    expected.insert(name);
    OutboxEntry e = text_entry(q, telegram(), "🎬 New render: " + name + "\n📁 /renders");
    e.path = "/renders/" + name;
    e.foldable = true;
    burst.push_back(e);
    if (i == 150) {
      OutboxEntry failed = text_entry(q, telegram(), "❌ Render Failed/Cancelled: broken.exr");
      failed.failure = true;
      burst.push_back(failed);
    }
  }
  ASSERT_TRUE(q.add(burst));
  ASSERT_TRUE(drive(q, [&] { return q.waiting() == 0; }));
  std::multiset<std::string> named;
  int failures = 0;
  for (const std::string& text : texts_to("42")) {
    if (text.rfind("❌", 0) == 0) {
      ++failures;
      continue;
    }
    if (text.rfind("🎬 New render: ", 0) == 0) {
      named.insert(text.substr(std::string("🎬 New render: ").size(),
                               text.find('\n') - std::string("🎬 New render: ").size()));
      continue;
    }
    ASSERT_EQ(text.rfind("✅ ", 0), 0u) << text;
    EXPECT_NE(text.find(" finished in /renders:\n"), std::string::npos) << text;
    EXPECT_LE(text.size(), 4096u);
    std::stringstream lines(text.substr(text.find('\n') + 1));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("… and ", 0) != 0) named.insert(line);
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), expected);
  EXPECT_EQ(named.size(), expected.size());  // none twice
  EXPECT_LT(server.request_count(), 40u);
  EXPECT_EQ(outbox_files(), 0u);
}

// The age limit is a moment the timer wakes for by itself: a delivery waiting out an hour's delay
// is given up when its age is reached, with no other event to look at the clock.
TEST_F(DeliveryQueueTest, GiveUpIsScheduledAtTheAgeLimit) {
  DeliveryQueue q(pool, &outbox, clock, 1);
  server.respond("/bot1:tok/", test::Reply{503, "{}", {"Retry-After: 3600"}, {}});
  ASSERT_TRUE(q.add(text_entry(q, telegram(), "x")));
  ASSERT_TRUE(drive(
      q, [&] { return !q.states().empty() && q.states()[0].failing; }, 0));
  clock.advance_ms(2'000);  // no wake(): only the timer's own schedule looks
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (q.given_up() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(q.given_up(), 1u);
  EXPECT_EQ(outbox_files(), 0u);
}

// An entry older than the limit by the clock (a clock set right after a boot, a restart after
// days) still gets its one try before it is given up.
TEST_F(DeliveryQueueTest, AnEntryPastItsAgeIsTriedOnceBeforeItIsGivenUp) {
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    server.clear();
    server.respond("/bot1:tok/", status, "{}");
    DeliveryQueue q(pool, &outbox, clock, 60);
    OutboxEntry e = text_entry(q, telegram(), "old");
    e.created_ms -= 48LL * 3600 * 1000;
    q.resume({e});
    ASSERT_TRUE(drive(
        q, [&] { return q.waiting() == 0; }, 1000));
    EXPECT_EQ(texts_to("42"), std::vector<std::string>{"old"});
    EXPECT_EQ(q.given_up(), status == 200 ? 0u : 1u);
  }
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
  OutboxEntry e{q.next_id(), known(q, telegram()),      false,         file, "text", thumb, false,
                true,        OutboxEntry::Stage::kFile, clock.now_ms()};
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

  // Refused for good at the text too: the console line says which target and which file.
  server.respond("/bot1:tok/sendMessage", 403, "{}");
  e.id = q.next_id();
  e.stage = OutboxEntry::Stage::kText;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(q.add(e));
  const bool ended = drive(
      q, [&] { return q.waiting() == 0; }, 100);
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_NE(console.find("Delivery to Telegram Target refused (shot.mp4): HTTP 403"),
            std::string::npos)
      << console;
}

// A report takes its place when it is made and is on disk at once; what is reported later waits
// behind it until its content is filled in. Closed, the queue still writes both for the next
// start and keeps them there.
TEST_F(DeliveryQueueTest, APendingEntryHoldsItsPlaceAndIsWrittenEvenWhenClosed) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    server.clear();
    DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
    if (closed) q.close();
    OutboxEntry ready = text_entry(q, telegram(), "plain");
    EXPECT_EQ(q.add({ready}, true), !closed);
    EXPECT_EQ(q.add(text_entry(q, telegram(), "later")), !closed);
    EXPECT_EQ(outbox_files(), 2u);
    EXPECT_EQ(server.request_count(), 0u);  // the lane waits for the first one's content
    ready.text = "enriched";
    q.fill(ready);
    if (closed) {
      auto kept = outbox.load();
      ASSERT_EQ(kept.size(), 2u);
      EXPECT_EQ(kept[0].text, "enriched");
      EXPECT_EQ(kept[1].text, "later");
      for (const OutboxEntry& e : kept) outbox.remove(e);
      continue;
    }
    ASSERT_TRUE(drive(
        q, [&] { return q.waiting() == 0; }, 1000));
    EXPECT_EQ(texts_to("42"), (std::vector<std::string>{"enriched", "later"}));
    EXPECT_EQ(outbox_files(), 0u);
  }
}

// A service naming a wait of years (a date far ahead, a huge number) is held to an hour: no
// overflow, no spinning timer, no resend every second.
TEST_F(DeliveryQueueTest, FarFutureServiceDelaysAreCappedAtAnHour) {
  const struct {
    const char* what;
    test::Reply reply;
  } cases[] = {
      {"date header", {503, "{}", {"Retry-After: Fri, 31 Dec 2999 23:59:59 GMT"}, {}}},
      {"seconds header", {429, "{}", {"Retry-After: 99999999999"}, {}}},
      {"body number", {429, R"({"parameters":{"retry_after":1e17}})", {}, {}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    server.clear();
    server.respond("/bot1:tok/", tc.reply);
    DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
    ASSERT_TRUE(q.add(text_entry(q, telegram(), "x")));
    auto failing = [&] {
      auto st = q.states();
      return !st.empty() && st[0].failing && st[0].retry_ms > 0;
    };
    ASSERT_TRUE(drive(q, failing, 0));
    const auto st = q.states()[0];
    EXPECT_EQ(st.retry_ms - st.last_ms, 3'600'000);
    EXPECT_EQ(server.request_count(), 1u);
    q.close();
    pool.wait_idle();
    for (const OutboxEntry& e : outbox.load()) outbox.remove(e);
  }
}

// An upload failing in passing (a proxy refusing big bodies) steps down after a few tries instead
// of holding its target for a day; at the age limit, an upload still gets one try as its text.
TEST_F(DeliveryQueueTest, AnUploadFailingInPassingStepsDownAndTheTextIsTriedAtGiveUp) {
  test::TempDir dir;
  const std::string file = (dir.path() / "shot.mp4").string();
  test::write_file(file, "video");
  const struct {
    const char* what;
    test::Reply upload;
    int text_status;
    std::vector<std::string> paths;
    std::size_t given_up;
  } cases[] = {
      {"three 502s",
       {502, "bad gateway", {}, {}},
       200,
       {"/bot1:tok/sendDocument", "/bot1:tok/sendDocument", "/bot1:tok/sendDocument",
        "/bot1:tok/sendMessage"},
       0},
      {"age limit, text through",
       {503, "{}", {"Retry-After: 120"}, {}},
       200,
       {"/bot1:tok/sendDocument", "/bot1:tok/sendMessage"},
       0},
      {"age limit, text fails",
       {503, "{}", {"Retry-After: 120"}, {}},
       503,
       {"/bot1:tok/sendDocument", "/bot1:tok/sendMessage"},
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    server.clear();
    server.respond("/bot1:tok/sendDocument", tc.upload);
    server.respond("/bot1:tok/sendMessage", tc.text_status, "{}");
    DeliveryQueue q(pool, &outbox, clock, 60);
    OutboxEntry e{q.next_id(), known(q, telegram()),      false,         file, "text", {}, false,
                  true,        OutboxEntry::Stage::kFile, clock.now_ms()};
    ASSERT_TRUE(q.add(e));
    // One attempt at a time: the clock moves to the next try only once the last one ended.
    auto ended = [&] {
      const auto st = q.states();
      return q.waiting() == 0 || (!st.empty() && st[0].last_ms == clock.now_ms());
    };
    ASSERT_TRUE(drive(q, ended, 0));
    for (int i = 0; i < 10 && q.waiting() > 0; ++i) {
      clock.advance_ms(std::max<std::int64_t>(q.states()[0].retry_ms - clock.now_ms(), 1000));
      q.wake();
      ASSERT_TRUE(drive(q, ended, 0));
    }
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, tc.paths);
    EXPECT_EQ(q.given_up(), tc.given_up);
    EXPECT_EQ(outbox_files(), 0u);
  }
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

// A kill between the steps of a write or a removal leaves a temporary file or a thumbnail folder
// without its entry: the next load clears them and keeps what an entry still uses.
TEST_F(DeliveryQueueTest, LeftoversOfAKillAreClearedAtLoad) {
  test::TempDir dir;
  const std::string thumb = (dir.path() / "thumb_1.jpg").string();
  test::write_file(thumb, "jpeg");
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  q.close();
  OutboxEntry e = text_entry(q, telegram(), "kept");
  e.thumb = thumb;
  e.stage = OutboxEntry::Stage::kPhoto;
  q.add(e);
  const fs::path d = outbox.directory();
  test::write_file(d / ".0000000000000003-000000.tmp", "{ half");
  fs::create_directories(d / "0000000000000004-000000.kept");
  test::write_file(d / "0000000000000004-000000.kept" / "thumb_2.jpg", "jpeg");
  auto entries = outbox.load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(fs::exists(entries[0].thumb));
  EXPECT_FALSE(fs::exists(d / ".0000000000000003-000000.tmp"));
  EXPECT_FALSE(fs::exists(d / "0000000000000004-000000.kept"));
}

// A target is its id: renamed, at another urgency and with a new token while its messages wait,
// it keeps one lane and their order, and the new token is used from the next attempt on.
TEST_F(DeliveryQueueTest, AnEditedTargetKeepsItsLaneAndTheNewRecordIsUsedAtOnce) {
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  Record target{{"name", "Studio"},
                {"type", "telegram"},
                {"bot_token", "1:old"},
                {"chat_id", "42"},
                {"id", "a1b2c3d4e5f60718"}};
  q.set_targets({target});
  server.respond("/bot1:old/", test::Reply{503, "{}", {"Retry-After: 60"}, {}});
  ASSERT_TRUE(q.add(text_entry(q, target, "one")));
  ASSERT_TRUE(q.add(text_entry(q, target, "two")));
  ASSERT_TRUE(drive(
      q, [&] { return !q.states().empty() && q.states()[0].failing; }, 0));

  Record edited = target;
  edited["name"] = "Farm";
  edited["bot_token"] = "1:tok";
  edited["urgency"] = "high";
  EXPECT_TRUE(q.set_targets({edited}).empty());
  ASSERT_TRUE(q.add(text_entry(q, edited, "three")));
  ASSERT_TRUE(drive(q, [&] { return q.waiting() == 0; }));
  EXPECT_EQ(texts_to("42"), (std::vector<std::string>{"one", "two", "three"}));
  const auto states = q.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].name, "Farm");
}

// Removing a target drops what waits for it, says how many, and leaves nothing on disk; the other
// targets go on.
TEST_F(DeliveryQueueTest, RemovingATargetDiscardsItsWaitingDeliveries) {
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  Record gone{{"name", "Old chat"},
              {"type", "telegram"},
              {"bot_token", "1:down"},
              {"chat_id", "7"},
              {"id", "00000000000000aa"}};
  Record kept = telegram();
  kept["id"] = "00000000000000bb";
  q.set_targets({gone, kept});
  server.respond("/bot1:down/", test::Reply{503, "{}", {"Retry-After: 60"}, {}});
  for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(q.add(text_entry(q, gone, text)));
  ASSERT_TRUE(drive(
      q, [&] { return !q.states().empty() && q.states()[0].failing; }, 0));
  ASSERT_EQ(outbox_files(), 3u);

  const auto discarded = q.set_targets({kept});
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded_text(discarded[0]), "Discarded 3 waiting deliveries to Old chat");
  EXPECT_EQ(discarded_text({"Old chat", 1}), "Discarded 1 waiting delivery to Old chat");
  EXPECT_EQ(outbox_files(), 0u);
  EXPECT_EQ(q.waiting(), 0u);
  ASSERT_TRUE(q.add(text_entry(q, kept, "other")));
  ASSERT_TRUE(drive(
      q, [&] { return q.waiting() == 0; }, 60'000));
  EXPECT_EQ(texts_to("42"), std::vector<std::string>{"other"});
  std::size_t to_gone = 0;
  for (const auto& r : server.requests()) to_gone += r.path.rfind("/bot1:down/", 0) == 0;
  EXPECT_EQ(to_gone, 1u);  // the one attempt before the removal
}

// Entries name their target by id: a failed delivery leaves no token on disk.
TEST_F(DeliveryQueueTest, TheOutboxHoldsNoToken) {
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  const Record target{{"type", "telegram"}, {"bot_token", "1:s3cretT0ken"}, {"chat_id", "42"}};
  q.set_targets({target});
  server.respond("/", 503, "{}");
  ASSERT_TRUE(q.add(text_entry(q, target, "x")));
  ASSERT_TRUE(drive(
      q, [&] { return !q.states().empty() && q.states()[0].failing; }, 0));
  ASSERT_EQ(outbox_files(), 1u);
  for (const auto& f : fs::directory_iterator(outbox.directory())) {
    std::ifstream in(f.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("s3cretT0ken"), std::string::npos) << text;
    EXPECT_NE(text.find(record_id(target)), std::string::npos) << text;
  }
}

// After an upgrade: an entry of an earlier version (the whole record inside) goes to its target's
// current record when the ids match, else as it was made; an entry whose target was removed is
// dropped with a line that says so.
TEST_F(DeliveryQueueTest, OldEntriesAreDeliveredAndEntriesOfRemovedTargetsDropped) {
  const Record old_record{{"type", "telegram"}, {"bot_token", "1:tok"}, {"chat_id", "7"}};
  Record current = old_record;
  current["id"] = record_id(old_record);  // as the settings' migration gives it
  current["bot_token"] = "1:new";
  auto write_raw = [&](const std::string& id, Record entry) {
    entry["id"] = id;
    entry["failure"] = false;
    entry["text"] = "from " + id;
    entry["stage"] = "text";
    entry["created_ms"] = clock.now_ms();
    fs::create_directories(outbox.directory());
    test::write_file(outbox.directory() / (id + ".json"), entry.dump());
  };
  write_raw("0000000000000001-000000", {{"target", old_record}});
  Record stranger = old_record;
  stranger["chat_id"] = "8";
  write_raw("0000000000000002-000000", {{"target", stranger}});
  write_raw("0000000000000003-000000", {{"target_id", "ffffffffffffffff"}, {"path", "/r/a.png"}});

  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  q.set_targets({current});
  testing::internal::CaptureStdout();
  q.resume(outbox.load());
  const bool done = drive(
      q, [&] { return q.waiting() == 0; }, 1000);
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path + " " + r.json()["text"].dump());
  std::sort(paths.begin(), paths.end());  // two targets: no order between them
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/bot1:new/sendMessage \"from 0000000000000001-000000\"",
                                      "/bot1:tok/sendMessage \"from 0000000000000002-000000\""}));
  EXPECT_NE(console.find("Delivery dropped (a.png): its target is no longer in the settings"),
            std::string::npos)
      << console;
  EXPECT_EQ(outbox_files(), 0u);
}

// Without a window a delivery that waits says so on the console, once for each cause.
TEST_F(DeliveryQueueTest, ARetriedDeliveryIsToldOncePerCause) {
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  Record target = telegram();
  target["name"] = "Studio";
  server.respond("/bot1:tok/", 503, "{}");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(q.add(text_entry(q, target, "x")));
  const bool three = drive(
      q, [&] { return server.request_count() >= 3; }, 60'000);
  server.respond("/bot1:tok/", 429, "{}");
  const bool four = three && drive(
                                 q, [&] { return server.request_count() >= 4; }, 60'000);
  server.respond("/bot1:tok/", 200, "{}");
  const bool sent = four && drive(
                                q, [&] { return q.waiting() == 0; }, 60'000);
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sent);
  EXPECT_EQ(console,
            "Delivery to Studio failed, trying again: HTTP 503\n"
            "Delivery to Studio failed, trying again: HTTP 429\n");
}

// The back-off survives a restart: the next run waits out what the last one set.
TEST_F(DeliveryQueueTest, BackoffIsKeptAcrossARestart) {
  std::int64_t retry_at = 0;
  server.respond("/bot1:tok/", 503, "{}");
  {
    DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
    ASSERT_TRUE(q.add(text_entry(q, telegram(), "x")));
    ASSERT_TRUE(drive(
        q, [&] { return !q.states().empty() && q.states()[0].retry_ms > 0; }, 0));
    retry_at = q.states()[0].retry_ms;
    q.close();
  }
  pool.wait_idle();
  const auto kept = outbox.load();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].failures, 1);
  EXPECT_EQ(kept[0].retry_at_ms, retry_at);

  server.respond("/bot1:tok/", 200, "{}");
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  q.update_targets({telegram()});
  q.resume(kept);
  clock.advance_ms(retry_at - clock.now_ms() - 1);
  q.wake();
  q.wait_settled();
  EXPECT_EQ(server.request_count(), 1u);  // the one of the first run
  ASSERT_TRUE(drive(
      q, [&] { return q.waiting() == 0; }, 1));
  EXPECT_EQ(server.request_count(), 2u);
}

// The outbox is read beside the first reports of a run: those wait behind the last run's
// deliveries, and their own files, already written, are not read back as old ones.
TEST_F(DeliveryQueueTest, ReportsMadeWhileTheOutboxIsReadGoBehindTheLastRunsDeliveries) {
  {
    DeliveryQueue earlier(pool, &outbox, clock, 24 * 3600);
    earlier.close();
    for (const char* text : {"old 1", "old 2"})
      ASSERT_FALSE(earlier.add(text_entry(earlier, telegram(), text)));
  }
  pool.wait_idle();
  clock.advance_ms(1000);

  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  q.expect_resume();
  ASSERT_TRUE(q.add(text_entry(q, telegram(), "new")));
  ASSERT_TRUE(q.add(text_entry(q, telegram(43), "new elsewhere")));
  q.wake();
  EXPECT_EQ(server.request_count(), 0u);  // nothing starts before the old ones are in place
  q.resume(outbox.load());
  ASSERT_TRUE(drive(
      q, [&] { return q.waiting() == 0; }, 1000));
  EXPECT_EQ(texts_to("42"), (std::vector<std::string>{"old 1", "old 2", "new"}));
  EXPECT_EQ(texts_to("43"), (std::vector<std::string>{"new elsewhere"}));
  EXPECT_EQ(outbox_files(), 0u);
}

// A load beside this run's writes takes neither a write under way nor a thumbnail kept ahead of
// its entry for what a kill left; the next run's load clears them.
TEST_F(DeliveryQueueTest, ALoadLeavesWhatThisRunIsWriting) {
  const fs::path d = outbox.directory();
  const std::string under_way = "0000000000000009-000000";
  fs::create_directories(d);
  test::write_file(home.path() / "thumb.jpg", "jpeg");
  ASSERT_FALSE(outbox.keep_thumbnail((home.path() / "thumb.jpg").string(), under_way).empty());
  test::write_file(d / ("." + under_way + ".tmp"), "{ being written");
  const std::string kill = "0000000000000003-000000";
  test::write_file(d / ("." + kill + ".tmp"), "{ half");

  EXPECT_TRUE(outbox.load().empty());
  EXPECT_TRUE(fs::exists(d / (under_way + ".kept")));
  EXPECT_TRUE(fs::exists(d / ("." + under_way + ".tmp")));
  EXPECT_FALSE(fs::exists(d / ("." + kill + ".tmp")));

  EXPECT_TRUE(Outbox(d).load().empty());
  EXPECT_FALSE(fs::exists(d / (under_way + ".kept")));
}

// A running sequence's progress changes the message its start sent where the service allows it;
// a later change takes the place of one still waiting; a change the service refuses (the message
// is too old or was deleted) goes on in a new message, which the next change then edits.
TEST_F(DeliveryQueueTest, ProgressChangesTheStartedMessageWhereTheServiceCan) {
  const Record discord{{"type", "discord"}, {"webhook_url", server.url("/hook?thread_id=5")}};
  server.respond("/bot1:tok/sendMessage", 200, R"({"ok":true,"result":{"message_id":77}})");
  server.respond("/hook", 200, R"({"id":"1180000000000000001"})");
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  auto thread_entry = [&](const Record& target, const std::string& text, bool opens) {
    OutboxEntry e = text_entry(q, target, text);
    e.thread = "renders#1";
    e.opens_thread = opens;
    e.edit = !opens;
    return e;
  };
  // Nothing starts before resume(): the later edits replace the first while all of them wait.
  q.expect_resume();
  for (const Record& target : {telegram(), discord}) {
    ASSERT_TRUE(q.add(thread_entry(target, "started", true)));
    for (const char* text : {"10 frames", "20 frames", "30 frames"})
      ASSERT_TRUE(q.add(thread_entry(target, text, false)));
  }
  q.resume({});
  ASSERT_TRUE(drive(q, [&] { return q.waiting() == 0; }));

  std::vector<std::string> telegram_calls, discord_calls;
  for (const auto& r : server.requests()) {
    if (r.path.rfind("/bot1:tok/", 0) == 0)
      telegram_calls.push_back(r.path + " " + r.json().dump());
    if (r.path.rfind("/hook", 0) == 0)
      discord_calls.push_back(r.method + " " + r.target + " " + r.json()["content"].dump());
  }
  EXPECT_EQ(
      telegram_calls,
      (std::vector<std::string>{
          R"(/bot1:tok/sendMessage {"chat_id":"42","text":"started"})",
          R"(/bot1:tok/editMessageText {"chat_id":"42","message_id":77,"text":"30 frames"})"}));
  EXPECT_EQ(discord_calls,
            (std::vector<std::string>{
                "POST /hook?thread_id=5&wait=true \"started\"",
                "PATCH /hook/messages/1180000000000000001?thread_id=5 \"30 frames\""}));

  // Refused: a new message, and the next change edits that one.
  server.clear();
  server.respond("/bot1:tok/editMessageText", 400, R"({"ok":false})");
  server.respond("/bot1:tok/sendMessage", 200, R"({"ok":true,"result":{"message_id":78}})");
  ASSERT_TRUE(q.add(thread_entry(telegram(), "40 frames", false)));
  ASSERT_TRUE(drive(q, [&] { return q.waiting() == 0; }));
  server.respond("/bot1:tok/editMessageText", 200, R"({"ok":true,"result":{"message_id":78}})");
  ASSERT_TRUE(q.add(thread_entry(telegram(), "50 frames", false)));
  ASSERT_TRUE(drive(q, [&] { return q.waiting() == 0; }));
  telegram_calls.clear();
  for (const auto& r : server.requests())
    telegram_calls.push_back(r.path + " " + r.json()["message_id"].dump() + " " +
                             r.json()["text"].dump());
  EXPECT_EQ(telegram_calls,
            (std::vector<std::string>{"/bot1:tok/editMessageText 77 \"40 frames\"",
                                      "/bot1:tok/sendMessage null \"40 frames\"",
                                      "/bot1:tok/editMessageText 78 \"50 frames\""}));
}

// A service that cannot change a message gets every progress message, as sent before.
TEST_F(DeliveryQueueTest, ProgressIsSentAsNewMessagesWhereTheServiceCannotChangeOne) {
  const Record ntfy{{"type", "ntfy"}, {"topic", "renders"}};
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  for (const char* text : {"started", "10 frames", "20 frames"}) {
    OutboxEntry e = text_entry(q, ntfy, text);
    e.thread = "renders#1";
    e.opens_thread = std::string(text) == "started";
    e.edit = !e.opens_thread;
    ASSERT_TRUE(q.add(e));
  }
  ASSERT_TRUE(drive(q, [&] { return q.waiting() == 0; }));
  std::vector<std::string> bodies;
  for (const auto& r : server.requests()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"started", "10 frames", "20 frames"}));
}

// A certificate that does not verify (a captive portal, a clock not yet set) is retried for an
// hour, then refused for good.
TEST_F(DeliveryQueueTest, AnUntrustedCertificateIsRetriedForAnHourThenRefused) {
  test::TempDir dir;
  HttpServer::Options options;
  options.tls = test::make_self_signed_certificate(dir.path());
  HttpServer https(options);
  const Record target{{"type", "slack"}, {"webhook_url", https.url("/hook")}};
  DeliveryQueue q(pool, &outbox, clock, 24 * 3600);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(q.add(text_entry(q, target, "x")));
  auto ended = [&] {
    const auto st = q.states();
    return q.waiting() == 0 || (!st.empty() && st[0].last_ms == clock.now_ms());
  };
  bool ok = drive(q, ended, 0);
  const std::int64_t first = clock.now_ms();
  int attempts = 1;
  while (ok && q.waiting() > 0 && attempts < 40) {
    clock.advance_ms(std::max<std::int64_t>(q.states()[0].retry_ms - clock.now_ms(), 1));
    q.wake();
    ok = drive(q, ended, 0);
    ++attempts;
  }
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_GT(attempts, 3);
  EXPECT_GE(clock.now_ms() - first, 3'600'000);
  EXPECT_LT(clock.now_ms() - first, 3'600'000 + 750'000);
  EXPECT_EQ(https.request_count(), 0u);  // nothing ever left the handshake
  EXPECT_NE(console.find("Delivery to Slack Target refused: "), std::string::npos) << console;
  EXPECT_EQ(outbox_files(), 0u);
}

// An outbox that cannot be written: the temporary thumbnail stays until the photo went, and the
// notice comes once for all the deliveries of the spell.
TEST_F(DeliveryQueueTest, AThumbnailOutlivesItsMakerWhenTheOutboxCannotKeepIt) {
  test::TempDir dir;
  test::write_file(dir.path() / "blocker", "");
  Outbox unwritable(dir.path() / "blocker" / "outbox");
  const std::string thumb = (dir.path() / "thumb_1.jpg").string();
  test::write_file(thumb, "jpeg");
  DeliveryQueue q(pool, &unwritable, clock, 24 * 3600);
  std::vector<std::string> notices;
  std::mutex m;
  q.set_notice([&](const std::string& text) {
    std::lock_guard lock(m);
    notices.push_back(text);
  });
  server.respond("/", 503, "{}");
  std::vector<OutboxEntry> entries;
  for (int chat : {42, 43}) entries.push_back(text_entry(q, telegram(chat), "made"));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(q.add(entries, true));
  for (OutboxEntry& e : entries) {
    e.thumb = thumb;
    e.stage = OutboxEntry::Stage::kPhoto;
    q.fill(e);
  }
  q.release_temporary(thumb);  // as the maker does once it has handed it on
  ASSERT_TRUE(drive(
      q, [&] { return server.request_count() >= 2; }, 0));
  EXPECT_TRUE(fs::exists(thumb));
  server.respond("/", 200, "{}");
  const bool sent = drive(
      q, [&] { return q.waiting() == 0; }, 60'000);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sent);
  std::size_t photos = 0;
  for (const auto& r : server.requests())
    if (r.path == "/bot1:tok/sendPhoto" && r.part("photo"))
      photos += r.part("photo")->filename == "thumb_1.jpg";
  EXPECT_GE(photos, 2u);
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/bot1:tok/sendMessage");
  EXPECT_FALSE(fs::exists(thumb));
  std::lock_guard lock(m);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("Outbox not writable (", 0), 0u) << notices[0];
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
    q.set_targets({telegram()});
    for (const char* text : {"one", "two", "three"})
      q.add(OutboxEntry{q.next_id(),
                        record_id(telegram()),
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
  Record settings = DEFAULT_CONFIG();
  settings["targets"] = Record::array({telegram()});
  AppEngine engine(nullptr, settings);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine.waiting_deliveries() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  engine.wait_for_deliveries();
  EXPECT_EQ(texts_to("42"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(outbox_files(), 0u);
}

}  // namespace
}  // namespace talvex
