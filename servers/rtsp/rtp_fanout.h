// Unicast fan-out of one stream's RTP packets to its playing sessions (the
// multicast ones are rtsp_multicast_sender's).
//
// The target lists (interleaved connections by channel, UDP destinations by
// socket) are derived once per change of the session table, not per packet.
// Interleaved video is gathered per picture: the framed packets of one RTP
// timestamp go to a connection as one message when the picture's last packet
// (marker bit) arrives, so a connection costs one write per picture;
// parameter sets and SEI sent ahead of a key picture with a marker of their
// own wait for it and go in the same message. Its
// interleaved audio rides along: the audio packets that came since the last
// picture go in front of the picture in the same message (see audio_ride).
// Video
// RTP to UDP clients is gathered the same way and leaves by sendmmsg over the
// clients, each message carrying a run of equal-sized packets as one UDP GSO
// send where the kernel has it (one datagram per message where it does not).
// A destination whose sends fail costs one log line, not one per packet, and
// never changes how the other clients are served.
//
// A session is sent a sender report of each of its tracks, made at that
// moment, just before its first packet of the track (once it plays and its
// first key picture comes; a track whose packets begin later, or a track
// that carries a new encoding, at its first packet then), and the track's
// reports as its output sends them: a player that lines its tracks up by
// the reports has them from the start (see sender_report_time). A UDP
// session gets them on its RTCP ports; an interleaved one on the second
// channel its SETUP named for the track (a track set up with one channel
// gets none). There the first report leads the message that carries the
// session's first packet of the track, so the connection queues both or
// neither: a session whose message was dropped is told with its next one.
// Whether a session was told is kept per session (its serial), so one that
// a connection begins after ending another is told afresh.
//
// A session gets packets only of the encodings its description told. When a
// track's source changes its encoding, the sessions told the old one are
// ended as the first packet of the new one would reach them: an interleaved
// session's connection is closed; a UDP session's client gets an RTCP BYE on
// each of its RTCP ports, its session goes and its connection is closed. So
// their players describe the stream again. A session told another encoding
// than its track carries after the track began to carry it was told what is
// to come (it came after the description changed, before the new source's
// first packet): it waits for it.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "servers/net/audio_ride.h"
#include "servers/net/tcp_service.h"
#include "servers/rtsp/rtsp_sessions.h"

class simple_udp;
class rtsp_config_source;

// A sender report of a stream's track made now; false when the track has
// none to give yet.
class rtp_reports_source {
 public:
  virtual bool report_now(int stream, bool is_video, std::vector<uint8_t>& out) = 0;

 protected:
  ~rtp_reports_source() = default;
};

// Where packets leave: the connection service and the four UDP sockets
// (video RTP, video RTCP, audio RTP, audio RTCP); where a beginning session's
// first reports come from.
struct rtp_fanout_out {
  tcp_service* service = nullptr;
  const simple_udp* udp = nullptr;
  rtp_reports_source* reports = nullptr;
};

// The compound RTCP packet that tells a player its source has gone: an empty
// receiver report and a goodbye, both from ssrc.
constexpr size_t rtcp_goodbye_size = 16;
void build_rtcp_goodbye(uint32_t ssrc, uint8_t (&packet)[rtcp_goodbye_size]);

// A picture larger than this is sent in parts.
constexpr size_t max_gathered_picture = 256 * 1024;

class rtp_fanout {
 public:
  // One unicast packet of the stream; kind is the encoding its track's
  // source carries (rtp_kind_of_section), empty when not known. Output
  // threads (serialised here).
  void forward(int stream, rtsp_config_source& config, rtsp_session_table& sessions, const rtp_fanout_out& out,
               bool is_video, bool is_rtcp, const uint8_t* packet, size_t length, const std::string& kind);

 private:
  struct destination {
    sockaddr_storage address;
    socklen_t length;
    uint32_t conn_id;
    uint64_t serial;  // the session's
    bool gso;  // takes a run as one GSO send; cleared when its path refuses them
  };
  struct waiting {
    uint32_t conn_id;
    bool interleaved;
    bool has_rtcp_destination;
    destination rtcp;  // video RTCP reaches a waiting UDP session
    int rtcp_channel;  // and a waiting interleaved one with a video RTCP channel; -1 when none
  };
  // An interleaved session not yet sent a report of a track, and the channel
  // it gets the track's RTCP on.
  struct untold_channel {
    uint64_t serial;
    int channel;
  };

  // Sends what is gathered, derives the target lists from the stream's
  // sessions and ends those told an encoding their track has left.
  void refresh(int stream, rtsp_session_table& sessions, const rtp_fanout_out& out);
  void rebuild(const std::shared_ptr<const std::vector<rtsp_session>>& snapshot, const rtp_fanout_out& out);
  // A report of the track (0 audio, 1 video) made now to the sessions not
  // yet sent one, ahead of the packet of the track about to go.
  void tell(int stream, const rtp_fanout_out& out, int track);
  void end(int stream, rtsp_session_table& sessions, const rtp_fanout_out& out, const rtsp_session& s);
  void flush(const rtp_fanout_out& out);
  // Framed audio and video (either may be null) as one message to each of
  // the connections, with a report made now in front for each track of the
  // message a connection's session was not yet told.
  void send_interleaved(const rtp_fanout_out& out, const std::set<conn_id>& ids, const std::string* audio,
                        const std::string* video);
  // Held interleaved audio to its connections on its own.
  void flush_audio(const rtp_fanout_out& out);
  void send_udp(const rtp_fanout_out& out, int socket, const std::vector<destination>& targets,
                const uint8_t* packet, size_t length);
  // A run as one datagram per packet to one destination; false when its first
  // packet could not be sent.
  bool send_run_plain(const simple_udp& u, const destination& d, const uint8_t* data, size_t bytes, size_t count,
                      size_t segment);
  // Logs a destination's failed send once per connection and socket.
  void report(const simple_udp& u, int socket, const destination& d, int error);
  bool kernel_has_gso(int fd);
  void flush_udp(const rtp_fanout_out& out);
  // One run of packets [first, first + count) of the gathered picture to every
  // UDP video client; segment is the size of all but the last packet.
  void send_run(const rtp_fanout_out& out, size_t offset, size_t bytes, size_t count, size_t segment);

  std::mutex lock_;
  std::shared_ptr<const std::vector<rtsp_session>> seen_;  // the sessions the lists below come from
  std::map<int, std::set<conn_id>> video_sets_;  // interleaved channel -> connections past the gate
  std::map<int, std::set<conn_id>> audio_sets_;
  // Interleaved connections by (video channel, audio channel), -1 for a track
  // not set up: who gets which held audio in front of which picture.
  std::map<std::pair<int, int>, std::set<conn_id>> channel_pairs_;
  // Per track (audio, video): interleaved RTCP channel -> connections past the gate.
  std::map<int, std::set<conn_id>> rtcp_sets_[2];
  std::vector<destination> udp_[4];  // per socket, sessions past the gate
  std::set<uint64_t> told_[2];        // per track (audio, video): sessions sent a report of it, by serial
  std::vector<destination> untold_[2];  // the RTCP destinations of the sessions in udp_ not yet told
  std::map<conn_id, untold_channel> untold_channels_[2];  // the interleaved sessions past the gate not yet told
  int stream_ = -1;                   // the stream this fan-out serves
  std::vector<waiting> waiting_;
  std::vector<rtsp_session> ending_;  // sessions the last rebuild found told an encoding their track has left
  carried_kinds carried_;             // what each track now carries
  uint32_t ssrc_[2] = {0, 0};         // SSRC of each track's last RTP packet
  std::map<int, std::string> pending_;  // video channel -> framed packets of the current picture
  uint32_t pending_timestamp_ = 0;
  bool has_pending_ = false;
  bool pending_leads_ = false;  // pending holds only units that lead a picture (parameter sets, SEI)
  std::map<int, std::string> audio_held_;  // audio channel -> framed packets waiting for the next picture
  bool has_audio_held_ = false;
  audio_ride ride_;
  std::string udp_pending_;             // gathered video RTP packets for UDP clients
  std::vector<size_t> udp_sizes_;       // their sizes, in order
  uint32_t udp_timestamp_ = 0;
  int kernel_gso_ = 0;                  // UDP GSO on this kernel: 0 not known yet, 1 yes, -1 no
  std::map<uint32_t, unsigned> reported_;  // connection -> sockets whose failure was logged
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<size_t> owners_;          // messages_[i] goes to udp_[0][owners_[i]]
};
