// RTSP server object: connection events, UDP sockets and RTP fan-out.
#include "servers/rtsp/rtsp_manager.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/clock.h"
#include "servers/rtsp/rtsp_multicast.h"

namespace {

constexpr int udp_first_port = 20080;
constexpr int udp_last_pass_start = 20179;

}  // namespace

rtsp_manager::rtsp_manager(const rtsp_context& context, std::unique_ptr<tcp_service> service)
    : service_(std::move(service)), context_(context) {
  context_.service = service_.get();
}

rtsp_manager::~rtsp_manager() {
  {
    std::lock_guard<std::mutex> lock(sweep_lock_);
    sweep_stop_ = true;
  }
  sweep_wake_.notify_all();
  if (sweep_thread_.joinable()) sweep_thread_.join();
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
  if (!sweep_thread_.joinable()) sweep_thread_ = std::thread([this] { sweep(); });
  return 0;
}

void rtsp_manager::sweep() {
  set_thread_name("rtsp_sweep");
  std::unique_lock<std::mutex> lock(sweep_lock_);
  while (!sweep_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return sweep_stop_; })) {
    lock.unlock();
    close_silent_sessions(platform::monotonic_ms());
    lock.lock();
  }
  unregister_thread(false);
}

void rtsp_manager::close_silent_sessions(int64_t now_ms) {
  std::vector<conn_id> silent;
  {
    std::lock_guard<std::recursive_mutex> lock(clients_lock_);
    for (const auto& kv : clients_) {
      if (kv.second->expire_session(now_ms)) silent.push_back(kv.first);
    }
  }
  for (conn_id id : silent) {
    log_info("rtsp session of %u: nothing heard within its timeout, closing", static_cast<unsigned>(id));
    service_->close(id);
  }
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
  // The user gives back the multicast reference it took, and only that one.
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
  rtp_fanout_out out{service_.get(), udp_};
  fanout_[stream].forward(stream, *context_.config, *context_.sessions, out, is_video, is_rtcp, packet, length);
}
