// The WS-Discovery responder thread: one socket on port 3702 joined to the
// group, re-made when the addresses change, answering Probes by unicast to
// senders on the link they came from.
#include "core/config/config.h"
#include "core/config/device_facts.h"
#include "core/log.h"
#include "core/net/simple_udp.h"
#include "core/thread_registry.h"
#include "platform/clock.h"
#include "servers/device_queries.h"
#include "servers/onvif/probe_guard.h"
#include "servers/onvif/ws_discovery.h"
#include "servers/servers.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

class discover {
 public:
  void start() {
    std::lock_guard<std::mutex> hold(lock_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { run(); });
  }
  void rebind() { running_ = false; }
  // The end of the process: the thread ends within a wait or two and is joined.
  void stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    set_thread_name("discover");
    std::string mac = config_text(box_cfg().mac);
    const std::string wired_id = wired_endpoint_id(mac);
    const std::string wifi_id = wifi_endpoint_id(mac);
    while (!stopping_) {
      platform::sleep_ms(1000);
      if (stopping_) break;
      simple_udp socket;
      if (!socket.bind_v6("::", ws_discovery_port, true) && !socket.bind_v4(ws_discovery_port, true)) continue;
      int size = int(box_cfg().udp_sock_buf_size);
      if (size > 0) {
        ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      socket.set_group(ws_discovery_group, ws_discovery_port, int(box_cfg().udp_ttl));
      enable_probe_arrival(socket.fd);
      running_ = true;
      while (running_ && !stopping_ && answer_probe(socket.fd, wired_id, wifi_id)) {
      }
      socket.close();
    }
    unregister_thread(false);
  }

  // At most one datagram; false when the socket failed.
  bool answer_probe(int fd, const std::string& wired_id, const std::string& wifi_id) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{1, 0};
    if (::select(fd + 1, &readable, nullptr, nullptr, &wait) <= 0) return true;
    char buffer[4096];
    sockaddr_storage from{};
    alignas(cmsghdr) char control[256];
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &message, 0);
    if (n <= 0) return false;
    socklen_t from_len = message.msg_namelen;
    if (!box_cfg().onvif_enable) return true;
    // A sender that is not on the link the Probe came in on may be forged:
    // answering it would aim the answers at someone else.
    probe_arrival arrival = read_probe_arrival(message);
    if (!sender_on_arrival_subnet(from, arrival.ifindex)) return true;
    probe_request probe = read_probe(std::string_view(buffer, size_t(n)));
    if (!probe.is_probe) return true;
    if (!budget_.take(from, platform::monotonic_ms())) return true;
    int port = int(box_cfg().p_http_port);
    int tls_port = box_cfg().https_enable ? int(box_cfg().p_https_port) : 0;
    // Multicast UDP may be lost on the way, so a group Probe gets its answer
    // three times; a unicast Probe, once.
    const int copies = arrival.multicast ? 3 : 1;
    auto answer = [&](const std::string& id, const std::string& address) {
      std::string text = probe_matches_message(new_message_id(), probe.message_id, id,
                                               device_service_xaddr(address, port, tls_port));
      for (int copy = 0; copy < copies; ++copy)
        ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), from_len);
    };
    answer(wired_id, get_eth0_ip());
    std::string wifi = device_query::get_wifi_ip();
    if (!wifi.empty() && wifi != "0.0.0.0") answer(wifi_id, wifi);
    return true;
  }

  std::mutex lock_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  probe_budget budget_;  // responder thread only
};

discover& instance() {
  static discover* d = new discover;  // lives as long as its thread: the whole process
  return *d;
}

}  // namespace

void start_discover() { instance().start(); }

void rebind_discover() { instance().rebind(); }

void stop_discover() { instance().stop(); }
