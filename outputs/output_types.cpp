// The output table: container, byte route, streams and options of each output_type.
#include "outputs/output_types.h"

#include <string>

#include "core/config/config.h"
#include "core/log.h"
#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "outputs/hls_segment_buffer.h"
#include "outputs/mpegts/ts_format.h"
#include "outputs/muxer_output_router.h"
#include "outputs/server_sinks.h"
#include "platform/clock.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace {

void set_int(AVDictionary** opts, const char* key, int64_t value) { av_dict_set_int(opts, key, value, 0); }

// A callback output is not seekable, so libavformat would flush after every
// packet; the TS outputs write whole chunks of the declared buffer size instead.
void ts_options(const muxer_params& p, AVFormatContext* ctx, AVDictionary** opts) {
  ctx->flush_packets = 0;
  set_int(opts, "mpegts_transport_stream_id", p.ts_transport_stream_id);
  set_int(opts, "mpegts_pmt_start_pid", p.ts_pmt_start_pid);
  set_int(opts, "mpegts_start_pid", p.ts_start_pid);
  set_int(opts, "tables_version", p.ts_tables_version);
  // Zones -12..12 switch the time-and-date table on; 23 keeps it off.
  av_dict_set(opts, "time_zone", p.ts_tdt_enable ? "0" : "23", 0);
  set_int(opts, "mpegts_original_network_id", p.ts_original_network_id);
  set_int(opts, "mpegts_service_id", p.ts_service_id);
  if (p.ts_system_b) av_dict_set(opts, "mpegts_flags", "8", 0);  // DVB System B
  av_dict_set(&ctx->metadata, "service_name", p.ts_service_name.c_str(), 0);
  av_dict_set(&ctx->metadata, "service_provider", p.ts_service_provider.c_str(), 0);
  if (p.ts_muxrate > 0) {
    int64_t rate = int64_t(p.ts_muxrate) * 1000;
    set_int(opts, "muxrate", rate);
    ctx->max_delay = 2000000;
    av_dict_set(opts, "pcr_period", rate < 1500000 ? "5" : rate < 3000000 ? "3" : "2", 0);
    log_info("ts_bitrate:%d,%d*%d", int(rate), p.width, p.height);
    ctx->max_interleave_delta = 9000000;
  } else {
    ctx->max_delay = 300000;
  }
}

void rtmp_options(const muxer_params&, AVFormatContext* ctx, AVDictionary**) {
  av_dict_set_int(&ctx->metadata, "ali_abs_base_time", platform::realtime_ms(), 0);
}

void rtsp_options(const muxer_params&, AVFormatContext*, AVDictionary** opts) {
  av_dict_set(opts, "rtsp_transport", "tcp", 0);
}

// ctx->url is the playlist's real path: "<dir>/a.m3u8" gives the init file
// "a_init.mp4" beside it and the segments "<dir>/a-%d.m4s".
void hls_fmp4_options(const muxer_params&, AVFormatContext* ctx, AVDictionary** opts) {
  std::string url = ctx->url ? ctx->url : "";
  size_t slash = url.rfind('/');
  size_t dot = url.rfind('.');
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) dot = std::string::npos;
  std::string stem = url.substr(0, dot);
  std::string base = stem.substr(slash == std::string::npos ? 0 : slash + 1);
  av_dict_set(opts, "hls_segment_type", "fmp4", 0);
  av_dict_set(opts, "hls_flags", "delete_segments", 0);
  set_int(opts, "hls_time", box_cfg().hls_splitter_time);
  set_int(opts, "hls_list_size", box_cfg().hls_buffer_number);
  av_dict_set(opts, "hls_fmp4_init_filename", (base + "_init.mp4").c_str(), 0);
  av_dict_set(opts, "hls_segment_filename", (stem + "-%d.m4s").c_str(), 0);
}

void fmp4_options(const muxer_params&, AVFormatContext*, AVDictionary** opts) {
  av_dict_set(opts, "movflags", "frag_keyframe+dash+delay_moov+skip_sidx+skip_trailer", 0);
  av_dict_set(opts, "frag_size", "10485760", 0);
  av_dict_set(opts, "frag_duration", "1200000", 0);
}

void rtp_options(const muxer_params& p, AVFormatContext* ctx, AVDictionary** opts) {
  ctx->packet_size = p.audio_codec == audio_codec_opus ? 1350 : 1200;
  if (p.type == output_rtp_audio && p.sample_rate == 8000) {
    if (p.audio_codec == audio_codec_alaw) av_dict_set(opts, "payload_type", "8", 0);
    if (p.audio_codec == audio_codec_ulaw) av_dict_set(opts, "payload_type", "0", 0);
  }
}

void rtp_ts_options(const muxer_params&, AVFormatContext* ctx, AVDictionary**) { ctx->packet_size = 1500; }

void no_options(const muxer_params&, AVFormatContext*, AVDictionary**) {}

// The live outputs write each packet as it comes ("direct"): libavformat's
// interleaving queue lets a picture go only once an audio packet stamped later
// is queued, and the audio, which reaches the muxers a few frames after the
// pictures of the same instant, then held every picture back by as much. Each
// stream's timestamps still only go forward; the audio simply trails the
// pictures in the byte stream, as players and servers expect of a live source.
// The HLS fMP4 playlist writer keeps the queue: its files are not watched live.
//                name         format    route               buf   write                   begin                 video  audio  tsdat  pid    adts   direct dur    flv    sdp
const output_type_info rows[output_type_count] = {
    {"ts",        "mpegts", byte_route::callback, 8084, avio_write_ts,          nullptr,              true,  true,  false, true,  false, true,  false, false, false, ts_options},
    {"hls_ts",    "mpegts", byte_route::callback, 8084, avio_write_hls_segment, nullptr,              true,  true,  false, true,  false, true,  false, false, false, no_options},
    {"flv",       "flv",    byte_route::callback, 8192, avio_write_flv,         begin_flv_container,  true,  true,  false, false, true,  true,  false, true,  false, no_options},
    {"rtmp",      "flv",    byte_route::url,      0,    nullptr,                nullptr,              true,  true,  false, false, true,  true,  false, true,  false, rtmp_options},
    {"rtp_video", "rtp",    byte_route::callback, 8192, nullptr,                nullptr,              true,  false, false, false, false, true,  false, false, true,  rtp_options, avio_write_rtp_video},
    {"rtp_audio", "rtp",    byte_route::callback, 8192, nullptr,                nullptr,              false, true,  false, false, false, true,  false, false, true,  rtp_options, avio_write_rtp_audio},
    {"rtp_ts",    "rtp",    byte_route::callback, 8192, avio_write_rtp_ts,      nullptr,              false, false, true,  false, false, false, false, false, true,  rtp_ts_options},
    {"rtsp",      "rtsp",   byte_route::url,      0,    nullptr,                nullptr,              true,  true,  false, false, true,  true,  false, false, false, rtsp_options},
    {"hls_fmp4",  "hls",    byte_route::files,    0,    nullptr,                nullptr,              true,  true,  false, false, true,  false, true,  false, false, hls_fmp4_options},
    {"fmp4",      "mp4",    byte_route::callback, 8192, avio_write_fmp4,        begin_fmp4_container, true,  true,  false, false, true,  true,  true,  false, false, fmp4_options},
};

}  // namespace

const output_type_info& output_info(int type) {
  if (type < 0 || type >= output_type_count) return rows[0];
  return rows[type];
}

const AVOutputFormat* output_format(const output_type_info& row) {
  // Asked for by name, libavformat would hand out its own "mpegts" muxer.
  if (std::string(row.format) == "mpegts") return own_mpegts_format();
  return av_guess_format(row.format, nullptr, nullptr);
}

bool output_has_streams(const muxer_params& p) {
  const output_type_info& row = output_info(p.type);
  bool video = row.has_video && !p.audio_only &&
               (p.video_codec == codec_id_h264 || p.video_codec == codec_id_h265 ||
                p.video_codec == codec_id_mjpeg);
  return row.ts_stream || video || (row.has_audio && p.audio_enabled);
}

bool output_has_takers(const muxer_params& p) {
  // An audio-only body starts at any audio tag, so it keeps running; the
  // output the recorder reads is always taken.
  if (p.audio_only || int(box_cfg().file_record_type) == p.type) return true;
  auto web = current_http_sinks();
  switch (p.type) {
    case output_flv:
      return !web->flv_clients || web->flv_clients(p.index) > 0;
    case output_fmp4:
      return !web->fmp4_clients || web->fmp4_clients(p.index) > 0;
    default:
      return true;
  }
}

const char* output_refusal(const muxer_params& p) {
  const output_type_info& row = output_info(p.type);
  if (!output_format(row)) {
    if (std::string(row.format) == "mpegts") return "no MPEG-TS muxer in this build";
    return "no such container in this build";
  }
  // FFmpeg 5.1's FLV muxer knows no H.265 (and no MJPEG).
  if (row.flv_family && !p.audio_only && p.video_codec != codec_id_h264) return "FLV carries H.264 video only";
  return nullptr;
}

int avio_write_ts(int index, const uint8_t* data, int length) {
  on_ts_data(index, data, size_t(length));
  return 0;
}

// The RTP muxer hands over one RTP or RTCP packet per call.
int avio_write_rtp_video(int index, const uint8_t* data, int length, int64_t instant) {
  rtsp_push_rtp(index, 1, data, length, instant);
  return 0;
}

int avio_write_rtp_audio(int index, const uint8_t* data, int length, int64_t instant) {
  rtsp_push_rtp(index, 0, data, length, instant);
  return 0;
}

int avio_write_rtp_ts(int index, const uint8_t* data, int length) {
  on_rtp_data(index, data, size_t(length));
  return 0;
}
