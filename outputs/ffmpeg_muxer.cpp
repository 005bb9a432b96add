// ffmpeg_muxer: drives one libavformat output context for an output slot.
#include "outputs/ffmpeg_muxer.h"
#include "outputs/output_carry.h"

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "core/config/config.h"
#include "core/log.h"
#include "core/url_secrets.h"
#include "outputs/server_sinks.h"
#include "outputs/shared_frame.h"
#include "platform/clock.h"
#include "platform/hwtimer.h"
#include "platform/paths.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int io_buffer_bytes = 8192;
constexpr int64_t push_io_timeout_us = 5000000;
constexpr AVRational ticks_90k = {1, 90000};
constexpr int64_t mend_log_period_us = 10000000;

AVCodecID audio_codec_id(int code) {
  switch (code) {
    case audio_codec_mp3: return AV_CODEC_ID_MP3;
    case audio_codec_mp2: return AV_CODEC_ID_MP2;
    case audio_codec_ac3: return AV_CODEC_ID_AC3;
    case audio_codec_alaw: return AV_CODEC_ID_PCM_ALAW;
    case audio_codec_ulaw: return AV_CODEC_ID_PCM_MULAW;
    case audio_codec_opus: return AV_CODEC_ID_OPUS;
    default: return AV_CODEC_ID_AAC;
  }
}

AVCodecID video_codec_id(int code) {
  switch (code) {
    case codec_id_h264: return AV_CODEC_ID_H264;
    case codec_id_h265: return AV_CODEC_ID_HEVC;
    case codec_id_mjpeg: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
  }
}

bool set_extradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return true;
  par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  memcpy(par->extradata, bytes.data(), bytes.size());
  par->extradata_size = int(bytes.size());
  return true;
}

std::string av_error_text(int code) {
  char text[1024];
  av_strerror(code, text, sizeof text);
  return text;
}

// The TS outputs write in whole 188-byte packets: ts_once packets per write,
// capped where one write would no longer fit the 8192-byte buffer.
int ts_buffer_size(int ts_chunk) {
  if (ts_chunk > 8271) return 8084;
  int size = ts_chunk / 188 * 188;
  return size < 188 ? 188 : size;
}

// An interleaving output keeps a copy of what it is lent; a reference to the
// frame's shared copy spares it one of its own.
void refer_to_shared_copy(AVPacket* pkt, const uint8_t* data, size_t length) {
  uint8_t* copied = nullptr;
  if (AVBufferRef* ref = shared_frame_scope::reference(data, length, copied)) {
    pkt->buf = ref;
    pkt->data = copied;
  }
}

}  // namespace

void ffmpeg_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_INFO);
    avformat_network_init();
  });
}

std::unique_ptr<i_muxer> create_ffmpeg_muxer() {
  ffmpeg_init_once();
  return std::make_unique<ffmpeg_muxer>();
}

ffmpeg_muxer::ffmpeg_muxer() = default;

ffmpeg_muxer::~ffmpeg_muxer() { release(); }

int ffmpeg_muxer::interrupt_cb(void* opaque) {
  auto* self = static_cast<ffmpeg_muxer*>(opaque);
  int64_t deadline = self->io_deadline_us_.load(std::memory_order_relaxed);
  return deadline > 0 && platform::clock().monotonic_us() > deadline;
}

int ffmpeg_muxer::write_cb(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<ffmpeg_muxer*>(opaque);
  self->tail_told_ = 0;
  if (self->row_->rtp_write)
    self->row_->rtp_write(self->params_.index, buf, size, self->instants_.of(buf, size_t(size)));
  else
    self->row_->write(self->params_.index, buf, size);
  return 0;
}

void ffmpeg_muxer::arm_io_deadline() {
  io_deadline_us_.store(platform::clock().monotonic_us() + push_io_timeout_us, std::memory_order_relaxed);
}

int ffmpeg_muxer::open(const muxer_params& params) {
  release();
  if (!params.sample_rate || !params.channels || !params.audio_bitrate || !params.width || !params.height ||
      !params.frame_rate || !params.video_bitrate)
    return -1;
  params_ = params;
  row_ = &output_info(params.type);
  if (output_refusal(params_)) return muxer_open_unsupported;
  const char* step = "";
  int result = open_steps(step);
  if (result < 0) {
    // Steps that have their own log line leave step null.
    if (step)
      log_error("muxer %d,type:%d: %s failed: %s", params_.index, params_.type, step, av_error_text(result).c_str());
    release();
    return -1;
  }
  return 0;
}

int ffmpeg_muxer::open_steps(const char*& step) {
  const AVOutputFormat* format = output_format(*row_);
  int r = 0;
  AVIOInterruptCB interrupt = {interrupt_cb, this};

  if (row_->route == byte_route::callback) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(io_buffer_bytes));
    if (!buffer) return (step = "io buffer", AVERROR(ENOMEM));
    int declared = params_.type == output_ts ? ts_buffer_size(params_.ts_chunk) : row_->buffer_size;
    io_ = avio_alloc_context(buffer, declared, 1, this, nullptr, write_cb, nullptr);
    if (!io_) {
      av_free(buffer);
      return (step = "io context", AVERROR(ENOMEM));
    }
  } else if (row_->route == byte_route::files) {
    target_ = platform::box_path(params_.url);
    platform::make_parent_dirs(target_);
  } else {
    target_ = params_.url;
  }

  if (params_.type == output_rtmp) {
    // A client connection: FFmpeg's RTMP "timeout" option would make it
    // listen instead, so the time-out is our interrupt callback's deadline,
    // re-armed before every blocking call.
    AVDictionary* opts = nullptr;
    av_dict_set_int(&opts, "rw_timeout", push_io_timeout_us, 0);
    arm_io_deadline();
    r = avio_open2(&io_, target_.c_str(), AVIO_FLAG_WRITE, &interrupt, &opts);
    av_dict_free(&opts);
    if (r < 0) {
      log_error("avio_open failed %s %p", mask_url_secrets(target_, "***").c_str(), static_cast<void*>(io_));
      return (step = nullptr, r);
    }
  }

  r = avformat_alloc_output_context2(&ctx_, format, nullptr, target_.empty() ? nullptr : target_.c_str());
  if (r < 0 || !ctx_) {
    log_error("avformat_alloc_output_context2 failed");
    return (step = nullptr, r < 0 ? r : AVERROR(ENOMEM));
  }
  if (params_.type == output_rtmp) ctx_->interrupt_callback = interrupt;
  if (io_) {
    ctx_->pb = io_;
    if (row_->route == byte_route::callback) ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // A stream libavformat cannot create is left out.
  if (row_->ts_stream) {
    add_ts_stream();
  } else {
    if (row_->has_video && !params_.audio_only) add_video_stream();
    if (row_->has_audio && params_.audio_enabled) add_audio_stream();
  }
  ctx_->max_interleave_delta = 500000;
  if (params_.carry) ctx_->opaque = &params_.carry->ts;  // the own TS muxer takes it up
  av_dump_format(ctx_, 0, target_.c_str(), 1);

  if (!io_ && !(ctx_->oformat->flags & AVFMT_NOFILE)) {
    step = "file open";
    r = avio_open(&ctx_->pb, target_.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return r;
  }

  AVDictionary* opts = nullptr;
  row_->options(params_, ctx_, &opts);
  if (params_.type == output_rtmp) arm_io_deadline();
  if (row_->begin) row_->begin(params_.index, params_.verdict);
  step = "header write";
  r = avformat_write_header(ctx_, &opts);
  av_dict_free(&opts);
  if (r < 0) return r;
  header_written_ = true;
  guard_.reset(ctx_->nb_streams);
  instants_ = rtp_instants{};
  // With one stream the interleaving queue hands each packet straight back
  // in the order it came, so such an output skips it (and the frame's copy).
  direct_ = row_->direct_write || ctx_->nb_streams == 1;

  if (row_->sends_sdp) {
    std::vector<char> sdp(16384);
    step = "sdp";
    r = av_sdp_create(&ctx_, 1, sdp.data(), int(sdp.size()));
    if (r < 0) return r;
    store_sdp(params_.index, params_.type == output_rtp_video, params_.type == output_rtp_ts, sdp.data(),
              int(strlen(sdp.data())), params_.verdict);
  }
  return 0;
}

bool ffmpeg_muxer::add_video_stream() {
  AVCodecID id = video_codec_id(params_.video_codec);
  if (id == AV_CODEC_ID_NONE) return false;
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (!st) return false;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = id;
  par->bit_rate = params_.video_bitrate;
  par->width = params_.width;
  par->height = params_.height;
  if (id == AV_CODEC_ID_MJPEG) {
    par->format = AV_PIX_FMT_YUV420P;
    par->color_range = AVCOL_RANGE_JPEG;
  }
  if (id == AV_CODEC_ID_HEVC && row_->packet_durations) par->codec_tag = MKTAG('h', 'v', 'c', '1');
  set_extradata(par, params_.video_extradata);
  if (row_->pid_time_base) {
    st->id = params_.video_pid;
    st->time_base = ticks_90k;
  } else {
    st->time_base = AVRational{1, params_.frame_rate};
  }
  st->avg_frame_rate = st->r_frame_rate = AVRational{params_.frame_rate, 1};
  video_ = st;
  return true;
}

bool ffmpeg_muxer::add_audio_stream() {
  AVCodecID id = audio_codec_id(params_.audio_codec);
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (!st) return false;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = id;
  par->bit_rate = params_.audio_bitrate;
  av_channel_layout_default(&par->ch_layout, params_.channels);
  par->sample_rate = params_.sample_rate;
  par->frame_size = id == AV_CODEC_ID_MP3 ? 1152 : 1024;
  set_extradata(par, params_.audio_extradata);
  if (row_->pid_time_base) {
    st->id = params_.audio_pid;
    st->time_base = ticks_90k;
  } else {
    st->time_base = AVRational{1, params_.sample_rate};
  }
  audio_codec_id_ = id;
  audio_ = st;
  return true;
}

bool ffmpeg_muxer::add_ts_stream() {
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (!st) return false;
  st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
  st->codecpar->codec_id = AV_CODEC_ID_MPEG2TS;  // RTP payload type 33
  data_ = st;
  return true;
}

// Every output starts at one second, unless the slot carries its times on
// from its last container: then they follow on from the last one written.
void ffmpeg_muxer::set_origin(int64_t pts) {
  if (origin_set_) return;
  const output_carry* carry = params_.carry;
  const bool follow_on = carry && carry->has_time;
  origin_ = pts - (follow_on ? carry->next_time : 90000);
  audio_floor_ = follow_on ? carry->audio_end : INT64_MIN;
  origin_set_ = true;
}

// Where the next container's times begin: after this packet and its frame.
void ffmpeg_muxer::carry_time(const AVStream* st, int64_t t) {
  output_carry* carry = params_.carry;
  if (!carry) return;
  int64_t next = av_rescale_q(t + frame_ticks(st), st->time_base, ticks_90k);
  if (!carry->has_time || next > carry->next_time) carry->next_time = next;
  if (st == audio_ && (!carry->has_time || next > carry->audio_end)) carry->audio_end = next;
  carry->has_time = true;
}

int64_t ffmpeg_muxer::stream_time(AVStream* st, int64_t relative, int64_t& last) {
  int64_t t = av_rescale_q(relative, ticks_90k, st->time_base);
  if (last != AV_NOPTS_VALUE && t <= last) t = last + 1;
  last = t;
  return t;
}

// A packet's duration in fragmented MP4 when no packet of its stream follows
// it (the output closes). libavformat takes the duration of a fragment's last
// sample from the packet, and one that reaches past the next packet makes it
// rewrite that packet's timestamps, or abort at a later fragment; every other
// packet waits for the next and takes the step to it (write_with_duration).
// So: the step from the stream's previous packet, at most one frame, less an
// eighth for the jitter of the capture clocks.
int64_t ffmpeg_muxer::duration(int64_t t, int64_t previous, int64_t frame) {
  int64_t step = previous == AV_NOPTS_VALUE || t - previous > frame ? frame : t - previous;
  return step - step / 8;
}

int64_t ffmpeg_muxer::frame_ticks(const AVStream* st) const {
  int samples = audio_codec_frame_samples(params_.audio_codec);
  if (params_.audio_codec == audio_codec_mp3 && params_.sample_rate <= 24000) samples /= 2;  // MPEG-2 rates
  AVRational frame = st == video_ ? AVRational{1, params_.frame_rate} : AVRational{samples, params_.sample_rate};
  int64_t ticks = av_rescale_q(1, frame, st->time_base);
  return ticks < 1 ? 1 : ticks;
}

AVPacket* ffmpeg_muxer::blank_packet() {
  if (!packet_) packet_ = av_packet_alloc();
  return packet_;
}

// A packet moved by less than a frame is jitter of the capture clocks and is
// mended quietly. One moved by a frame or more is a fault upstream (a clock
// that went back, a stalled input): the first is logged at once, then one
// line every 10 s at most, with the count since the last line.
void ffmpeg_muxer::note_mended(const AVPacket* pkt, int64_t moved) {
  if (moved < frame_ticks(ctx_->streams[pkt->stream_index])) return;
  ++far_moves_;
  int64_t now = platform::clock().monotonic_us();
  if (now < next_mend_log_us_) return;
  next_mend_log_us_ = now + mend_log_period_us;
  log_error("muxer %d,type:%d: %llu packet(s) whose timestamps the container would refuse were moved later"
            " (stream %d, dts now %lld)",
            params_.index, params_.type, static_cast<unsigned long long>(far_moves_ - far_moves_logged_),
            pkt->stream_index, static_cast<long long>(pkt->dts));
  far_moves_logged_ = far_moves_;
}

// The interleaving queue takes the packet's reference and leaves it blank;
// av_write_frame leaves it to us.
int ffmpeg_muxer::write_packet(AVPacket* pkt) {
  if (!guard_.mend(ctx_, pkt)) note_mended(pkt, guard_.last_move());
  if (row_->rtp_write) {
    // The RTP muxer has put the stream on the RTP clock.
    const AVStream* st = ctx_->streams[pkt->stream_index];
    instants_.first_frame(origin_ + av_rescale_q(pkt->pts, st->time_base, ticks_90k),
                          uint32_t(st->time_base.den / st->time_base.num));
  }
  if (params_.type == output_rtmp) arm_io_deadline();
  int r = direct_ ? av_write_frame(ctx_, pkt) : av_interleaved_write_frame(ctx_, pkt);
  av_packet_unref(pkt);
  return r;
}

int ffmpeg_muxer::write_video(const uint8_t* data, size_t length, int kind, int64_t pts) {
  if (!ctx_) return -1;
  if (params_.audio_only || !video_) return 0;
  set_origin(pts);
  if (pts < origin_) return 0;
  int64_t relative = pts - origin_;
  AVPacket* pkt = blank_packet();
  if (!pkt) return AVERROR(ENOMEM);
  pkt->data = const_cast<uint8_t*>(data);
  pkt->size = int(length);
  if (!direct_) refer_to_shared_copy(pkt, data, length);
  pkt->stream_index = video_->index;
  int64_t previous = last_video_;
  pkt->pts = pkt->dts = stream_time(video_, relative, last_video_);
  carry_time(video_, pkt->dts);
  if (kind == frame_kind_key) pkt->flags |= AV_PKT_FLAG_KEY;
  int r = row_->packet_durations ? write_with_duration(held_video_, pkt, previous, frame_ticks(video_))
                                  : write_packet(pkt);
  if (r < 0) log_error("%s", av_error_text(r).c_str());
  else frame_written();
  return r;
}

// The TS output keeps whole chunks of ts_chunk bytes for UDP, SRT and the
// recorder, so a frame's last packets would wait in the write buffer for the
// next frame. The HTTP clients get them at once instead, as the frame's tail;
// the buffer itself is left as it is.
void ffmpeg_muxer::frame_written() {
  auto web = current_http_sinks();
  auto hook = web->ts_frame_end;
  if (params_.type != output_ts || !io_ || !hook) return;
  uint8_t* end = io_->buf_ptr > io_->buf_ptr_max ? io_->buf_ptr : io_->buf_ptr_max;
  size_t held = size_t(end - io_->buffer);
  if (held < tail_told_) held = tail_told_;
  hook(params_.index, io_->buffer + tail_told_, held - tail_told_);
  tail_told_ = held;
}

int ffmpeg_muxer::write_audio(const uint8_t* data, size_t length, int64_t pts) {
  if (!params_.audio_enabled) return 0;
  if (!ctx_) return -1;
  if (!audio_) return 0;
  if (audio_codec_id_ == AV_CODEC_ID_AAC && (row_->strip_adts || box_cfg().vmix_compatible)) {
    if (length <= 7) return 0;
    data += 7;  // the ADTS header; these containers carry raw AAC
    length -= 7;
  }
  // The first picture sets the times where sound before it cannot stay.
  // Following on from the last container, such sound could place the
  // pictures before where the last container's ended. FLV refuses a packet
  // stamped before the first one it wrote: on a slow machine the sound runs
  // ahead of the pictures, and a first picture stamped before the sound
  // written first failed the output at every key picture.
  if (!origin_set_ && video_ && ((params_.carry && params_.carry->has_time) || row_->flv_family)) return 0;
  set_origin(pts);
  if (pts < origin_) return 0;
  int64_t relative = pts - origin_;
  // FLV refuses a packet stamped before the first one it wrote, and the audio
  // trails the pictures: what was heard before the first picture is left out.
  if (row_->flv_family && relative < 90000) return 0;
  // Sound from before where the last container's ended would go back in time.
  if (relative < audio_floor_) return 0;
  AVPacket* pkt = blank_packet();
  if (!pkt) return AVERROR(ENOMEM);
  pkt->data = const_cast<uint8_t*>(data);
  pkt->size = int(length);
  if (!direct_) refer_to_shared_copy(pkt, data, length);
  pkt->stream_index = audio_->index;
  int64_t previous = last_audio_;
  pkt->pts = pkt->dts = stream_time(audio_, relative, last_audio_);
  carry_time(audio_, pkt->dts);
  pkt->flags |= AV_PKT_FLAG_KEY;
  int r = row_->packet_durations ? write_with_duration(held_audio_, pkt, previous, frame_ticks(audio_))
                                  : write_packet(pkt);
  if (r >= 0 && params_.audio_only) frame_written();
  return r;
}

// The packet held before this one leaves with the step to this one as its
// duration, so neither jitter of the capture clocks nor a stream running at
// another rate than its output names can make a duration reach past the next
// packet; this one waits in turn. The result is that of the write made.
int ffmpeg_muxer::write_with_duration(held_packet& h, AVPacket* pkt, int64_t previous, int64_t frame) {
  int r = 0;
  if (h.held) r = write_held(h, pkt->dts - h.pkt->dts);  // stream_time keeps a stream's times rising
  if (!h.pkt) h.pkt = av_packet_alloc();
  int kept = h.pkt ? av_packet_make_refcounted(pkt) : AVERROR(ENOMEM);
  if (kept < 0) {
    av_packet_unref(pkt);
    return kept;
  }
  h.fallback = duration(pkt->dts, previous, frame);
  av_packet_move_ref(h.pkt, pkt);
  h.held = true;
  return r;
}

int ffmpeg_muxer::write_held(held_packet& h, int64_t duration) {
  h.held = false;
  h.pkt->duration = duration;
  return write_packet(h.pkt);
}

int ffmpeg_muxer::write_data(const uint8_t* data, size_t length) {
  if (!ctx_ || !data_) return -1;
  AVPacket* pkt = blank_packet();
  if (!pkt) return AVERROR(ENOMEM);
  pkt->data = const_cast<uint8_t*>(data);
  pkt->size = int(length);
  pkt->stream_index = data_->index;
  // The capture clock, steady (a wall-clock step must not send the
  // timestamps backwards and stall the interleaving queue) and the one the
  // pictures' and sound's RTP times follow.
  pkt->pts = pkt->dts = av_rescale_q(int64_t(platform::hwtimer_ticks()), ticks_90k, data_->time_base);
  return write_packet(pkt);
}

int ffmpeg_muxer::flush() {
  if (!ctx_) return -1;
  av_interleaved_write_frame(ctx_, nullptr);
  if (ctx_->pb) avio_flush(ctx_->pb);
  return 0;
}

void ffmpeg_muxer::release() {
  if (ctx_) {
    if (params_.type == output_rtmp) arm_io_deadline();
    for (held_packet* h : {&held_video_, &held_audio_})
      if (header_written_ && h->held) write_held(*h, h->fallback);
    if (header_written_ && ctx_->nb_streams > 0) av_write_trailer(ctx_);
    // What the trailer flushed (the audio after the last picture) leaves for
    // the HTTP clients now; it would wait for the next cycle's first picture.
    if (auto web = current_http_sinks(); header_written_ && params_.type == output_ts && web->ts_frame_end)
      web->ts_frame_end(params_.index, nullptr, 0);
    if (row_ && row_->route != byte_route::callback && !io_ && ctx_->pb &&
        !(ctx_->oformat->flags & AVFMT_NOFILE))
      avio_closep(&ctx_->pb);
    ctx_->pb = nullptr;
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }
  if (io_) {
    if (row_ && row_->route == byte_route::callback) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    } else {
      avio_closep(&io_);
    }
  }
  io_deadline_us_.store(0, std::memory_order_relaxed);
  av_packet_free(&packet_);
  for (held_packet* h : {&held_video_, &held_audio_}) {
    av_packet_free(&h->pkt);
    *h = held_packet{};
  }
  video_ = audio_ = data_ = nullptr;
  header_written_ = false;
  direct_ = false;
  last_video_ = last_audio_ = AV_NOPTS_VALUE;
  next_mend_log_us_ = 0;
  far_moves_ = far_moves_logged_ = 0;
  origin_set_ = false;
  origin_ = 0;
  audio_floor_ = INT64_MIN;
  tail_told_ = 0;
}
