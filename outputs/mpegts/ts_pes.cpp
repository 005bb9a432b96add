// PES packetization, PCR handling and table emission of the TS muxer.
#include "outputs/mpegts/ts_pes.h"

#include <algorithm>
#include <cstring>

#include "outputs/mpegts/ts_es_info.h"
#include "platform/clock.h"

namespace mpegts {

int64_t fixed_rate_pcr(const ts_mux_state& m) {
  // +11: the PCR refers to the arrival of its own last byte.
  return av_rescale(m.sink.bytes_written() + 11, 8 * 27000000LL, m.opt->mux_rate) + m.first_pcr;
}

// Starts a packet; in M2TS mode writes the 4-byte arrival time stamp first.
static inline uint8_t* packet_begin(ts_mux_state& m) {
  uint8_t* p = m.sink.begin();
  if (m.sink.prefix()) {
    const uint32_t ats = static_cast<uint32_t>(fixed_rate_pcr(m) % 0x3fffffff);
    p[0] = static_cast<uint8_t>(ats >> 24);
    p[1] = static_cast<uint8_t>(ats >> 16);
    p[2] = static_cast<uint8_t>(ats >> 8);
    p[3] = static_cast<uint8_t>(ats);
    p += 4;
  }
  return p;
}

static void write_pcr_bits(uint8_t* q, int64_t pcr) {
  // A PCR before the origin (copied timestamps) wraps like a 33-bit counter.
  const int64_t base = pcr / 300;
  const int64_t ext = pcr % 300;
  q[0] = static_cast<uint8_t>(base >> 25);
  q[1] = static_cast<uint8_t>(base >> 17);
  q[2] = static_cast<uint8_t>(base >> 9);
  q[3] = static_cast<uint8_t>(base >> 1);
  q[4] = static_cast<uint8_t>(static_cast<uint64_t>(base) << 7 | static_cast<uint64_t>(ext >> 8) | 0x7e);
  q[5] = static_cast<uint8_t>(ext);
}

static void write_timestamp(uint8_t* q, int prefix, int64_t ts) {
  int v = prefix << 4 | ((ts >> 30) & 7) << 1 | 1;
  q[0] = static_cast<uint8_t>(v);
  v = ((ts >> 15) & 0x7fff) << 1 | 1;
  q[1] = static_cast<uint8_t>(v >> 8);
  q[2] = static_cast<uint8_t>(v);
  v = (ts & 0x7fff) << 1 | 1;
  q[3] = static_cast<uint8_t>(v >> 8);
  q[4] = static_cast<uint8_t>(v);
}

void insert_null_packet(ts_mux_state& m) {
  uint8_t* q = packet_begin(m);
  q[0] = 0x47;
  q[1] = 0x1f;
  q[2] = 0xff;
  q[3] = 0x10;
  std::memset(q + 4, 0xff, 184);
  m.sink.end();
}

// An adaptation-only packet carrying the stream's PCR. The continuity counter
// does not advance: the packet has no payload (ISO/IEC 13818-1 2.4.3.3).
static void insert_pcr_only(ts_mux_state& m, ts_mux_stream& ts) {
  uint8_t* q = packet_begin(m);
  q[0] = 0x47;
  q[1] = static_cast<uint8_t>(ts.pid >> 8);
  q[2] = static_cast<uint8_t>(ts.pid);
  q[3] = static_cast<uint8_t>(0x20 | ts.cc);
  q[4] = 183;
  q[5] = 0x10;
  if (ts.discontinuity) {
    q[5] |= 0x80;
    ts.discontinuity = false;
  }
  write_pcr_bits(q + 6, fixed_rate_pcr(m));
  std::memset(q + 12, 0xff, 176);
  m.sink.end();
}

static void send_section(ts_mux_state& m, ts_section& sec, const uint8_t* data, size_t size) {
  packetize_section(sec, data, size, [&m](const uint8_t* pkt) {
    std::memcpy(packet_begin(m), pkt, ts_packet_size);
    m.sink.end();
  });
}

static void send_long_section(ts_mux_state& m, ts_section& sec, int table_id, int id, const uint8_t* payload,
                              size_t size) {
  uint8_t section[max_section_size];
  const size_t n = build_long_section(section, table_id, id, m.opt->tables_version, payload, size);
  if (n) send_section(m, sec, section, n);
}

static void send_pat(ts_mux_state& m) {
  uint8_t payload[16];
  const size_t n = pat_payload(payload, m.service, m.opt->flags & flag_nit);
  send_long_section(m, m.pat, 0x00, m.opt->transport_stream_id, payload, n);
}

static void send_pmt(ts_mux_state& m) {
  es_info es[16];
  const int count = static_cast<int>(std::min<size_t>(m.streams.size(), 16));
  for (int i = 0; i < count; ++i) es[i] = describe_stream(m.s, *m.opt, m.streams[i], false);
  uint8_t payload[max_section_size];
  int fitted = 0;
  // Blu-ray: HDMV registration and copy control descriptors.
  static const uint8_t hdmv[] = {0x05, 4, 'H', 'D', 'M', 'V', 0x88, 4, 0x0f, 0xff, 0xfc, 0xfc};
  const bool m2ts = m.opt->m2ts_mode > 0;
  const size_t n = pmt_payload(payload, m.service, es, count, &fitted, m2ts ? hdmv : nullptr, m2ts ? sizeof hdmv : 0);
  if (fitted < static_cast<int>(m.streams.size()))
    av_log(m.s, AV_LOG_ERROR,
           "The PMT section cannot fit stream %d and all following streams.\n"
           "Try reducing the number of languages in the audio streams or the total number of streams.\n",
           fitted);
  send_long_section(m, m.pmt, 0x02, m.service.sid, payload, n);
}

static void send_sdt(ts_mux_state& m) {
  uint8_t payload[max_section_size];
  const size_t n = sdt_payload(payload, m.opt->original_network_id, m.opt->service_type, m.service);
  send_long_section(m, m.sdt, 0x42, m.opt->transport_stream_id, payload, n);
}

static void send_nit(ts_mux_state& m) {
  uint8_t payload[max_section_size];
  const size_t n = nit_payload(payload, m.opt->transport_stream_id, m.opt->original_network_id,
                               m.opt->service_type, m.provider_name, m.service);
  send_long_section(m, m.nit, 0x40, m.opt->original_network_id, payload, n);
}

static void send_tdt(ts_mux_state& m) {
  const int64_t now = platform::clock().realtime_us() / 1000000;
  uint8_t section[12];
  build_tdt_section(section, tdt_local_time(now, m.opt->time_zone));
  send_section(m, m.tdt, section, sizeof section);
}

static bool due(int64_t pcr, int64_t last, int64_t period) {
  return pcr != AV_NOPTS_VALUE && (last == AV_NOPTS_VALUE || pcr - last >= period);
}

// The time from which due(pcr, last, period) holds: last + period, saturated.
static int64_t due_from(int64_t last, int64_t period) {
  if (last == AV_NOPTS_VALUE) return INT64_MIN;
  int64_t t;
  if (__builtin_add_overflow(last, period, &t)) return period > 0 ? INT64_MAX : INT64_MIN;
  return t;
}

// 1,080,000 ticks of the 27 MHz clock: the time-and-date table goes out every 40 ms.
constexpr int64_t tdt_period = 1080000;

void run_table_schedule(ts_mux_state& m, int64_t pcr, bool force_pat, bool force_sdt) {
  if (due(pcr, m.last_sdt, m.sdt_period) || force_sdt) {
    if (pcr != AV_NOPTS_VALUE) m.last_sdt = std::max(pcr, m.last_sdt);
    send_sdt(m);
  }
  if (due(pcr, m.last_pat, m.pat_period) || force_pat) {
    if (pcr != AV_NOPTS_VALUE) m.last_pat = std::max(pcr, m.last_pat);
    send_pat(m);
    send_pmt(m);
  }
  if (due(pcr, m.last_nit, m.nit_period) || force_sdt) {
    if (pcr != AV_NOPTS_VALUE) m.last_nit = std::max(pcr, m.last_nit);
    if (m.opt->flags & flag_nit) send_nit(m);
  }
  if (due(pcr, m.last_tdt, tdt_period)) {
    m.last_tdt = std::max(pcr, m.last_tdt);
    if (tdt_enabled(m.opt->time_zone)) send_tdt(m);
  }
  // Every last-sent time counts, sent or not: the times move on either way.
  m.next_table_time = std::min({due_from(m.last_sdt, m.sdt_period), due_from(m.last_pat, m.pat_period),
                                due_from(m.last_nit, m.nit_period), due_from(m.last_tdt, tdt_period)});
}

// Copies n bytes of the span list, advancing the cursor.
static void copy_spans(uint8_t* dst, size_t n, const ts_span* spans, int& index, size_t& offset) {
  while (n > 0) {
    const ts_span& s = spans[index];
    const size_t take = std::min(n, s.size - offset);
    std::memcpy(dst, s.data + offset, take);
    dst += take;
    n -= take;
    offset += take;
    if (offset == s.size) {
      ++index;
      offset = 0;
    }
  }
}

void write_pes(ts_mux_state& m, ts_mux_stream& ts, const ts_span* spans, int count, int64_t pts, int64_t dts,
               bool key) {
  const ts_mux_context& opt = *m.opt;
  const bool fixed_rate = opt.mux_rate > 1;
  bool force_pat = ts.is_video && key && !ts.prev_payload_key;
  bool force_sdt = false;
  if ((opt.flags & flag_pat_pmt_at_frames) && ts.is_video) force_pat = true;
  if (opt.flags & flag_resend_headers) {
    force_pat = true;
    force_sdt = true;
    m.opt->flags &= ~flag_resend_headers;
  }

  size_t remaining = 0;
  int index = 0;
  size_t offset = 0;
  for (int i = 0; i < count; ++i) remaining += spans[i].size;
  while (index < count && spans[index].size == 0) ++index;
  const size_t total = remaining;
  const bool has_dts_field = dts != AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE && dts != pts;
  // Blu-ray players want AC-3 with a PES extension naming it (stream_id_extension 0x71).
  const bool bluray_ac3 = ts.bluray_ac3;
  const int pes_header_data = (pts != AV_NOPTS_VALUE ? 5 : 0) + (has_dts_field ? 5 : 0) + (bluray_ac3 ? 3 : 0);

  bool is_start = true;
  // At variable rate every packet of the PES has the same PCR time, so once
  // no table is due at the first packet none falls due before the next PES;
  // at a fixed rate the time moves with every packet and is compared each time.
  bool check_tables = true;
  while (remaining > 0) {
    int64_t pcr = AV_NOPTS_VALUE;
    if (fixed_rate)
      pcr = fixed_rate_pcr(m);
    else if (dts != AV_NOPTS_VALUE)
      pcr = (dts - m.delay) * 300;
    if (check_tables) {
      if (force_pat || force_sdt || tables_due(m, pcr)) run_table_schedule(m, pcr, force_pat, force_sdt);
      force_pat = force_sdt = false;
      check_tables = fixed_rate || tables_due(m, pcr);
    }

    bool write_pcr = false;
    if (fixed_rate) {
      pcr = fixed_rate_pcr(m);
      if (pcr >= m.next_pcr) {
        int64_t next = INT64_MAX;
        const size_t n = m.streams.size();
        const size_t self = &ts - m.streams.data();
        // Every other stream first, this one last: its PCR can ride in the
        // payload packet instead of a packet of its own.
        for (size_t i = 0; i < n; ++i) {
          const size_t k = i < self ? i : (i + 1 == n ? self : i + 1);
          ts_mux_stream& other = m.streams[k];
          if (!other.pcr_period) continue;
          if (pcr - other.last_pcr >= other.pcr_period) {
            other.last_pcr = std::max(pcr - other.pcr_period, other.last_pcr + other.pcr_period);
            if (&other != &ts) {
              insert_pcr_only(m, other);
              pcr = fixed_rate_pcr(m);
            } else {
              write_pcr = true;
            }
          }
          next = std::min(next, other.last_pcr + other.pcr_period);
        }
        m.next_pcr = next;
      }
      if (dts != AV_NOPTS_VALUE && dts - pcr / 300 > m.delay) {
        // Too early for this payload: hold the rate with PCR or null packets.
        if (write_pcr)
          insert_pcr_only(m, ts);
        else
          insert_null_packet(m);
        continue;
      }
    } else if (ts.pcr_period && pcr != AV_NOPTS_VALUE && is_start && pcr - ts.last_pcr >= ts.pcr_period) {
      ts.last_pcr = std::max(pcr - ts.pcr_period, ts.last_pcr + ts.pcr_period);
      write_pcr = true;
    }

    int af_flags = 0;
    bool has_af = false;
    if (ts.discontinuity) {
      af_flags |= 0x80;
      has_af = true;
      ts.discontinuity = false;
    }
    if (key && is_start && pts != AV_NOPTS_VALUE) {
      if (ts.pcr_period) write_pcr = true;
      af_flags |= 0x40;  // random_access_indicator
      has_af = true;
    }
    if (write_pcr) {
      af_flags |= 0x10;
      has_af = true;
      if (fixed_rate) pcr = fixed_rate_pcr(m);
      if (dts != AV_NOPTS_VALUE && dts < pcr / 300) av_log(m.s, AV_LOG_WARNING, "dts < pcr, TS is invalid\n");
    }

    // Lay the packet out before writing it, so every byte lands once.
    int af_content = has_af ? 1 + (write_pcr ? 6 : 0) : 0;  // flags byte + PCR
    const int af_total = has_af ? 1 + af_content : 0;
    const int pes_header = is_start ? 9 + pes_header_data : 0;
    const int room = ts_packet_size - 4 - af_total - pes_header;
    const int len = static_cast<int>(std::min<size_t>(room, remaining));
    int stuffing = room - len;

    uint8_t* q = packet_begin(m);
    q[0] = 0x47;
    q[1] = static_cast<uint8_t>(ts.pid >> 8 | (is_start ? 0x40 : 0) | (bluray_ac3 ? 0x20 : 0));
    q[2] = static_cast<uint8_t>(ts.pid);
    ts.cc = (ts.cc + 1) & 15;
    const bool af_present = has_af || stuffing > 0;
    q[3] = static_cast<uint8_t>((af_present ? 0x30 : 0x10) | ts.cc);
    q += 4;
    if (af_present) {
      if (!has_af) {
        // Stuffing alone: length byte, flags byte when there is room, 0xFF.
        *q++ = static_cast<uint8_t>(stuffing - 1);
        if (stuffing >= 2) {
          *q++ = 0;
          std::memset(q, 0xff, stuffing - 2);
          q += stuffing - 2;
        }
      } else {
        *q++ = static_cast<uint8_t>(af_content + stuffing);
        *q++ = static_cast<uint8_t>(af_flags);
        if (write_pcr) {
          write_pcr_bits(q, pcr);
          q += 6;
        }
        std::memset(q, 0xff, stuffing);
        q += stuffing;
      }
    }
    if (is_start) {
      q[0] = 0;
      q[1] = 0;
      q[2] = 1;
      q[3] = ts.pes_stream_id;
      size_t pes_len = total + pes_header_data + 3;
      if (pes_len > 0xffff || (ts.is_video && opt.omit_video_pes_length)) pes_len = 0;
      q[4] = static_cast<uint8_t>(pes_len >> 8);
      q[5] = static_cast<uint8_t>(pes_len);
      q[6] = ts.pes_marker;
      q[7] = static_cast<uint8_t>((pts != AV_NOPTS_VALUE ? 0x80 : 0) | (has_dts_field ? 0x40 : 0) |
                                  (bluray_ac3 ? 0x01 : 0));
      q[8] = static_cast<uint8_t>(pes_header_data);
      q += 9;
      if (pts != AV_NOPTS_VALUE) {
        write_timestamp(q, has_dts_field ? 3 : 2, pts);
        q += 5;
      }
      if (has_dts_field) {
        write_timestamp(q, 1, dts);
        q += 5;
      }
      if (bluray_ac3) {
        q[0] = 0x01;  // PES_extension_flag_2
        q[1] = 0x81;  // marker, extension length 1
        q[2] = 0x71;
        q += 3;
      }
      is_start = false;
    }
    copy_spans(q, len, spans, index, offset);
    remaining -= len;
    m.sink.end();

    // At variable rate, once the first packet is out and no table is due,
    // the rest of the PES up to its last packet is plain payload packets:
    // no adaptation field, no PCR, no stuffing.
    if (!fixed_rate && !check_tables) {
      const uint8_t pid_hi = static_cast<uint8_t>(ts.pid >> 8 | (bluray_ac3 ? 0x20 : 0));
      const uint8_t pid_lo = static_cast<uint8_t>(ts.pid);
      while (remaining >= ts_packet_size - 4 && !ts.discontinuity) {
        q = packet_begin(m);
        q[0] = 0x47;
        q[1] = pid_hi;
        q[2] = pid_lo;
        ts.cc = (ts.cc + 1) & 15;
        q[3] = static_cast<uint8_t>(0x10 | ts.cc);
        copy_spans(q + 4, ts_packet_size - 4, spans, index, offset);
        remaining -= ts_packet_size - 4;
        m.sink.end();
      }
    }
  }
  ts.prev_payload_key = key;
}

}  // namespace mpegts
