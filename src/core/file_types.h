// The render file types the program knows.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace talvex {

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
