// The seam between the program and the media module: the module holds everything that needs
// FFmpeg and libjpeg, and the program opens it with dlopen on the first media request, so that
// a start and an idle watch map none of those libraries. Plain C across the seam.
#pragma once

#include <cstddef>

extern "C" {

// Receives the answer text of one call; it is called at most once.
using talvex_media_sink = void (*)(void* context, const char* text, std::size_t size);

struct talvex_media_api {
  int version;
  void (*metadata)(const char* path, talvex_media_sink sink, void* context);
  void (*thumbnail)(const char* path, double value, int is_percentage, int is_frame,
                    talvex_media_sink sink, void* context);
};

// The one symbol the module exports.
const talvex_media_api* talvex_media_entry(void);
}

namespace talvex::media_module {

inline constexpr int kVersion = 1;
inline constexpr const char* kEntry = "talvex_media_entry";
inline constexpr const char* kFileName = "libtalvex_media.so";

}  // namespace talvex::media_module
