/*
 * Checks the shared table of file types and every question derived from it: which extensions the
 * preset switches offer and in what order, which rows count as fast-settling, sequence images or
 * known media, and how a path is read into an extension and a media kind. Each test walks
 * FILE_TYPES or PRESET_EXTENSIONS row by row and compares the outcome with a literal set or list,
 * so adding, removing or relabelling a row fails here until the expectation changes with it. Paths
 * are built as "/r/f" plus an extension so only the extension can decide.
 */
#include "core/file_types.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"

namespace talvex {
namespace {

using ExtensionSet = std::set<std::string, std::less<>>;

// Putting the switch extensions into a set and comparing sizes catches a duplicate switch; .tif is
// a table row but not a switch, while both .jpg and .jpeg are.
TEST(FileTypesTest, PresetSwitches) {
  std::set<std::string_view> exts;
  for (const auto& [ext, label] : PRESET_EXTENSIONS) exts.insert(ext);
  EXPECT_EQ(exts.size(), PRESET_EXTENSIONS.size());
  EXPECT_TRUE(exts.count(".jpg") && exts.count(".jpeg"));
  EXPECT_FALSE(exts.count(".tif"));
  // Indexes 4 and 9 pin positions in the switch order: the fifth switch is labelled EXR and the
  // tenth is .mp4, matching the full list in OrderedListsAreExact.
  EXPECT_EQ(PRESET_EXTENSIONS[4].second, "EXR");
  EXPECT_EQ(PRESET_EXTENSIONS[9].first, ".mp4");
}

// Each question the program asks of a type, over every row, against the full set it must give.
TEST(FileTypesTest, DerivedSetsAreExact) {
  // Turns a media kind into a membership test by asking media_kind of a synthetic path, so still
  // and audio rows are checked in the same loop as the plain extension predicates.
  const auto kind_is = [](MediaKind kind) {
    return [kind](std::string_view ext) { return media_kind("/r/f" + std::string(ext)) == kind; };
  };
  struct Case {
    const char* name;
    // std::function lets free predicates and the kind_is lambdas share one table.
    std::function<bool(std::string_view)> member;
    ExtensionSet expected;
  } cases[] = {
      {"fast-settling",
       is_fast_settling_extension,
       {".gif", ".bmp", ".dpx", ".exr", ".hdr", ".jpg", ".png", ".tga", ".tif", ".jpeg", ".tiff",
        ".webp"}},
      {"sequence images",
       is_sequence_image_extension,
       {".bmp", ".dpx", ".exr", ".hdr", ".jpg", ".png", ".tga", ".tif", ".jpeg", ".tiff", ".webp"}},
      {"known media",
       is_known_media_extension,
       {".avi", ".flv", ".mkv", ".mov", ".mp3", ".mp4", ".wav", ".wmv", ".webm"}},
      {"still images",
       kind_is(MediaKind::still),
       {".png", ".jpg", ".jpeg", ".exr", ".hdr", ".tiff", ".bmp", ".gif", ".tga", ".webp"}},
      {"audio", kind_is(MediaKind::audio), {".mp3", ".wav", ".flac", ".ogg", ".m4a", ".aac"}},
  };
  for (const auto& c : cases) {
    ExtensionSet got;
    // Membership is collected from table rows only, so the two checks below cover a type outside
    // the table and the empty extension.
    for (const auto& type : FILE_TYPES)
      if (c.member(type.extension)) got.emplace(type.extension);
    EXPECT_EQ(got, c.expected) << c.name;
    // Types outside the table belong to no set.
    EXPECT_FALSE(c.member(".cin")) << c.name;
    EXPECT_FALSE(c.member("")) << c.name;
  }
}

TEST(FileTypesTest, OrderedListsAreExact) {
  const std::vector<std::pair<std::string_view, std::string_view>> switches{
      {".png", "PNG"}, {".jpg", "JPG"}, {".jpeg", "JPEG"}, {".tiff", "TIFF"}, {".exr", "EXR"},
      {".hdr", "HDR"}, {".tga", "TGA"}, {".bmp", "BMP"},   {".dpx", "DPX"},   {".mp4", "MP4"},
      {".mov", "MOV"}, {".avi", "AVI"}, {".mkv", "MKV"},   {".wav", "WAV"},   {".mp3", "MP3"},
  };
  // Built from the array through class template argument deduction, the vector compares element by
  // element, so order counts here, unlike in the set tests.
  EXPECT_EQ(std::vector(PRESET_EXTENSIONS.begin(), PRESET_EXTENSIONS.end()), switches);

  const Record expected_defaults = {".png",  ".jpg", ".jpeg", ".exr", ".hdr",
                                    ".tiff", ".mp4", ".mov",  ".wav", ".mp3"};
  // The default configuration must list these ten extensions in this order; .tiff is among them
  // but .tif is not.
  EXPECT_EQ(DEFAULT_CONFIG()["file_extensions"], expected_defaults);
}

// A row the reader can never produce, or a switch labelled for another type, is a typo.
TEST(FileTypesTest, RowsAreReadableAndDistinct) {
  std::set<std::string_view> extensions, labels;
  for (const auto& type : FILE_TYPES) {
    const std::string ext(type.extension);
    // Every row must survive path_extension unchanged, since the reader lowercases, so a row with
    // upper-case letters could never match a real file.
    EXPECT_EQ(path_extension("/r/f" + ext), ext);
    // find_file_type must return this very row's address, which also fails if an earlier row
    // shares the extension.
    EXPECT_EQ(find_file_type(ext), &type) << ext;
    EXPECT_TRUE(extensions.insert(type.extension).second) << "duplicate " << ext;
    // Rows without a preset label are not switches and skip the label checks.
    if (type.preset_label.empty()) continue;
    // The label must be the extension without its dot in upper case, e.g. .jpeg gives JPEG; the
    // cast to unsigned char keeps toupper defined for bytes above 127.
    std::string upper = ext.substr(1);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(type.preset_label, upper) << ext;
    EXPECT_TRUE(labels.insert(type.preset_label).second) << ext;
  }
}

// Detection, thumbnails and dispatch read a path's type the same way, odd names included.
TEST(FileTypesTest, PathsAreReadOneWay) {
  // Only the text after the last dot counts, lowercased even beyond ASCII (.ÉXR gives .éxr), and a
  // name made only of leading dots has no extension; any path that is not a still or audio type,
  // including unknown and empty extensions, reads as video.
  struct Case {
    const char* path;
    const char* extension;
    MediaKind kind;
  } cases[] = {
      {"/r/A.PNG", ".png", MediaKind::still},
      {"/r/b.Mp3", ".mp3", MediaKind::audio},
      {"/r/c.tar.FLAC", ".flac", MediaKind::audio},
      {"/r/d.wav.part", ".part", MediaKind::video},
      {"/r/e.tif", ".tif", MediaKind::video},
      {"/r/f.DPX", ".dpx", MediaKind::video},
      {"/r/g.Gif", ".gif", MediaKind::still},
      {"/r/ü ß.WEBP", ".webp", MediaKind::still},
      {"/r/h.ÉXR", ".éxr", MediaKind::video},
      {"/r.png/noext", "", MediaKind::video},
      // Only leading dots: hidden files with no type.
      {"/r/.png", "", MediaKind::video},
      {"/r/..png", "", MediaKind::video},
      {"/r/.mp3", "", MediaKind::video},
      {"..JPG", "", MediaKind::video},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(media_kind(c.path), c.kind) << c.path;
  }
}

}  // namespace
}  // namespace talvex
