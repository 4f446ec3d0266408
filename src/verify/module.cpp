// The verification module: one row per format, each check done with the format's own library.
#include "verify/module.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "verify/formats.h"

namespace talvex::verify {

void set_problem(talvex_verify_result& out, const std::string& problem) {
  out.whole = 0;
  std::snprintf(out.problem, sizeof out.problem, "%s", problem.c_str());
}

void set_channels(talvex_verify_result& out, const std::string& channels) {
  std::snprintf(out.channels, sizeof out.channels, "%s", channels.c_str());
}

std::int64_t file_size(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  return st.st_size;
}

namespace {

bool half_nonfinite(std::uint16_t h) {
  return (h & 0x7c00) == 0x7c00;
}

template <typename T>
void scan_typed(ChannelStats& s, const T* p, std::size_t count, std::size_t stride) {
  if (count == 0) return;
  T first;
  if (!s.seen) {
    first = p[0];
    std::memcpy(&s.first, &first, sizeof(T));
    s.seen = true;
  } else {
    std::memcpy(&first, &s.first, sizeof(T));
  }
  bool constant = s.constant;
  bool nonfinite = s.nonfinite;
  for (std::size_t i = 0; i < count; ++i) {
    const T v = p[i * stride];
    constant &= std::memcmp(&v, &first, sizeof(T)) == 0;
    if constexpr (std::is_same_v<T, float>) nonfinite |= !std::isfinite(v);
  }
  s.constant = constant;
  s.nonfinite = nonfinite;
}

}  // namespace

void scan(ChannelStats& s, Sample type, const void* data, std::size_t count, std::size_t stride) {
  switch (type) {
    case Sample::u8:
      scan_typed(s, static_cast<const std::uint8_t*>(data), count, stride);
      break;
    case Sample::u16:
      scan_typed(s, static_cast<const std::uint16_t*>(data), count, stride);
      break;
    case Sample::u32:
      scan_typed(s, static_cast<const std::uint32_t*>(data), count, stride);
      break;
    case Sample::f32:
      scan_typed(s, static_cast<const float*>(data), count, stride);
      break;
    case Sample::half: {
      const auto* p = static_cast<const std::uint16_t*>(data);
      scan_typed(s, p, count, stride);
      if (!s.nonfinite)
        for (std::size_t i = 0; i < count; ++i) s.nonfinite |= half_nonfinite(p[i * stride]);
      break;
    }
  }
  // Zero is judged on the one value a constant channel holds; -0 counts as zero.
  if (s.constant) {
    std::uint32_t bits = s.first;
    if (type == Sample::half) bits &= 0x7fff;
    if (type == Sample::f32) bits &= 0x7fffffff;
    s.zero = bits == 0;
  } else {
    s.zero = false;
  }
}

void scan_interleaved(std::vector<ChannelStats>& stats, Sample type, const void* data,
                      std::size_t pixels) {
  const std::size_t size = type == Sample::u8                             ? 1
                           : (type == Sample::u32 || type == Sample::f32) ? 4
                                                                          : 2;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t c = 0; c < stats.size(); ++c)
    scan(stats[c], type, bytes + c * size, pixels, stats.size());
}

void finish_stats(const std::vector<ChannelStats>& stats, talvex_verify_result& out) {
  bool any = false, constant = true, black = true;
  int colour_channels = 0;
  for (const ChannelStats& s : stats) {
    if (!s.seen) continue;
    any = true;
    out.nonfinite |= s.nonfinite ? 1 : 0;
    if (s.alpha) continue;
    ++colour_channels;
    constant &= s.constant;
    black &= s.constant && s.zero;
  }
  out.decoded = any ? 1 : 0;
  out.constant = any && colour_channels > 0 && constant ? 1 : 0;
  out.black = out.constant && black ? 1 : 0;
}

namespace {

struct Format {
  std::array<std::string_view, 3> extensions;
  Checker check;
};

constexpr std::array<Format, 8> kFormats = {{
    {{".exr"}, check_exr},
    {{".png"}, check_png},
    {{".jpg", ".jpeg"}, check_jpeg},
    {{".tif", ".tiff"}, check_tiff},
    {{".dpx"}, check_dpx},
    {{".mp4", ".mov", ".m4v"}, check_mp4},
    {{".mkv", ".webm"}, check_matroska},
    {{".wav", ".aif", ".aiff"}, check_riff_audio},
}};

std::string extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

void check(const char* path, int mode, talvex_verify_result* out) {
  if (!out) return;
  *out = {};
  out->whole = 1;
  if (!path) return;
  const Depth depth = mode >= 2 ? Depth::pixels : Depth::structure;
  const std::string ext = extension_of(path);
  Checker checker = check_other;
  for (const Format& f : kFormats)
    if (std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end())
      checker = f.check;
  try {
    if (checker != check_other) out->checked = 1;
    checker(path, depth, *out);
  } catch (const std::exception& e) {
    set_problem(*out, std::string("cannot be read (") + e.what() + ")");
  } catch (...) {
    set_problem(*out, "cannot be read");
  }
}

const talvex_verify_api kApi = {talvex::verify_module::kVersion, check};

}  // namespace
}  // namespace talvex::verify

extern "C" __attribute__((visibility("default"))) const talvex_verify_api* talvex_verify_entry(
    void) {
  return &talvex::verify::kApi;
}
