// libavcodec encoding of the test picture and the key-picture normalisation.
#include "platform/host/emulator/emu_encoder.h"
#include "platform/host/emulator/emu_heap.h"
#include "platform/host/emulator/emu_host_limits.h"
#include "platform/host/emulator/emu_stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

// libx265 keeps a few small blocks of every encoder it opens until the process
// ends; sanitizer builds that use the emulator are told so here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
// The codec libraries synchronise their own worker threads in code built
// without the race detector, which therefore cannot see those hand-overs.
extern "C" const char* __tsan_default_suppressions() { return "race:libx265.so\nrace:libx264.so\n"; }

namespace emu {

std::string stream_format::key() const {
  char text[320];
  std::snprintf(text, sizeof text,
                "%d/%d/%dx%d/%d:%d/g%d/s%d/b%llu/q%d/rc%d:%llu:%d/qp%d~%d/p%d/d%d:%d:%d/f%d%d%d%d/sar%d:%d",
                int(codec), stream, width, height, fps_num, fps_den, gop, slices,
                static_cast<unsigned long long>(bitrate), quality, int(rc),
                static_cast<unsigned long long>(vbr_floor), cbr_stable, qp_min, qp_max, profile, int(deblock),
                deblock_alpha, deblock_beta, int(hflip), int(vflip), int(rotate), int(monochrome), sar_num, sar_den);
  return text;
}

uint64_t stream_format::target_bitrate() const {
  if (rc == rate_mode::vbr && vbr_floor < bitrate) return (vbr_floor + bitrate) / 2;
  return bitrate;
}

std::vector<std::pair<const uint8_t*, size_t>> split_annexb(const uint8_t* data, size_t size) {
  std::vector<std::pair<const uint8_t*, size_t>> units;
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;  // trailing zeros belong to the next start code
        units.emplace_back(data + start, end - start);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < size) units.emplace_back(data + start, size - start);
  return units;
}

namespace {

constexpr uint8_t start_code[4] = {0, 0, 0, 1};

// Our user-data SEI: a fixed UUID (no zero bytes, so no emulation prevention is
// needed) and a short ASCII label.
const uint8_t sei_uuid[16] = {0x65, 0x6e, 0x63, 0x6f, 0x64, 0x65, 0x72, 0x64,
                              0x2d, 0x65, 0x6d, 0x75, 0x6c, 0x61, 0x74, 0x65};

void append_unit(std::vector<uint8_t>& out, const uint8_t* nal, size_t len) {
  out.insert(out.end(), start_code, start_code + 4);
  out.insert(out.end(), nal, nal + len);
}

std::vector<uint8_t> make_sei(emu_codec codec, int stream) {
  char label[48];
  int n = std::snprintf(label, sizeof label, "encoderd emulated encoder, stream %d", stream);
  std::vector<uint8_t> nal;
  if (codec == emu_codec::h264) {
    nal.push_back(0x06);
  } else {
    nal.push_back(39 << 1);  // prefix SEI
    nal.push_back(0x01);
  }
  nal.push_back(5);  // user data unregistered
  nal.push_back(uint8_t(16 + n));
  nal.insert(nal.end(), sei_uuid, sei_uuid + 16);
  nal.insert(nal.end(), label, label + n);
  nal.push_back(0x80);
  return nal;
}

int nal_type(emu_codec codec, const uint8_t* nal) {
  return codec == emu_codec::h264 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
}
bool is_filler(emu_codec codec, int type) { return codec == emu_codec::h264 ? type == 12 : type == 38; }
bool is_vcl(emu_codec codec, int type) { return codec == emu_codec::h264 ? (type >= 1 && type <= 5) : type < 32; }
// Parameter-set order of a key picture: VPS, SPS, PPS.
int param_rank(emu_codec codec, int type) {
  if (codec == emu_codec::h264) return type == 7 ? 1 : type == 8 ? 2 : -1;
  return type == 32 ? 0 : type == 33 ? 1 : type == 34 ? 2 : -1;
}

// Constant bit rate the way the SoC keeps it: a picture that comes out under
// its share of the rate is padded with filler data after its last slice, once
// the pictures before it have made up for any overshoot.
struct cbr_padding {
  emu_codec codec;
  double share = 0;   // bytes per picture
  double credit = 0;  // bytes the stream is behind its rate

  void apply(encoded_picture& pic) {
    if (share <= 0 || pic.pieces.empty()) return;
    size_t size = 0;
    for (const auto& p : pic.pieces) size += p.size();
    credit += share - double(size);
    // Start code, header, trailing byte.
    const size_t overhead = codec == emu_codec::h264 ? 6 : 7;
    if (credit < double(overhead + 1)) return;
    size_t payload = size_t(credit) - overhead;
    std::vector<uint8_t>& last = pic.pieces.back();
    last.insert(last.end(), start_code, start_code + 4);
    if (codec == emu_codec::h264) {
      last.push_back(12);
    } else {
      last.push_back(38 << 1);
      last.push_back(0x01);
    }
    last.insert(last.end(), payload, 0xff);
    last.push_back(0x80);
    credit -= double(payload + overhead);
  }
};

struct normaliser {
  emu_codec codec;
  int stream;
  std::vector<uint8_t> params[3];  // last seen VPS, SPS, PPS
  bool stamp = false;              // room for the hand-off stamp before the first slice

  // Rebuilds one encoder packet into SoC-shaped pieces.
  encoded_picture run(const uint8_t* data, size_t size, bool key) {
    encoded_picture pic;
    pic.key = key;
    std::vector<std::pair<const uint8_t*, size_t>> slices, fillers;
    for (auto [nal, len] : split_annexb(data, size)) {
      if (len == 0) continue;
      int type = nal_type(codec, nal);
      int rank = param_rank(codec, type);
      if (rank >= 0) {
        params[rank].assign(nal, nal + len);
      } else if (is_vcl(codec, type)) {
        slices.emplace_back(nal, len);
      } else if (is_filler(codec, type) && !slices.empty()) {
        fillers.emplace_back(nal, len);  // constant bit rate padding, kept after the last slice
      }
    }
    for (size_t i = 0; i < slices.size(); ++i) {
      std::vector<uint8_t> piece;
      if (i == 0 && key) {
        for (const auto& p : params)
          if (!p.empty()) append_unit(piece, p.data(), p.size());
        std::vector<uint8_t> sei = make_sei(codec, stream);
        append_unit(piece, sei.data(), sei.size());
      }
      if (i == 0 && stamp) {
        size_t at = 0;
        std::vector<uint8_t> sei = stamp_sei(codec == emu_codec::h265, at);
        pic.stamp_at = piece.size() + sizeof start_code + at;
        append_unit(piece, sei.data(), sei.size());
      }
      append_unit(piece, slices[i].first, slices[i].second);
      if (i + 1 == slices.size())
        for (const auto& f : fillers) append_unit(piece, f.first, f.second);
      pic.pieces.push_back(std::move(piece));
    }
    return pic;
  }
};

struct codec_handle {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~codec_handle() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(err, text, sizeof text);
  return text;
}

const char* h264_profile_name(int profile) {
  switch (profile) {
    case 0: return "baseline";
    case 1: return "main";
    case 2: return "high";
    default: return nullptr;
  }
}

// Rate control, qp limits, profile and the rest of the stream's settings as
// the codec library's own parameters.
std::string codec_params(const stream_format& f, bool live) {
  uint64_t ceiling = std::max<uint64_t>(f.bitrate, 64000);
  uint64_t target = std::max<uint64_t>(f.target_bitrate(), 32000);
  // CBR keeps the rate over a buffer of cbr_stable quarter seconds; VBR may
  // spend up to a second of its ceiling at once.
  uint64_t buffer = f.rc == rate_mode::cbr ? ceiling * uint64_t(std::clamp(f.cbr_stable, 1, 10)) / 4 : ceiling;
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "keyint=%d:min-keyint=%d:scenecut=0:bframes=0:rc-lookahead=0:slices=%d:repeat-headers=1:"
                        "aud=0:bitrate=%llu:vbv-maxrate=%llu:vbv-bufsize=%llu",
                        f.gop, f.gop, f.slices, static_cast<unsigned long long>(target / 1000),
                        static_cast<unsigned long long>(ceiling / 1000), static_cast<unsigned long long>(buffer / 1000));
  std::string p(text, size_t(std::max(0, n)));
  if (f.qp_min >= 0) p += ":qpmin=" + std::to_string(std::clamp(f.qp_min, 0, 51));
  if (f.qp_max >= 0) p += ":qpmax=" + std::to_string(std::clamp(f.qp_max, std::max(0, f.qp_min), 51));
  if (f.codec == emu_codec::h264) {
    p += ":sliced-threads=0:force-cfr=1";
    // The SoC pads constant bit rate H.264 itself (HRD filler); VBR has none.
    if (f.rc == rate_mode::cbr) p += ":nal-hrd=cbr";
  } else {
    p += ":open-gop=0:info=0:log-level=error:ctu=" + std::to_string(h265_ctu_size);
    if (f.rc == rate_mode::cbr) p += ":strict-cbr=1";
    // x265 cuts slices only with its row-parallel coding, which needs a pool
    // of worker threads: without one it writes past its buffers. With more
    // than one worker, a picture of several slices now and then waits for
    // rows that never come, and its encoder stalls for good. So a picture
    // of several slices has exactly one worker and one picture in flight;
    // a live stream of one slice needs no pool at all.
    if (f.slices > 1)
      p += ":frame-threads=1:pools=1";
    else if (live)
      p += ":frame-threads=1:pools=none";
  }
  // Both libraries take the two offsets as "a,b": alpha (x265's tC) first.
  // The parameter string splits its options at ':'.
  if (f.deblock)
    p += ":deblock=" + std::to_string(f.deblock_alpha) + "," + std::to_string(f.deblock_beta);
  else
    p += ":no-deblock=1";
  return p;
}

bool open_encoder(const stream_format& f, codec_handle& h, std::string& err, bool live = false) {
  const char* name = f.codec == emu_codec::h264 ? "libx264" : f.codec == emu_codec::h265 ? "libx265" : "mjpeg";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) {
    err = std::string("encoder ") + name + " not found";
    return false;
  }
  h.ctx = avcodec_alloc_context3(codec);
  AVCodecContext* c = h.ctx;
  c->width = f.width;
  c->height = f.height;
  c->time_base = AVRational{f.fps_den, f.fps_num};
  c->framerate = AVRational{f.fps_num, f.fps_den};
  c->pix_fmt = f.codec == emu_codec::mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  c->sample_aspect_ratio = AVRational{std::max(1, f.sar_num), std::max(1, f.sar_den)};
  c->max_b_frames = 0;
  c->gop_size = f.gop;
  c->keyint_min = f.gop;
  if (live) c->thread_count = 1;  // frame threads would hold pictures back
  if (f.codec == emu_codec::mjpeg) {
    // Quality 90 of the SoC's JPEG engine is close to a fixed qscale of 3.
    int q = std::clamp(2 + (100 - f.quality) / 10, 2, 31);
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * q;
    c->qmin = c->qmax = q;
    // The SoC's engine codes with the standard Huffman tables and writes a
    // luma and a chroma quantiser table, as RTP/JPEG carries them; the library
    // would make Huffman tables of its own and write one shared table.
    av_opt_set(c->priv_data, "huffman", "default", 0);
    av_opt_set_int(c->priv_data, "force_duplicated_matrix", 1, 0);
  } else {
    // The library wrappers read the rates and the aspect ratio from the
    // context; the parameter string says the rates again in the library's
    // own units.
    c->bit_rate = int64_t(std::max<uint64_t>(f.target_bitrate(), 32000));
    c->rc_max_rate = int64_t(std::max<uint64_t>(f.bitrate, 64000));
    c->rc_buffer_size = int(std::min<int64_t>(c->rc_max_rate, INT32_MAX));
    const char* key = f.codec == emu_codec::h264 ? "x264-params" : "x265-params";
    // The fastest preset has no CABAC or 8x8 transform, which would make every
    // stream baseline whatever profile it asks for.
    av_opt_set(c->priv_data, "preset", f.codec == emu_codec::h264 ? "superfast" : "ultrafast", 0);
    if (f.codec == emu_codec::h264)
      if (const char* profile = h264_profile_name(f.profile)) av_opt_set(c->priv_data, "profile", profile, 0);
    av_opt_set(c->priv_data, key, codec_params(f, live).c_str(), 0);
  }
  int r = avcodec_open2(c, codec, nullptr);
  if (r < 0) {
    err = std::string("open ") + name + ": " + av_error_text(r);
    return false;
  }
  h.frame = av_frame_alloc();
  h.packet = av_packet_alloc();
  h.frame->format = c->pix_fmt;
  h.frame->width = f.width;
  h.frame->height = f.height;
  if ((r = av_frame_get_buffer(h.frame, 0)) < 0) {
    err = "frame buffer: " + av_error_text(r);
    return false;
  }
  return true;
}

cbr_padding make_padding(const stream_format& f) {
  cbr_padding pad{f.codec};
  // x264 pads constant bit rate by itself; x265 does not.
  if (f.codec == emu_codec::h265 && f.rc == rate_mode::cbr && f.bitrate > 0)
    pad.share = double(f.bitrate) / 8.0 * f.fps_den / f.fps_num;
  return pad;
}

int loop_length(const stream_format& f) {
  int fps = std::max(1, f.fps_num / std::max(1, f.fps_den));
  int min_frames = 2 * fps;
  if (f.codec == emu_codec::mjpeg) return min_frames;
  int gop = std::max(1, f.gop);
  int gops = (min_frames + gop - 1) / gop;
  return std::max(1, gops) * gop;
}

}  // namespace

std::shared_ptr<const encoded_loop> encode_loop(const stream_format& asked, std::string& err, const loop_stop& stop) {
  const stream_format f = as_made(asked);
  if (f.width <= 0 || f.height <= 0 || f.width > 8192 || f.height > 8192 || f.fps_num <= 0 || f.fps_den <= 0) {
    err = "bad stream format";
    return nullptr;
  }
  codec_handle h;
  if (!open_encoder(f, h, err)) return nullptr;
  auto loop = std::make_shared<encoded_loop>();
  normaliser norm{f.codec, f.stream, {}, picture_stamps()};
  cbr_padding pad = make_padding(f);
  std::vector<uint8_t> scratch;
  int frames = loop_length(f);
  auto drain = [&]() -> int {
    for (;;) {
      int r = avcodec_receive_packet(h.ctx, h.packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      bool key = (h.packet->flags & AV_PKT_FLAG_KEY) != 0;
      encoded_picture pic;
      if (f.codec == emu_codec::mjpeg) {
        pic.key = true;
        pic.pieces.emplace_back(h.packet->data, h.packet->data + h.packet->size);
      } else {
        pic = norm.run(h.packet->data, size_t(h.packet->size), key);
        pad.apply(pic);
      }
      // Kept for the whole run: no spare capacity from the appends.
      for (auto& p : pic.pieces) {
        p.shrink_to_fit();
        loop->total_bytes += p.size();
      }
      if (!pic.pieces.empty()) loop->pictures.push_back(std::move(pic));
      av_packet_unref(h.packet);
    }
  };
  for (int i = 0; i < frames; ++i) {
    if (stop && stop()) {
      err = "stopped";
      return nullptr;
    }
    av_frame_make_writable(h.frame);
    draw_stream_picture(f, h.frame->data[0], h.frame->linesize[0], h.frame->data[1], h.frame->data[2],
                        h.frame->linesize[1], i, scratch);
    h.frame->pts = i;
    int r = avcodec_send_frame(h.ctx, h.frame);
    if (r < 0 || (r = drain()) < 0) {
      err = "encode: " + av_error_text(r);
      return nullptr;
    }
  }
  avcodec_send_frame(h.ctx, nullptr);
  if (int r = drain(); r < 0) {
    err = "flush: " + av_error_text(r);
    return nullptr;
  }
  if (loop->pictures.empty() || !loop->pictures.front().key) {
    err = "encoder produced no key picture first";
    return nullptr;
  }
  return loop;
}

struct live_encoder::impl {
  codec_handle h;
  normaliser norm;
  cbr_padding pad;
  std::vector<uint8_t> scratch;
};

live_encoder::live_encoder(const stream_format& format) : format_(format) {}
live_encoder::~live_encoder() { delete d_; }

bool live_encoder::open(std::string& err) {
  format_ = as_made(format_);
  delete d_;
  d_ = new impl{{}, normaliser{format_.codec, format_.stream, {}, picture_stamps()}, make_padding(format_), {}};
  if (!open_encoder(format_, d_->h, err, true)) {
    delete d_;
    d_ = nullptr;
    return false;
  }
  return true;
}

bool live_encoder::begin_picture(int n, uint8_t* planes[3], int strides[2]) {
  if (!d_) return false;
  AVFrame* f = d_->h.frame;
  if (av_frame_make_writable(f) < 0) return false;
  draw_stream_picture(format_, f->data[0], f->linesize[0], f->data[1], f->data[2], f->linesize[1], n, d_->scratch);
  planes[0] = f->data[0];
  planes[1] = f->data[1];
  planes[2] = f->data[2];
  strides[0] = f->linesize[0];
  strides[1] = f->linesize[1];
  return true;
}

bool live_encoder::end_picture(int n, std::vector<encoded_picture>& out) {
  codec_handle& h = d_->h;
  h.frame->pts = n;
  if (avcodec_send_frame(h.ctx, h.frame) < 0) return false;
  for (;;) {
    int r = avcodec_receive_packet(h.ctx, h.packet);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return false;
    encoded_picture pic;
    if (format_.codec == emu_codec::mjpeg) {
      pic.key = true;
      pic.pieces.emplace_back(h.packet->data, h.packet->data + h.packet->size);
    } else {
      pic = d_->norm.run(h.packet->data, size_t(h.packet->size), (h.packet->flags & AV_PKT_FLAG_KEY) != 0);
      d_->pad.apply(pic);
    }
    av_packet_unref(h.packet);
    if (!pic.pieces.empty()) out.push_back(std::move(pic));
  }
}

namespace {
// A few formats stay encoded so that restarted cycles replay at once. Never
// destroyed: workers may outlive static destruction.
std::mutex& cache_mutex = *new std::mutex;
auto& loop_cache = *new std::list<std::pair<std::string, std::shared_ptr<const encoded_loop>>>;
std::atomic<size_t> loops_encoding{0};

std::string cache_key(const stream_format& format) { return format.key() + (picture_stamps() ? "/stamped" : ""); }
}  // namespace

std::shared_ptr<const encoded_loop> get_encoded_loop(const stream_format& format, std::string& err,
                                                     const loop_stop& stop) {
  std::string key = cache_key(format);
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    for (auto it = loop_cache.begin(); it != loop_cache.end(); ++it) {
      if (it->first == key) {
        loop_cache.splice(loop_cache.begin(), loop_cache, it);
        return loop_cache.front().second;
      }
    }
  }
  ++loops_encoding;
  auto loop = encode_loop(format, err, stop);
  // The encoder's frames and lookahead are freed by now; the arena would keep
  // their pages for the rest of the run.
  give_back_freed_heap();
  --loops_encoding;
  if (!loop) return nullptr;
  std::lock_guard<std::mutex> lock(cache_mutex);
  loop_cache.emplace_front(key, loop);
  while (loop_cache.size() > max_cached_loops) loop_cache.pop_back();
  return loop;
}

bool loop_cached(const stream_format& format) {
  std::string key = cache_key(format);
  std::lock_guard<std::mutex> lock(cache_mutex);
  for (const auto& entry : loop_cache)
    if (entry.first == key) return true;
  return false;
}

loop_cache_size cached_loop_size() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  loop_cache_size out;
  out.encoding = loops_encoding.load();
  for (const auto& entry : loop_cache) {
    ++out.loops;
    out.bytes += entry.second->total_bytes;
  }
  return out;
}

}  // namespace emu
