// RTSP server object: connection events, UDP sockets and RTP fan-out.
#include "servers/rtsp/rtsp_manager.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/clock.h"
#include "platform/hwtimer.h"
#include "servers/net/client_events.h"
#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/sdp_store.h"

namespace {

// Ports are tried upwards from here, one or two for each socket; bind_udp holds the counter.
constexpr int udp_first_port = 20080;
// Limits where a pass over the sockets may begin, not the ports it may reach: a pass that begins
// at 20179 still tries the ports after it.
constexpr int udp_last_pass_start = 20179;
// The sweep's period, and how long a DESCRIBE can wait past the moment its
// stream got its description.
constexpr int sweep_period_ms = 200;
// Datagrams read from one port per wake: a flood cannot hold the sweep.
constexpr int rtcp_batch = 64;
// Indexes into udp_. The sweep reads these two sockets alone; on_accept tells each user the base
// port of the set.
constexpr int video_rtcp_socket = 1;
constexpr int audio_rtcp_socket = 3;
constexpr int mpeg_ts_payload_type = 33;

// An RTCP packet as RFC 3550 sends it: version 2, a compound that starts with
// a report, a description, a goodbye or an application packet.
bool looks_like_rtcp(const uint8_t* p, ssize_t n) { return n >= 8 && (p[0] >> 6) == 2 && p[1] >= 200 && p[1] <= 204; }

// from as an IPv6 address (IPv4-mapped for an IPv4 socket), port kept.
bool as_v6(const sockaddr_storage& from, sockaddr_in6& out) {
  std::memset(&out, 0, sizeof out);
  out.sin6_family = AF_INET6;
  if (from.ss_family == AF_INET6) {
    out = reinterpret_cast<const sockaddr_in6&>(from);
    return true;
  }
  // Any family but the two IP ones has no IPv6 form, and take_rtcp then skips the datagram.
  if (from.ss_family != AF_INET) return false;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
  // Both structures hold the port in network byte order, so it is copied without a swap.
  out.sin6_port = v4.sin_port;
  // Bytes 0 to 9 stay zero from the memset; 0xff in bytes 10 and 11 and the IPv4 address in 12 to
  // 15 make the mapped form, the one a dual-stack socket reports for an IPv4 peer. So a peer
  // compares alike whichever kind of socket received from it.
  out.sin6_addr.s6_addr[10] = 0xff;
  out.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&out.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  return true;
}

}  // namespace

rtsp_manager::rtsp_manager(const rtsp_context& context, std::unique_ptr<tcp_service> service)
    : service_(std::move(service)), context_(context) {
  // The service now belongs to this object, and the users made in on_accept reach it through the
  // context, so the pointer is set before any connection can exist.
  context_.service = service_.get();
  // One name for each stream, used for both its video and its audio reports: by the shared CNAME a
  // receiver knows that two SSRCs belong together and can synchronise them.
  for (std::string& cname : cnames_) cname = random_cname();
}

// The order matters: the sweep uses service_ and the clients, so it is joined first. The join is
// made without sweep_lock_, which the sweep takes on every turn, and the service is ended without
// clients_lock_, which its connection callbacks take; holding either while waiting could deadlock.
rtsp_manager::~rtsp_manager() {
  {
    std::lock_guard<std::mutex> lock(sweep_lock_);
    sweep_stop_ = true;
  }
  if (sweep_thread_.joinable()) sweep_thread_.join();
  service_.reset();  // stops the service and waits for its connections
  std::lock_guard<std::recursive_mutex> lock(clients_lock_);
  clients_.clear();
}

int rtsp_manager::start(int port1, int port2) {
  // Set before the service starts, so that the first connection already finds its handler.
  service_->set_handle(this);
  // The same port given twice would be bound twice; 0 stands for no second port, so 554 and 554
  // become 554 and 0.
  int second = port2 == port1 ? 0 : port2;
  if (!service_->start(port1, second, 0, 0)) return -1;
  rtsp_settings s = context_.config->settings();
  bind_udp(s.udp_sock_buf_size);
  log_info("rtsp_udp_bind_port:%d", udp_base_port_);
  // Started after bind_udp because the sweep reads the descriptors in udp_ without a lock. A
  // second start keeps the running thread.
  if (!sweep_thread_.joinable()) sweep_thread_ = std::thread([this] { sweep(); });
  return 0;
}

void rtsp_manager::sweep() {
  set_thread_name("rtsp_sweep");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(sweep_lock_);
      if (sweep_stop_) break;
    }
    pollfd ports[2] = {{udp_[video_rtcp_socket].fd, POLLIN, 0}, {udp_[audio_rtcp_socket].fd, POLLIN, 0}};
    // A socket of -1 is left out by poll; the period bounds how long a stop waits.
    int ready = poll(ports, 2, sweep_period_ms);
    // Read after the wait, so packets taken in this turn and the timeouts checked below are
    // measured at the same moment. Reports are taken before sessions are expired: one already
    // queued keeps its session alive.
    int64_t now = platform::monotonic_ms();
    if (ready > 0) {
      if (ports[0].revents & POLLIN) take_rtcp(video_rtcp_socket, now);
      if (ports[1].revents & POLLIN) take_rtcp(audio_rtcp_socket, now);
    }
    close_silent_sessions(now);
  }
  unregister_thread(false);
}

// Counts a player's RTCP as a sign of life for its session. The sender's address and port select
// the connection; beyond the check of the header, the contents are not used. Datagrams left after
// a full batch make the next poll return at once.
void rtsp_manager::take_rtcp(int socket_index, int64_t now_ms) {
  int fd = udp_[socket_index].fd;
  if (fd == -1) return;
  uint8_t packet[1500];
  for (int i = 0; i < rtcp_batch; ++i) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(fd, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
    // With MSG_DONTWAIT this is also the normal end, when the queue is empty.
    if (n < 0) return;
    sockaddr_in6 peer;
    conn_id id = 0;
    if (!looks_like_rtcp(packet, n) || !as_v6(from, peer) || !context_.sessions->find_udp_client(peer, id)) continue;
    std::shared_ptr<rtsp_user> user;
    {
      std::lock_guard<std::recursive_mutex> lock(clients_lock_);
      auto it = clients_.find(id);
      if (it != clients_.end()) user = it->second;
    }
    // Called on a copy of the pointer after the lock is released: the user outlives an on_close
    // that erases it meanwhile.
    if (user) user->heard(now_ms);
  }
}

void rtsp_manager::close_silent_sessions(int64_t now_ms) {
  std::vector<conn_id> silent;
  std::vector<std::shared_ptr<rtsp_user>> users;
  {
    std::lock_guard<std::recursive_mutex> lock(clients_lock_);
    users.reserve(clients_.size());
    for (const auto& kv : clients_) {
      // The ids are only gathered here and closed after the walk, since on_close erases from
      // clients_ and would upset the iteration.
      if (kv.second->expire_session(now_ms)) silent.push_back(kv.first);
      users.push_back(kv.second);
    }
  }
  for (conn_id id : silent) {
    count_client_event("rtsp sessions closed: nothing heard within their timeout");
    service_->close(id);
  }
  // Outside the clients lock: an answer builds a description.
  for (const auto& user : users) user->answer_waiting_describe(now_ms);
}

// Binds the whole set in passes. Each socket tries IPv6 on the next port, then IPv4 on the one
// after; if both fail, the pass counts as failed and the next one goes on from the counter, never
// back to ports already tried.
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
  // The counter stands one past the last port tried: four IPv6 binds on the first pass take 20080
  // to 20083, leave it at 20084 and give 20080.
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
  (void)port;
  count_client_event("rtsp connections accepted");
  auto user = std::make_shared<rtsp_user>(context_, id, udp_base_port_);
  std::lock_guard<std::recursive_mutex> lock(clients_lock_);
  // An id already present keeps its user, and the new one is discarded. The count is stored under
  // the lock, so it follows the map's size in order.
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
  // Runs outside the clients lock, so one connection's request does not hold up the others or the
  // sweep.
  user->on_data(chunk);
}

void rtsp_manager::on_close(conn_id id) {
  count_client_event("rtsp connections ended");
  std::shared_ptr<rtsp_user> user;
  {
    std::lock_guard<std::recursive_mutex> lock(clients_lock_);
    auto it = clients_.find(id);
    if (it != clients_.end()) {
      // Moved out of the map so that the user's own closing runs after the lock is released.
      user = std::move(it->second);
      clients_.erase(it);
      connection_count_.store(clients_.size());
    }
  }
  // The user gives back the multicast reference it took, and only that one.
  if (user) user->on_close();
  context_.sessions->remove_conn(id);
}

void rtsp_manager::send_rtp(int stream, bool is_video, bool is_rtcp, const uint8_t* packet, size_t length,
                            int64_t instant) {
  if (stream < 0 || stream >= rtsp_stream_count || packet == nullptr || length == 0) return;
  // Index 1 is video, 0 audio. The track's lock is held until deliver returns, which keeps its
  // packets in order and the shared packet buffer unchanged while it is being sent.
  track& t = tracks_[stream][is_video ? 1 : 0];
  std::lock_guard<std::mutex> lock(t.lock);
  // The splice rewrites in place and the caller's bytes are const, so it works on a copy.
  t.packet.assign(packet, packet + length);
  // MPEG-TS over RTP rides on the video track under its own payload type.
  bool is_ts = is_video && length >= 2 && (packet[1] & 0x7f) == mpeg_ts_payload_type;
  // Called within take, and only when an RTP packet brings a new source, so the captured
  // references are still valid.
  auto describe = [&] { return sdp_kind(stream, is_video, is_ts); };
  rtp_splice::verdict verdict = t.splice.take(t.packet.data(), length, is_rtcp, instant, describe);
  if (verdict == rtp_splice::drop) return;
  if (verdict == rtp_splice::started_over)
    log_info("rtsp: stream %d now sends another kind of %s", stream, is_video ? "video" : "audio");
  {
    std::lock_guard<std::mutex> reports_lock(t.reports_lock);
    // Times and counts noted for the old source do not fit the one that starts over.
    if (verdict == rtp_splice::started_over) t.reports = sender_report_time{};
    if (is_rtcp) {
      // The report's wall time is read on the capture clock, which the instants are on.
      const int64_t now = int64_t(platform::hwtimer_ticks());
      if (!t.reports.place(t.packet, now, platform::clock().realtime_us(), cnames_[stream])) return;
    } else {
      t.reports.note_packet(t.packet.data(), length, instant, t.splice.kind().clock_rate, t.splice.packets(),
                            t.splice.octets());
    }
  }
  // The size is read from the buffer again, since place is handed the vector itself. The reports
  // lock is already released here, so report_now need not wait for a delivery.
  deliver(stream, is_video, is_rtcp, t.packet.data(), t.packet.size(), t.splice.kind().encoding);
}

// Takes the reports lock alone, not the track's, which send_rtp holds throughout a delivery.
bool rtsp_manager::report_now(int stream, bool is_video, std::vector<uint8_t>& out) {
  if (stream < 0 || stream >= rtsp_stream_count) return false;
  track& t = tracks_[stream][is_video ? 1 : 0];
  std::lock_guard<std::mutex> lock(t.reports_lock);
  return t.reports.report_now(int64_t(platform::hwtimer_ticks()), platform::clock().realtime_us(), cnames_[stream],
                              out);
}

void rtsp_manager::deliver(int stream, bool is_video, bool is_rtcp, const uint8_t* packet, size_t length,
                           const std::string& kind) {
  // The mode is read for every packet, so a change of setting takes effect with the next one.
  // Video and audio of a stream hold different track locks and can arrive here at the same time.
  if (context_.config->stream_enable(stream) == rtsp_enable_multicast) {
    multicast_[stream].forward(stream, *context_.multicast, *context_.sessions, *service_, this, is_video, is_rtcp,
                               packet, length, kind);
    return;
  }
  rtp_fanout_out out{service_.get(), udp_, this};
  fanout_[stream].forward(stream, *context_.config, *context_.sessions, out, is_video, is_rtcp, packet, length,
                          kind);
}
