// RTSP server object: connection events, UDP sockets and RTP fan-out.
#include "servers/rtsp/rtsp_manager.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "core/log.h"
#include "servers/rtsp/key_frame_gate.h"
#include "servers/rtsp/rtsp_multicast.h"

namespace {

constexpr int udp_first_port = 20080;
constexpr int udp_last_pass_start = 20179;

// Per-packet scratch of the sending thread, reused so a packet costs no
// allocation once the client count has been reached.
struct fanout_scratch {
  std::vector<const rtsp_session*> udp;
  std::map<int, std::set<conn_id>> interleaved;  // channel -> connections
  std::vector<mmsghdr> messages;
  std::vector<iovec> vectors;
  std::vector<sockaddr_storage> addresses;
};

fanout_scratch& scratch() {
  thread_local fanout_scratch s;
  return s;
}

// The port of a track: the stored value's low 16 bits, as sent on the wire.
int port_for(const rtsp_session& s, bool is_video, bool is_rtcp) {
  if (is_video) return is_rtcp ? s.video_rtcp : s.video_rtp;
  return is_rtcp ? s.audio_rtcp : s.audio_rtp;
}

}  // namespace

rtsp_manager::rtsp_manager(const rtsp_context& context, std::unique_ptr<tcp_service> service)
    : service_(std::move(service)), context_(context) {
  context_.service = service_.get();
}

rtsp_manager::~rtsp_manager() {
  service_.reset();  // stops the service and waits for its connections
  std::lock_guard<std::recursive_mutex> lock(clients_lock_);
  clients_.clear();
}

int rtsp_manager::start(int port1, int port2) {
  service_->set_handle(this);
  int second = port2 == port1 ? 0 : port2;
  if (!service_->start(port1, second, 0, 0)) return -1;
  rtsp_settings s = context_.config->settings();
  bind_udp(s.udp_sock_buf_size);
  log_info("rtsp_udp_bind_port:%d", udp_base_port_);
  return 0;
}

void rtsp_manager::bind_udp(unsigned buffer_size) {
  int counter = udp_first_port;
  for (;;) {
    bool all = true;
    for (simple_udp& u : udp_) {
      int port = counter++;
      if (u.bind_v6("::", port, false)) continue;
      port = counter++;
      if (!u.bind_v4(port, false)) {
        u.close();
        all = false;
      }
    }
    if (all || counter > udp_last_pass_start) break;
  }
  udp_base_port_ = counter - 4;
  if (buffer_size == 0) return;  // 0 would shrink the buffers to the kernel's minimum
  int size = static_cast<int>(buffer_size);
  for (simple_udp& u : udp_) {
    if (u.fd == -1) continue;
    setsockopt(u.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(u.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

int rtsp_manager::stop() {
  service_->stop();
  return 0;
}

void rtsp_manager::close_all() { service_->close_all(); }

void rtsp_manager::on_accept(conn_id id, int port) {
  log_info("on_rtsp_accept %d, port:%d", static_cast<int>(id), port);
  auto user = std::make_shared<rtsp_user>(context_, id, udp_base_port_);
  std::lock_guard<std::recursive_mutex> lock(clients_lock_);
  if (clients_.emplace(id, std::move(user)).second) connection_count_.store(clients_.size());
}

void rtsp_manager::on_data(conn_id id, varn::shared_buffer& chunk) {
  std::shared_ptr<rtsp_user> user;
  {
    std::lock_guard<std::recursive_mutex> lock(clients_lock_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    user = it->second;
  }
  user->on_data(chunk);
}

void rtsp_manager::on_close(conn_id id) {
  log_info("on_rtsp_close %d", static_cast<int>(id));
  int stream = context_.sessions->find_conn(id);
  if (stream >= 0 && context_.config->stream_enable(stream) == rtsp_enable_multicast) {
    context_.multicast->release(0, stream);
  }
  std::shared_ptr<rtsp_user> user;
  {
    std::lock_guard<std::recursive_mutex> lock(clients_lock_);
    auto it = clients_.find(id);
    if (it != clients_.end()) {
      user = std::move(it->second);
      clients_.erase(it);
      connection_count_.store(clients_.size());
    }
  }
  if (user) user->on_close();
  context_.sessions->remove_conn(id);
}

void rtsp_manager::send_rtp(int stream, bool is_video, bool is_rtcp, const uint8_t* packet, size_t length) {
  if (stream < 0 || stream >= rtsp_stream_count || packet == nullptr || length == 0) return;
  if (context_.config->stream_enable(stream) == rtsp_enable_multicast) {
    context_.multicast->send(stream / rtsp_stream_count, stream % rtsp_stream_count, is_video, is_rtcp, packet,
                             length);
    return;
  }
  std::shared_ptr<const std::vector<rtsp_session>> sessions = context_.sessions->snapshot(stream);
  if (!sessions || sessions->empty()) return;

  fanout_scratch& f = scratch();
  f.udp.clear();
  for (auto& kv : f.interleaved) kv.second.clear();
  int gate = -1;  // -1 not looked at yet, 0 closed, 1 open
  for (const rtsp_session& s : *sessions) {
    if (s.wait_key_frame) {
      if (!is_video) continue;
      if (is_rtcp) {
        if (s.transport == rtsp_transport_interleaved) continue;
      } else {
        if (gate < 0) gate = rtp_opens_picture(context_.config->stream_codec(stream), packet, length) ? 1 : 0;
        if (gate == 0) continue;
        context_.sessions->key_frame_seen(stream, s.conn_id);
      }
    }
    if (!is_video && s.audio_rtp == -1) continue;
    if (s.transport == rtsp_transport_interleaved) {
      if (is_rtcp) continue;
      int channel = is_video ? s.video_rtp : s.audio_rtp;
      if (channel < 0 || channel > 255) continue;
      f.interleaved[channel].insert(s.conn_id);
    } else {
      // A track that was never set up has no port to send to.
      if (port_for(s, is_video, is_rtcp) < 0 || !s.peer_valid) continue;
      f.udp.push_back(&s);
    }
  }

  if (length <= 0xffff) {
    for (auto& kv : f.interleaved) {
      if (kv.second.empty()) continue;
      // The embedded data frame of RTSP: '$', channel, 16-bit length.
      uint8_t header[4] = {'$', static_cast<uint8_t>(kv.first), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length & 0xff)};
      service_->send_to_set(kv.second, header, sizeof header, packet, length, nullptr, 0, nullptr, 0, 1);
    }
  }
  if (!f.udp.empty()) {
    int socket = (is_video ? 0 : 2) + (is_rtcp ? 1 : 0);
    send_udp(socket, f.udp, packet, length);
  }
}

void rtsp_manager::send_udp(int socket, const std::vector<const rtsp_session*>& targets, const uint8_t* packet,
                            size_t length) {
  const simple_udp& u = udp_[socket];
  if (u.fd == -1) return;
  bool is_video = socket < 2;
  bool is_rtcp = (socket & 1) != 0;
  fanout_scratch& f = scratch();
  size_t n = targets.size();
  f.messages.resize(n);
  f.vectors.resize(n);
  f.addresses.resize(n);
  size_t count = 0;
  for (const rtsp_session* s : targets) {
    uint16_t port = htons(static_cast<uint16_t>(port_for(*s, is_video, is_rtcp) & 0xffff));
    sockaddr_storage& a = f.addresses[count];
    socklen_t address_length;
    if (u.ipv6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      *a6 = s->peer;
      a6->sin6_port = port;
      address_length = sizeof(sockaddr_in6);
    } else {
      // An IPv4 socket reaches only IPv4 peers (plain or IPv4-mapped).
      const uint8_t* b = s->peer.sin6_addr.s6_addr;
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, mapped, sizeof mapped) != 0) continue;
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      *a4 = sockaddr_in{};
      a4->sin_family = AF_INET;
      a4->sin_port = port;
      std::memcpy(&a4->sin_addr, b + 12, 4);
      address_length = sizeof(sockaddr_in);
    }
    f.vectors[count].iov_base = const_cast<uint8_t*>(packet);
    f.vectors[count].iov_len = length;
    mmsghdr& m = f.messages[count];
    m = mmsghdr{};
    m.msg_hdr.msg_name = &a;
    m.msg_hdr.msg_namelen = address_length;
    m.msg_hdr.msg_iov = &f.vectors[count];
    m.msg_hdr.msg_iovlen = 1;
    ++count;
  }
  size_t done = 0;
  while (done < count) {
    unsigned batch = static_cast<unsigned>(std::min<size_t>(count - done, 1024));
    int sent = sendmmsg(u.fd, &f.messages[done], batch, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (u.ipv6) {
        log_error("%s(%d): sendto(%d) failed!%d", "send_v6", __LINE__,
                  static_cast<int>(ntohs(reinterpret_cast<sockaddr_in6*>(&f.addresses[done])->sin6_port)), errno);
      }
      ++done;  // skip the message that failed and go on with the next client
      continue;
    }
    done += static_cast<size_t>(sent);
  }
}
