// What a farm source reads and remembers, without a farm: frame ranges, manager times, log tails,
// and the memory of what was told.
#include <gtest/gtest.h>

#include "integrations/farm_source.h"
#include "integrations/flamenco.h"
#include "support/temp_home.h"

namespace talvex::farm {
namespace {

TEST(FrameRanges, CountsAndNumbers) {
  struct Case {
    const char* ranges;
    long long count;
    std::vector<long long> frames;
  };
  const Case cases[] = {
      {"1-4", 4, {1, 2, 3, 4}},
      {"1-3,7,9-10", 6, {1, 2, 3, 7, 9, 10}},
      {"1..3", 3, {1, 2, 3}},
      {"5", 1, {5}},
      {" 1-2, 4 ", 3, {1, 2, 4}},
      {"-2-1", 4, {-2, -1, 0, 1}},
      {"3-1", -1, {}},
      {"a-b", -1, {}},
      {"", -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_frames(c.ranges), c.count) << c.ranges;
    EXPECT_EQ(frame_numbers(c.ranges), c.frames) << c.ranges;
  }
  // Overlapping ranges name a frame once.
  EXPECT_EQ(frame_numbers("1-3,2-4"), (std::vector<long long>{1, 2, 3, 4}));
}

TEST(ManagerTimes, Rfc3339WithOffsetsAndFractions) {
  const std::int64_t base = 1772373909000;  // 2026-03-01T14:05:09Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"2026-03-01T14:05:09Z", base},
      {"2026-03-01T15:05:09+01:00", base},
      {"2026-03-01T09:35:09-04:30", base},
      {"2026-03-01T14:05:09.5Z", base + 500},
      {"2026-03-01T14:05:09.123456789Z", base + 123},
      {"2026-03-01 14:05:09Z", std::nullopt},
      {"2026-03-01T14:05:09", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

TEST(LogTail, LastLinesCutAndBlankOnesSkipped) {
  const std::string log = "one\r\ntwo\n\nthree\nfour\nfive\nsix\n" + std::string(300, 'x') + "\n";
  const auto lines = log_tail_lines(log, 3, 10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "five");
  EXPECT_EQ(lines[1], "six");
  EXPECT_EQ(lines[2], std::string(10, 'x') + "…");
  EXPECT_TRUE(log_tail_lines("").empty());
}

TEST(TellMemory, SurvivesARestartAndForgetsTheOldestPastItsCapacity) {
  test::TempDir dir;
  const auto file = dir.path() / "sub" / "farm.json";
  {
    TellMemory memory(file, 3);
    EXPECT_FALSE(memory.last_seen());
    for (const char* key : {"a/completed", "b/failed", "c/completed", "d/canceled"})
      memory.remember(key);
    memory.seen(200);
    memory.seen(100);  // never backwards
  }
  TellMemory again(file, 3);
  EXPECT_FALSE(again.told("a/completed"));
  EXPECT_TRUE(again.told("b/failed"));
  EXPECT_TRUE(again.told("d/canceled"));
  EXPECT_FALSE(again.told("d/completed"));
  EXPECT_EQ(again.last_seen(), 200);

  // A damaged file is a memory that starts empty, not a crash.
  test::write_file(file, "{not json");
  TellMemory damaged(file);
  EXPECT_FALSE(damaged.told("b/failed"));
}

TEST(FarmKinds, ARecordWithoutItsRequiredFieldsMakesNoSource) {
  test::TempDir dir;
  SourceHooks hooks;
  hooks.memory_file = dir.path() / "m.json";
  EXPECT_EQ(make_farm_source({{"type", "flamenco"}, {"manager_url", "http://m"}}, hooks), nullptr);
  EXPECT_EQ(
      make_farm_source(
          {{"type", "elsewhere"}, {"manager_url", "http://m"}, {"broker_url", "mqtt://b"}}, hooks),
      nullptr);
  EXPECT_NE(make_farm_source({{"manager_url", "http://m"}, {"broker_url", "mqtt://b"}}, hooks),
            nullptr);
  EXPECT_EQ(flamenco_jobs_topic(""), "flamenco/jobs");
  EXPECT_EQ(flamenco_jobs_topic("studio/farm"), "studio/farm/jobs");
}

}  // namespace
}  // namespace talvex::farm
