// Socket framework figures on loopback: accepted connections per second,
// memory per idle connection, and CPU seconds per delivered Gbit when one
// payload fans out to many clients. Clients run in a child process.
#include "bench/fanout_util.h"
#include "servers/net/accept_service.h"
#include "servers/net/net_counters.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The accept test waits for exactly this many closes, so it must divide evenly by the four client
// threads: 10000 / 4 = 2500 each. A remainder would leave the parent waiting for connections that
// nobody makes.
constexpr int accept_rounds = 10000;
constexpr int idle_clients = 1000;
// At full delivery 200 clients times 8 Mbit/s is 1.6 Gbit/s over loopback.
constexpr int fanout_clients = 200;
constexpr int fanout_seconds = 5;
constexpr size_t frame_bytes = 40000;  // 8 Mbit/s at 25 frames per second

void send_line(int fd, const std::string& s) {
  std::string line = s + "\n";
  ssize_t rc = ::write(fd, line.data(), line.size());
  (void)rc;
}

// Reads a byte at a time so that nothing past the newline is taken from the pipe; a following
// command stays there for the next read or for epoll to report. End of file gives an empty string,
// just like an empty line.
std::string read_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

// The client side, in the child process.
void client_main(int port, int cmd_fd, int reply_fd) {
  // Runs one command at a time and answers each on the reply pipe, which is how the parent keeps
  // in step. Any other word, including the empty string from a closed pipe, ends the child.
  for (;;) {
    std::string cmd = read_line(cmd_fd);
    if (cmd == "accept") {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([port] {
          for (int i = 0; i < accept_rounds / 4; ++i) {
            int fd = fanout::connect_to(port);
            if (fd >= 0) ::close(fd);
          }
        });
      for (auto& t : threads) t.join();
      send_line(reply_fd, "done");
    } else if (cmd == "idle") {
      std::vector<int> fds;
      for (int i = 0; i < idle_clients; ++i) fds.push_back(fanout::connect_to(port));
      send_line(reply_fd, "ready");
      read_line(cmd_fd);  // "release"
      for (int fd : fds) ::close(fd);
      send_line(reply_fd, "released");
    } else if (cmd == "fanout") {
      int ep = ::epoll_create1(0);
      std::vector<int> fds;
      for (int i = 0; i < fanout_clients; ++i) {
        int fd = fanout::connect_to(port);
        fds.push_back(fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      }
      // The command pipe sits in the same epoll set as the sockets, so one thread can receive data
      // and still notice the stop line.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = cmd_fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, cmd_fd, &ev);
      send_line(reply_fd, "ready");
      unsigned long long bytes = 0;
      // Static keeps 256 KiB off the stack; only the child's main thread uses it.
      static char buf[1 << 18];
      bool stop = false;
      while (!stop) {
        epoll_event events[64];
        int n = ::epoll_wait(ep, events, 64, 1000);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == cmd_fd) {
            read_line(cmd_fd);  // "stop"
            stop = true;
            continue;
          }
          // One receive per event is enough: epoll is level-triggered here, so bytes beyond the
          // buffer size are reported again on the next wait.
          ssize_t r = ::recv(events[i].data.fd, buf, sizeof buf, 0);
          if (r > 0) bytes += (unsigned long long)r;
        }
      }
      send_line(reply_fd, std::to_string(bytes));
      for (int fd : fds) ::close(fd);
      ::close(ep);
    } else {
      return;
    }
  }
}

// Callbacks count events while the main thread polls the counters. Both counters run for the whole
// process and are never reset, so the wait methods take running totals, not the size of the latest
// batch.
struct counting_handler : tcp_handle {
  std::atomic<int> accepted{0}, closed{0};
  std::vector<conn_id> ids;  // dispatcher thread only until read after a wait
  std::mutex mutex;
  void on_accept(conn_id id, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The id is stored before the counter goes up, so once wait_accepted(n) returns, ids holds at
    // least n entries.
    ids.push_back(id);
    ++accepted;
  }
  void on_close(conn_id) override { ++closed; }
  void on_data(conn_id, varn::shared_buffer&) override {}
  void wait_closed(int n) {
    while (closed < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void wait_accepted(int n) {
    while (accepted < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace

int main() {
  // Chosen before the fork so that both processes know the port. The child connects only on
  // command, and the first command is sent after the service has started.
  int port = fanout::free_loopback_port();
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  // Fork before any thread exists in this process.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    client_main(port, to_child[0], from_child[1]);
    _exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  int cmd = to_child[1], reply = from_child[0];

  set_listen_address("127.0.0.1");
  counting_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  // On failure the parent's exit closes the command pipe, which makes the child leave its loop.
  if (!service->start(port, 0, 0, 0)) {
    std::fprintf(stderr, "cannot listen on %d\n", port);
    return 1;
  }

  // Accept rate: connect and close as fast as four client threads can.
  auto t0 = fanout::steady::now();
  send_line(cmd, "accept");
  read_line(reply);
  // The clock stops only when the server has reported every close, so the rate covers the whole
  // life of a connection, not just the client's connect calls.
  handler.wait_closed(accept_rounds);
  double secs = std::chrono::duration<double>(fanout::steady::now() - t0).count();
  std::printf("accept: %d connections in %.2f s: %.0f accepted connections/s\n", accept_rounds, secs,
              accept_rounds / secs);

  // Memory per idle connection (its thread, stack pages touched, queue, socket object).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = fanout::rss_kib();
  // Taken before the command goes out; read later, it could already include new connections, and
  // the wait below would never be satisfied.
  int base = handler.accepted;
  send_line(cmd, "idle");
  read_line(reply);
  // The child's "ready" only means that its connect calls returned; the server may still be
  // accepting.
  handler.wait_accepted(base + idle_clients);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = fanout::rss_kib();
  std::printf("idle: %d connections, RSS %ld kB -> %ld kB: %.1f kB per idle connection\n", idle_clients,
              before, after, double(after - before) / idle_clients);
  // The server closes its side first, while the child still holds the sockets; "release" then lets
  // the child free its descriptors.
  service->close_all();
  send_line(cmd, "release");
  read_line(reply);
  handler.wait_closed(accept_rounds + idle_clients);

  // Fan-out: one 8 Mbit/s stream of 40 kB frames to every client.
  base = handler.accepted;
  send_line(cmd, "fanout");
  read_line(reply);
  handler.wait_accepted(base + fanout_clients);
  std::set<conn_id> clients;
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    // Ids are appended in accept order and nobody else connects, so the last 200 are this batch.
    clients.insert(handler.ids.end() - fanout_clients, handler.ids.end());
  }
  std::vector<char> frame(frame_bytes, 'v');
  // Whole frames, then the same frames as 1316-byte MPEG-TS chunks.
  for (size_t piece : {frame_bytes, size_t(1316)}) {
    // The first pass uses the connections opened above. Each pass ends by closing them all, so the
    // second needs a new set.
    if (piece != frame_bytes) {
      base = handler.accepted;
      send_line(cmd, "fanout");
      read_line(reply);
      handler.wait_accepted(base + fanout_clients);
      std::lock_guard<std::mutex> lock(handler.mutex);
      clients.clear();
      clients.insert(handler.ids.end() - fanout_clients, handler.ids.end());
    }
    // The drop counter is cumulative, so the pass reports the difference from this value.
    uint64_t dropped = net_packet_dropped;
    double cpu0 = fanout::cpu_seconds();
    auto start = fanout::steady::now();
    int frames = fanout_seconds * 25;
    for (int i = 0; i < frames; ++i) {
      // With 1316-byte pieces a frame takes 31 sends: 30 full ones cover 39480 bytes and the last
      // carries 520.
      for (size_t off = 0; off < frame_bytes; off += piece)
        service->send_to_set(clients, frame.data() + off, std::min(piece, frame_bytes - off), nullptr, 0,
                             nullptr, 0, nullptr, 0, 0);
      // Deadlines count from the start of the pass, so time spent sending does not add up: frame
      // 125 ends at 5 s unless sending falls behind.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i + 1)));
    }
    // Gives queued data time to reach the clients before the CPU reading and the stop command.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double cpu = fanout::cpu_seconds() - cpu0;
    send_line(cmd, "stop");
    unsigned long long bytes = std::stoull(read_line(reply));
    // 125 frames x 40000 bytes x 200 clients = 1e9 bytes, so full delivery is 8 Gbit.
    double expected = double(frames) * frame_bytes * fanout_clients;
    double gbit = double(bytes) * 8 / 1e9;
    std::printf("fan-out: %d clients, %d frames of %zu bytes sent in pieces of %zu: delivered %.1f%% of the "
                "source rate, %llu messages dropped, %.3f server CPU s per delivered Gbit, RSS %ld kB\n",
                fanout_clients, frames, frame_bytes, piece, 100.0 * double(bytes) / expected,
                (unsigned long long)(net_packet_dropped - dropped), gbit > 0 ? cpu / gbit : 0.0, fanout::rss_kib());
    service->close_all();
    handler.wait_closed(handler.accepted);
  }

  service->close_all();
  // The client has no branch for this word; it falls through to the final return, so waitpid can
  // finish.
  send_line(cmd, "quit");
  ::close(cmd);
  ::waitpid(child, nullptr, 0);
  // The service was given the handler's address, so it goes while the handler still exists.
  service.reset();
  return 0;
}
