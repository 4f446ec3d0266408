/*
 * Checks the palette's colour lookup with its fallback and the order of its entries, the font
 * names, and the preset extensions, which must hold no duplicate.
 */
#include "core/palette.h"

#include <gtest/gtest.h>

#include <set>

namespace talvex {
namespace {

// An unknown name returns whatever fallback the caller passed.
TEST(PaletteTest, LookupAndFallback) {
  EXPECT_EQ(P.get("green", "#000000"), "#34C759");
  EXPECT_EQ(P.get("accent", "#000000"), "#007AFF");
  EXPECT_EQ(P.get("nope", "#abcdef"), "#abcdef");
  EXPECT_EQ(P.entries.front().first, "bg");
  EXPECT_EQ(P.entries.back().first, "code");
}

TEST(PaletteTest, FontsAndPresetsOnThisSystem) {
  EXPECT_EQ(MONO, "Ubuntu Mono");
  EXPECT_EQ(SANS, "Inter");
  std::set<std::string_view> exts;
  for (const auto& [ext, label] : PRESET_EXTENSIONS) exts.insert(ext);
  EXPECT_EQ(exts.size(), PRESET_EXTENSIONS.size());
  EXPECT_TRUE(exts.count(".jpg") && exts.count(".jpeg"));
  EXPECT_FALSE(exts.count(".tif"));
  // Positions in the preset list are fixed: index 4 is labelled EXR and index 9 is .mp4.
  EXPECT_EQ(PRESET_EXTENSIONS[4].second, "EXR");
  EXPECT_EQ(PRESET_EXTENSIONS[9].first, ".mp4");
}

}  // namespace
}  // namespace talvex
