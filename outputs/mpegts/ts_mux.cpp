// Set-up, per-packet codec handling, audio gathering and clean-up of the own
// MPEG-TS muxer.
#include "outputs/mpegts/ts_mux.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "outputs/mpegts/ts_carry.h"
#include "outputs/mpegts/ts_codec.h"
#include "outputs/mpegts/ts_es_info.h"
#include "outputs/mpegts/ts_pes.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace mpegts {

namespace {

// Carries the muxer through its life behind the libavformat callbacks. Set-up resolves the
// options, gives each stream a PID and picks the one that carries the PCR. Each packet then has
// its timestamps shifted and any codec-specific bytes put in front as spans; audio that fits is
// gathered in the stream's buffer, the rest goes straight to write_pes. A flush or the trailer
// empties those buffers, and clean-up hands the counters to the carry before freeing. Everything
// hangs on the ts_mux_state reached through priv_data, so packets need a successful init.
constexpr int64_t pcr_hz = 27000000;
constexpr int last_other_pid = 0x1ffa;

ts_mux_context* context_of(AVFormatContext* s) { return static_cast<ts_mux_context*>(s->priv_data); }

// The PCR interval of the stream that carries the service's PCR.
int64_t choose_pcr_period(AVFormatContext* s, const ts_mux_context& opt, const AVStream* st) {
  // A fixed rate or an explicit period uses milliseconds, 20 by default: 20 * 27000 = 540000
  // ticks.
  if (opt.mux_rate > 1 || opt.pcr_period_ms >= 0) {
    const int ms = opt.pcr_period_ms == -1 ? 20 : opt.pcr_period_ms;
    return av_rescale(ms, pcr_hz, 1000);
  }
  // Variable rate: the largest multiple of the frame duration up to 100 ms.
  int64_t frame = 0;
  if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    int frame_size = av_get_audio_frame_duration2(st->codecpar, 0);
    if (!frame_size) {
      av_log(s, AV_LOG_WARNING, "frame size not set\n");
      frame_size = 512;
    }
    if (st->codecpar->sample_rate > 0)
      frame = av_rescale_rnd(frame_size, pcr_hz, st->codecpar->sample_rate, AV_ROUND_UP);
  } else if (st->avg_frame_rate.num) {
    frame = av_rescale_rnd(st->avg_frame_rate.den, pcr_hz, st->avg_frame_rate.num, AV_ROUND_UP);
  }
  // At 25 fps a frame is 1080000 ticks; two fit into the 2700000 ticks of 100 ms, so the period is
  // 2160000, or 80 ms. A frame that is longer or of unknown length falls through to a period of
  // one tick.
  if (frame > 0 && frame <= pcr_hz / 10) return frame * (pcr_hz / 10 / frame);
  return 1;
}

// Opens a nested ADTS or LATM muxer that frames raw AAC. Its pb is opened per packet in
// ts_mux_write_packet. On an error ts.amux may already be set; ts_mux_deinit frees it.
int open_audio_framer(AVFormatContext* s, const ts_mux_context& opt, ts_mux_stream& ts) {
  const AVOutputFormat* f = av_guess_format((opt.flags & flag_latm) ? "latm" : "adts", nullptr, nullptr);
  if (!f) return AVERROR_MUXER_NOT_FOUND;
  int ret = avformat_alloc_output_context2(&ts.amux, f, nullptr, nullptr);
  if (ret < 0) return ret;
  AVStream* ast = avformat_new_stream(ts.amux, nullptr);
  if (!ast) return AVERROR(ENOMEM);
  ret = avcodec_parameters_copy(ast->codecpar, ts.st->codecpar);
  if (ret < 0) return ret;
  ast->time_base = ts.st->time_base;
  ts.amux->flags |= s->flags & AVFMT_FLAG_BITEXACT;
  return avformat_write_header(ts.amux, nullptr);
}

int init_streams(AVFormatContext* s, ts_mux_context& opt, ts_mux_state& m) {
  m.streams.resize(s->nb_streams);
  // The next free PID of each Blu-ray kind, used for streams without an id of their own.
  int m2ts_video = 0x1011, m2ts_audio = 0x1100, m2ts_pgs = 0x1200, m2ts_text = 0x1800;
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    AVStream* st = s->streams[i];
    ts_mux_stream& ts = m.streams[i];
    ts.st = st;
    // The muxer counts in 90 kHz from here on, so callers must rescale packet times to this time
    // base after init.
    st->time_base = AVRational{1, 90000};
    st->pts_wrap_bits = 33;
    const AVMediaType type = st->codecpar->codec_type;
    ts.is_video = type == AVMEDIA_TYPE_VIDEO;
    ts.is_audio = type == AVMEDIA_TYPE_AUDIO;
    const AVCodecID codec = st->codecpar->codec_id;
    ts.bluray_ac3 = opt.m2ts_mode > 0 && ts.is_audio && codec == AV_CODEC_ID_AC3;
    if (ts.is_video)
      ts.pes_stream_id = 0xe0;
    else if (ts.is_audio && (codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP3 || codec == AV_CODEC_ID_AAC))
      ts.pes_stream_id = 0xc0;
    else if (ts.bluray_ac3)
      ts.pes_stream_id = 0xfd;
    else if (type == AVMEDIA_TYPE_DATA)
      ts.pes_stream_id = 0xfc;
    else
      ts.pes_stream_id = 0xbd;
    if (type == AVMEDIA_TYPE_DATA || type == AVMEDIA_TYPE_SUBTITLE) ts.pes_marker = 0x84;

    // The size must be the one already rounded by ts_mux_init, because ts_mux_write_packet uses
    // the same option as its limit when copying into this buffer.
    ts.payload.reset(new (std::nothrow) uint8_t[opt.pes_payload_size]);
    if (!ts.payload) return AVERROR(ENOMEM);

    // PIDs below 16 are reserved: such stream ids get one from the start PID,
    // or in M2TS mode from the Blu-ray ranges of their kind.
    if (st->id >= 16) {
      ts.pid = st->id;
    } else if (opt.m2ts_mode > 0) {
      // Stays 0 when no kind matches, which the check on ts.pid below turns into an error. The
      // limits allow one video, 32 audio, 32 PGS and one text stream.
      ts.pid = 0;
      if (ts.is_video) ts.pid = m2ts_video++;
      if (ts.is_audio) ts.pid = m2ts_audio++;
      if (codec == AV_CODEC_ID_HDMV_PGS_SUBTITLE) ts.pid = m2ts_pgs++;
      if (codec == AV_CODEC_ID_HDMV_TEXT_SUBTITLE) ts.pid = m2ts_text++;
      if (m2ts_video > 0x1011 + 1 || m2ts_audio > 0x1100 + 32 || m2ts_pgs > 0x1200 + 32 || m2ts_text > 0x1800 + 1 ||
          ts.pid < 16) {
        av_log(s, AV_LOG_ERROR, "Cannot automatically assign PID for stream %d\n", st->index);
        return AVERROR(EINVAL);
      }
    } else {
      // Uses the stream index, not a running count: with a start PID of 0x100 stream 2 gets 0x102
      // even if stream 1 brought its own id.
      ts.pid = opt.start_pid + static_cast<int>(i);
    }
    // 0x1fff is the PID of null packets.
    if (ts.pid >= 0x1fff) {
      av_log(s, AV_LOG_ERROR, "Invalid stream id %d, must be less than 8191\n", st->id);
      return AVERROR(EINVAL);
    }
    if (m.service.pmt_pid > last_other_pid) {
      av_log(s, AV_LOG_ERROR, "Invalid PMT PID %d, must be less than %d\n", m.service.pmt_pid, last_other_pid + 1);
      return AVERROR(EINVAL);
    }
    if (ts.pid == m.service.pmt_pid) {
      av_log(s, AV_LOG_ERROR, "PID %d cannot be both elementary and PMT PID\n", ts.pid);
      return AVERROR(EINVAL);
    }
    // An id given by the caller can collide with an assigned PID, so every earlier stream is
    // compared.
    for (unsigned j = 0; j < i; ++j)
      if (m.streams[j].pid == ts.pid) {
        av_log(s, AV_LOG_ERROR, "Duplicate stream id %d\n", ts.pid);
        return AVERROR(EINVAL);
      }
    ts.discontinuity = opt.flags & flag_initial_discontinuity;
    // The framer takes the AAC configuration from the extradata; without it ts.amux stays null.
    if (codec == AV_CODEC_ID_AAC && st->codecpar->extradata_size > 0) {
      const int ret = open_audio_framer(s, opt, ts);
      if (ret < 0) return ret;
    }
    // The padding is counted at the codec's rate, but Opus trims are in 48 kHz samples. The value
    // is used up by the first packets written.
    if (codec == AV_CODEC_ID_OPUS && st->codecpar->sample_rate > 0)
      ts.opus_pending_trim_start =
          static_cast<int>(int64_t{st->codecpar->initial_padding} * 48000 / st->codecpar->sample_rate);
  }
  return 0;
}

// Writes the gathered audio as one PES packet with the times of its first packet. An empty buffer
// writes nothing. The size is reset after write_pes, since the span points into the buffer.
void flush_gathered(ts_mux_state& m, ts_mux_stream& ts) {
  if (ts.payload_size > 0) {
    const ts_span span{ts.payload.get(), static_cast<size_t>(ts.payload_size)};
    write_pes(m, ts, &span, 1, ts.payload_pts, ts.payload_dts, ts.payload_flags & AV_PKT_FLAG_KEY);
  }
  ts.payload_size = 0;
  ts.opus_queued_samples = 0;
}

void flush_all(ts_mux_state& m) {
  for (ts_mux_stream& ts : m.streams) flush_gathered(m, ts);
  if (m.opt->m2ts_mode > 0) {
    // Blu-ray aligned units are 32 packets.
    int64_t packets = (m.sink.bytes_written() / ts_packet_size) % 32;
    while (packets++ < 32) insert_null_packet(m);
  }
}

// Start-code check shared by H.264 and H.265: fatal before the first frame,
// a warning afterwards.
int check_startcode(AVFormatContext* s, const AVStream* st, const AVPacket* pkt, bool h264) {
  if (has_annexb_start(pkt->data, pkt->size)) return 0;
  if (!st->nb_frames) {
    av_log(s, AV_LOG_ERROR, "%s",
           h264 ? "H.264 bitstream malformed, no startcode found, use the video bitstream filter "
                  "'h264_mp4toannexb' to fix it ('-bsf:v h264_mp4toannexb' option with ffmpeg)\n"
                : "HEVC bitstream malformed, no startcode found\n");
    return AVERROR_INVALIDDATA;
  }
  av_log(s, AV_LOG_WARNING, h264 ? "H.264 bitstream error, startcode missing, size %d"
                                 : "HEVC bitstream error, startcode missing, size %d", pkt->size);
  if (pkt->size > 0) {
    // Packets under four bytes are padded with zeros, so 12 34 is logged as 12340000.
    uint8_t b[4] = {0, 0, 0, 0};
    std::memcpy(b, pkt->data, std::min(pkt->size, 4));
    av_log(s, AV_LOG_WARNING, " data %08X", AV_RB32(b));
  }
  av_log(s, AV_LOG_WARNING, "\n");
  return 0;
}

// Parameter sets from the codec configuration, usable only in Annex B form.
bool annexb_extradata(const AVCodecParameters* par) {
  // The first three bytes must read 00 00 00 or 00 00 01. An avcC or hvcC record starts with
  // version byte 1, which makes the value at least 0x010000 and is refused.
  return par->extradata_size >= 3 && AV_RB24(par->extradata) <= 1;
}

}  // namespace

int ts_mux_init(AVFormatContext* s) {
  ts_mux_context& opt = *context_of(s);
  auto* m = new (std::nothrow) ts_mux_state;
  if (!m) return AVERROR(ENOMEM);
  // Stored before anything else can fail, so that ts_mux_deinit finds and frees the state after an
  // error return.
  opt.state = m;
  m->s = s;
  m->opt = &opt;
  // The callers are C code, so an allocation failure in a container must be turned into an error
  // code here.
  try {
    if (opt.m2ts_mode == -1) opt.m2ts_mode = s->url && av_match_ext(s->url, "m2ts") ? 1 : 0;
    if (opt.m2ts_mode > 0) {
      // Replaces the PMT PID option, so it has to come before the service and the PMT section copy
      // that value below.
      opt.pmt_start_pid = 0x0100;
      if (s->nb_programs > 1) {
        av_log(s, AV_LOG_ERROR, "Only one program is allowed in m2ts mode!\n");
        return AVERROR(EINVAL);
      }
    }
    if (s->max_delay < 0) s->max_delay = 0;
    m->delay = av_rescale(s->max_delay, 90000, AV_TIME_BASE);
    // Rounds up so that a 14-byte PES header plus payload fills whole 184-byte packet payloads:
    // 3000 becomes 17 * 184 - 14 = 3114, and the default 2930 stays. The 64-bit sum keeps large
    // option values from overflowing.
    const int64_t rounded = (int64_t{opt.pes_payload_size} + 14 + 183) / 184 * 184 - 14;
    opt.pes_payload_size = static_cast<int>(std::min<int64_t>(rounded, INT32_MAX - 183));

    const bool discontinuity = opt.flags & flag_initial_discontinuity;
    m->service.sid = opt.service_id;
    m->service.pmt_pid = opt.pmt_start_pid;
    m->service.pcr_pid = 0x1fff;
    const AVDictionaryEntry* name = av_dict_get(s->metadata, "service_name", nullptr, 0);
    if (!name) name = av_dict_get(s->metadata, "title", nullptr, 0);
    const AVDictionaryEntry* provider = av_dict_get(s->metadata, "service_provider", nullptr, 0);
    const char* provider_text = provider ? provider->value : "FFmpeg";
    if (!encode_dvb_string(m->service.provider, provider_text) ||
        !encode_dvb_string(m->service.name, name ? name->value : "Service01")) {
      av_log(s, AV_LOG_ERROR, "Too long service or provider name\n");
      return AVERROR(EINVAL);
    }
    m->pat.pid = pat_pid;
    m->sdt.pid = sdt_pid;
    m->nit.pid = nit_pid;
    m->tdt.pid = tdt_pid;
    m->pmt.pid = opt.pmt_start_pid;
    for (ts_section* sec : {&m->pat, &m->sdt, &m->nit, &m->tdt, &m->pmt}) sec->discontinuity = discontinuity;

    int ret = init_streams(s, opt, *m);
    if (ret < 0) return ret;
    // The result is dropped; this pass is made for its warnings.
    for (ts_mux_stream& ts : m->streams) describe_stream(s, opt, ts, true);
    m->configured_tables_version = opt.tables_version;
    // The caller keeps ownership of this object, which must outlive the muxer because
    // ts_mux_deinit writes to it. Whoever sets s->opaque must store a ts_continuity or null there.
    m->carry = static_cast<ts_continuity*>(s->opaque);
    if (m->carry) take_up(*m, *m->carry);

    // Together with the shift in ts_mux_write_packet this keeps the clock one max_delay behind the
    // first DTS. With 700000 us the PCR starts 0.7 s and the DTS 1.4 s after the input's first
    // DTS.
    if (opt.copyts < 1) m->first_pcr = av_rescale(s->max_delay, pcr_hz, AV_TIME_BASE);

    // PCR on the first video stream, else on the first stream.
    ts_mux_stream* pcr_stream = nullptr;
    // The first stream is a provisional choice that the first video stream replaces; later video
    // streams do not.
    for (ts_mux_stream& ts : m->streams)
      if (!pcr_stream || (!pcr_stream->is_video && ts.is_video)) pcr_stream = &ts;
    if (pcr_stream) {
      m->service.pcr_pid = pcr_stream->pid;
      pcr_stream->pcr_period = choose_pcr_period(s, opt, pcr_stream->st);
      // One period in the past, so a PCR is due as soon as the clock stands at first_pcr.
      pcr_stream->last_pcr = m->first_pcr - pcr_stream->pcr_period;
      av_log(s, AV_LOG_VERBOSE, "service %i using PCR in pid=%i, pcr_period=%ldms\n", m->service.sid,
             m->service.pcr_pid, static_cast<long>(av_rescale(pcr_stream->pcr_period, 1000, pcr_hz)));
    }

    m->pat_period = av_rescale(opt.pat_period_us, pcr_hz, AV_TIME_BASE);
    m->sdt_period = av_rescale(opt.sdt_period_us, pcr_hz, AV_TIME_BASE);
    m->nit_period = av_rescale(opt.nit_period_us, pcr_hz, AV_TIME_BASE);
    if (!encode_dvb_string(m->provider_name, provider_text)) {
      av_log(s, AV_LOG_ERROR, "Too long provider name\n");
      return AVERROR(EINVAL);
    }
    m->amux_pkt = av_packet_alloc();
    if (!m->amux_pkt) return AVERROR(ENOMEM);
    m->sink.attach(s->pb, opt.m2ts_mode > 0 ? 4 : 0);

    if (opt.mux_rate == 1)
      av_log(s, AV_LOG_VERBOSE, "muxrate VBR, ");
    else
      av_log(s, AV_LOG_VERBOSE, "muxrate %d, ", opt.mux_rate);
    av_log(s, AV_LOG_VERBOSE, "sdt every %ld ms, pat/pmt every %ld ms",
           static_cast<long>(av_rescale(m->sdt_period, 1000, pcr_hz)),
           static_cast<long>(av_rescale(m->pat_period, 1000, pcr_hz)));
    if (opt.flags & flag_nit)
      av_log(s, AV_LOG_VERBOSE, ", nit every %ld ms", static_cast<long>(av_rescale(m->nit_period, 1000, pcr_hz)));
    av_log(s, AV_LOG_VERBOSE, "\n");
    return 0;
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
}

// A null packet is a flush request, answered with 1 to tell the library that nothing is left to
// flush. For a real packet 0 is success and a negative value an error.
int ts_mux_write_packet(AVFormatContext* s, AVPacket* pkt) {
  ts_mux_state& m = *context_of(s)->state;
  if (!pkt) {
    flush_all(m);
    return 1;
  }
  if (pkt->stream_index < 0 || pkt->stream_index >= static_cast<int>(m.streams.size())) return AVERROR(EINVAL);
  // The caller may have replaced s->pb since the last packet, so the sink is pointed at it again
  // with its prefix size unchanged.
  m.sink.attach(s->pb, m.sink.prefix());
  const ts_mux_context& opt = *m.opt;
  AVStream* st = s->streams[pkt->stream_index];
  ts_mux_stream& ts = m.streams[pkt->stream_index];
  const int64_t shift = 2 * m.delay;
  // Audio is held back for at most half the delay: a max_delay of 700000 us is 63000 ticks, so
  // gathering stops at 31500 ticks, or 0.35 s.
  const int64_t max_audio_delay = m.delay / 2;
  int64_t dts = pkt->dts;
  int64_t pts = pkt->pts;

  // Happens once, with the first DTS of whichever stream comes first, and before the shift below
  // is added. The factor 300 takes 90 kHz to 27 MHz.
  if (!m.first_dts_checked && dts != AV_NOPTS_VALUE) {
    m.first_pcr += dts * 300;
    m.first_dts_checked = true;
  }
  if (opt.copyts < 1) {
    if (pts != AV_NOPTS_VALUE) pts += shift;
    if (dts != AV_NOPTS_VALUE) dts += shift;
  }
  if (!ts.first_timestamp_checked && (pts == AV_NOPTS_VALUE || dts == AV_NOPTS_VALUE)) {
    av_log(s, AV_LOG_ERROR, "first pts and dts value must be set\n");
    return AVERROR_INVALIDDATA;
  }
  ts.first_timestamp_checked = true;

  // Three is the largest case: delimiter, parameter sets and the packet itself.
  ts_span spans[3];
  int count = 0;
  // A span may point into these bytes, so they are freed at the very end; a return after they are
  // allocated has to free them itself.
  uint8_t* owned = nullptr;  // bytes made here (ADTS frame, Opus control header)
  int opus_samples = 0;
  const AVCodecParameters* par = st->codecpar;
  const bool key = pkt->flags & AV_PKT_FLAG_KEY;
  static const uint8_t h264_aud[6] = {0, 0, 0, 1, 0x09, 0xf0};
  static const uint8_t h265_aud[7] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

  switch (par->codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC: {
      const bool h264 = par->codec_id == AV_CODEC_ID_H264;
      const int ret = check_startcode(s, st, pkt, h264);
      if (ret < 0) return ret;
      const au_scan au = h264 ? scan_h264_access_unit(pkt->data, pkt->size)
                              : scan_h265_access_unit(pkt->data, pkt->size);
      if (!au.has_aud) {
        // Every picture gets a delimiter; a key picture without in-band
        // parameter sets gets them from the codec configuration.
        spans[count++] = h264 ? ts_span{h264_aud, sizeof h264_aud} : ts_span{h265_aud, sizeof h265_aud};
        if (key && au.first_picture_is_irap && !au.has_parameter_set && annexb_extradata(par))
          spans[count++] = ts_span{par->extradata, static_cast<size_t>(par->extradata_size)};
      }
      break;
    }
    case AV_CODEC_ID_AAC:
      if (pkt->size < 2) {
        av_log(s, AV_LOG_ERROR, "AAC packet too short\n");
        return AVERROR_INVALIDDATA;
      }
      // Compares the 12-bit ADTS sync word, so packets starting ff f1 or ff f9 count as framed
      // already and pass unchanged.
      if ((AV_RB16(pkt->data) & 0xfff0) != 0xfff0) {
        if (!ts.amux) {
          av_log(s, AV_LOG_ERROR, "AAC bitstream not in ADTS format and extradata missing\n");
        } else {
          AVPacket* p2 = m.amux_pkt;
          av_packet_unref(p2);
          // Borrows the input's bytes without taking a reference, which is why both fields are
          // cleared again after the write.
          p2->data = pkt->data;
          p2->size = pkt->size;
          p2->dts = av_rescale_q(pkt->dts, st->time_base, ts.amux->streams[0]->time_base);
          int ret = avio_open_dyn_buf(&ts.amux->pb);
          if (ret < 0) return ret;
          ret = av_write_frame(ts.amux, p2);
          // Must run even if the write failed, since it closes the dynamic buffer and hands its
          // memory to owned. That is why ret is tested afterwards.
          const int size = avio_close_dyn_buf(ts.amux->pb, &owned);
          ts.amux->pb = nullptr;
          p2->data = nullptr;
          p2->size = 0;
          if (ret < 0) {
            av_free(owned);
            return ret;
          }
          spans[count++] = ts_span{owned, static_cast<size_t>(size)};
        }
      }
      break;
    case AV_CODEC_ID_AC3:
      if (!ts.ac3_parsed) {
        const ac3_header h = parse_ac3_header(pkt->data, pkt->size);
        if (h.ok) {
          ts.ac3_parsed = true;
          ts.ac3_component_type = ac3_component_type(h);
          ts.ac3_bsid = h.bsid;
        }
      }
      break;
    case AV_CODEC_ID_OPUS: {
      if (pkt->size < 2) {
        av_log(s, AV_LOG_ERROR, "Opus packet too short\n");
        return AVERROR_INVALIDDATA;
      }
      // The 11-bit prefix of an Opus control header, the bits of 0x7fe0 written below. Such a
      // packet gets no second header and adds no samples to the queue.
      if ((AV_RB16(pkt->data) >> 5) == 0x3ff) {
        av_log(s, AV_LOG_WARNING, "Got MPEG-TS formatted Opus data, unhandled");
        break;
      }
      bool too_long = false;
      opus_samples = opus_packet_samples(pkt->data, pkt->size, &too_long);
      if (too_long) av_log(s, AV_LOG_WARNING, "Opus packet duration > 120 ms, invalid");
      int trim_end = 0;
      size_t side_size = 0;
      const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &side_size);
      if (side && side_size >= 10 && par->sample_rate > 0)
        trim_end = static_cast<int>(int64_t{AV_RL32(side + 4)} * 48000 / par->sample_rate);
      // Control header (ETSI TS 102 366 annex): prefix, flags, the size as a
      // run of 255s closed by the remainder, then the trims.
      const int header_size = 2 + pkt->size / 255 + 1 + (ts.opus_pending_trim_start ? 2 : 0) + (trim_end ? 2 : 0);
      owned = static_cast<uint8_t*>(av_malloc(header_size));
      if (!owned) return AVERROR(ENOMEM);
      owned[0] = 0x7f;
      owned[1] = static_cast<uint8_t>(0xe0 | (ts.opus_pending_trim_start ? 0x10 : 0) | (trim_end ? 0x08 : 0));
      int i = 2;
      // A size of 600 gives 255, 255, 90. A size of 510 gives 255, 255, 0: the closing zero is
      // required, and it matches the pkt->size / 255 + 1 bytes reserved.
      for (int n = pkt->size; n >= 0; n -= 255) owned[i++] = static_cast<uint8_t>(std::min(n, 255));
      int trim_start = 0;
      if (ts.opus_pending_trim_start) {
        // A trim longer than the packet is spread out: 1200 pending samples over 960-sample
        // packets become 960, then 240.
        trim_start = std::min(ts.opus_pending_trim_start, opus_samples);
        AV_WB16(owned + i, trim_start);
        i += 2;
        ts.opus_pending_trim_start -= trim_start;
      }
      if (trim_end) {
        // Both trims together may not exceed the packet: 960 samples with 240 cut at the start
        // leave at most 720 for the end.
        trim_end = std::min(trim_end, opus_samples - trim_start);
        AV_WB16(owned + i, trim_end);
        i += 2;
      }
      spans[count++] = ts_span{owned, static_cast<size_t>(i)};
      break;
    }
    default:
      break;
  }
  // The packet itself follows whatever was put in front of it, unless the
  // ADTS framer replaced it.
  if (!(par->codec_id == AV_CODEC_ID_AAC && owned)) spans[count++] = ts_span{pkt->data, static_cast<size_t>(pkt->size)};
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += spans[i].size;

  const size_t limit = static_cast<size_t>(opt.pes_payload_size);
  // Flushes before adding when the packet would not fit, when the oldest audio has waited long
  // enough, or when Opus would reach 120 ms. With 20 ms packets five are queued at 4800 samples,
  // and the sixth triggers the flush.
  if (ts.payload_size &&
      (ts.payload_size + size > limit ||
       (dts != AV_NOPTS_VALUE && ts.payload_dts != AV_NOPTS_VALUE && dts - ts.payload_dts >= max_audio_delay) ||
       ts.opus_queued_samples + opus_samples >= 5760))
    flush_gathered(m, ts);

  // Audio too large for the buffer is written directly. Order is kept, because the size test above
  // has already flushed what was gathered before it.
  if (!ts.is_audio || size > limit) {
    write_pes(m, ts, spans, count, pts, dts, key);
    ts.opus_queued_samples = 0;
  } else {
    if (!ts.payload_size) {
      ts.payload_pts = pts;
      ts.payload_dts = dts;
      ts.payload_flags = pkt->flags;
    }
    for (int i = 0; i < count; ++i) {
      // Room is certain here: the flush above empties the buffer whenever the sum would pass the
      // limit, and a packet over the limit took the other branch.
      std::memcpy(ts.payload.get() + ts.payload_size, spans[i].data, spans[i].size);
      ts.payload_size += static_cast<int>(spans[i].size);
    }
    ts.opus_queued_samples += opus_samples;
  }
  av_free(owned);
  return 0;
}

// Writes what is still gathered but frees nothing; that is left to ts_mux_deinit.
int ts_mux_write_trailer(AVFormatContext* s) {
  ts_mux_context* ctx = context_of(s);
  if (ctx->state) {
    ctx->state->sink.attach(s->pb, ctx->state->sink.prefix());
    flush_all(*ctx->state);
  }
  return 0;
}

void ts_mux_deinit(AVFormatContext* s) {
  ts_mux_context* ctx = context_of(s);
  if (!ctx || !ctx->state) return;
  // The carry has to be filled while the state still exists.
  if (ctx->state->carry) leave(*ctx->state, *ctx->state->carry);
  for (ts_mux_stream& ts : ctx->state->streams) {
    if (ts.amux) avformat_free_context(ts.amux);
    ts.amux = nullptr;
  }
  av_packet_free(&ctx->state->amux_pkt);
  delete ctx->state;
  // A repeated call then returns at the first check instead of freeing twice.
  ctx->state = nullptr;
}

// Returning 1 ends the library's checks for this stream, while 0 makes it ask again with the next
// packet.
int ts_mux_check_bitstream(AVFormatContext* s, AVStream* st, const AVPacket* pkt) {
  (void)s;
  const AVCodecID id = st->codecpar->codec_id;
  if ((id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) && pkt->size >= 5 && !has_annexb_start(pkt->data, pkt->size)) {
    // Length-prefixed input would need the library's mp4toannexb filter,
    // whose hook is not reachable from outside libavformat; the start-code
    // check in write_packet then refuses the stream.
    return 0;
  }
  return 1;
}

}  // namespace mpegts
