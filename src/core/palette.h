// Shared constants of the interface and the engine: the colour palette by role, the two font
// families, and the render file types offered as switches. No Qt here, so the engine can use it.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace talvex {

// Colours by role; the engine's status and log colours, the same in both themes.
class Palette {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  static constexpr std::array<Entry, 11> entries{{
      {"bg", "#131315"},
      {"surface", "#1f1f21"},
      {"surface2", "#2a2a2c"},
      {"border", "#3a3a3c"},
      {"fg", "#e4e2e4"},
      {"subtext", "#c1c6d7"},
      {"accent", "#007AFF"},
      {"acc_hover", "#4b8eff"},
      {"green", "#34C759"},
      {"red", "#FF3B30"},
      {"code", "#fcd34d"},
  }};

  // The colour of `key`, or `fallback` when the palette has no such role.
  constexpr std::string_view get(std::string_view key, std::string_view fallback) const {
    for (const auto& [k, v] : entries)
      if (k == key) return v;
    return fallback;
  }
};

inline constexpr Palette P{};

// Font families, fixed by the system the program is built for.
#if defined(__APPLE__)
inline constexpr std::string_view MONO = "Menlo";
inline constexpr std::string_view SANS = ".AppleSystemUIFont";
#elif defined(_WIN32)
inline constexpr std::string_view MONO = "Consolas";
inline constexpr std::string_view SANS = "Inter";
#else
inline constexpr std::string_view MONO = "Ubuntu Mono";
inline constexpr std::string_view SANS = "Inter";
#endif

// (extension, label) in the order the folder settings panel lays out its switches.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> PRESET_EXTENSIONS{{
    {".png", "PNG"},
    {".jpg", "JPG"},
    {".jpeg", "JPEG"},
    {".tiff", "TIFF"},
    {".exr", "EXR"},
    {".hdr", "HDR"},
    {".tga", "TGA"},
    {".bmp", "BMP"},
    {".dpx", "DPX"},
    {".mp4", "MP4"},
    {".mov", "MOV"},
    {".avi", "AVI"},
    {".mkv", "MKV"},
    {".wav", "WAV"},
    {".mp3", "MP3"},
}};

}  // namespace talvex
