/*
 * Checks that known colour names resolve to their stored values, that an unknown name returns the
 * given fallback, and that entries start with "bg" and end with "code".
 */
#include "common/palette.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

TEST(PaletteTest, LookupAndFallback) {
  EXPECT_EQ(P.get("green", "#000000"), "#34C759");
  EXPECT_EQ(P.get("accent", "#000000"), "#007AFF");
  EXPECT_EQ(P.get("nope", "#abcdef"), "#abcdef");
  EXPECT_EQ(P.entries.front().first, "bg");
  EXPECT_EQ(P.entries.back().first, "code");
}

}  // namespace
}  // namespace talvex
