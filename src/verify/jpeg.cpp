// JPEG: libjpeg reads the entropy-coded data to the end-of-image marker and warns when the file
// ends before it; `full` also runs the inverse transform and looks at the pixels.
#include <cstdio>
// libjpeg's header needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <memory>
#include <string>
#include <vector>

#include "verify/formats.h"

namespace talvex::verify {
namespace {

// base must stay the first member: libjpeg hands back only the jpeg_error_mgr pointer, and the
// callbacks cast it to the whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  bool ended_early = false;
  bool corrupt = false;
};

// Fatal errors jump back into check_jpeg's setjmp instead of taking libjpeg's default exit.
void on_error(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Warnings come with a negative level. An early end of file sets ended_early, and any other
// warning marks the data corrupt.
void on_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace output
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  if (err->base.msg_code == JWRN_JPEG_EOF)
    err->ended_early = true;
  else
    err->corrupt = true;
}

struct Decompress {
  jpeg_decompress_struct info{};
  ~Decompress() { jpeg_destroy_decompress(&info); }
};

}  // namespace

void check_jpeg(const char* path, Depth depth, talvex_verify_result& out) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
  if (!file) {
    set_problem(out, "cannot be opened");
    return;
  }
  ErrorManager err;
  Decompress d;
  d.info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  std::vector<JSAMPLE> row;
  std::vector<ChannelStats> stats;
  // Armed before the first libjpeg call. After a jump, ended_early picks the message: a missing
  // end of image, or otherwise an unreadable header.
  if (setjmp(err.jump)) {
    set_problem(out, err.ended_early ? "no end of image" : "no readable header");
    return;
  }
  jpeg_create_decompress(&d.info);
  jpeg_stdio_src(&d.info, file.get());
  jpeg_read_header(&d.info, TRUE);
  out.width = static_cast<int>(d.info.image_width);
  out.height = static_cast<int>(d.info.image_height);
  set_channels(out, d.info.num_components == 1   ? "Y"
                    : d.info.num_components == 4 ? "C,M,Y,K"
                                                 : "R,G,B");
  if (depth == Depth::structure) {
    // Entropy-decodes every coefficient without the inverse transform, which is enough to reach
    // the end marker or raise the early-EOF warning.
    jpeg_read_coefficients(&d.info);
  } else {
    jpeg_start_decompress(&d.info);
    const std::size_t channels = static_cast<std::size_t>(d.info.output_components);
    row.resize(d.info.output_width * channels);
    stats.resize(channels);
    // Reads one scanline at a time into the single reused row and feeds each one to the
    // per-channel stats.
    while (d.info.output_scanline < d.info.output_height) {
      JSAMPROW rows[1] = {row.data()};
      jpeg_read_scanlines(&d.info, rows, 1);
      scan_interleaved(stats, Sample::u8, row.data(), d.info.output_width);
    }
  }
  jpeg_finish_decompress(&d.info);
  // Checked after finishing, so warnings from the trailing data are counted too.
  if (err.ended_early) {
    set_problem(out, "no end of image");
    return;
  }
  if (err.corrupt) {
    set_problem(out, "image data broken");
    return;
  }
  if (depth == Depth::pixels) finish_stats(stats, out);
}

}  // namespace talvex::verify
