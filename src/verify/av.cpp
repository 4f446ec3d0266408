// Containers and DPX through FFmpeg: its demuxers read the index tables, its decoders the last
// group of pictures of a video and the one picture of a still.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "verify/formats.h"

namespace talvex::verify {
namespace {

struct CloseInput {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, CloseInput>;
struct FreeCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeScaler {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

Input open(const char* path, const char* format = nullptr) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  AVFormatContext* raw = nullptr;
  const AVInputFormat* forced = format ? av_find_input_format(format) : nullptr;
  if (avformat_open_input(&raw, path, forced, nullptr) < 0) return Input();
  return Input(raw);
}

int video_stream(AVFormatContext* ic) {
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return static_cast<int>(i);
  }
  return -1;
}

bool is_still_demuxer(const AVFormatContext* ic) {
  const std::string name = ic->iformat->name;
  return name == "image2" || (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
}

// Goes to the last key frame before the final half second: far enough back that an audio
// stream, whose every packet is a key frame, still has packets left to read.
void seek_near_end(AVFormatContext* ic) {
  if (ic->duration == AV_NOPTS_VALUE || ic->duration <= 0) return;
  const int64_t start = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
  const int64_t back = std::min<int64_t>(ic->duration, AV_TIME_BASE / 2);
  av_seek_frame(ic, -1, start + ic->duration - back, AVSEEK_FLAG_BACKWARD);
}

// Reads from near the end to the end of the file; false on a read error.
bool last_packets_read(AVFormatContext* ic) {
  seek_near_end(ic);
  std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
  int packets = 0;
  int rv = 0;
  while ((rv = av_read_frame(ic, pkt.get())) >= 0) {
    ++packets;
    av_packet_unref(pkt.get());
  }
  return rv == AVERROR_EOF && packets > 0;
}

// Decodes from the current read position to the end: the last group of pictures of a video, the
// only picture of a still. Answers the last picture decoded, or null when one failed.
std::unique_ptr<AVFrame, FreeFrame> decode_to_end(AVFormatContext* ic, int stream, bool& failed) {
  failed = true;
  const AVCodecParameters* par = ic->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    failed = false;  // nothing FFmpeg can judge
    return nullptr;
  }
  std::unique_ptr<AVCodecContext, FreeCodec> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0) return nullptr;
  dec->thread_count = 0;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return nullptr;
  std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FreeFrame> frame(av_frame_alloc());
  std::unique_ptr<AVFrame, FreeFrame> last(av_frame_alloc());
  int frames = 0;
  bool broken = false;
  auto drain = [&] {
    int rv;
    while ((rv = avcodec_receive_frame(dec.get(), frame.get())) >= 0) {
      ++frames;
      if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) broken = true;
      av_frame_unref(last.get());
      av_frame_move_ref(last.get(), frame.get());
    }
    if (rv != AVERROR(EAGAIN) && rv != AVERROR_EOF) broken = true;
  };
  int rv;
  while ((rv = av_read_frame(ic, pkt.get())) >= 0) {
    if (pkt->stream_index == stream) {
      if (avcodec_send_packet(dec.get(), pkt.get()) < 0) broken = true;
      drain();
    }
    av_packet_unref(pkt.get());
  }
  if (rv != AVERROR_EOF) broken = true;
  avcodec_send_packet(dec.get(), nullptr);
  drain();
  if (broken || frames == 0) return nullptr;
  failed = false;
  return last;
}

// Black, constant and NaN of a decoded picture, judged on 16-bit RGB(A).
void picture_stats(const AVFrame* f, talvex_verify_result& out) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const bool alpha = desc && (desc->flags & AV_PIX_FMT_FLAG_ALPHA);
  const AVPixelFormat to = alpha ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGB48LE;
  std::unique_ptr<SwsContext, FreeScaler> sws(
      sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                     f->height, to, SWS_POINT, nullptr, nullptr, nullptr));
  if (!sws) return;
  const int channels = alpha ? 4 : 3;
  std::vector<uint16_t> rgb(static_cast<std::size_t>(f->width) * f->height * channels);
  uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(rgb.data()), nullptr, nullptr, nullptr};
  int strides[4] = {f->width * channels * 2, 0, 0, 0};
  sws_scale(sws.get(), f->data, f->linesize, 0, f->height, planes, strides);
  std::vector<ChannelStats> stats(static_cast<std::size_t>(channels));
  if (alpha) stats.back().alpha = true;
  scan_interleaved(stats, Sample::u16, rgb.data(), static_cast<std::size_t>(f->width) * f->height);
  finish_stats(stats, out);
}

void describe(AVFormatContext* ic, int stream, talvex_verify_result& out) {
  if (stream < 0) return;
  const AVCodecParameters* par = ic->streams[stream]->codecpar;
  out.width = par->width;
  out.height = par->height;
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
  set_channels(out, name ? name : "");
}

// Everything after the container's own structure: the last packets read, and in full mode the
// last group of pictures (or the still) decoded.
void content(AVFormatContext* ic, Depth depth, bool still, talvex_verify_result& out) {
  const int stream = video_stream(ic);
  describe(ic, stream, out);
  if (depth == Depth::structure || stream < 0) {
    if (!last_packets_read(ic)) set_problem(out, "the last packets cannot be read");
    return;
  }
  if (!still) seek_near_end(ic);
  bool failed = false;
  auto picture = decode_to_end(ic, stream, failed);
  if (failed) {
    set_problem(out, still ? "pixel data does not decode" : "the last frames do not decode");
    return;
  }
  if (still && picture) picture_stats(picture.get(), out);
}

}  // namespace

void check_dpx(const char* path, Depth depth, talvex_verify_result& out) {
  Input ic = open(path, "dpx_pipe");
  if (!ic) {
    set_problem(out, "no readable header");
    return;
  }
  const int stream = video_stream(ic.get());
  describe(ic.get(), stream, out);
  // The decoder is what compares the header's image offset and size with the bytes present.
  bool failed = false;
  auto picture = stream < 0 ? nullptr : decode_to_end(ic.get(), stream, failed);
  if (failed || !picture) {
    set_problem(out, "image data cut short");
    return;
  }
  if (depth == Depth::pixels) picture_stats(picture.get(), out);
}

void check_mp4(const char* path, Depth depth, talvex_verify_result& out) {
  Input ic = open(path);
  if (!ic) {
    set_problem(out, "no index (moov) — the writer did not finish");
    return;
  }
  const std::int64_t size = file_size(path);
  long outside = 0, total = 0;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = ic->streams[i];
    const int n = avformat_index_get_entries_count(st);
    total += n;
    for (int k = 0; k < n; ++k) {
      const AVIndexEntry* e = avformat_index_get_entry(st, k);
      if (e && (e->pos < 0 || e->pos + e->size > size)) ++outside;
    }
  }
  if (outside > 0) {
    set_problem(out, std::to_string(outside) + " of " + std::to_string(total) +
                         " samples lie past the end of the file");
    return;
  }
  content(ic.get(), depth, false, out);
}

void check_matroska(const char* path, Depth depth, talvex_verify_result& out) {
  Input ic = open(path);
  if (!ic) {
    set_problem(out, "no readable header");
    return;
  }
  // The duration is written when the writer closes the file.
  if (ic->duration == AV_NOPTS_VALUE || ic->duration <= 0) {
    set_problem(out, "no duration — the writer did not finish");
    return;
  }
  content(ic.get(), depth, false, out);
}

void check_riff_audio(const char* path, Depth depth, talvex_verify_result& out) {
  Input ic = open(path);
  if (!ic || avformat_find_stream_info(ic.get(), nullptr) < 0) {
    set_problem(out, "no readable header");
    return;
  }
  // The outer chunk's size, patched in when the writer closes the file.
  unsigned char head[12] = {};
  avio_seek(ic->pb, 0, SEEK_SET);
  if (avio_read(ic->pb, head, sizeof head) != sizeof head) {
    set_problem(out, "no readable header");
    return;
  }
  const bool riff = std::memcmp(head, "RIFF", 4) == 0;
  const bool form = std::memcmp(head, "FORM", 4) == 0;
  if (riff || form) {
    const uint32_t declared = riff ? (uint32_t(head[4]) | uint32_t(head[5]) << 8 |
                                      uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24)
                                   : (uint32_t(head[4]) << 24 | uint32_t(head[5]) << 16 |
                                      uint32_t(head[6]) << 8 | uint32_t(head[7]));
    const std::int64_t size = file_size(path);
    if (declared == 0 || declared == 0xffffffffu) {
      set_problem(out, "no final size — the writer did not finish");
      return;
    }
    if (int64_t(declared) + 8 > size) {
      set_problem(out, "shorter than its header says (" + std::to_string(size) + " of " +
                           std::to_string(int64_t(declared) + 8) + " bytes)");
      return;
    }
  }
  content(ic.get(), depth, false, out);
}

void check_other(const char* path, Depth depth, talvex_verify_result& out) {
  Input ic = open(path);
  // Not a format FFmpeg knows: a user's own type, left to them.
  if (!ic) return;
  out.checked = 1;
  if (avformat_find_stream_info(ic.get(), nullptr) < 0) {
    set_problem(out, "no readable stream");
    return;
  }
  const bool still = is_still_demuxer(ic.get());
  if (!still && (ic->duration == AV_NOPTS_VALUE || ic->duration <= 0)) {
    set_problem(out, "no duration — the writer did not finish");
    return;
  }
  content(ic.get(), depth, still, out);
}

}  // namespace talvex::verify
