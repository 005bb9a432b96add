// The LAN-search responder thread and its socket.
#include "device/lan/lan_search_responder.h"

#include "core/net/simple_udp.h"
#include "core/thread_registry.h"
#include "platform/clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

broadcast::broadcast(int port, lan_search_actions actions) : port_(port), actions_(std::move(actions)) {}

void broadcast::run() {
  set_thread_name("broadcast");
  simple_udp sock;
  while (running) {
    for (int i = 0; i < 10 && running; ++i) platform::sleep_ms(100);
    if (!running) break;
    if (!sock.bind_v6("::", port_, true) && !sock.bind_v4(port_, true)) continue;
    int one = 1;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    while (running && handle_datagram(sock.fd)) {
    }
    sock.close();
  }
  unregister_thread(false);
}

bool broadcast::handle_datagram(int fd, int wait_ms) {
  if (actions_.tick) actions_.tick();  // a restart that waited for its minute
  pollfd pfd{fd, POLLIN, 0};
  int ready = ::poll(&pfd, 1, wait_ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return true;
  if (ready < 0) return false;

  uint8_t buf[4096];
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  // An empty datagram is a datagram like any other of the wrong size: the
  // socket is sound and stays open.
  lan_search_result r = handle_lan_search(buf, size_t(n), actions_);
  if (r.outcome != lan_search_outcome::replied) return true;

  // Once to the sender, once to the IPv4 broadcast address at its port.
  ::sendto(fd, r.reply.data(), r.reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), from_len);
  if (from.ss_family == AF_INET6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = reinterpret_cast<sockaddr_in6*>(&from)->sin6_port;
    ::inet_pton(AF_INET6, "::ffff:255.255.255.255", &to.sin6_addr);
    ::sendto(fd, r.reply.data(), r.reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else if (from.ss_family == AF_INET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = reinterpret_cast<sockaddr_in*>(&from)->sin_port;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ::sendto(fd, r.reply.data(), r.reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  return true;
}

namespace {

struct responder_thread {
  std::mutex mutex;
  broadcast* responder = nullptr;
  std::thread thread;
};

// Never destroyed: stop_broadcast ends the thread.
responder_thread& the_responder() {
  static auto* r = new responder_thread;
  return *r;
}

}  // namespace

void start_broadcast() {
  responder_thread& r = the_responder();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.responder) return;
  // Kept for the life of the process, as its actions may be asked for late.
  r.responder = new broadcast();
  r.responder->running = true;
  r.thread = std::thread([b = r.responder] { b->run(); });
}

void stop_broadcast() {
  responder_thread& r = the_responder();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.responder) r.responder->running = false;
  if (r.thread.joinable()) r.thread.join();
}
