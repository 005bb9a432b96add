// RTSP fan-out: one 8 Mbit/s H.264-shaped RTP stream (25 frames/s, GOP 25,
// 1400-byte packets) to N TCP-interleaved and N UDP clients on loopback.
//
// The server runs in this process and is fed through the outputs' hook
// (rtsp_push_rtp); the clients run in a forked child on one epoll loop. Prints
// per-client delivered rate against the source rate, sequence gaps (drops),
// stalled clients, server CPU seconds per delivered Gbit (utime + stime of
// this process over the window) and server RSS.
//
// Also prints the latency from a picture entering the router to each
// client's first byte of it (p50, p99) per transport, and then, from the same
// run, the floor for the TCP clients: a plain sender writing each picture with
// one send() per client.
//
// usage: bench_rtsp_fanout [tcp_clients=200] [udp_clients=200] [seconds=10] [floor=1]
// (run "200 0" and "0 200" for the CPU figure of each transport alone)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/fanout_util.h"
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "outputs/server_sinks.h"
#include "servers/net/tcp_service.h"
#include "servers/servers.h"

using namespace fanout;

namespace {

constexpr int fps = 25;
constexpr int bitrate = 8000000;
constexpr size_t payload_size = 1400 - 12;

// ---- source: RTP packets shaped like an 8 Mbit/s H.264 stream ----

struct source {
  std::atomic<bool> running{true};
  std::atomic<uint64_t> bytes{0};
  std::thread thread;

  void start() {
    thread = std::thread([this] { run(); });
  }
  void stop() {
    running = false;
    if (thread.joinable()) thread.join();
  }
  void run() {
    uint16_t seq = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> p(12 + payload_size);
    auto begin = steady::now();
    for (int frame = 0; running; ++frame) {
      bool key = frame % fps == 0;
      size_t frame_bytes = size_t(bitrate / 8 / fps) * (key ? 3 : 1) * fps / (fps + 2);
      auto send = [&](size_t n, uint8_t nal0, uint8_t nal1, bool last) {
        p[0] = 0x80;
        p[1] = uint8_t(96 | (last ? 0x80 : 0));
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        ++seq;
        p[4] = uint8_t(ts >> 24);
        p[5] = uint8_t(ts >> 16);
        p[6] = uint8_t(ts >> 8);
        p[7] = uint8_t(ts);
        p[12] = nal0;
        p[13] = nal1;
        rtsp_push_rtp(0, 1, p.data(), int(12 + n), int64_t(ts));
        bytes += 12 + n;
      };
      if (key) {
        send(20, 0x67, 0x42, false);  // SPS
        send(8, 0x68, 0xce, false);   // PPS
      }
      uint8_t type = key ? 5 : 1;
      size_t left = frame_bytes;
      bool first = true;
      int64_t entered = now_us();
      while (left > 0) {
        size_t n = std::min(left, payload_size);
        left -= n;
        // The picture's first packet carries when it entered the router.
        if (first) put_stamp(p.data() + 14, entered);
        // FU-A: indicator 28, header with start/end bits and the slice type.
        send(n, 0x7c, uint8_t((first ? 0x80 : 0) | (left == 0 ? 0x40 : 0) | type), left == 0);
        first = false;
      }
      ts += 90000 / fps;
      auto due = begin + std::chrono::microseconds(int64_t(frame + 1) * 1000000 / fps);
      std::this_thread::sleep_until(due);
    }
  }
};

// ---- clients (child process) ----

struct client {
  bool tcp = true;
  int control = -1;
  int rtp = -1;  // UDP only
  std::string input;
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t gaps = 0;
  int last_seq = -1;
  int64_t read_us = 0;                   // when the bytes being counted were read
  std::vector<double>* latency = nullptr;  // set while measuring
  void count(const uint8_t* p, size_t n) {
    if (n < 12) return;
    bytes += n;
    ++packets;
    if (latency && n >= 22 && p[12] == 0x7c && (p[13] & 0x80))
      latency->push_back(double(read_us - get_stamp(p + 14)) / 1000.0);
    int seq = p[2] << 8 | p[3];
    if (last_seq >= 0) gaps += uint16_t(seq - last_seq - 1);
    last_seq = seq;
  }
};

int udp_pair(int& port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int a = fanout::loopback_udp(port, 4 << 20);
    if (port % 2 == 0 && port < 65534) {
      int b = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in s{};
      s.sin_family = AF_INET;
      s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      s.sin_port = htons(uint16_t(port + 1));
      if (bind(b, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0) {
        close(b);  // RTCP is not read; the port only has to be reserved briefly
        return a;
      }
      close(b);
    }
    close(a);
  }
  return -1;
}

// Takes RTSP replies and interleaved frames off a control connection's input.
void parse_control(client& c) {
  size_t pos = 0;
  std::string& in = c.input;
  for (;;) {
    if (pos < in.size() && in[pos] == '$') {
      if (in.size() - pos < 4) break;
      size_t n = size_t(uint8_t(in[pos + 2])) << 8 | uint8_t(in[pos + 3]);
      if (in.size() - pos < 4 + n) break;
      if (in[pos + 1] == 0) c.count(reinterpret_cast<const uint8_t*>(in.data() + pos + 4), n);
      pos += 4 + n;
      continue;
    }
    size_t end = in.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    size_t body = 0;
    size_t cl = in.find("Content-Length: ", pos);
    if (cl != std::string::npos && cl < end) body = size_t(std::atol(in.c_str() + cl + 16));
    if (in.size() < end + 4 + body) break;
    pos = end + 4 + body;
  }
  in.erase(0, pos);
}

int run_clients(int port, int tcp_count, int udp_count, int seconds, int result_fd) {
  std::vector<client> clients(size_t(tcp_count + udp_count));
  int ep = epoll_create1(0);
  std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/0";
  for (size_t i = 0; i < clients.size(); ++i) {
    client& c = clients[i];
    c.tcp = i < size_t(tcp_count);
    c.control = connect_to(port);
    if (c.control < 0) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    if (!c.tcp) {
      int rtp_port = 0;
      c.rtp = udp_pair(rtp_port);
      transport = "RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" + std::to_string(rtp_port + 1);
    }
    std::string requests = "DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\nSETUP " + base +
                           "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\nPLAY " + base +
                           " RTSP/1.0\r\nCSeq: 3\r\nSession: 1\r\n\r\n";
    if (write(c.control, requests.data(), requests.size()) < 0) return 1;
    watch(ep, c.control, i * 2);
    if (c.rtp >= 0) watch(ep, c.rtp, i * 2 + 1);
  }
  std::vector<char> buf(1 << 16);
  datagram_reader datagrams;
  auto poll_for = [&](double limit) {
    epoll_for(ep, limit, [&](uint64_t tag) {
      client& c = clients[tag / 2];
      if (tag % 2 == 0) {
        ssize_t r = read(c.control, buf.data(), buf.size());
        c.read_us = now_us();
        if (r > 0) {
          c.input.append(buf.data(), size_t(r));
          parse_control(c);
        }
        return;
      }
      datagrams.drain(c.rtp, [&](const uint8_t* packet, size_t length, int64_t arrived) {
        c.read_us = arrived;
        c.count(packet, length);
      });
    });
  };
  poll_for(3.0);  // warm-up: every client past its first key picture
  std::vector<double> tcp_latency;
  std::vector<double> udp_latency;
  for (client& c : clients) {
    c.bytes = c.packets = c.gaps = 0;
    c.latency = c.tcp ? &tcp_latency : &udp_latency;
  }
  if (write(result_fd, "ready\n", 6) < 0) return 1;
  auto begin = steady::now();
  poll_for(double(seconds));
  double window = seconds_since(begin);
  std::string out;
  for (const client& c : clients) {
    out += std::string(c.tcp ? "tcp " : "udp ") + std::to_string(c.bytes) + " " + std::to_string(c.gaps) + "\n";
  }
  for (double v : tcp_latency) out += "tcplat " + std::to_string(v) + "\n";
  for (double v : udp_latency) out += "udplat " + std::to_string(v) + "\n";
  out += "window " + std::to_string(window) + "\nend\n";
  if (write(result_fd, out.data(), out.size()) < 0) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int tcp_count = argc > 1 ? std::atoi(argv[1]) : 200;
  int udp_count = argc > 2 ? std::atoi(argv[2]) : 200;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  bool with_floor = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  log_set_threshold(log_level_error);

  int port = free_loopback_port();
  set_listen_address("127.0.0.1");
  box_cfg().p_rtsp_port = uint32_t(port);
  box_cfg().rtsp_port = uint32_t(port);
  {
    config_lock lock(config_mutex());
    group_cfg().streams[0].rtsp_enable = 1;
    group_cfg().streams[0].rtsp_uri = "/live/0";
    group_cfg().streams[0].venc_codec = 96;
  }
  start_rtsp();
  const char* sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
  store_sdp(0, true, false, sdp, int(std::strlen(sdp)), follow_on::starts_over);

  source src;
  src.start();
  measured_window m;
  bool ok = measure_clients([&](int fd) { return run_clients(port, tcp_count, udp_count, seconds, fd); },
                            [&] { return uint64_t(src.bytes); }, m);
  src.stop();
  if (!ok) return 1;
  const std::string& results = m.results;
  double cpu = m.cpu;
  double wall = m.wall;
  double source_mbit = double(m.source_bytes) * 8 / wall / 1e6;
  long rss = m.rss_kib;

  std::vector<double> tcp_rates;
  std::vector<double> udp_rates;
  std::vector<double> tcp_latency;
  std::vector<double> udp_latency;
  uint64_t tcp_gaps = 0;
  uint64_t udp_gaps = 0;
  double window = wall;
  uint64_t delivered = 0;
  size_t pos = 0;
  while (pos < results.size()) {
    size_t end = results.find('\n', pos);
    std::string line = results.substr(pos, end - pos);
    pos = end + 1;
    char kind[8] = {};
    unsigned long long bytes = 0;
    unsigned long long gaps = 0;
    double ms = 0;
    if (std::sscanf(line.c_str(), "window %lf", &window) == 1) continue;
    if (std::sscanf(line.c_str(), "tcplat %lf", &ms) == 1) {
      tcp_latency.push_back(ms);
      continue;
    }
    if (std::sscanf(line.c_str(), "udplat %lf", &ms) == 1) {
      udp_latency.push_back(ms);
      continue;
    }
    if (std::sscanf(line.c_str(), "%7s %llu %llu", kind, &bytes, &gaps) != 3) continue;
    delivered += bytes;
    (std::strcmp(kind, "tcp") == 0 ? tcp_rates : udp_rates).push_back(double(bytes) * 8 / window / 1e6);
    (std::strcmp(kind, "tcp") == 0 ? tcp_gaps : udp_gaps) += gaps;
  }
  std::printf("rtsp fan-out: %d TCP-interleaved + %d UDP clients, %.1f s window\n", tcp_count, udp_count, window);
  report_rates("tcp", tcp_rates, tcp_gaps, source_mbit, "sequence gaps");
  report_rates("udp", udp_rates, udp_gaps, source_mbit, "sequence gaps");
  double gbit = double(delivered) * 8 / 1e9;
  std::printf("server CPU %.3f s for %.3f Gbit delivered: %.4f CPU-s per Gbit\n", cpu, gbit,
              gbit > 0 ? cpu / gbit : 0.0);
  if (tcp_count) report_latency("rtsp/tcp", tcp_latency);
  if (udp_count) report_latency("rtsp/udp", udp_latency);
  std::printf("server RSS %.1f MB\n", double(rss) / 1024);
  std::fflush(stdout);
  if (with_floor && tcp_count) run_send_floor(tcp_count, seconds, fps, bitrate);
  std::fflush(stdout);
  _exit(0);  // the server lives for the process, as on the box
}
