// EXR: the offset table and every chunk it points to through the library's core reader; the
// pixels through its multi-part reader, one band of scanlines at a time.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfPartType.h>
#include <ImfThreading.h>
#include <openexr.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "verify/formats.h"

namespace talvex::verify {
namespace {

// Swallows the core library's error messages; failures are judged only from the returned codes.
void quiet(exr_const_context_t, exr_result_t, const char*) {}

// Ends the core read context on every return path of structure(), including the early problem
// returns.
struct Context {
  exr_context_t ctx = nullptr;
  ~Context() {
    if (ctx) exr_finish(&ctx);
  }
};

// A chunk fits when its lookup succeeded and its packed data, plus any deep sample-count table,
// lie inside the file. The length is compared with end minus offset, after the offset itself was
// checked, so nothing overflows. For example, offset 900 and size 200 in a 1000-byte file gives
// 200 > 100, which does not fit.
bool chunk_fits(exr_result_t rv, const exr_chunk_info_t& ci, std::int64_t size) {
  if (rv != EXR_ERR_SUCCESS) return false;
  const auto end = static_cast<std::uint64_t>(size);
  if (ci.data_offset > end || ci.packed_size > end - ci.data_offset) return false;
  if (ci.sample_count_table_size > 0 &&
      (ci.sample_count_data_offset > end ||
       ci.sample_count_table_size > end - ci.sample_count_data_offset))
    return false;
  return true;
}

struct Count {
  long missing = 0;
  long total = 0;
};

void count_scanlines(exr_context_t ctx, int part, std::int64_t size, Count& c) {
  exr_attr_box2i_t dw{};
  int32_t lines = 1;
  if (exr_get_data_window(ctx, part, &dw) != EXR_ERR_SUCCESS ||
      exr_get_scanlines_per_chunk(ctx, part, &lines) != EXR_ERR_SUCCESS || lines < 1) {
    ++c.missing, ++c.total;
    return;
  }
  for (long y = dw.min.y; y <= dw.max.y; y += lines) {
    exr_chunk_info_t ci{};
    const exr_result_t rv = exr_read_scanline_chunk_info(ctx, part, static_cast<int>(y), &ci);
    ++c.total;
    if (!chunk_fits(rv, ci, size)) ++c.missing;
  }
}

// Levels are walked as a grid. Mipmaps keep only the diagonal lx == ly, ripmaps keep every pair,
// and a single level gives just 0,0. A level whose sizes cannot be read is skipped, not counted.
void count_tiles(exr_context_t ctx, int part, std::int64_t size, Count& c) {
  int32_t levels_x = 0, levels_y = 0;
  uint32_t tx = 0, ty = 0;
  exr_tile_level_mode_t level_mode{};
  exr_tile_round_mode_t round_mode{};
  if (exr_get_tile_levels(ctx, part, &levels_x, &levels_y) != EXR_ERR_SUCCESS ||
      exr_get_tile_descriptor(ctx, part, &tx, &ty, &level_mode, &round_mode) != EXR_ERR_SUCCESS) {
    ++c.missing, ++c.total;
    return;
  }
  for (int ly = 0; ly < levels_y; ++ly) {
    for (int lx = 0; lx < levels_x; ++lx) {
      if (level_mode == EXR_TILE_MIPMAP_LEVELS && lx != ly) continue;
      int32_t w = 0, h = 0, tw = 0, th = 0;
      if (exr_get_level_sizes(ctx, part, lx, ly, &w, &h) != EXR_ERR_SUCCESS ||
          exr_get_tile_sizes(ctx, part, lx, ly, &tw, &th) != EXR_ERR_SUCCESS || tw < 1 || th < 1)
        continue;
      // Tile counts round up: a 1000-wide level in 64-wide tiles needs (1000 + 63) / 64 = 16
      // columns.
      for (int y = 0; y < (h + th - 1) / th; ++y) {
        for (int x = 0; x < (w + tw - 1) / tw; ++x) {
          exr_chunk_info_t ci{};
          const exr_result_t rv = exr_read_tile_chunk_info(ctx, part, x, y, lx, ly, &ci);
          ++c.total;
          if (!chunk_fits(rv, ci, size)) ++c.missing;
        }
      }
    }
  }
}

// The channel set and size of the first part, which a sequence's frames must share.
void describe(exr_context_t ctx, talvex_verify_result& out) {
  exr_attr_box2i_t dw{};
  if (exr_get_data_window(ctx, 0, &dw) == EXR_ERR_SUCCESS) {
    // Window bounds are inclusive, so min 0 and max 1919 give a width of 1920.
    out.width = dw.max.x - dw.min.x + 1;
    out.height = dw.max.y - dw.min.y + 1;
  }
  const exr_attr_chlist_t* channels = nullptr;
  if (exr_get_channels(ctx, 0, &channels) != EXR_ERR_SUCCESS || !channels) return;
  std::string names;
  for (int i = 0; i < channels->num_channels; ++i) {
    if (!names.empty()) names += ',';
    names.append(channels->entries[i].name.str, channels->entries[i].name.length);
  }
  set_channels(out, names);
}

// Checks the header and every part's offset table against the file size, filling in width, height
// and channels on the way. It returns true only when no chunk is missing. The text keeps the two
// kinds apart, as in "3 of 40 scanline blocks missing, 2 of 16 tiles missing".
bool structure(const char* path, talvex_verify_result& out) {
  const std::int64_t size = file_size(path);
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = quiet;
  // A broken table is the finding here: no searching the file for the chunks it lost.
  init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE | EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
  Context c;
  // A size of -1 leaves chunk_fits nothing to compare against, so it counts as no header.
  if (size < 0 || exr_start_read(&c.ctx, path, &init) != EXR_ERR_SUCCESS) {
    set_problem(out, "no readable header");
    return false;
  }
  describe(c.ctx, out);
  int parts = 0;
  exr_get_count(c.ctx, &parts);
  Count scan_blocks, tiles;
  for (int p = 0; p < parts; ++p) {
    exr_storage_t storage{};
    exr_get_storage(c.ctx, p, &storage);
    if (storage == EXR_STORAGE_TILED || storage == EXR_STORAGE_DEEP_TILED)
      count_tiles(c.ctx, p, size, tiles);
    else
      count_scanlines(c.ctx, p, size, scan_blocks);
  }
  if (scan_blocks.missing == 0 && tiles.missing == 0) return true;
  std::string text;
  if (scan_blocks.missing)
    text = std::to_string(scan_blocks.missing) + " of " + std::to_string(scan_blocks.total) +
           " scanline blocks missing";
  if (tiles.missing) {
    if (!text.empty()) text += ", ";
    text += std::to_string(tiles.missing) + " of " + std::to_string(tiles.total) + " tiles missing";
  }
  set_problem(out, text);
  return false;
}

// FLOAT and any other value are read as 32-bit float.
Sample sample_of(Imf::PixelType t) {
  switch (t) {
    case Imf::UINT:
      return Sample::u32;
    case Imf::HALF:
      return Sample::half;
    default:
      return Sample::f32;
  }
}

// Matches a bare "A" and a layer's alpha such as "diffuse.A", but not a lone ".A" or "AO".
bool is_alpha(const std::string& name) {
  return name == "A" || (name.size() > 2 && name.compare(name.size() - 2, 2, ".A") == 0);
}

// Memory per channel is width × 128 × sample size; for example, 1920 × 128 × 2 = 491,520 bytes for
// a half channel.
constexpr long kBandLines = 128;

// Decodes each flat part band by band into per-channel buffers and feeds every band to that
// channel's stats. The stats of all parts are pooled into one verdict. Library exceptions pass up
// to check_exr.
void pixels(const char* path, talvex_verify_result& out) {
  Imf::MultiPartInputFile file(path, Imf::globalThreadCount());
  std::vector<ChannelStats> stats;
  for (int p = 0; p < file.parts(); ++p) {
    const Imf::Header& header = file.header(p);
    // Deep parts hold a varying number of samples per pixel and stay out of the stats.
    if (header.type() == Imf::DEEPSCANLINE || header.type() == Imf::DEEPTILE) continue;
    Imf::InputPart part(file, p);
    const Imath::Box2i dw = header.dataWindow();
    const long width = dw.max.x - dw.min.x + 1;
    struct Plane {
      std::string name;
      Imf::PixelType type;
      std::vector<char> data;
      std::size_t stats_index;
    };
    std::vector<Plane> planes;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
      // Subsampled channels are rare in renders and never decide black or NaN on their own.
      if (it.channel().xSampling != 1 || it.channel().ySampling != 1) continue;
      ChannelStats s;
      s.alpha = is_alpha(it.name());
      stats.push_back(s);
      planes.push_back({it.name(), it.channel().type, {}, stats.size() - 1});
    }
    for (Plane& plane : planes) {
      const std::size_t size = plane.type == Imf::HALF ? 2 : 4;
      plane.data.resize(static_cast<std::size_t>(width) * kBandLines * size);
    }
    for (long y0 = dw.min.y; y0 <= dw.max.y; y0 += kBandLines) {
      const long y1 = std::min<long>(y0 + kBandLines - 1, dw.max.y);
      Imf::FrameBuffer fb;
      for (Plane& plane : planes) {
        const std::size_t size = plane.type == Imf::HALF ? 2 : 4;
        // Slice::Make shifts the base pointer so that pixel (dw.min.x, y0) lands at the buffer's
        // start, which lets one buffer serve every band.
        const Imath::Box2i band(Imath::V2i(dw.min.x, static_cast<int>(y0)),
                                Imath::V2i(dw.max.x, static_cast<int>(y1)));
        fb.insert(plane.name, Imf::Slice::Make(plane.type, plane.data.data(), band, size,
                                               size * static_cast<std::size_t>(width)));
      }
      part.setFrameBuffer(fb);
      part.readPixels(static_cast<int>(y0), static_cast<int>(y1));
      // Only the rows read in this band are scanned; a final band of 40 lines scans width × 40
      // samples and ignores stale rows beyond them.
      const std::size_t count = static_cast<std::size_t>(width) * (y1 - y0 + 1);
      for (Plane& plane : planes)
        scan(stats[plane.stats_index], sample_of(plane.type), plane.data.data(), count, 1);
    }
  }
  finish_stats(stats, out);
}

}  // namespace

void check_exr(const char* path, Depth depth, talvex_verify_result& out) {
  // Pixels are decoded only after the structure passed, and only at pixel depth.
  if (!structure(path, out) || depth == Depth::structure) return;
  try {
    pixels(path, out);
  } catch (const std::exception&) {
    set_problem(out, "pixel data does not decode");
  }
}

}  // namespace talvex::verify
