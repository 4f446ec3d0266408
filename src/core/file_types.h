// The render file types the program knows: one row per extension, and the one way a path's
// extension is read. Every per-type list elsewhere is derived from this table.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex {

// How detection treats a type before the watch's own list is considered.
enum class Settling {
  fast_image,   // written in one go: polled briefly
  known_media,  // may grow for long: always polled slowly, even when listed
  other,        // polled slowly unless the watch lists it, which makes it custom (fast)
};

// What a notification can show of the file.
enum class MediaKind {
  video,  // a frame is decoded for the thumbnail; also what unknown types get
  still,  // the file is its own thumbnail
  audio,  // no thumbnail
};

struct FileType {
  std::string_view extension;  // lower case, leading dot, as path_extension reads it
  Settling settling;
  bool sequence;  // numbered names are grouped into image sequences
  MediaKind media;
  std::string_view preset_label;  // empty: no switch; switches follow the table's order
  int default_slot;               // place in a new settings file's list, 1-based; 0: not there
};

inline constexpr auto FILE_TYPES = std::to_array<FileType>({
    {".png", Settling::fast_image, true, MediaKind::still, "PNG", 1},
    {".jpg", Settling::fast_image, true, MediaKind::still, "JPG", 2},
    {".jpeg", Settling::fast_image, true, MediaKind::still, "JPEG", 3},
    {".tiff", Settling::fast_image, true, MediaKind::still, "TIFF", 6},
    {".exr", Settling::fast_image, true, MediaKind::still, "EXR", 4},
    {".hdr", Settling::fast_image, true, MediaKind::still, "HDR", 5},
    {".tga", Settling::fast_image, true, MediaKind::still, "TGA", 0},
    {".bmp", Settling::fast_image, true, MediaKind::still, "BMP", 0},
    {".dpx", Settling::fast_image, true, MediaKind::video, "DPX", 0},
    {".mp4", Settling::known_media, false, MediaKind::video, "MP4", 7},
    {".mov", Settling::known_media, false, MediaKind::video, "MOV", 8},
    {".avi", Settling::known_media, false, MediaKind::video, "AVI", 0},
    {".mkv", Settling::known_media, false, MediaKind::video, "MKV", 0},
    {".wav", Settling::known_media, false, MediaKind::audio, "WAV", 9},
    {".mp3", Settling::known_media, false, MediaKind::audio, "MP3", 10},
    {".gif", Settling::fast_image, false, MediaKind::still, "", 0},  // animations stand alone
    {".tif", Settling::fast_image, true, MediaKind::video, "", 0},
    {".webp", Settling::fast_image, true, MediaKind::still, "", 0},
    {".flv", Settling::known_media, false, MediaKind::video, "", 0},
    {".wmv", Settling::known_media, false, MediaKind::video, "", 0},
    {".webm", Settling::known_media, false, MediaKind::video, "", 0},
    {".flac", Settling::other, false, MediaKind::audio, "", 0},
    {".ogg", Settling::other, false, MediaKind::audio, "", 0},
    {".m4a", Settling::other, false, MediaKind::audio, "", 0},
    {".aac", Settling::other, false, MediaKind::audio, "", 0},
});

namespace file_types_detail {
constexpr std::size_t preset_count() {
  std::size_t n = 0;
  for (const auto& type : FILE_TYPES) n += type.preset_label.empty() ? 0 : 1;
  return n;
}
constexpr std::size_t default_count() {
  std::size_t n = 0;
  for (const auto& type : FILE_TYPES) n += type.default_slot > 0 ? 1 : 0;
  return n;
}
}  // namespace file_types_detail

// (extension, label) in the order the folder settings panel lays out its switches.
inline constexpr auto PRESET_EXTENSIONS = [] {
  std::array<std::pair<std::string_view, std::string_view>, file_types_detail::preset_count()>
      out{};
  std::size_t i = 0;
  for (const auto& type : FILE_TYPES)
    if (!type.preset_label.empty()) out[i++] = {type.extension, type.preset_label};
  return out;
}();

// The file types of a new settings file, in the order written there.
inline constexpr auto DEFAULT_FILE_EXTENSIONS = [] {
  std::array<std::string_view, file_types_detail::default_count()> out{};
  for (const auto& type : FILE_TYPES) {
    if (type.default_slot <= 0) continue;
    // A slot past the end or taken twice stops the build here.
    std::string_view& slot = out.at(static_cast<std::size_t>(type.default_slot - 1));
    if (!slot.empty()) throw "two file types share a default slot";
    slot = type.extension;
  }
  return out;
}();

// Lower-cased text from the last dot of the final path component; empty when the name's only
// dots lead it (".png" is a hidden file, not a PNG).
std::string path_extension(std::string_view path);

// Each entry trimmed and lower-cased, leading '*' and '.' removed and one dot put back; entries
// with nothing left are dropped. Order and duplicates are kept.
std::vector<std::string> normalise_extensions(const std::vector<std::string>& extensions);

// The row of an extension as path_extension reads it; null for types the table does not know.
const FileType* find_file_type(std::string_view ext);

bool is_fast_settling_extension(std::string_view ext);
bool is_sequence_image_extension(std::string_view ext);
bool is_known_media_extension(std::string_view ext);
// Unknown types are treated as video: decoding is how they get a thumbnail, if any.
MediaKind media_kind(std::string_view path);

}  // namespace talvex
