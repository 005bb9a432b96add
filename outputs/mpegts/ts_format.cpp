// The own MPEG-TS muxer's libavformat tables: options, class and format.
#include "outputs/mpegts/ts_format.h"

#include <climits>
#include <cstddef>

#include "outputs/mpegts/ts_mux.h"

extern "C" {
#include <libavformat/version.h>
#include <libavutil/opt.h>
}

// The callback fields of AVOutputFormat are libavformat-internal and change
// layout between major versions; this table is written for major 59 (5.1).
static_assert(LIBAVFORMAT_VERSION_MAJOR == 59, "own MPEG-TS muxer table is laid out for libavformat 59");

namespace {

using mpegts::ts_mux_context;

// Describes the muxer to libavformat through three linked tables: the format points to the class,
// and the class to the options. The library allocates a ts_mux_context for each output, stores the
// class pointer at its start, and writes defaults and parsed options into it at the offsets given
// here. The callbacks then read those values as plain fields. The context must therefore begin
// with an AVClass pointer, and the tables must outlive every output that uses them.
constexpr int enc = AV_OPT_FLAG_ENCODING_PARAM;

// The library writes through this offset by option type, so the field must match: int for INT,
// BOOL and FLAGS, int64_t for DURATION. A mismatch would overwrite neighbouring fields or set half
// of one, with no compile error.
#define OFF(field) offsetof(ts_mux_context, field)

// CONST rows have no field; they name values for the option with the same unit string, so the
// strings must agree. Some defaults are markers that ts_mux.cpp resolves: m2ts_mode -1 goes by the
// file extension, muxrate 1 means variable rate, pcr_period -1 lets the muxer choose, and
// mpegts_copyts -1 behaves like 0. Durations are stored in microseconds, so 100000 is 0.1 s. The
// row with a null name ends the table and must stay last.
const AVOption ts_options[] = {
    {"mpegts_transport_stream_id", "Set transport_stream_id field.", OFF(transport_stream_id), AV_OPT_TYPE_INT,
     {1}, 0x0001, 0xffff, enc, nullptr},
    {"mpegts_original_network_id", "Set original_network_id field.", OFF(original_network_id), AV_OPT_TYPE_INT,
     {0xff01}, 0x0001, 0xffff, enc, nullptr},
    {"mpegts_service_id", "Set service_id field.", OFF(service_id), AV_OPT_TYPE_INT, {1}, 0x0001, 0xffff, enc,
     nullptr},
    {"mpegts_service_type", "Set service_type field.", OFF(service_type), AV_OPT_TYPE_INT, {0x01}, 0x01, 0xff, enc,
     "mpegts_service_type"},
    {"digital_tv", "Digital Television.", 0, AV_OPT_TYPE_CONST, {0x01}, 0x01, 0xff, enc, "mpegts_service_type"},
    {"digital_radio", "Digital Radio.", 0, AV_OPT_TYPE_CONST, {0x02}, 0x01, 0xff, enc, "mpegts_service_type"},
    {"teletext", "Teletext.", 0, AV_OPT_TYPE_CONST, {0x03}, 0x01, 0xff, enc, "mpegts_service_type"},
    {"advanced_codec_digital_radio", "Advanced Codec Digital Radio.", 0, AV_OPT_TYPE_CONST, {0x0a}, 0x01, 0xff,
     enc, "mpegts_service_type"},
    {"mpeg2_digital_hdtv", "MPEG2 Digital HDTV.", 0, AV_OPT_TYPE_CONST, {0x11}, 0x01, 0xff, enc,
     "mpegts_service_type"},
    {"advanced_codec_digital_sdtv", "Advanced Codec Digital SDTV.", 0, AV_OPT_TYPE_CONST, {0x16}, 0x01, 0xff, enc,
     "mpegts_service_type"},
    {"advanced_codec_digital_hdtv", "Advanced Codec Digital HDTV.", 0, AV_OPT_TYPE_CONST, {0x19}, 0x01, 0xff, enc,
     "mpegts_service_type"},
    {"hevc_digital_hdtv", "HEVC Digital Television Service.", 0, AV_OPT_TYPE_CONST, {0x1f}, 0x01, 0xff, enc,
     "mpegts_service_type"},
    {"mpegts_pmt_start_pid", "Set the first pid of the PMT.", OFF(pmt_start_pid), AV_OPT_TYPE_INT, {0x1000},
     0x0020, 0x1ffa, enc, nullptr},
    {"mpegts_start_pid", "Set the first pid.", OFF(start_pid), AV_OPT_TYPE_INT, {0x0100}, 0x0020, 0x1ffa, enc,
     nullptr},
    {"mpegts_m2ts_mode", "Enable m2ts mode.", OFF(m2ts_mode), AV_OPT_TYPE_BOOL, {-1}, -1, 1, enc, nullptr},
    {"muxrate", nullptr, OFF(mux_rate), AV_OPT_TYPE_INT, {1}, 0, INT_MAX, enc, nullptr},
    {"pes_payload_size", "Minimum PES packet payload in bytes", OFF(pes_payload_size), AV_OPT_TYPE_INT, {2930}, 0,
     INT_MAX, enc, nullptr},
    {"mpegts_flags", "MPEG-TS muxing flags", OFF(flags), AV_OPT_TYPE_FLAGS, {0}, 0, INT_MAX, enc, "mpegts_flags"},
    {"resend_headers", "Reemit PAT/PMT before writing the next packet", 0, AV_OPT_TYPE_CONST,
     {mpegts::flag_resend_headers}, 0, INT_MAX, enc, "mpegts_flags"},
    {"latm", "Use LATM packetization for AAC", 0, AV_OPT_TYPE_CONST, {mpegts::flag_latm}, 0, INT_MAX, enc,
     "mpegts_flags"},
    {"pat_pmt_at_frames", "Reemit PAT and PMT at each video frame", 0, AV_OPT_TYPE_CONST,
     {mpegts::flag_pat_pmt_at_frames}, 0, INT_MAX, enc, "mpegts_flags"},
    {"system_b", "Conform to System B (DVB) instead of System A (ATSC)", 0, AV_OPT_TYPE_CONST,
     {mpegts::flag_system_b}, 0, INT_MAX, enc, "mpegts_flags"},
    {"initial_discontinuity", "Mark initial packets as discontinuous", 0, AV_OPT_TYPE_CONST,
     {mpegts::flag_initial_discontinuity}, 0, INT_MAX, enc, "mpegts_flags"},
    {"nit", "Enable NIT transmission", 0, AV_OPT_TYPE_CONST, {mpegts::flag_nit}, 0, INT_MAX, enc, "mpegts_flags"},
    {"mpegts_copyts", "don't offset dts/pts", OFF(copyts), AV_OPT_TYPE_BOOL, {-1}, -1, 1, enc, nullptr},
    {"tables_version", "set PAT, PMT, SDT and NIT version", OFF(tables_version), AV_OPT_TYPE_INT, {0}, 0, 31, enc,
     nullptr},
    {"omit_video_pes_length", "Omit the PES packet length for video packets", OFF(omit_video_pes_length),
     AV_OPT_TYPE_BOOL, {1}, 0, 1, enc, nullptr},
    {"pcr_period", "PCR retransmission time in milliseconds", OFF(pcr_period_ms), AV_OPT_TYPE_INT, {-1}, -1,
     INT_MAX, enc, nullptr},
    {"pat_period", "PAT/PMT retransmission time limit in seconds", OFF(pat_period_us), AV_OPT_TYPE_DURATION,
     {100000}, 0, static_cast<double>(INT64_MAX), enc, nullptr},
    {"sdt_period", "SDT retransmission time limit in seconds", OFF(sdt_period_us), AV_OPT_TYPE_DURATION, {500000},
     0, static_cast<double>(INT64_MAX), enc, nullptr},
    {"nit_period", "NIT retransmission time limit in seconds", OFF(nit_period_us), AV_OPT_TYPE_DURATION, {500000},
     0, static_cast<double>(INT64_MAX), enc, nullptr},
    {"time_zone", "hours added to the time-and-date table; outside -12..12 the table is off", OFF(time_zone),
     AV_OPT_TYPE_INT, {0}, -12, 24, enc, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {0}, 0, 0, 0, nullptr},
};

#undef OFF

// The empty braces zero every member, and the library takes a null callback as absent.
AVClass make_class() {
  AVClass c{};
  c.class_name = "MPEGTS muxer";
  c.item_name = av_default_item_name;
  c.option = ts_options;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}

// May be filled during static initialisation. make_format stores just its address, but opening an
// output reads its contents, so outputs should be opened after start-up.
const AVClass ts_class = make_class();

AVOutputFormat make_format() {
  AVOutputFormat f{};
  f.name = "mpegts";
  f.long_name = "MPEG-TS (MPEG-2 Transport Stream)";
  f.mime_type = "video/MP2T";
  f.extensions = "ts,m2t,m2ts,mts";
  f.audio_codec = AV_CODEC_ID_MP2;
  f.video_codec = AV_CODEC_ID_MPEG2VIDEO;
  // AVFMT_ALLOW_FLUSH makes the library pass a null packet through to ts_mux_write_packet, which
  // then empties the gathered audio. AVFMT_NODIMENSIONS lets video streams without width and
  // height through the library's checks.
  f.flags = AVFMT_ALLOW_FLUSH | AVFMT_VARIABLE_FPS | AVFMT_NODIMENSIONS;
  f.priv_class = &ts_class;
  // The library allocates this as zeroed memory and runs no constructor, so ts_mux_context has to
  // remain plain data. Members that need construction belong in ts_mux_state, which ts_mux_init
  // creates with new.
  f.priv_data_size = sizeof(ts_mux_context);
  // There is no write_header entry: init does all the set-up. The library calls deinit after a
  // failed init as well as after the trailer, so init can return early without cleaning up.
  f.init = mpegts::ts_mux_init;
  f.write_packet = mpegts::ts_mux_write_packet;
  f.write_trailer = mpegts::ts_mux_write_trailer;
  f.deinit = mpegts::ts_mux_deinit;
  f.check_bitstream = mpegts::ts_mux_check_bitstream;
  return f;
}

}  // namespace

const AVOutputFormat* own_mpegts_format() {
  // Built on the first call, once even with several threads, and the address stays the same until
  // the program ends, so callers can keep the pointer.
  static const AVOutputFormat format = make_format();
  return &format;
}
