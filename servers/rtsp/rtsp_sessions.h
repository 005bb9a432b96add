// The playing clients of each stream, as the RTP sender sees them: the
// unicast ones it sends to, and the multicast ones it must be able to end.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "servers/rtsp/rtsp_settings.h"

enum rtsp_transport : int {
  rtsp_transport_none = -1,
  rtsp_transport_interleaved = 0,
  rtsp_transport_udp = 1,
  // A multicast SETUP on a stream no longer sent by multicast when PLAY
  // came: served as UDP.
  rtsp_transport_multicast_setup = 2,
  // Playing a stream sent by multicast: the player reads the group, nothing
  // is sent to it alone.
  rtsp_transport_multicast = 3,
};

struct rtsp_session {
  uint32_t conn_id = 0;
  // Which session of the table this is: every session added gets its own, so
  // one that a connection begins after ending another (TEARDOWN, SETUP, PLAY
  // between two packets) is a new one to the sender. 0 until added.
  uint64_t serial = 0;
  // Client ports (UDP) or interleaved channels; -1 when the track was not set up.
  int video_rtp = -1;
  int video_rtcp = -1;
  int audio_rtp = -1;
  int audio_rtcp = -1;
  std::string peer_address;
  // peer_address as a socket address (IPv4-mapped for IPv4 peers); port unset.
  sockaddr_in6 peer{};
  bool peer_valid = false;
  int transport = rtsp_transport_none;
  bool wait_key_frame = false;
  // The encoding of each track as the player's description told it
  // ("H264/90000"); empty when not known. A player must never get packets of
  // another encoding under it.
  std::string video_kind;
  std::string audio_kind;
  int64_t described_us = 0;  // when that description was taken (platform monotonic clock)
};

// What each track of a stream carries as its packets leave: the encoding
// (rtp_kind_of_section; empty when not known) and when it began to (platform
// monotonic clock). Index 1 is video, 0 audio.
struct carried_kinds {
  std::string kind[2];
  int64_t since_us[2] = {0, 0};
  // Notes what a packet of the track carries; true when that is another
  // encoding than the track's packets before it.
  bool take(bool is_video, const std::string& packet_kind, int64_t now_us);
};

// Whether a session may get the packets its tracks carry: it ends when a
// track it set up carries another encoding than its description told and
// began to before that description was taken; it waits when it was told of
// an encoding still to come.
enum class session_fit { plays, waits, ends };
session_fit fit_of(const rtsp_session& s, const carried_kinds& carried);

// Nine ordered maps conn_id -> session, one mutex each; no call holds two.
class rtsp_session_table {
 public:
  // An existing session of the same conn_id stays; a new one gets the next
  // serial.
  void add(int stream, const rtsp_session& session);
  void remove(int stream, uint32_t conn_id);
  void remove_conn(uint32_t conn_id);
  // Lowest stream holding conn_id, else -1.
  int find_conn(uint32_t conn_id);
  // The stream's sessions in conn_id order. Called for every packet, so the
  // list is rebuilt when the sessions change and shared, never copied here.
  std::shared_ptr<const std::vector<rtsp_session>> snapshot(int stream);
  void key_frame_seen(int stream, uint32_t conn_id);
  // The connection whose UDP session has a client at from (address and one
  // of its client ports); false when none has. Any thread.
  bool find_udp_client(const sockaddr_in6& from, uint32_t& conn_id);

 private:
  struct entry {
    std::mutex lock;
    std::map<uint32_t, rtsp_session> sessions;
    std::shared_ptr<const std::vector<rtsp_session>> list;
    void publish();
  };
  entry streams_[rtsp_stream_count];
  std::atomic<uint64_t> serials_{0};
};

// The process-wide table.
rtsp_session_table& rtsp_sessions();

// Fills session.peer from session.peer_address (IPv4, IPv4-mapped or IPv6 text).
bool resolve_peer(rtsp_session& session);
