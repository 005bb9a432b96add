// Multicast sending of one stream, and the goodbye on a change of encoding.
#include "servers/rtsp/rtsp_multicast_sender.h"

#include "core/big_endian.h"
#include "core/log.h"
#include "platform/clock.h"
#include "servers/rtsp/rtp_fanout.h"

// Passes one stream's packets to its multicast group and keeps the group's players in step with
// the encoding. Under one lock, a packet first updates the carried kind, then a replaced source
// gets its goodbye, sessions that no longer fit are ended, a pending sender report goes out, and
// the packet itself leaves last. That order lets players hear of a change before its first packet.
void rtsp_multicast_sender::forward(int stream, rtsp_multicast_table& table, rtsp_session_table& sessions,
                                    tcp_service& service, rtp_reports_source* reports, bool is_video,
                                    bool is_rtcp, const uint8_t* packet, size_t length, const std::string& kind) {
  std::lock_guard<std::mutex> lock(lock_);
  const int track = is_video ? 1 : 0;
  // Must be read before take, which overwrites the kind: a first encoding replaces no source and
  // gets no goodbye.
  const bool had_kind = !carried_.kind[track].empty();
  const bool other_kind = carried_.take(is_video, kind, platform::clock().monotonic_us());
  if (other_kind && had_kind && ssrc_[track] != 0) {
    uint8_t goodbye[rtcp_goodbye_size];
    build_rtcp_goodbye(ssrc_[track], goodbye);
    table.send(0, stream, is_video, true, goodbye, sizeof goodbye);
    log_info("rtsp: stream %d multicast %s source %08x has gone", stream, is_video ? "video" : "audio",
             static_cast<unsigned>(ssrc_[track]));
    ssrc_[track] = 0;
  }
  auto snapshot = sessions.snapshot(stream);
  // The sessions are walked only when the encoding changed or the table published a new list;
  // otherwise a pointer comparison is enough.
  if (other_kind || snapshot != seen_) {
    std::set<uint64_t> playing;
    bool begun = false;
    if (snapshot) {
      for (const rtsp_session& s : *snapshot) {
        if (s.transport != rtsp_transport_multicast) continue;
        if (fit_of(s, carried_) != session_fit::ends) {
          playing.insert(s.serial);
          begun = begun || playing_.count(s.serial) == 0;
          continue;
        }
        log_info("rtsp: stream %d no longer sends what connection %u was described, ending its session", stream,
                 static_cast<unsigned>(s.conn_id));
        sessions.remove(stream, s.conn_id);
        service.close(s.conn_id);
      }
    }
    seen_ = sessions.snapshot(stream);
    playing_ = std::move(playing);
    if (begun) untold_[0] = untold_[1] = true;
  }
  if (other_kind) untold_[track] = true;
  std::vector<uint8_t> report;
  // The flag falls only once a report was made; until then each further RTP packet of the track
  // tries again.
  if (!is_rtcp && untold_[track] && !playing_.empty() && reports && reports->report_now(stream, is_video, report)) {
    table.send(0, stream, is_video, true, report.data(), report.size());
    untold_[track] = false;
  }
  if (!is_rtcp && length >= 12) ssrc_[track] = be32(packet + 8);
  table.send(0, stream, is_video, is_rtcp, packet, length);
}
