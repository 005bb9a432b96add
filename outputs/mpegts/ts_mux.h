// State of the own MPEG-TS muxer: the option block libavformat fills and the
// per-output run-time state that init builds and deinit frees.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "outputs/mpegts/ts_sink.h"
#include "outputs/mpegts/ts_tables.h"
#include "outputs/output_carry.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace mpegts {

struct ts_mux_state;

// The format's private data. libavformat zero-allocates it and fills the
// options, so it stays a plain struct that opens with its AVClass pointer.
struct ts_mux_context {
  const AVClass* av_class;
  ts_mux_state* state;  // owned; made by ts_mux_init, freed by ts_mux_deinit
  int transport_stream_id;
  int original_network_id;
  int service_id;
  int service_type;
  int pmt_start_pid;
  int start_pid;
  int m2ts_mode;
  int mux_rate;
  int pes_payload_size;
  int flags;
  int copyts;
  int tables_version;
  int omit_video_pes_length;
  int pcr_period_ms;
  int64_t pat_period_us;
  int64_t sdt_period_us;
  int64_t nit_period_us;
  int time_zone;
};

struct ts_mux_stream {
  AVStream* st = nullptr;
  int pid = 0;
  int cc = 15;
  bool discontinuity = false;
  bool is_video = false;
  bool is_audio = false;
  uint8_t pes_stream_id = 0xbd;
  uint8_t pes_marker = 0x80;  // '10' + data_alignment_indicator for data streams
  bool bluray_ac3 = false;    // AC-3 in M2TS mode
  std::unique_ptr<uint8_t[]> payload;  // gathered audio, pes_payload_size bytes
  int payload_size = 0;
  int64_t payload_pts = AV_NOPTS_VALUE;
  int64_t payload_dts = AV_NOPTS_VALUE;
  int payload_flags = 0;
  bool first_timestamp_checked = false;
  bool prev_payload_key = false;
  int64_t pcr_period = 0;  // 27 MHz; 0 on streams without PCR
  int64_t last_pcr = 0;
  AVFormatContext* amux = nullptr;  // raw AAC -> ADTS/LATM
  bool ac3_parsed = false;
  uint8_t ac3_component_type = 0;
  uint8_t ac3_bsid = 0;
  int opus_queued_samples = 0;
  int opus_pending_trim_start = 0;
};

struct ts_mux_state {
  AVFormatContext* s = nullptr;
  ts_mux_context* opt = nullptr;
  ts_section pat, sdt, nit, tdt;
  ts_section pmt;
  service_info service;
  uint8_t provider_name[256] = {0};
  std::vector<ts_mux_stream> streams;
  int64_t first_pcr = 0;
  bool first_dts_checked = false;
  int64_t next_pcr = 0;
  int64_t delay = 0;  // max_delay in 90 kHz ticks
  int64_t pat_period = 0, sdt_period = 0, nit_period = 0;  // 27 MHz
  int64_t last_pat = AV_NOPTS_VALUE, last_sdt = AV_NOPTS_VALUE, last_nit = AV_NOPTS_VALUE;
  int64_t last_tdt = AV_NOPTS_VALUE;
  // Earliest PCR time at which any table falls due (INT64_MIN: at the first
  // known time). The schedule only runs when a packet's time reaches it.
  int64_t next_table_time = INT64_MIN;
  AVPacket* amux_pkt = nullptr;
  ts_sink sink;
  // The output's record across its containers (AVFormatContext.opaque; null
  // when the output keeps none), and the tables version the options asked for.
  ts_continuity* carry = nullptr;
  int configured_tables_version = 0;
};

int ts_mux_init(AVFormatContext* s);
int ts_mux_write_packet(AVFormatContext* s, AVPacket* pkt);
int ts_mux_write_trailer(AVFormatContext* s);
void ts_mux_deinit(AVFormatContext* s);
int ts_mux_check_bitstream(AVFormatContext* s, AVStream* st, const AVPacket* pkt);

}  // namespace mpegts
