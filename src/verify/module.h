// The seam between the program and the render verification module: the module holds every
// image and container library a check needs, and the program opens it with dlopen on the first
// check, so that a start and an idle watch map none of them. Plain C across the seam.
#pragma once

#include <cstddef>

extern "C" {

struct talvex_verify_result {
  int checked;    // 0: no format of the table and none FFmpeg knows; nothing was judged
  int whole;      // 1: the file's own structure says it is complete
  int decoded;    // 1: the pixels were decoded (full mode, a still or a frame of a sequence)
  int black;      // every pixel zero
  int constant;   // every pixel the same value (black included)
  int nonfinite;  // a NaN or infinite sample
  int width;
  int height;
  char problem[256];   // what is wrong when not whole, e.g. "no end of image"
  char channels[256];  // the channel set, to compare frames of one sequence
};

struct talvex_verify_api {
  int version;
  // mode: 1 structure only, 2 structure and decoded pixels. Never throws.
  void (*check)(const char* path, int mode, talvex_verify_result* out);
};

// The one symbol the module exports.
const talvex_verify_api* talvex_verify_entry(void);
}

namespace talvex::verify_module {

inline constexpr int kVersion = 1;
inline constexpr const char* kEntry = "talvex_verify_entry";
inline constexpr const char* kFileName = "libtalvex_verify.so";

}  // namespace talvex::verify_module
