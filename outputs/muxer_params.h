// The settings of one output slot, filled per encoding cycle and read by the muxer's open.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/codec_codes.h"
#include "outputs/follow_on.h"

struct output_carry;

struct muxer_params {
  int enable = 0;       // 0: output off, every write is refused or ignored
  int index = 0;        // stream index, group * 9 + stream
  int type = 0;         // output_type
  int video_codec = 0;  // codec_id_*
  int audio_codec = 0;  // audio_codec_value
  int width = 0;
  int height = 0;
  int frame_rate = 0;
  int video_bitrate = 0;  // bit/s
  int audio_enabled = 0;
  int sample_rate = 0;  // Hz
  int channels = 0;
  int audio_bitrate = 0;  // bit/s
  int audio_only = 0;     // video is not muxed
  int ts_muxrate = 0;     // kbit/s, 0 = variable rate
  int ts_chunk = 0;       // bytes per MPEG-TS write
  int video_pid = 0;
  int audio_pid = 0;
  std::vector<uint8_t> video_extradata;  // filled by the slot at open
  std::vector<uint8_t> audio_extradata;  // filled by the slot at open
  std::string url;                       // push URL or box path; empty for callback outputs
  int ts_transport_stream_id = 0;
  int ts_original_network_id = 0;
  int ts_pmt_start_pid = 0;
  int ts_start_pid = 0;
  int ts_tables_version = 0;
  int ts_tdt_enable = 0;
  int ts_service_id = 0;
  int ts_system_b = 0;
  std::string ts_service_name;
  std::string ts_service_provider;
  // The slot's record that its containers hand on (outputs/output_carry.h);
  // null for outputs that start afresh. Set by the slot at each open.
  output_carry* carry = nullptr;
  // Whether the container follows on from the output's last one
  // (outputs/follow_on.h), judged by the slot at each open; the muxer hands
  // it on with the container's header.
  follow_on verdict = follow_on::starts_over;
};

// The box path of an fMP4 output: "/tmp/fmp4/" followed by the configured URI,
// its first "//" made "/". Empty when the URI would leave that directory
// ("..") or names no file.
std::string fmp4_output_url(const std::string& uri);
