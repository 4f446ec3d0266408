// FFmpeg and libjpeg work behind the module seam: metadata text and one-frame thumbnails.
#include "media/module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace talvex {
namespace {
namespace fs = std::filesystem;

// ---- owners for the C handles ------------------------------------------------------------

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// AVDictionary is handed around by address, so it gets a small owner of its own.
class Options {
 public:
  Options() = default;
  ~Options() { av_dict_free(&_dict); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  AVDictionary** address() { return &_dict; }

 private:
  AVDictionary* _dict = nullptr;
};

// Removes a file on scope exit unless kept, so a half-written thumbnail never stays behind.
class FileRemover {
 public:
  explicit FileRemover(fs::path path) : _path(std::move(path)) {}
  ~FileRemover() {
    if (!_kept) ::unlink(_path.c_str());
  }
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  void keep() { _kept = true; }

 private:
  fs::path _path;
  bool _kept = false;
};

// FFmpeg would otherwise print demuxer and decoder complaints about every odd file.
void silence_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Only local files may be read: a playlist or reference file dropped into a watched folder must
// not make the program fetch addresses of its choosing, and a name like "http:x" stays a name.
// The stream information is read only as far as `read_info` says.
FormatPtr open_container(const std::string& path) {
  Options options;
  if (av_dict_set(options.address(), "protocol_whitelist", "file", 0) < 0) return {};
  // One file is one file: the image demuxers would read "take{2}.dpx", "a?.tif" or "f%03d.png"
  // as the pattern of a numbered sequence.
  if (av_dict_set(options.address(), "pattern_type", "none", 0) < 0) return {};
  const std::string url = "file:" + path;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, url.c_str(), nullptr, options.address()) < 0) return {};
  return FormatPtr(raw);
}

FormatPtr open_media(const std::string& path) {
  FormatPtr ctx = open_container(path);
  if (!ctx || avformat_find_stream_info(ctx.get(), nullptr) < 0) return {};
  return ctx;
}

int first_stream(const AVFormatContext& ctx, AVMediaType type) {
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    if (ctx.streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  }
  return -1;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The decoder FFmpeg picks by default for the stream, by short name; "" without one.
std::string decoder_name(const AVStream& stream) {
  const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
  if (!decoder || !decoder->name) return {};
  return decoder->name;
}

// ---- text ---------------------------------------------------------------------------------

// num / den written with `decimals` places, rounded half to even on the exact quotient, so
// ties are decided on the true value and not on its nearest binary double.
std::string format_ratio(std::int64_t num, std::int64_t den, int decimals) {
  bool negative = (num < 0) != (den < 0);
  std::uint64_t n = num < 0 ? 0 - static_cast<std::uint64_t>(num) : num;
  std::uint64_t d = den < 0 ? 0 - static_cast<std::uint64_t>(den) : den;
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::uint64_t scaled = n / d * scale;
  std::uint64_t rest = n % d;
  for (std::uint64_t unit = scale / 10; unit > 0; unit /= 10) {
    rest *= 10;  // rest < d, and every divisor here is below 2^32
    scaled += rest / d * unit;
    rest %= d;
  }
  if (rest * 2 > d || (rest * 2 == d && scaled % 2 == 1)) ++scaled;
  std::string text;
  if (negative && scaled != 0) text += '-';
  text += std::to_string(scaled / scale);
  if (decimals > 0) {
    const std::string fraction = std::to_string(scaled % scale);
    text += '.';
    text.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
    text += fraction;
  }
  return text;
}

std::string size_line(std::uintmax_t bytes) {
  constexpr std::int64_t kib = 1024, mib = 1048576, gib = 1073741824;
  const auto b = static_cast<std::int64_t>(bytes);
  if (b < mib) return "⚖️ Size: " + format_ratio(b, kib, 1) + " KB\n";
  if (b < gib) return "⚖️ Size: " + format_ratio(b, mib, 1) + " MB\n";
  return "⚖️ Size: " + format_ratio(b, gib, 2) + " GB\n";
}

std::string two_digits(std::int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string duration_line(std::int64_t microseconds) {
  const std::int64_t seconds = microseconds / AV_TIME_BASE;
  const std::int64_t hours = seconds / 3600, minutes = seconds % 3600 / 60, rest = seconds % 60;
  if (hours > 0) {
    return "⏱ Duration: " + two_digits(hours) + ":" + two_digits(minutes) + ":" + two_digits(rest) +
           "\n";
  }
  return "⏱ Duration: " + two_digits(minutes) + ":" + two_digits(rest) + "\n";
}

// ---- thumbnail ----------------------------------------------------------------------------

// The whole part of a time in microseconds; nothing for values no timestamp can hold.
std::optional<std::int64_t> whole(double microseconds) {
  if (!std::isfinite(microseconds) || std::fabs(microseconds) >= 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(microseconds);
}

struct Target {
  bool ok = true;                     // false: the value cannot name a time at all
  std::optional<std::int64_t> micro;  // empty: decode from the start without seeking
};

Target choose_target(const AVFormatContext& ctx, const AVStream& stream, double value,
                     bool is_percentage, bool is_frame) {
  const bool known = ctx.duration != AV_NOPTS_VALUE;
  const std::int64_t duration = ctx.duration;
  Target target;
  if (is_frame) {
    double fps = 24.0;
    if (stream.avg_frame_rate.num != 0 && stream.avg_frame_rate.den != 0 &&
        av_q2d(stream.avg_frame_rate) > 0) {
      fps = av_q2d(stream.avg_frame_rate);
    }
    target.micro = whole(value / fps * 1000000.0);
    if (target.micro && known && *target.micro > duration) target.micro = duration / 2;
  } else if (!known || duration == 0) {
    return target;
  } else if (is_percentage) {
    target.micro = whole(static_cast<double>(duration) * std::clamp(value, 0.0, 100.0) / 100.0);
  } else {
    target.micro = whole(value * 1000000.0);
    if (target.micro && *target.micro > duration) target.micro = duration / 2;
  }
  target.ok = target.micro.has_value();
  return target;
}

// The video stream's packets from the demuxer's read position; those looked at ahead of the
// decoder are kept until it takes them.
class VideoPackets {
 public:
  VideoPackets(AVFormatContext& ctx, int stream) : _ctx(ctx), _stream(stream) {}

  // The packet `i` places ahead, or null at the end of the input.
  const AVPacket* peek(std::size_t i) {
    while (_ahead.size() <= i) {
      PacketPtr packet = read();
      if (!packet) return nullptr;
      _ahead.push_back(std::move(packet));
    }
    return _ahead[i].get();
  }

  PacketPtr take() {
    if (_ahead.empty()) return read();
    PacketPtr packet = std::move(_ahead.front());
    _ahead.pop_front();
    return packet;
  }

 private:
  PacketPtr read() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return {};
    while (av_read_frame(&_ctx, packet.get()) >= 0) {
      if (packet->stream_index == _stream) return packet;
      av_packet_unref(packet.get());
    }
    return {};
  }

  AVFormatContext& _ctx;
  int _stream;
  std::deque<PacketPtr> _ahead;
};

// The type of the first picture NAL unit of an HEVC packet in length-prefixed (mp4) form; -1
// when it cannot be read.
int hevc_picture_type(const AVCodecParameters& par, const AVPacket& packet) {
  if (par.extradata_size < 23 || par.extradata[0] != 1) return -1;
  const int length_size = (par.extradata[21] & 3) + 1;
  for (int at = 0; at + length_size < packet.size;) {
    std::uint32_t length = 0;
    for (int k = 0; k < length_size; ++k) length = length << 8 | packet.data[at + k];
    at += length_size;
    if (length == 0 || length > static_cast<std::uint32_t>(packet.size - at)) return -1;
    const int type = (packet.data[at] >> 1) & 0x3f;
    if (type < 32) return type;
    at += static_cast<int>(length);
  }
  return -1;
}

// Whether the HEVC key frame the decoding starts at is also the first picture the decoder shows.
// Then it can be decoded alone, without the several pictures its reordering would otherwise wait
// for. That holds unless a packet soon after it is shown earlier: a leading picture. Those of a
// random-access point (RASL) are dropped by the decoder when it starts there, so they do not
// count. Only HEVC: there every picture is whole in one packet, while H.264 may split a frame
// into two field packets.
bool key_frame_shows_first(VideoPackets& packets, const AVCodecParameters& par) {
  if (par.codec_id != AV_CODEC_ID_HEVC) return false;
  const AVPacket* key = packets.peek(0);
  if (!key || !(key->flags & AV_PKT_FLAG_KEY) || key->pts == AV_NOPTS_VALUE) return false;
  const int key_type = hevc_picture_type(par, *key);
  const bool drops_rasl = key_type >= 16 && key_type <= 23;
  const std::size_t window = 16 + static_cast<std::size_t>(std::max(0, par.video_delay));
  for (std::size_t i = 1; i <= window; ++i) {
    const AVPacket* next = packets.peek(i);
    if (!next) break;
    if (next->pts == AV_NOPTS_VALUE) return false;
    if (next->pts >= key->pts) continue;
    const int type = drops_rasl ? hevc_picture_type(par, *next) : -1;
    if (type != 8 && type != 9) return false;
  }
  return true;
}

// The first frame a decoder gives from the read position, or null. `open_decoder` gives a fresh
// decoder each time it is called.
FramePtr decode_first_frame(VideoPackets& packets, const AVCodecParameters& par,
                            const std::function<CodecPtr()>& open_decoder) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return {};
  if (key_frame_shows_first(packets, par)) {
    CodecPtr alone = open_decoder();
    if (!alone) return {};
    if (avcodec_send_packet(alone.get(), packets.peek(0)) >= 0 &&
        avcodec_send_packet(alone.get(), nullptr) >= 0 &&
        avcodec_receive_frame(alone.get(), frame.get()) == 0) {
      return frame;
    }
    // A key frame that does not decode alone: the ordinary way below, from the same packet.
  }
  CodecPtr codec = open_decoder();
  if (!codec) return {};
  while (PacketPtr packet = packets.take()) {
    const int sent = avcodec_send_packet(codec.get(), packet.get());
    packet.reset();
    // A damaged packet is skipped: a later one may still decode.
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) return {};
    const int got = avcodec_receive_frame(codec.get(), frame.get());
    if (got == 0) return frame;
    if (got == AVERROR_EOF) return {};
  }
  // End of input: the decoder may still hold pictures it was reordering.
  avcodec_send_packet(codec.get(), nullptr);
  for (int i = 0; i < 256; ++i) {
    const int got = avcodec_receive_frame(codec.get(), frame.get());
    if (got == 0) return frame;
    if (got == AVERROR_EOF || got == AVERROR(EAGAIN)) break;
  }
  return {};
}

// ---- picture memory -----------------------------------------------------------------------

// A 2160p picture takes tens of megabytes, and one thumbnail needs several (an HEVC decoder that
// starts at a key frame invents the pictures it refers to). Taken from malloc they are zeroed
// once more and then faulted in page by page, which cost far more than the decoding itself. Fresh
// mappings come zeroed, in large pages where the kernel offers them, and are filled in one call.
class PageMemory {
 public:
  PageMemory() = default;
  explicit PageMemory(std::size_t size) {
    // Large pages only for pictures that fill at least one; a small one keeps small pages.
    constexpr std::size_t large = 2u << 20, small = 4096;
    const bool use_large = size >= large;
    const std::size_t unit = use_large ? large : small;
    const std::size_t length = (size + unit - 1) / unit * unit;
    // Over-allocated by one large page, then trimmed to a large-page boundary on both ends.
    const std::size_t extra = use_large ? large : 0;
    void* raw =
        ::mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    auto* base = static_cast<std::uint8_t*>(raw);
    const auto at = reinterpret_cast<std::uintptr_t>(base);
    auto* start = use_large ? base + ((large - at % large) % large) : base;
    if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
    if (std::uint8_t* end = start + length; end < base + length + extra) {
      ::munmap(end, static_cast<std::size_t>(base + length + extra - end));
    }
    _data = start;
    _size = length;
#ifdef MADV_HUGEPAGE
    if (use_large) ::madvise(_data, _size, MADV_HUGEPAGE);  // a hint: all works without
#endif
#ifdef MADV_POPULATE_WRITE
    ::madvise(_data, _size, MADV_POPULATE_WRITE);  // older kernels: faulted in on first use
#endif
  }
  ~PageMemory() {
    release();
  }
  PageMemory(PageMemory&& other) noexcept
      : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)) {}
  PageMemory& operator=(PageMemory&& other) noexcept {
    if (this != &other) {
      release();
      _data = std::exchange(other._data, nullptr);
      _size = std::exchange(other._size, 0);
    }
    return *this;
  }

  std::uint8_t* data() const {
    return _data;
  }
  std::size_t size() const {
    return _size;
  }
  // Hands the mapping over to whoever unmaps it later.
  std::uint8_t* release_ownership() {
    _size = 0;
    return std::exchange(_data, nullptr);
  }

 private:
  void release() {
    if (_data) ::munmap(_data, _size);
    _data = nullptr;
  }
  std::uint8_t* _data = nullptr;
  std::size_t _size = 0;
};

void unmap_buffer(void* opaque, std::uint8_t* data) {
  ::munmap(data, reinterpret_cast<std::size_t>(opaque));
}

// The decoder's pictures in page memory; what FFmpeg allocates itself stays as it is. Planes are
// laid out as FFmpeg's own allocator lays them out: dimensions and line sizes aligned as the
// decoder asks, one block for all planes, the same padding after it.
int page_get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (ctx->codec_type != AVMEDIA_TYPE_VIDEO || !ctx->codec ||
      !(ctx->codec->capabilities & AV_CODEC_CAP_DR1) || !desc ||
      (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) ||
      frame->width <= 0 || frame->height <= 0) {
    return avcodec_default_get_buffer2(ctx, frame, flags);
  }
  const auto format = static_cast<AVPixelFormat>(frame->format);
  int w = frame->width, h = frame->height;
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(ctx, &w, &h, align);
  int linesize[4] = {};
  // Widened by its lowest set bit until every line size meets its alignment.
  for (bool aligned = false; !aligned;) {
    if (av_image_fill_linesizes(linesize, format, w) < 0) return AVERROR(EINVAL);
    aligned = true;
    for (int i = 0; i < 4; ++i) {
      if (align[i] > 0 && linesize[i] % align[i] != 0) aligned = false;
    }
    if (!aligned) w += w & ~(w - 1);
  }
  std::ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
  std::size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0) return AVERROR(EINVAL);
  // Each plane followed by the padding FFmpeg's own pool gives it, so a decoder that writes a
  // little past a plane never reaches the next one.
  std::size_t total = 0;
  std::size_t offsets[4] = {};
  for (int i = 0; i < 4; ++i) {
    offsets[i] = total;
    if (sizes[i] > 0) total += (sizes[i] + 16 + 64 - 1 + 63) / 64 * 64;
  }
  // Small pictures cost little either way, and FFmpeg's pool saves them a mapping each.
  if (total < (1u << 20)) return avcodec_default_get_buffer2(ctx, frame, flags);
  PageMemory memory(total);
  if (!memory.data()) return AVERROR(ENOMEM);
  const std::size_t mapped = memory.size();
  std::uint8_t* base = memory.data();
  frame->buf[0] = av_buffer_create(base, mapped, unmap_buffer, reinterpret_cast<void*>(mapped), 0);
  if (!frame->buf[0]) return AVERROR(ENOMEM);
  memory.release_ownership();
  for (int i = 0; i < 4; ++i) {
    frame->data[i] = sizes[i] > 0 ? base + offsets[i] : nullptr;
    frame->linesize[i] = sizes[i] > 0 ? linesize[i] : 0;
  }
  frame->extended_data = frame->data;
  return 0;
}

// Tightly packed 8-bit RGB of the frame at its own size.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  PageMemory pixels;
};

std::optional<RgbImage> to_rgb(const AVFrame& frame) {
  const int w = frame.width, h = frame.height;
  if (w <= 0 || h <= 0 || w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION) return std::nullopt;
  // The conversion runs in horizontal slices on all cores; 2160p, 10-bit above all, is costly.
  SwsPtr sws(sws_alloc_context());
  if (!sws || av_opt_set_int(sws.get(), "srcw", w, 0) < 0 ||
      av_opt_set_int(sws.get(), "srch", h, 0) < 0 ||
      av_opt_set_int(sws.get(), "src_format", frame.format, 0) < 0 ||
      av_opt_set_int(sws.get(), "dstw", w, 0) < 0 || av_opt_set_int(sws.get(), "dsth", h, 0) < 0 ||
      av_opt_set_int(sws.get(), "dst_format", AV_PIX_FMT_RGB24, 0) < 0 ||
      av_opt_set_int(sws.get(), "sws_flags", SWS_BILINEAR, 0) < 0 ||
      av_opt_set_int(sws.get(), "threads", 0, 0) < 0 ||
      sws_init_context(sws.get(), nullptr, nullptr) < 0) {
    return std::nullopt;
  }
  // Use the matrix and range the frame declares (BT.709 for HD video) rather than the default.
  int *inv_table = nullptr, *table = nullptr;
  int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
  if (frame.colorspace != AVCOL_SPC_UNSPECIFIED &&
      sws_getColorspaceDetails(sws.get(), &inv_table, &src_range, &table, &dst_range, &brightness,
                               &contrast, &saturation) >= 0) {
    if (frame.color_range == AVCOL_RANGE_JPEG) src_range = 1;
    sws_setColorspaceDetails(sws.get(), sws_getCoefficients(frame.colorspace), src_range, table,
                             dst_range, brightness, contrast, saturation);
  }
  RgbImage image;
  image.width = w;
  image.height = h;
  // Rows padded to 64 bytes plus a spare row: the scaler's vector code may write a little past.
  image.stride = (static_cast<std::ptrdiff_t>(w) * 3 + 63) / 64 * 64;
  image.pixels = PageMemory(static_cast<std::size_t>(image.stride) * (h + 1));
  if (!image.pixels.data()) return std::nullopt;
  // The scaler writes into the image's own memory, which the frame only borrows.
  FramePtr out(av_frame_alloc());
  if (!out) return std::nullopt;
  out->buf[0] = av_buffer_create(
      image.pixels.data(), image.pixels.size(), [](void*, std::uint8_t*) {}, nullptr, 0);
  if (!out->buf[0]) return std::nullopt;
  out->format = AV_PIX_FMT_RGB24;
  out->width = w;
  out->height = h;
  out->data[0] = image.pixels.data();
  out->linesize[0] = static_cast<int>(image.stride);
  if (sws_scale_frame(sws.get(), out.get(), &frame) < 0) return std::nullopt;
  return image;
}

// libjpeg reports errors by calling error_exit, which must not return: jump back out of the
// library. Only trivially destructible objects live between setjmp and the jump.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}

bool write_jpeg(std::FILE* out, const RgbImage& image) {
  jpeg_compress_struct cinfo{};
  JpegError error{};
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.output_message = jpeg_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * image.stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// 32 lower-case hex digits of a version 4 UUID from the kernel's secure random source.
std::optional<std::string> uuid4_hex() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0f];
  }
  return hex;
}

// Writes the image as a new thumbnail file and answers its path, or "" with nothing left behind.
std::string save_thumbnail(const RgbImage& image) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return {};
  const std::optional<std::string> hex = uuid4_hex();
  if (!hex) return {};
  const fs::path path = dir / ("thumb_" + *hex + ".jpg");
  // Exclusive and private: the shared temporary directory is writable by everyone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  FileRemover remover(path);
  FilePtr file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    return {};
  }
  const bool written = write_jpeg(file.get(), image);
  if (std::fclose(file.release()) != 0 || !written) return {};
  remover.keep();
  return path.string();
}

std::string thumbnail_of(const std::string& path, double value, bool is_percentage, bool is_frame) {
  // A failed seek may leave the demuxer past its only frame (a single image read by a demuxer
  // made for sequences): then the file is opened again and decoded from the start.
  for (const bool seek : {true, false}) {
    FormatPtr ctx = open_media(path);
    if (!ctx) return {};
    const int index = first_stream(*ctx, AVMEDIA_TYPE_VIDEO);
    if (index < 0) return {};
    const AVStream& stream = *ctx->streams[index];

    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!decoder) return {};
    const auto open_decoder = [&]() -> CodecPtr {
      CodecPtr codec(avcodec_alloc_context3(decoder));
      if (!codec || avcodec_parameters_to_context(codec.get(), stream.codecpar) < 0) return {};
      codec->pkt_timebase = stream.time_base;
      // Automatic count, slice threads only: for the one frame wanted, frame threads add no
      // speed, only latency, since each of them first waits for a packet of its own.
      codec->thread_count = 0;
      codec->thread_type = FF_THREAD_SLICE;
      codec->get_buffer2 = page_get_buffer;
      if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return {};
      return codec;
    };

    const Target target = choose_target(*ctx, stream, value, is_percentage, is_frame);
    if (!target.ok) return {};
    // Decoders are opened after the seek, so none needs flushing.
    if (seek && target.micro &&
        av_seek_frame(ctx.get(), -1, *target.micro, AVSEEK_FLAG_BACKWARD) < 0) {
      continue;
    }

    VideoPackets packets(*ctx, index);
    FramePtr frame = decode_first_frame(packets, *stream.codecpar, open_decoder);
    if (!frame) return {};
    const std::optional<RgbImage> image = to_rgb(*frame);
    if (!image) return {};
    return save_thumbnail(*image);
  }
  return {};
}

// Whether the container's header already gave every stream value the metadata block shows.
// Reading the stream information would then decode frames (several, for H.264) only to confirm
// them: it fills in what a header left out and keeps what the demuxer set.
bool header_describes_streams(const AVFormatContext& ctx) {
  const int video = first_stream(ctx, AVMEDIA_TYPE_VIDEO);
  if (video >= 0) {
    const AVStream& stream = *ctx.streams[video];
    const AVCodecParameters& par = *stream.codecpar;
    if (par.codec_id == AV_CODEC_ID_NONE || par.width <= 0 || par.height <= 0) return false;
    if (stream.avg_frame_rate.num == 0 || stream.avg_frame_rate.den == 0) return false;
  }
  const int audio = first_stream(ctx, AVMEDIA_TYPE_AUDIO);
  if (audio >= 0 && ctx.streams[audio]->codecpar->codec_id == AV_CODEC_ID_NONE) return false;
  return video >= 0 || audio >= 0;
}

bool every_stream_has_duration(const AVFormatContext& ctx) {
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    if (ctx.streams[i]->duration == AV_NOPTS_VALUE) return false;
  }
  return ctx.nb_streams > 0;
}

// The container for its metadata: the full stream information only where the header leaves a
// shown value open. Where only the total is missing but every stream knows its duration (a WAV
// file), FFmpeg adds it up from those without reading far into the file first; a total guessed
// from the bit rate (ADTS) still needs the full reading.
FormatPtr open_for_metadata(const std::string& path) {
  FormatPtr ctx = open_container(path);
  if (!ctx) return {};
  if (header_describes_streams(*ctx)) {
    if (ctx->duration != AV_NOPTS_VALUE) return ctx;
    if (every_stream_has_duration(*ctx)) ctx->probesize = 32;  // FFmpeg's smallest: one packet
  }
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return {};
  return ctx;
}

std::string metadata_of(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return {};
  FormatPtr ctx = open_for_metadata(path);
  if (!ctx) return {};

  std::string text = "\n\n📊 Metadata:\n";
  text += size_line(size);
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) text += duration_line(ctx->duration);

  const int video = first_stream(*ctx, AVMEDIA_TYPE_VIDEO);
  if (video >= 0) {
    const AVStream& stream = *ctx->streams[video];
    text += "🎬 Resolution: " + std::to_string(stream.codecpar->width) + "x" +
            std::to_string(stream.codecpar->height) + "\n";
    const AVRational rate = stream.avg_frame_rate;
    if (rate.num != 0 && rate.den != 0) {
      text += "🎞 Framerate: " + format_ratio(rate.num, rate.den, 2) + " fps\n";
    }
    const std::string name = decoder_name(stream);
    if (!name.empty()) text += "📹 Video Codec: " + upper(name) + "\n";
  }
  const int audio = first_stream(*ctx, AVMEDIA_TYPE_AUDIO);
  if (audio >= 0) {
    const std::string name = decoder_name(*ctx->streams[audio]);
    if (!name.empty()) text += "🎵 Audio Codec: " + upper(name) + "\n";
  }
  return text;
}

void answer(const std::string& text, talvex_media_sink sink, void* context) {
  if (!text.empty()) sink(context, text.data(), text.size());
}

void metadata_entry(const char* path, talvex_media_sink sink, void* context) {
  try {
    silence_ffmpeg();
    answer(metadata_of(path), sink, context);
  } catch (...) {
  }
}

void thumbnail_entry(const char* path, double value, int is_percentage, int is_frame,
                     talvex_media_sink sink, void* context) {
  try {
    silence_ffmpeg();
    answer(thumbnail_of(path, value, is_percentage != 0, is_frame != 0), sink, context);
  } catch (...) {
  }
}

constexpr talvex_media_api kApi = {media_module::kVersion, metadata_entry, thumbnail_entry};

}  // namespace
}  // namespace talvex

extern "C" __attribute__((visibility("default"))) const talvex_media_api* talvex_media_entry() {
  return &talvex::kApi;
}
