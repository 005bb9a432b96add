// Unicast RTP fan-out: key-frame gate, interleaved pictures, UDP by sendmmsg.
#include "servers/rtsp/rtp_fanout.h"

#include <arpa/inet.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/big_endian.h"
#include "core/log.h"
#include "core/time_util.h"
#include "core/net/simple_udp.h"
#include "platform/clock.h"
#include "servers/rtsp/key_frame_gate.h"
#include "servers/rtsp/rtsp_settings.h"

namespace {

int port_for(const rtsp_session& s, int socket) {
  switch (socket) {
    case 0:
      return s.video_rtp;
    case 1:
      return s.video_rtcp;
    case 2:
      return s.audio_rtp;
    default:
      return s.audio_rtcp;
  }
}

// The session's address for a socket of the given family; false when the
// socket cannot reach it (an IPv4 socket and an IPv6 peer).
bool make_destination(const rtsp_session& s, int port, bool ipv6_socket, sockaddr_storage& a, socklen_t& length) {
  std::memset(&a, 0, sizeof a);
  // The wire port is the low 16 bits of the stored value.
  uint16_t wire_port = htons(static_cast<uint16_t>(port & 0xffff));
  if (ipv6_socket) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    *a6 = s.peer;
    a6->sin6_port = wire_port;
    length = sizeof(sockaddr_in6);
    return true;
  }
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* b = s.peer.sin6_addr.s6_addr;
  if (std::memcmp(b, mapped, sizeof mapped) != 0) return false;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
  a4->sin_family = AF_INET;
  a4->sin_port = wire_port;
  std::memcpy(&a4->sin_addr, b + 12, 4);
  length = sizeof(sockaddr_in);
  return true;
}

// A full socket buffer: nothing is wrong with the destination or the path.
bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// The channel an interleaved session gets a track's RTCP on (1 video, 0
// audio): the second of the two its SETUP named; -1 when it named one.
int rtcp_channel(const rtsp_session& s, int track) {
  const int rtp = track == 1 ? s.video_rtp : s.audio_rtp;
  const int rtcp = track == 1 ? s.video_rtcp : s.audio_rtcp;
  return rtp >= 0 && rtp <= 255 && rtcp >= 0 && rtcp <= 255 ? rtcp : -1;
}

// The embedded data frame of RTSP: '$', channel, 16-bit length, the packet.
void append_framed(std::string& to, int channel, const uint8_t* packet, size_t length) {
  const char header[4] = {'$', static_cast<char>(channel), static_cast<char>(length >> 8),
                          static_cast<char>(length & 0xff)};
  to.append(header, sizeof header);
  to.append(reinterpret_cast<const char*>(packet), length);
}

int destination_port(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

}  // namespace

void build_rtcp_goodbye(uint32_t ssrc, uint8_t (&packet)[rtcp_goodbye_size]) {
  const uint8_t head[rtcp_goodbye_size] = {0x80, 201, 0, 1, 0, 0, 0, 0, 0x81, 203, 0, 1, 0, 0, 0, 0};
  std::memcpy(packet, head, sizeof head);
  put32(packet + 4, ssrc);
  put32(packet + 12, ssrc);
}

void rtp_fanout::end(int stream, rtsp_session_table& sessions, const rtp_fanout_out& out, const rtsp_session& s) {
  if (s.transport != rtsp_transport_interleaved && s.peer_valid) {
    // An empty receiver report and a goodbye: a compound RTCP packet must
    // begin with a report.
    const struct {
      int socket;
      int port;
      uint32_t ssrc;
    } goodbyes[] = {{1, s.video_rtp >= 0 ? s.video_rtcp : -1, ssrc_[1]},
                    {3, s.audio_rtp >= 0 ? s.audio_rtcp : -1, ssrc_[0]}};
    for (const auto& g : goodbyes) {
      if (g.port < 0 || out.udp[g.socket].fd == -1) continue;
      uint8_t packet[rtcp_goodbye_size];
      build_rtcp_goodbye(g.ssrc, packet);
      destination d;
      d.conn_id = s.conn_id;
      d.serial = s.serial;
      d.gso = false;
      if (make_destination(s, g.port, out.udp[g.socket].ipv6, d.address, d.length))
        send_udp(out, g.socket, {d}, packet, sizeof packet);
    }
  }
  log_info("rtsp: stream %d no longer sends what connection %u was described, ending its session", stream,
           static_cast<unsigned>(s.conn_id));
  sessions.remove(stream, s.conn_id);
  out.service->close(s.conn_id);
}

void rtp_fanout::refresh(int stream, rtsp_session_table& sessions, const rtp_fanout_out& out) {
  flush(out);
  rebuild(sessions.snapshot(stream), out);
  for (const rtsp_session& s : ending_) end(stream, sessions, out, s);
  ending_.clear();
}

void rtp_fanout::rebuild(const std::shared_ptr<const std::vector<rtsp_session>>& snapshot, const rtp_fanout_out& out) {
  seen_ = snapshot;
  video_sets_.clear();
  audio_sets_.clear();
  channel_pairs_.clear();
  for (auto& sets : rtcp_sets_) sets.clear();
  for (auto& list : udp_) list.clear();
  waiting_.clear();
  ending_.clear();
  // Failures stay logged only for the connections that still play.
  for (auto it = reported_.begin(); it != reported_.end();) {
    bool playing = snapshot && std::any_of(snapshot->begin(), snapshot->end(),
                                           [&](const rtsp_session& s) { return s.conn_id == it->first; });
    it = playing ? std::next(it) : reported_.erase(it);
  }
  for (auto& list : untold_) list.clear();
  for (auto& untold : untold_channels_) untold.clear();
  // Only the sessions still in the table stay told.
  for (auto& told : told_) {
    for (auto it = told.begin(); it != told.end();) {
      bool present = snapshot && std::any_of(snapshot->begin(), snapshot->end(),
                                             [&](const rtsp_session& s) { return s.serial == *it; });
      it = present ? std::next(it) : told.erase(it);
    }
  }
  if (!snapshot) return;
  for (const rtsp_session& s : *snapshot) {
    if (s.transport == rtsp_transport_multicast) continue;
    session_fit f = fit_of(s, carried_);
    if (f == session_fit::ends) ending_.push_back(s);
    if (f != session_fit::plays) continue;
    bool interleaved = s.transport == rtsp_transport_interleaved;
    if (s.wait_key_frame) {
      waiting w{s.conn_id, interleaved, false, {}, interleaved ? rtcp_channel(s, 1) : -1};
      w.rtcp.conn_id = s.conn_id;
      w.rtcp.serial = s.serial;
      w.rtcp.gso = false;
      if (!interleaved && s.peer_valid && s.video_rtcp >= 0 && out.udp[1].fd != -1) {
        w.has_rtcp_destination = make_destination(s, s.video_rtcp, out.udp[1].ipv6, w.rtcp.address, w.rtcp.length);
      }
      waiting_.push_back(w);
      continue;
    }
    if (interleaved) {
      bool video = s.video_rtp >= 0 && s.video_rtp <= 255;
      bool audio = s.audio_rtp >= 0 && s.audio_rtp <= 255;
      if (video) video_sets_[s.video_rtp].insert(s.conn_id);
      if (audio) audio_sets_[s.audio_rtp].insert(s.conn_id);
      if (video || audio) channel_pairs_[{video ? s.video_rtp : -1, audio ? s.audio_rtp : -1}].insert(s.conn_id);
      for (int track = 0; track < 2; ++track) {
        const int channel = rtcp_channel(s, track);
        if (channel < 0) continue;
        rtcp_sets_[track][channel].insert(s.conn_id);
        if (told_[track].count(s.serial) == 0) untold_channels_[track][s.conn_id] = {s.serial, channel};
      }
      continue;
    }
    if (!s.peer_valid) continue;
    for (int i = 0; i < 4; ++i) {
      // Audio goes only to a session that set audio up; a track that was
      // never set up has no port to send to.
      if (i >= 2 && s.audio_rtp == -1) continue;
      int port = port_for(s, i);
      if (port < 0 || out.udp[i].fd == -1) continue;
      destination d;
      d.conn_id = s.conn_id;
      d.serial = s.serial;
      d.gso = true;
      if (!make_destination(s, port, out.udp[i].ipv6, d.address, d.length)) continue;
      udp_[i].push_back(d);
      const int track = i == 1 ? 1 : 0;
      if ((i == 1 || i == 3) && told_[track].count(s.serial) == 0) untold_[track].push_back(d);
    }
  }
}

void rtp_fanout::tell(int stream, const rtp_fanout_out& out, int track) {
  std::vector<uint8_t> report;
  if (!out.reports || !out.reports->report_now(stream, track == 1, report)) return;
  send_udp(out, track == 1 ? 1 : 3, untold_[track], report.data(), report.size());
  for (const destination& d : untold_[track]) told_[track].insert(d.serial);
  untold_[track].clear();
}

// The gathered picture of each video channel, with the audio held for the
// connection's audio channel in front of it: one message per connection.
void rtp_fanout::flush(const rtp_fanout_out& out) {
  flush_udp(out);
  if (!has_pending_ && !has_audio_held_) return;
  for (const auto& kv : channel_pairs_) {
    const std::string* video = nullptr;
    const std::string* audio = nullptr;
    if (has_pending_ && kv.first.first >= 0) {
      auto it = pending_.find(kv.first.first);
      if (it != pending_.end() && !it->second.empty()) video = &it->second;
    }
    if (has_audio_held_ && kv.first.second >= 0) {
      auto it = audio_held_.find(kv.first.second);
      if (it != audio_held_.end() && !it->second.empty()) audio = &it->second;
    }
    if (!video && !audio) continue;
    send_interleaved(out, kv.second, audio, video);
  }
  for (auto& kv : pending_) kv.second.clear();
  for (auto& kv : audio_held_) kv.second.clear();
  if (has_pending_) ride_.picture_sent(int64_t(now_us()));
  has_pending_ = false;
  pending_leads_ = false;
  has_audio_held_ = false;
}

void rtp_fanout::send_interleaved(const rtp_fanout_out& out, const std::set<conn_id>& ids, const std::string* audio,
                                  const std::string* video) {
  const std::string* parts[2] = {audio, video};
  const bool telling = (audio && !untold_channels_[0].empty()) || (video && !untold_channels_[1].empty());
  std::set<conn_id> rest;  // the connections with nothing to be told
  const std::set<conn_id>* plain = &ids;
  if (telling) {
    plain = &rest;
    std::vector<uint8_t> made[2];  // the track's report, made once for all it is due to
    bool asked[2] = {false, false};
    for (conn_id id : ids) {
      std::string reports[2];
      for (int track = 0; track < 2; ++track) {
        if (!parts[track]) continue;
        auto it = untold_channels_[track].find(id);
        if (it == untold_channels_[track].end()) continue;
        if (!asked[track]) {
          asked[track] = true;
          if (!out.reports || !out.reports->report_now(stream_, track == 1, made[track])) made[track].clear();
        }
        if (!made[track].empty()) append_framed(reports[track], it->second.channel, made[track].data(), made[track].size());
      }
      if (reports[0].empty() && reports[1].empty()) {
        rest.insert(id);
        continue;
      }
      if (!out.service->send_media(id, reports[0].data(), reports[0].size(), reports[1].data(), reports[1].size(),
                                   audio ? audio->data() : nullptr, audio ? audio->size() : 0,
                                   video ? video->data() : nullptr, video ? video->size() : 0))
        continue;  // neither the report nor the packets behind it: told with the next message
      for (int track = 0; track < 2; ++track) {
        if (reports[track].empty()) continue;
        told_[track].insert(untold_channels_[track][id].serial);
        untold_channels_[track].erase(id);
      }
    }
  }
  if (plain->empty()) return;
  out.service->send_to_set(*plain, audio ? audio->data() : nullptr, audio ? audio->size() : 0,
                           video ? video->data() : nullptr, video ? video->size() : 0, nullptr, 0, nullptr, 0, 1);
}

void rtp_fanout::flush_audio(const rtp_fanout_out& out) {
  if (!has_audio_held_) return;
  for (auto& kv : audio_held_) {
    auto set = audio_sets_.find(kv.first);
    if (!kv.second.empty() && set != audio_sets_.end() && !set->second.empty())
      send_interleaved(out, set->second, &kv.second, nullptr);
    kv.second.clear();
  }
  has_audio_held_ = false;
  ride_.audio_sent();
}

void rtp_fanout::forward(int stream, rtsp_config_source& config, rtsp_session_table& sessions,
                         const rtp_fanout_out& out, bool is_video, bool is_rtcp, const uint8_t* packet,
                         size_t length, const std::string& kind) {
  std::lock_guard<std::mutex> lock(lock_);
  stream_ = stream;
  int track = is_video ? 1 : 0;
  bool other_kind = carried_.take(is_video, kind, platform::clock().monotonic_us());
  // A new encoding is a new source: its players are told of it afresh.
  if (other_kind) told_[track].clear();
  if (other_kind || sessions.snapshot(stream) != seen_) refresh(stream, sessions, out);
  if (!seen_ || seen_->empty()) return;
  if (!is_rtcp && length >= 12) ssrc_[track] = be32(packet + 8);

  if (is_video && !waiting_.empty()) {
    if (is_rtcp) {
      for (const waiting& w : waiting_) {
        if (w.has_rtcp_destination) send_udp(out, 1, {w.rtcp}, packet, length);
        if (w.rtcp_channel >= 0 && length <= 0xffff) {
          std::string framed;
          append_framed(framed, w.rtcp_channel, packet, length);
          out.service->send_to_set({w.conn_id}, framed.data(), framed.size(), nullptr, 0, nullptr, 0, nullptr, 0, 1);
        }
      }
    } else if (rtp_opens_picture(config.stream_codec(stream), packet, length)) {
      // These sessions start with this packet: it goes to them like any later one.
      for (const waiting& w : waiting_) sessions.key_frame_seen(stream, w.conn_id);
      refresh(stream, sessions, out);
    }
  }

  if (is_rtcp) {
    // A report goes as it comes, ahead of a picture still gathered.
    for (const auto& kv : rtcp_sets_[track]) {
      if (length > 0xffff) break;
      std::string framed;
      append_framed(framed, kv.first, packet, length);
      out.service->send_to_set(kv.second, framed.data(), framed.size(), nullptr, 0, nullptr, 0, nullptr, 0, 1);
    }
  } else {
    if (is_video && !video_sets_.empty() && length <= 0xffff && length >= 12) {
      uint32_t timestamp = be32(packet + 4);
      if (has_pending_ && timestamp != pending_timestamp_ && !pending_leads_) flush(out);
      bool marker = (packet[1] & 0x80) != 0;
      // A unit that leads a picture waits for it, even with its own marker
      // and timestamp.
      bool leads = marker && (!has_pending_ || pending_leads_) &&
                   rtp_leads_picture(config.stream_codec(stream), packet, length);
      size_t gathered = 0;
      for (const auto& kv : video_sets_) {
        std::string& p = pending_[kv.first];
        append_framed(p, kv.first, packet, length);
        gathered = std::max(gathered, p.size());
      }
      has_pending_ = true;
      pending_leads_ = leads;
      pending_timestamp_ = timestamp;
      if ((marker && !leads) || gathered >= max_gathered_picture) flush(out);
    } else if (!is_video && length <= 0xffff && !audio_sets_.empty()) {
      // Units waiting for their picture go out ahead of audio that comes
      // after them, as they would have on their own.
      if (pending_leads_) flush(out);
      for (const auto& kv : audio_sets_) append_framed(audio_held_[kv.first], kv.first, packet, length);
      has_audio_held_ = true;
      int64_t now = int64_t(now_us());
      ride_.holding(now);
      if (!ride_.may_wait(now)) flush_audio(out);
    }
  }

  // A session's first packet of a track comes after a report of it.
  if (!is_rtcp && !untold_[track].empty()) tell(stream, out, track);
  int socket = (is_video ? 0 : 2) + (is_rtcp ? 1 : 0);
  if (udp_[socket].empty()) return;
  if (socket != 0 || length < 12) {
    send_udp(out, socket, udp_[socket], packet, length);
    return;
  }
  uint32_t timestamp = be32(packet + 4);
  if (!udp_sizes_.empty() && timestamp != udp_timestamp_) flush_udp(out);
  udp_pending_.append(reinterpret_cast<const char*>(packet), length);
  udp_sizes_.push_back(length);
  udp_timestamp_ = timestamp;
  if ((packet[1] & 0x80) != 0 || udp_pending_.size() >= max_gathered_picture) flush_udp(out);
}

void rtp_fanout::flush_udp(const rtp_fanout_out& out) {
  if (udp_sizes_.empty()) return;
  // GSO cuts a send into segments of one size, the last one may be shorter,
  // at most 64 of them and 64 KiB in all.
  constexpr size_t max_segments = 64;
  constexpr size_t max_bytes = 60000;
  size_t i = 0;
  size_t offset = 0;
  while (i < udp_sizes_.size()) {
    size_t segment = udp_sizes_[i];
    size_t count = 1;
    size_t bytes = segment;
    if (kernel_has_gso(out.udp[0].fd)) {
      while (i + count < udp_sizes_.size() && count < max_segments && bytes + udp_sizes_[i + count] <= max_bytes) {
        size_t next = udp_sizes_[i + count];
        if (next > segment) break;
        bytes += next;
        ++count;
        if (next < segment) break;  // a shorter packet ends the run
      }
    }
    send_run(out, offset, bytes, count, segment);
    offset += bytes;
    i += count;
  }
  udp_pending_.clear();
  udp_sizes_.clear();
}

bool rtp_fanout::kernel_has_gso(int fd) {
  if (kernel_gso_ == 0 && fd != -1) {
    // Only a kernel without UDP GSO lacks the option; a kernel that old would
    // also ignore the segment size of a send and put the whole run into one
    // datagram.
    int value = 0;
    socklen_t length = sizeof value;
    kernel_gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &length) == 0 || errno != ENOPROTOOPT ? 1 : -1;
  }
  return kernel_gso_ > 0;
}

void rtp_fanout::send_run(const rtp_fanout_out& out, size_t offset, size_t bytes, size_t count, size_t segment) {
  const simple_udp& u = out.udp[0];
  std::vector<destination>& targets = udp_[0];
  if (u.fd == -1 || targets.empty()) return;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(udp_pending_.data()) + offset;
  if (count == 1) {
    send_udp(out, 0, targets, data, bytes);
    return;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  auto* cm = reinterpret_cast<cmsghdr*>(control);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t gso_size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &gso_size, sizeof gso_size);
  auto packet_length = [&](size_t k) { return k + 1 < count ? segment : bytes - segment * (count - 1); };

  // One GSO message per destination that takes them, one message per packet
  // for a destination whose path does not.
  size_t n = 0;
  for (const destination& d : targets) n += d.gso ? 1 : count;
  messages_.resize(n);
  vectors_.resize(n);
  owners_.resize(n);
  size_t m = 0;
  for (size_t t = 0; t < targets.size(); ++t) {
    size_t pieces = targets[t].gso ? 1 : count;
    const uint8_t* p = data;
    for (size_t k = 0; k < pieces; ++k, ++m) {
      size_t length = targets[t].gso ? bytes : packet_length(k);
      vectors_[m].iov_base = const_cast<uint8_t*>(p);
      vectors_[m].iov_len = length;
      p += length;
      mmsghdr& h = messages_[m];
      h = mmsghdr{};
      h.msg_hdr.msg_name = &targets[t].address;
      h.msg_hdr.msg_namelen = targets[t].length;
      h.msg_hdr.msg_iov = &vectors_[m];
      h.msg_hdr.msg_iovlen = 1;
      if (targets[t].gso) {
        h.msg_hdr.msg_control = control;  // the same segment size for every client
        h.msg_hdr.msg_controllen = sizeof control;
      }
      owners_[m] = t;
    }
  }
  size_t done = 0;
  while (done < n) {
    unsigned batch = static_cast<unsigned>(std::min<size_t>(n - done, 1024));
    int sent = sendmmsg(u.fd, &messages_[done], batch, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    // This destination's send failed; the others are served as before. A run
    // that goes out as plain datagrams where the GSO send did not shows that
    // GSO is what this client's path cannot take, so it goes without it from
    // now on; when the plain send fails too, the destination itself is at
    // fault and is told about once.
    size_t t = owners_[done];
    destination& d = targets[t];
    bool was_gso = messages_[done].msg_hdr.msg_control != nullptr;
    if (was_gso && !transient(error) && send_run_plain(u, d, data, bytes, count, segment)) {
      d.gso = false;
    } else {
      report(u, 0, d, error);
    }
    while (done < n && owners_[done] == t) ++done;
  }
}

bool rtp_fanout::send_run_plain(const simple_udp& u, const destination& d, const uint8_t* data, size_t bytes,
                                size_t count, size_t segment) {
  const uint8_t* p = data;
  for (size_t k = 0; k < count; ++k) {
    size_t length = k + 1 < count ? segment : bytes - segment * (count - 1);
    ssize_t sent =
        sendto(u.fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&d.address), d.length);
    if (sent < 0 && k == 0) return false;
    p += length;
  }
  return true;
}

void rtp_fanout::report(const simple_udp& u, int socket, const destination& d, int error) {
  unsigned& logged = reported_[d.conn_id];
  unsigned bit = 1u << socket;
  if ((logged & bit) != 0) return;
  logged |= bit;
  if (u.ipv6) log_error("%s(%d): sendto(%d) failed!%d", "send_v6", __LINE__, destination_port(d.address), error);
}

void rtp_fanout::send_udp(const rtp_fanout_out& out, int socket, const std::vector<destination>& targets,
                          const uint8_t* packet, size_t length) {
  const simple_udp& u = out.udp[socket];
  if (u.fd == -1) return;
  size_t n = targets.size();
  messages_.resize(n);
  vectors_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    vectors_[i].iov_base = const_cast<uint8_t*>(packet);
    vectors_[i].iov_len = length;
    mmsghdr& m = messages_[i];
    m = mmsghdr{};
    m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&targets[i].address);
    m.msg_hdr.msg_namelen = targets[i].length;
    m.msg_hdr.msg_iov = &vectors_[i];
    m.msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < n) {
    unsigned batch = static_cast<unsigned>(std::min<size_t>(n - done, 1024));
    int sent = sendmmsg(u.fd, &messages_[done], batch, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      report(u, socket, targets[done], errno);
      ++done;  // skip the client whose send failed and go on with the next
      continue;
    }
    done += static_cast<size_t>(sent);
  }
}
