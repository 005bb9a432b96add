// Continuity counters and table versions handed from one TS container to the next.
#include "outputs/mpegts/ts_carry.h"

#include <string>

namespace mpegts {

namespace {

// What the program map describes: each elementary stream's PID, codec and
// the picture size or sound format it carries.
std::string described_streams(const ts_mux_state& m) {
  std::string d;
  for (const ts_mux_stream& ts : m.streams) {
    const AVCodecParameters* par = ts.st->codecpar;
    d += std::to_string(ts.pid) + ":" + std::to_string(int(par->codec_id));
    if (ts.is_video) d += ":" + std::to_string(par->width) + "x" + std::to_string(par->height);
    if (ts.is_audio) d += ":" + std::to_string(par->sample_rate) + "/" + std::to_string(par->ch_layout.nb_channels);
    d += ";";
  }
  return d;
}

template <typename Each>
void for_each_table(ts_mux_state& m, Each each) {
  for (ts_section* sec : {&m.pat, &m.sdt, &m.nit, &m.tdt, &m.pmt}) each(*sec);
}

}  // namespace

void take_up(ts_mux_state& m, const ts_continuity& carry) {
  if (!carry.known) return;
  auto last_cc = [&](int pid, int& cc) {
    auto it = carry.cc_by_pid.find(pid);
    if (it != carry.cc_by_pid.end()) cc = it->second;
  };
  for (ts_mux_stream& ts : m.streams) last_cc(ts.pid, ts.cc);
  for_each_table(m, [&](ts_section& sec) { last_cc(sec.pid, sec.cc); });
  const bool same = described_streams(m) == carry.streams;
  if (!same)
    for (ts_mux_stream& ts : m.streams) ts.discontinuity = true;
  // A version set anew in the settings is the one sent.
  if (m.configured_tables_version != carry.configured_version) return;
  m.opt->tables_version = same ? carry.tables_version : (carry.tables_version + 1) & 31;
}

void leave(const ts_mux_state& m, ts_continuity& carry) {
  carry.known = true;
  carry.cc_by_pid.clear();
  for (const ts_mux_stream& ts : m.streams) carry.cc_by_pid[ts.pid] = ts.cc;
  for (const ts_section* sec : {&m.pat, &m.sdt, &m.nit, &m.tdt, &m.pmt}) carry.cc_by_pid[sec->pid] = sec->cc;
  carry.streams = described_streams(m);
  carry.tables_version = m.opt->tables_version;
  carry.configured_version = m.configured_tables_version;
}

}  // namespace mpegts
