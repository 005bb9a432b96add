// PMT entries of the muxer's elementary streams.
#include "outputs/mpegts/ts_es_info.h"

#include <cstring>

namespace mpegts {

// Builds the PMT entry of one stream: its stream_type and the descriptor bytes behind it. In M2TS
// mode the type comes from the Blu-ray table, otherwise from the codec switch, which runs in both
// modes because it also adds the descriptors. The helpers append at descriptors_size and advance
// it, so the order of calls is the order of bytes, and what one codec appends must fit the array.
// The AC-3 fields come from the stream's state, so an entry built after the first parsed packet
// can differ from one built at set-up.
static void put_registration(es_info& es, const char tag[4]) {
  uint8_t* q = es.descriptors + es.descriptors_size;
  q[0] = 0x05;
  q[1] = 4;
  std::memcpy(q + 2, tag, 4);
  es.descriptors_size += 6;
}

static void put_byte(es_info& es, int v) { es.descriptors[es.descriptors_size++] = static_cast<uint8_t>(v); }

// Channel configuration byte of the DVB Opus descriptor (ETSI TS 102 366).
static int opus_channel_config(AVFormatContext* s, const AVCodecParameters* par) {
  // Indexed by channel count, while the two maps below are indexed by count minus one. Six
  // channels have 2 coupled streams, so the header must announce 6 - 2 = 4 streams.
  static const uint8_t coupled_streams[9] = {1, 0, 1, 1, 2, 2, 2, 3, 3};
  static const uint8_t map_standard[8][8] = {
      {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 4, 1, 2, 3}, {0, 4, 1, 2, 3, 5}, {0, 4, 1, 2, 3, 5, 6},
      {0, 6, 1, 2, 3, 4, 5, 7}};
  static const uint8_t map_vorbis[8][8] = {
      {0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6},
      {0, 1, 2, 3, 4, 5, 6, 7}};
  const int ch = par->ch_layout.nb_channels;
  const uint8_t* x = par->extradata;
  // The extradata is an OpusHead: byte 18 is the mapping family, 19 the stream count, 20 the
  // coupled count, and the channel map starts at 21. Family 0 ends after 19 bytes, so the longer
  // size is demanded for family 1 alone.
  if (x && par->extradata_size >= 19) {
    if (x[18] == 0 && ch <= 2) return ch;
    if (x[18] == 1 && ch >= 1 && ch <= 8 && par->extradata_size >= 21 + ch) {
      if (x[19] == ch - coupled_streams[ch] && x[20] == coupled_streams[ch] &&
          std::memcmp(x + 21, map_standard[ch - 1], ch) == 0)
        return ch;
      // Every channel in a stream of its own, in plain order, is reported with the top bit set: 6
      // channels give 0x86. One channel is left out because that layout equals the coupled case
      // tested above.
      if (ch >= 2 && x[19] == ch && x[20] == 0 && std::memcmp(x + 21, map_vorbis[ch - 1], ch) == 0)
        return ch | 0x80;
      av_log(s, AV_LOG_ERROR, "Unsupported Opus Vorbis-style channel mapping");
      return 0xff;
    }
    av_log(s, AV_LOG_ERROR, "Unsupported Opus channel mapping for family %d", x[18]);
    return 0xff;
  }
  // Without a header the stream layout is known for mono and stereo at most, so higher counts give
  // 0xff.
  if (ch <= 2) return ch;
  av_log(s, AV_LOG_ERROR, "Unsupported Opus channel mapping");
  return 0xff;
}

// Blu-ray (M2TS) stream types; 0 for codecs muxed as private data.
static int bluray_stream_type(const AVCodecParameters* par) {
  switch (par->codec_id) {
    case AV_CODEC_ID_MPEG2VIDEO: return 0x02;
    case AV_CODEC_ID_H264: return 0x1b;
    case AV_CODEC_ID_VC1: return 0xea;
    case AV_CODEC_ID_HEVC: return 0x24;
    case AV_CODEC_ID_PCM_BLURAY: return 0x80;
    case AV_CODEC_ID_AC3: return 0x81;
    case AV_CODEC_ID_DTS: return par->ch_layout.nb_channels > 6 ? 0x85 : 0x82;
    case AV_CODEC_ID_TRUEHD: return 0x83;
    case AV_CODEC_ID_EAC3: return 0x84;
    case AV_CODEC_ID_HDMV_PGS_SUBTITLE: return 0x90;
    case AV_CODEC_ID_HDMV_TEXT_SUBTITLE: return 0x92;
    default: return 0;
  }
}

es_info describe_stream(AVFormatContext* s, const ts_mux_context& opt, const ts_mux_stream& ts, bool log_private) {
  es_info es;
  es.pid = ts.pid;
  const AVCodecParameters* par = ts.st->codecpar;
  const bool system_b = opt.flags & flag_system_b;
  if (opt.m2ts_mode > 0) {
    es.stream_type = bluray_stream_type(par);
    if (!es.stream_type) {
      es.stream_type = 0x06;
      if (log_private)
        av_log(s, AV_LOG_WARNING,
               "Stream %d, codec %s, is muxed as a private data stream and may not be recognized upon reading.\n",
               ts.st->index, avcodec_get_name(par->codec_id));
    }
  }
  const bool dvb = opt.m2ts_mode <= 0;
  // In M2TS mode this does nothing and the type from bluray_stream_type stands, while the
  // descriptors of the case are still added.
  auto set_type = [&es, dvb](int type) {
    if (dvb) es.stream_type = type;
  };
  switch (par->codec_id) {
    case AV_CODEC_ID_H264:
      set_type(0x1b);
      break;
    case AV_CODEC_ID_HEVC:
      set_type(0x24);
      put_registration(es, "HEVC");
      break;
    case AV_CODEC_ID_AAC:
      set_type((opt.flags & flag_latm) ? 0x11 : 0x0f);
      break;
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
      // 24000 Hz gives 0x04 and 44100 Hz gives 0x03; an unknown rate of 0 also takes 0x03.
      set_type((par->sample_rate > 0 && par->sample_rate < 32000) ? 0x04 : 0x03);
      break;
    case AV_CODEC_ID_AC3:
      set_type(system_b ? 0x06 : 0x81);
      put_registration(es, "AC-3");
      if (system_b) {
        put_byte(es, 0x6a);  // DVB AC-3 descriptor
        // ts_mux_write_packet sets ac3_parsed once a header parses. Until then the descriptor has
        // a single flags byte of 0, announcing no optional fields. The length byte must match the
        // bytes put after it: 3 here, 1 in the other branch.
        if (ts.ac3_parsed) {
          put_byte(es, 3);
          put_byte(es, 0x80 | 0x40);  // component_type and bsid present
          put_byte(es, ts.ac3_component_type);
          put_byte(es, ts.ac3_bsid);
        } else {
          put_byte(es, 1);
          put_byte(es, 0);
        }
      }
      break;
    case AV_CODEC_ID_OPUS:
      set_type(0x06);
      put_registration(es, "Opus");
      put_byte(es, 0x7f);  // DVB extension descriptor
      // Counts the two bytes that follow, the extension tag and the channel configuration.
      put_byte(es, 2);
      put_byte(es, 0x80);  // Opus audio descriptor
      put_byte(es, opus_channel_config(log_private ? s : nullptr, par));
      break;
    default:
      // In M2TS mode the type was chosen and the warning logged before the switch.
      if (!dvb) break;
      es.stream_type = 0x06;
      if (log_private)
        av_log(s, AV_LOG_WARNING,
               "Stream %d, codec %s, is muxed as a private data stream and may not be recognized upon reading.\n",
               ts.st->index, avcodec_get_name(par->codec_id));
      break;
  }
  return es;
}

}  // namespace mpegts
