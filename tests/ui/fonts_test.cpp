/*
 * Checks that the monospace and sans-serif family constants hold the expected names.
 */
#include "ui/fonts.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

TEST(FontsTest, FamiliesOnThisSystem) {
  EXPECT_EQ(MONO, "Ubuntu Mono");
  EXPECT_EQ(SANS, "Inter");
}

}  // namespace
}  // namespace talvex
