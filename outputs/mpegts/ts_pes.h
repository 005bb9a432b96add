// Packet emission of the TS muxer: PES packetization, PCR and null packets,
// and the table schedule, checked before the packets of each PES.
#pragma once
#include <cstddef>
#include <cstdint>

#include "outputs/mpegts/ts_mux.h"

namespace mpegts {

// A piece of PES payload; a PES is written from up to three of them so an
// inserted delimiter or parameter set never costs a copy of the frame.
struct ts_span {
  const uint8_t* data;
  size_t size;
};

// PCR of the next packet's last PCR byte at the fixed mux rate (27 MHz).
int64_t fixed_rate_pcr(const ts_mux_state& m);

void write_pes(ts_mux_state& m, ts_mux_stream& ts, const ts_span* spans, int count, int64_t pts, int64_t dts,
               bool key);

// Sends the SDT, PAT+PMT, NIT and time-and-date table when due at PCR time
// `pcr` (AV_NOPTS_VALUE when unknown), or when forced, and moves
// m.next_table_time on to the next time one of them falls due.
void run_table_schedule(ts_mux_state& m, int64_t pcr, bool force_pat, bool force_sdt);

// Whether any table falls due at PCR time `pcr`: exactly when
// run_table_schedule would send something without a force.
inline bool tables_due(const ts_mux_state& m, int64_t pcr) {
  return pcr != AV_NOPTS_VALUE && pcr >= m.next_table_time;
}

void insert_null_packet(ts_mux_state& m);

}  // namespace mpegts
