// PNG: libpng walks every chunk to IEND with checksums enforced. The chunk walk passes through
// the compressed image data, so the rows are inflated either way; only `full` looks at them.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "verify/formats.h"

namespace talvex::verify {
namespace {

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void on_error(png_structp png, png_const_charp message) {
  static_cast<Reader*>(png_get_error_ptr(png))->error = message ? message : "";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

std::string channel_names(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
      return "Y";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "Y,A";
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return "R,G,B,A";
    default:
      return "R,G,B";
  }
}

std::string problem_of(const std::string& error) {
  if (error.find("CRC") != std::string::npos) return "broken chunk (checksum wrong)";
  // The default reader reports a short read as "Read Error".
  if (error.find("Read Error") != std::string::npos ||
      error.find("Not enough") != std::string::npos || error.find("EOF") != std::string::npos)
    return "no end of image";
  return "image data broken (" + error + ")";
}

}  // namespace

void check_png(const char* path, Depth depth, talvex_verify_result& out) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
  if (!file) {
    set_problem(out, "cannot be opened");
    return;
  }
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
  if (!r.png) return;
  r.info = png_create_info_struct(r.png);
  if (!r.info) return;
  std::vector<png_byte> rows;
  std::vector<ChannelStats> stats;
  if (setjmp(png_jmpbuf(r.png))) {
    set_problem(out, problem_of(r.error));
    return;
  }
  png_set_crc_action(r.png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_init_io(r.png, file.get());
  png_read_info(r.png, r.info);
  out.width = static_cast<int>(png_get_image_width(r.png, r.info));
  out.height = static_cast<int>(png_get_image_height(r.png, r.info));
  const int colour_type = png_get_color_type(r.png, r.info);
  const bool has_trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  set_channels(out, channel_names(colour_type) + (has_trns ? ",A" : ""));
  png_set_expand(r.png);
  const int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  const int channels = png_get_channels(r.png, r.info);
  const bool wide = png_get_bit_depth(r.png, r.info) == 16;
  const std::size_t row_bytes = png_get_rowbytes(r.png, r.info);
  // Interlaced rows are complete only after the last pass, so those keep the whole image.
  const std::size_t height = static_cast<std::size_t>(out.height);
  const bool whole_image = passes > 1 && depth == Depth::pixels;
  rows.resize(row_bytes * (whole_image ? height : 1));
  stats.resize(static_cast<std::size_t>(channels));
  if (channels == 2 || channels == 4) stats.back().alpha = true;
  const Sample type = wide ? Sample::u16 : Sample::u8;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t y = 0; y < height; ++y) {
      png_bytep row = rows.data() + (whole_image ? y * row_bytes : 0);
      png_read_row(r.png, row, nullptr);
      if (depth == Depth::pixels && !whole_image)
        scan_interleaved(stats, type, row, static_cast<std::size_t>(out.width));
    }
  }
  png_read_end(r.png, nullptr);
  if (depth != Depth::pixels) return;
  if (whole_image) scan_interleaved(stats, type, rows.data(), height * out.width);
  finish_stats(stats, out);
}

}  // namespace talvex::verify
