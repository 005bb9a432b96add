// The output kinds of a slot and the one table that says how each is built.
#pragma once
#include <cstdint>

#include "outputs/follow_on.h"
#include "outputs/muxer_params.h"

struct AVOutputFormat;
struct AVDictionary;
struct AVFormatContext;

// Codes shared with the recorder's file_record_type (0 TS files, 9 MP4 files).
enum output_type : int {
  output_ts = 0,
  output_hls_ts = 1,
  output_flv = 2,
  output_rtmp = 3,
  output_rtp_video = 4,
  output_rtp_audio = 5,
  output_rtp_ts = 6,
  output_rtsp = 7,
  output_hls_fmp4 = 8,
  output_fmp4 = 9,
};
constexpr int output_type_count = 10;

// Where a container's bytes go.
enum class byte_route {
  callback,  // custom write context; bytes handed back through `write`
  url,       // libavformat pushes them to the URL (rtmp through our own avio_open2)
  files,     // libavformat writes files named from the URL (the playlist and its segments)
};

// Write callbacks of the callback outputs: (stream index, bytes, length) -> 0.
// Called under the slot's mutex on whichever thread writes the slot.
using output_write_fn = int (*)(int index, const uint8_t* data, int length);
// The same for the RTP outputs whose packets go to the RTSP server, with the
// instant (90 kHz capture clock) the packet's RTP time names.
using rtp_write_fn = int (*)(int index, const uint8_t* data, int length, int64_t instant);
// Where a callback output's units go to the servers: told, before its bytes,
// that a container begins and the verdict on it, which goes with its header.
using output_begin_fn = void (*)(int index, follow_on verdict);

struct output_type_info {
  const char* name;    // the output_type's name, for logs
  const char* format;  // libavformat output format; "mpegts" is the project's own muxer
  byte_route route;
  int buffer_size;          // declared I/O buffer size of a callback output (ts: from ts_chunk)
  output_write_fn write;    // callback outputs only (but those with rtp_write)
  output_begin_fn begin;    // callback outputs whose units reach the servers
  bool has_video;           // gets a video stream (unless audio_only)
  bool has_audio;           // gets an audio stream when audio_enabled
  bool ts_stream;           // one MPEG-TS data stream (TS over RTP)
  bool pid_time_base;       // streams get the configured PIDs and a 1/90000 time base
  bool strip_adts;          // AAC goes in raw, without its 7-byte ADTS header
  bool direct_write;        // written with av_write_frame, not through the interleaving queue
  bool packet_durations;    // fragmented MP4 wants packet durations
  bool flv_family;          // the FLV container: H.264 only among the video codecs
  bool sends_sdp;           // an RTP output whose session description goes to the RTSP server
  // Container options for avformat_write_header (and fields of the context).
  void (*options)(const muxer_params& p, AVFormatContext* ctx, AVDictionary** opts);
  rtp_write_fn rtp_write = nullptr;  // RTP outputs of the RTSP server: their write callback
};

// The row of an output type; an unknown code gives the `ts` row.
const output_type_info& output_info(int type);

// The libavformat format of a row: the project's own MPEG-TS muxer is given by
// pointer, never looked up by name. nullptr when this build has none.
const AVOutputFormat* output_format(const output_type_info& row);

// Whether an output with these parameters would hold any stream (an RTP audio
// output of a stream without audio holds none and stays closed quietly).
bool output_has_streams(const muxer_params& p);

// Whether anyone takes what an output writes now. The HTTP-FLV and HTTP fMP4
// outputs of a picture stream feed only their HTTP clients, unless the
// recorder reads one of them: with no client such an output stays closed, and
// opens afresh at the first key picture after one comes, which is where a new
// client starts anyway. Every other output is always taken.
bool output_has_takers(const muxer_params& p);

// Why an output with these parameters cannot open at all (a codec its
// container lacks, a muxer this build does not have), or nullptr.
const char* output_refusal(const muxer_params& p);

// The four callbacks that belong to this module.
int avio_write_ts(int index, const uint8_t* data, int length);
int avio_write_rtp_video(int index, const uint8_t* data, int length, int64_t instant);
int avio_write_rtp_audio(int index, const uint8_t* data, int length, int64_t instant);
int avio_write_rtp_ts(int index, const uint8_t* data, int length);
