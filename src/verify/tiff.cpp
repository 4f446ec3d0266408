// TIFF: libtiff reads every image directory; each strip or tile must lie inside the file, and
// `full` decodes them all.
#include <tiffio.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "verify/formats.h"

namespace talvex::verify {
namespace {

struct Close {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

Sample sample_of(uint16_t format, uint16_t bits) {
  if (format == SAMPLEFORMAT_IEEEFP) return bits == 16 ? Sample::half : Sample::f32;
  return bits <= 8 ? Sample::u8 : bits <= 16 ? Sample::u16 : Sample::u32;
}

// Offsets and sizes of the directory's strips or tiles that point past the end.
long blocks_outside(TIFF* t, std::int64_t size, long& total) {
  const bool tiled = TIFFIsTiled(t) != 0;
  const uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  total += n;
  long missing = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t offset = TIFFGetStrileOffset(t, i);
    const uint64_t bytes = TIFFGetStrileByteCount(t, i);
    const auto end = static_cast<uint64_t>(size);
    if (offset == 0 || bytes == 0 || offset > end || bytes > end - offset) ++missing;
  }
  return missing;
}

bool decode(TIFF* t, talvex_verify_result& out, bool first_directory) {
  uint16_t spp = 1, bits = 8, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  uint16_t extra = 0;
  uint16_t* extra_types = nullptr;
  TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  const bool tiled = TIFFIsTiled(t) != 0;
  const tmsize_t block = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
  const uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  if (block <= 0) return false;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(block));
  // Only whole bytes per sample say anything about black or NaN.
  const bool statistics = first_directory && (bits == 8 || bits == 16 || bits == 32);
  const Sample type = sample_of(format, bits);
  std::vector<ChannelStats> stats(planar == PLANARCONFIG_CONTIG ? spp : 1);
  std::vector<ChannelStats> planes(spp);
  if (extra > 0 && spp > 1) {
    (planar == PLANARCONFIG_CONTIG ? stats : planes).back().alpha = true;
  }
  const uint32_t per_plane = planar == PLANARCONFIG_CONTIG ? n : n / std::max<uint16_t>(spp, 1);
  for (uint32_t i = 0; i < n; ++i) {
    const tmsize_t got = tiled ? TIFFReadEncodedTile(t, i, buffer.data(), block)
                               : TIFFReadEncodedStrip(t, i, buffer.data(), block);
    if (got < 0) return false;
    if (!statistics) continue;
    const std::size_t samples = static_cast<std::size_t>(got) / (bits / 8);
    if (planar == PLANARCONFIG_CONTIG) {
      scan_interleaved(stats, type, buffer.data(), samples / spp);
    } else {
      const std::size_t plane = per_plane ? std::min<std::size_t>(i / per_plane, spp - 1) : 0;
      scan(planes[plane], type, buffer.data(), samples, 1);
    }
  }
  if (statistics) finish_stats(planar == PLANARCONFIG_CONTIG ? stats : planes, out);
  return true;
}

}  // namespace

void check_tiff(const char* path, Depth depth, talvex_verify_result& out) {
  static std::once_flag silence;
  // The library's messages would land on the program's console.
  std::call_once(silence, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  const std::int64_t size = file_size(path);
  std::unique_ptr<TIFF, Close> t(TIFFOpen(path, "r"));
  if (!t || size < 0) {
    set_problem(out, "no readable header or image directory");
    return;
  }
  uint32_t w = 0, h = 0;
  uint16_t spp = 1;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  set_channels(out, std::to_string(spp) + " samples");
  long missing = 0, total = 0;
  bool tiled = false;
  do {
    tiled |= TIFFIsTiled(t.get()) != 0;
    missing += blocks_outside(t.get(), size, total);
  } while (TIFFReadDirectory(t.get()));
  if (missing > 0) {
    set_problem(out, std::to_string(missing) + " of " + std::to_string(total) +
                         (tiled ? " tiles missing" : " strips missing"));
    return;
  }
  if (depth == Depth::structure) return;
  TIFFSetDirectory(t.get(), 0);
  bool first = true;
  do {
    if (!decode(t.get(), out, first)) {
      set_problem(out, "pixel data does not decode");
      return;
    }
    first = false;
  } while (TIFFReadDirectory(t.get()));
}

}  // namespace talvex::verify
