#include "core/file_types.h"

#include <gtest/gtest.h>

#include <set>

namespace talvex {
namespace {

TEST(FileTypesTest, PresetSwitches) {
  std::set<std::string_view> exts;
  for (const auto& [ext, label] : PRESET_EXTENSIONS) exts.insert(ext);
  EXPECT_EQ(exts.size(), PRESET_EXTENSIONS.size());
  EXPECT_TRUE(exts.count(".jpg") && exts.count(".jpeg"));
  EXPECT_FALSE(exts.count(".tif"));
  EXPECT_EQ(PRESET_EXTENSIONS[4].second, "EXR");
  EXPECT_EQ(PRESET_EXTENSIONS[9].first, ".mp4");
}

}  // namespace
}  // namespace talvex
