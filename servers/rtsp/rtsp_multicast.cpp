// Multicast sockets of the RTSP server, per stream and locked.
#include "servers/rtsp/rtsp_multicast.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace {
// Keeps one reference-counted set of four multicast sockets per stream: an open adds a reference
// and binds what is still missing, a release drops one, and the last release closes the set. Sends
// pick a socket by track and by RTP or RTCP, and use the destination the open prepared. The
// stream's own lock covers these steps, so streams do not wait for each other. Only group 0
// exists, and a bad index is rejected before the array is touched.
bool bad_index(int group, int stream) { return group != 0 || stream < 0 || stream >= rtsp_stream_count; }
}  // namespace

// Runs with the entry's lock held. Clearing last zeroes its ports, which makes the next open bind
// the sockets again; count is left to the caller.
void rtsp_multicast_table::stream_entry::close_sockets() {
  for (simple_udp& s : sockets) {
    s.close();
    s.address.clear();
    s.port = 0;
  }
  active = false;
  last = record{};
}

int rtsp_multicast_table::open(int group, int stream, int video_rtp, int video_rtcp, int audio_rtp,
                               int audio_rtcp, const rtsp_settings& settings) {
  if (bad_index(group, stream)) return -2;
  // A pair counts only when both its ports are positive; a track with just one of them is treated
  // as not asked for.
  bool video = video_rtp > 0 && video_rtcp > 0;
  bool audio = audio_rtp > 0 && audio_rtcp > 0;
  if (!video && !audio) return -3;
  const rtsp_stream_settings& st = settings.streams[stream];
  if (st.enable != rtsp_enable_multicast) return -1;

  record wanted;
  wanted.address = st.multicast_ip;
  if (video) {
    wanted.ports[0] = video_rtp;
    wanted.ports[1] = video_rtcp;
  }
  if (audio) {
    wanted.ports[2] = audio_rtp;
    wanted.ports[3] = audio_rtcp;
  }

  stream_entry& e = streams_[stream];
  std::lock_guard<std::mutex> lock(e.lock);
  bool conflict = e.active && e.last.address != wanted.address;
  // Only ports set on both sides can clash: with 5000 and 5001 open for video, an open for audio
  // alone adds to them, while one with video RTP 6000 starts the set afresh.
  for (int i = 0; i < 4 && e.active; ++i) {
    if (e.last.ports[i] != 0 && wanted.ports[i] != 0 && e.last.ports[i] != wanted.ports[i]) conflict = true;
  }
  if (conflict) {
    // The stream's address or ports changed: its old references are void.
    e.count = 0;
    e.close_sockets();
  }
  ++e.count;
  // Read after a conflict may have closed the set, so a reopened stream answers 0 like a first
  // open.
  bool was_active = e.active;
  e.active = true;
  // A client that sets up a track the earlier ones did not adds its sockets.
  for (int i = 0; i < 4; ++i) {
    if (wanted.ports[i] == 0 || e.last.ports[i] != 0) continue;
    simple_udp& s = e.sockets[i];
    if (!s.bind_v4(0, false)) s.close();
    s.set_group(st.multicast_ip.c_str(), wanted.ports[i], static_cast<int>(settings.udp_ttl));
    sockaddr_in& d = e.destinations[i];
    d = sockaddr_in{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(s.port & 0xffff));
    d.sin_addr.s_addr = inet_addr(s.address.c_str());
    e.last.ports[i] = wanted.ports[i];
  }
  e.last.address = wanted.address;
  return was_active ? 1 : 0;
}

int rtsp_multicast_table::release(int group, int stream) {
  if (bad_index(group, stream)) return -2;
  stream_entry& e = streams_[stream];
  std::lock_guard<std::mutex> lock(e.lock);
  // A release without a reference leaves the count at 0 instead of taking it negative.
  if (e.count == 0) return 0;
  if (--e.count == 0) e.close_sockets();
  return 0;
}

int rtsp_multicast_table::send(int group, int stream, bool is_video, bool is_rtcp, const uint8_t* packet,
                               size_t length) {
  if (bad_index(group, stream)) return -2;
  stream_entry& e = streams_[stream];
  std::lock_guard<std::mutex> lock(e.lock);
  if (!e.active) return -1;
  // Same order as the ports in open: audio RTCP, for example, is 2 + 1 = 3.
  int i = (is_video ? 0 : 2) + (is_rtcp ? 1 : 0);
  const simple_udp& s = e.sockets[i];
  if (s.fd == -1 || s.address.empty() || s.port == 0) return 0;
  ::sendto(s.fd, packet, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&e.destinations[i]),
           sizeof(sockaddr_in));
  return 0;
}

int rtsp_multicast_table::references(int stream) {
  if (bad_index(0, stream)) return 0;
  std::lock_guard<std::mutex> lock(streams_[stream].lock);
  return streams_[stream].count;
}

bool rtsp_multicast_table::active(int stream) {
  if (bad_index(0, stream)) return false;
  std::lock_guard<std::mutex> lock(streams_[stream].lock);
  return streams_[stream].active;
}

std::string rtsp_multicast_table::destination(int stream, int socket) {
  if (bad_index(0, stream) || socket < 0 || socket > 3) return {};
  stream_entry& e = streams_[stream];
  std::lock_guard<std::mutex> lock(e.lock);
  const simple_udp& s = e.sockets[socket];
  if (s.fd == -1 || s.address.empty()) return {};
  return s.address + ":" + std::to_string(s.port);
}

rtsp_multicast_table& rtsp_multicast() {
  // Never destroyed: output threads may send until the process ends.
  static auto* table = new rtsp_multicast_table;
  return *table;
}
