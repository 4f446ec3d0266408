// What the checks of each format share: the verdict being filled in and the pixel statistics
// that turn decoded samples into the black, constant and NaN flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "verify/module.h"

namespace talvex::verify {

enum class Depth { structure, pixels };

void set_problem(talvex_verify_result& out, const std::string& problem);
void set_channels(talvex_verify_result& out, const std::string& channels);
// Bytes on disk, or -1 when the file cannot be looked at.
std::int64_t file_size(const char* path);

enum class Sample { u8, u16, u32, half, f32 };

// Per channel: whether every sample held one value, whether that value is zero, and whether a
// NaN or infinity was seen.
struct ChannelStats {
  bool alpha = false;
  bool seen = false;
  bool constant = true;
  bool zero = true;
  bool nonfinite = false;
  std::uint32_t first = 0;
};

// Scans `count` samples starting at `data`, `stride` samples apart.
void scan(ChannelStats& stats, Sample type, const void* data, std::size_t count,
          std::size_t stride);
// Interleaved rows: channel c of pixel i sits at data[i * channels + c].
void scan_interleaved(std::vector<ChannelStats>& stats, Sample type, const void* data,
                      std::size_t pixels);
// Black: one value everywhere and every colour channel zero; alpha may be anything.
void finish_stats(const std::vector<ChannelStats>& stats, talvex_verify_result& out);

using Checker = void (*)(const char* path, Depth depth, talvex_verify_result& out);

void check_exr(const char* path, Depth depth, talvex_verify_result& out);
void check_png(const char* path, Depth depth, talvex_verify_result& out);
void check_jpeg(const char* path, Depth depth, talvex_verify_result& out);
void check_tiff(const char* path, Depth depth, talvex_verify_result& out);
void check_dpx(const char* path, Depth depth, talvex_verify_result& out);
void check_mp4(const char* path, Depth depth, talvex_verify_result& out);
void check_matroska(const char* path, Depth depth, talvex_verify_result& out);
void check_riff_audio(const char* path, Depth depth, talvex_verify_result& out);
// Anything FFmpeg knows; a file it does not know is left unjudged.
void check_other(const char* path, Depth depth, talvex_verify_result& out);

}  // namespace talvex::verify
