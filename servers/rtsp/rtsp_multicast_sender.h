// What leaves for a stream's multicast group, and what its players are told
// when a track's encoding changes.
//
// A multicast group is shared: every player that joined it gets every packet,
// so a player described with one encoding cannot be spared the packets of
// another. Before the first packet of a new encoding goes to the group, the
// group's RTCP port of that track gets a goodbye from the source it had, and
// each multicast session whose description told the old encoding is ended:
// its connection closes, which also gives its reference to the group back.
// A session that starts playing afterwards with a description taken before
// the change is ended as it comes; one described with the new encoding plays.
//
// When a session begins to play, the group is sent a sender report of each
// track made at that moment (see sender_report_time) just before the track's
// next packet, so its player has them before its first packets; the others
// get one more report on the mapping they know. A track that begins to carry
// a new encoding is reported the same way before its first packet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "servers/net/tcp_service.h"
#include "servers/rtsp/rtp_fanout.h"
#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_sessions.h"

class rtsp_multicast_sender {
 public:
  // One RTP or RTCP packet of the stream to its group; kind is the encoding
  // its track's source carries, empty when not known; reports gives the
  // reports a beginning session is sent. Output threads (serialised here).
  void forward(int stream, rtsp_multicast_table& table, rtsp_session_table& sessions, tcp_service& service,
               rtp_reports_source* reports, bool is_video, bool is_rtcp, const uint8_t* packet, size_t length,
               const std::string& kind);

 private:
  std::mutex lock_;
  carried_kinds carried_;
  uint32_t ssrc_[2] = {0, 0};  // SSRC of each track's last RTP packet (audio, video); 0 before the first
  std::shared_ptr<const std::vector<rtsp_session>> seen_;  // the sessions last checked
  std::set<uint64_t> playing_;  // the multicast sessions among them, by serial
  bool untold_[2] = {false, false};  // the track's next packet goes after a report made then (audio, video)
};
