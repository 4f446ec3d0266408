/*
 * Writes synthetic images with OpenEXR, libpng and libtiff, all filled from one per-pixel value
 * function, and offers helpers to locate and damage bytes in the result. write_exr builds one
 * half-float plane per channel and writes it as scanlines, tiles or two identical parts; write_png
 * and write_tiff quantise the same values to integers. exr_chunk and exr_offset_table find file
 * positions through the OpenEXR C API, and copy, cut and zero then alter the bytes, so a test can
 * mimic a truncated or partly zeroed file.
 */
#include "support/render_files.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTiledOutputFile.h>
#include <half.h>
#include <openexr.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace talvex::test::renders {
namespace fs = std::filesystem;
namespace {

// A value per pixel and channel that is never the same across the image unless asked.
float value(Fill fill, int x, int y, int c, int width, int height) {
  // black and grey are uniform; nan puts a single NaN at the centre pixel and the gradient
  // everywhere else.
  switch (fill) {
    case Fill::black:
      return 0.0f;
    case Fill::grey:
      return 0.5f;
    case Fill::nan:
      if (x == width / 2 && y == height / 2) return std::numeric_limits<float>::quiet_NaN();
      [[fallthrough]];
    case Fill::gradient:
      break;
  }
  // Gradient values run from 0 to 1 in steps of 1/96; for x 3, y 2, channel 1 the sum is 3 + 4 + 7
  // = 14, giving 14/96, about 0.146.
  return static_cast<float>((x + 2 * y + 7 * c) % 97) / 96.0f;
}

struct Planes {
  std::vector<std::vector<half>> data;
  // Each slice points into this object's planes, so the Planes must outlive any write made with
  // the returned frame buffer; the x stride is one half, the y stride one row.
  Imf::FrameBuffer frame(const std::vector<std::string>& names, int width) {
    Imf::FrameBuffer fb;
    for (std::size_t c = 0; c < names.size(); ++c)
      fb.insert(names[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(data[c].data()),
                                     sizeof(half), sizeof(half) * width));
    return fb;
  }
};

Planes planes(int width, int height, Fill fill, const std::vector<std::string>& names) {
  Planes p;
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::vector<half> plane(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Alpha stays opaque so that "black" means black colour, as a renderer writes it.
        const float v =
            names[c] == "A" ? 1.0f : value(fill, x, y, static_cast<int>(c), width, height);
        plane[static_cast<std::size_t>(y) * width + x] = half(v);
      }
    p.data.push_back(std::move(plane));
  }
  return p;
}

}  // namespace

void write_exr(const fs::path& path, int width, int height, ExrLayout layout, Fill fill,
               const std::vector<std::string>& channels) {
  Imf::Header header(width, height);
  // Only scanline_plain is uncompressed; the tiled and multipart layouts share ZIP with
  // scanline_zip.
  header.compression() =
      layout == ExrLayout::scanline_plain ? Imf::NO_COMPRESSION : Imf::ZIP_COMPRESSION;
  for (const std::string& c : channels) header.channels().insert(c, Imf::Channel(Imf::HALF));
  Planes p = planes(width, height, fill, channels);
  switch (layout) {
    case ExrLayout::scanline_zip:
    case ExrLayout::scanline_plain: {
      Imf::OutputFile out(path.c_str(), header);
      out.setFrameBuffer(p.frame(channels, width));
      out.writePixels(height);
      break;
    }
    case ExrLayout::tiled: {
      // Single-level 32 by 32 tiles; writeTiles covers the whole tile range, including the partial
      // tiles at the right and bottom edges.
      header.setTileDescription(Imf::TileDescription(32, 32, Imf::ONE_LEVEL));
      Imf::TiledOutputFile out(path.c_str(), header);
      out.setFrameBuffer(p.frame(channels, width));
      out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
      break;
    }
    case ExrLayout::multipart: {
      std::vector<Imf::Header> headers;
      // Both parts copy the same header and get the same pixels, differing only in name.
      for (const char* name : {"beauty", "depth"}) {
        Imf::Header h = header;
        h.setName(name);
        h.setType(Imf::SCANLINEIMAGE);
        headers.push_back(h);
      }
      Imf::MultiPartOutputFile out(path.c_str(), headers.data(), static_cast<int>(headers.size()));
      for (int part = 0; part < 2; ++part) {
        Imf::OutputPart o(out, part);
        o.setFrameBuffer(p.frame(channels, width));
        o.writePixels(height);
      }
      break;
    }
  }
}

void write_png(const fs::path& path, int width, int height, bool interlaced, bool sixteen_bit,
               Fill fill) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back to this point; the write structures are freed before the
  // exception leaves, and the file handle closes with f.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng could not write " + path.string());
  }
  png_init_io(png, f.get());
  const int depth = sixteen_bit ? 16 : 8;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               PNG_COLOR_TYPE_RGB, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const int max = sixteen_bit ? 65535 : 255;
  const std::size_t bytes = sixteen_bit ? 2 : 1;
  std::vector<png_byte> image(static_cast<std::size_t>(width) * height * 3 * bytes);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        // The 0 to 1 value is scaled and rounded: grey 0.5 becomes 128 at 8 bits and 32768 at 16
        // bits.
        const int v = static_cast<int>(std::lround(value(fill, x, y, c, width, height) * max));
        png_byte* at = &image[((static_cast<std::size_t>(y) * width + x) * 3 + c) * bytes];
        if (sixteen_bit) {
          // 16-bit samples are stored high byte first, the byte order PNG requires.
          at[0] = static_cast<png_byte>(v >> 8);
          at[1] = static_cast<png_byte>(v & 0xff);
        } else {
          at[0] = static_cast<png_byte>(v);
        }
      }
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    rows[y] = &image[static_cast<std::size_t>(y) * width * 3 * bytes];
  png_set_rows(png, info, rows.data());
  // png_write_png writes the rows as laid out, doing the Adam7 passes itself when the header asks
  // for interlacing.
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
}

void write_tiff(const fs::path& path, int width, int height, bool tiled, bool directory_first,
                Fill fill) {
  std::unique_ptr<TIFF, void (*)(TIFF*)> t(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (!t) throw std::runtime_error("cannot write " + path.string());
  TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  auto pixel = [&](int x, int y, int c) {
    return static_cast<unsigned char>(std::lround(value(fill, x, y, c, width, height) * 255));
  };
  if (tiled) {
    TIFFSetField(t.get(), TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t.get(), TIFFTAG_TILELENGTH, 16);
  } else {
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, 4);  // as the strips below are cut
  }
  // Writes the directory with its strip or tile arrays deferred, then reselects directory 0 for
  // the pixel writes, so the directory comes before the image data in the file.
  if (directory_first) {
    TIFFDeferStrileArrayWriting(t.get());
    TIFFWriteCheck(t.get(), tiled ? 1 : 0, "render_files");
    TIFFWriteDirectory(t.get());
    TIFFSetDirectory(t.get(), 0);
  }
  if (tiled) {
    std::vector<unsigned char> tile(16 * 16 * 3);
    // Tiles are always 16 by 16; pixels past the image edge are written as 0.
    for (int ty = 0; ty < height; ty += 16)
      for (int tx = 0; tx < width; tx += 16) {
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c)
              tile[(y * 16 + x) * 3 + c] =
                  (tx + x < width && ty + y < height) ? pixel(tx + x, ty + y, c) : 0;
        TIFFWriteTile(t.get(), tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0,
                      0);
      }
  } else {
    constexpr int kRows = 4;
    std::vector<unsigned char> strip(static_cast<std::size_t>(width) * 3 * kRows);
    for (int y0 = 0; y0 < height; y0 += kRows) {
      // The last strip may be shorter: a height of 10 gives strips of 4, 4 and 2 rows, and only
      // the 2 rows' bytes are encoded.
      const int rows = std::min(kRows, height - y0);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c)
            strip[(static_cast<std::size_t>(y) * width + x) * 3 + c] = pixel(x, y0 + y, c);
      TIFFWriteEncodedStrip(t.get(), static_cast<uint32_t>(y0 / kRows), strip.data(),
                            static_cast<tmsize_t>(rows) * width * 3);
    }
  }
  if (directory_first) {
    // Fills in the deferred offset and byte-count arrays now that the data is written.
    TIFFForceStrileArrayWriting(t.get());
  }
}

Span exr_chunk(const fs::path& path, int index) {
  exr_context_t ctx = nullptr;
  if (exr_start_read(&ctx, path.c_str(), nullptr) != EXR_ERR_SUCCESS)
    throw std::runtime_error("cannot read " + path.string());
  exr_attr_box2i_t dw{};
  int32_t lines = 1;
  exr_get_data_window(ctx, 0, &dw);
  // lines is the number of scanlines per chunk (16 with ZIP, 1 uncompressed), so chunk index
  // starts at scanline dw.min.y + index * lines.
  exr_get_scanlines_per_chunk(ctx, 0, &lines);
  exr_chunk_info_t ci{};
  const exr_result_t rv = exr_read_scanline_chunk_info(ctx, 0, dw.min.y + index * lines, &ci);
  exr_finish(&ctx);
  if (rv != EXR_ERR_SUCCESS) throw std::runtime_error("no chunk " + std::to_string(index));
  return {ci.data_offset, ci.packed_size};
}

std::uint64_t exr_offset_table(const fs::path& path) {
  exr_context_t ctx = nullptr;
  if (exr_start_read(&ctx, path.c_str(), nullptr) != EXR_ERR_SUCCESS)
    throw std::runtime_error("cannot read " + path.string());
  int32_t chunks = 0;
  // With 3 chunks and the first chunk's data at byte 100, the table starts at 100 - 8 - 24 = 68: 8
  // bytes per table entry plus the 8-byte leader.
  exr_get_chunk_count(ctx, 0, &chunks);
  exr_finish(&ctx);
  // The table sits right before the first chunk, whose leader (line and size) precedes its data.
  return exr_chunk(path, 0).offset - 8 - 8 * static_cast<std::uint64_t>(chunks);
}

void copy(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Shortens the file to size bytes (or pads it with zeros), as a writer stopped mid-file would
// leave it.
void cut(const fs::path& path, std::uint64_t size) {
  fs::resize_file(path, size);
}

// Overwrites in place without truncating; a range running past the end lengthens the file.
void zero(const fs::path& path, std::uint64_t offset, std::uint64_t size) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  const std::vector<char> zeros(size, 0);
  f.write(zeros.data(), static_cast<std::streamsize>(size));
  // A failed open, seek or write all leave the stream failed, so each of them ends in this throw.
  if (!f) throw std::runtime_error("cannot change " + path.string());
}

}  // namespace talvex::test::renders
