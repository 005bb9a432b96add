// Shared pieces of the fan-out benchmarks: process CPU and RSS, loopback
// ports and connections, RTSP requests, and the child's result pipe.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fanout {

using steady = std::chrono::steady_clock;

inline double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// utime + stime of this process.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

inline double ticks_to_s(unsigned long long t) { return double(t) / double(sysconf(_SC_CLK_TCK)); }

// utime + stime, minor page faults and the name from a stat line ("pid (comm) state ...").
inline bool read_stat(const std::string& path, std::string& name, double& cpu, double* minor_faults = nullptr) {
  std::ifstream f(path);
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 10 && minor_faults) *minor_faults = double(std::stoull(field));
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  cpu = ticks_to_s(utime + stime);
  return true;
}

// Binds the socket to an ephemeral loopback port; the port.
inline int bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline int free_loopback_port() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  int port = bind_loopback(probe);
  close(probe);
  return port;
}

inline int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline std::string read_until(int fd, const std::string& marker) {
  std::string text;
  char b[4096];
  while (text.find(marker) == std::string::npos) {
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    text.append(b, size_t(n));
  }
  return text;
}

// An RTSP request and its reply: the head, and the body its Content-Length names.
inline std::string rtsp_ask(int fd, const std::string& request) {
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head = read_until(fd, "\r\n\r\n");
  size_t cl = head.find("Content-Length: ");
  if (cl != std::string::npos) {
    size_t want = size_t(std::atol(head.c_str() + cl + 16));
    size_t have = head.size() - (head.find("\r\n\r\n") + 4);
    char b[4096];
    while (have < want) {
      ssize_t n = read(fd, b, std::min(sizeof b, want - have));
      if (n <= 0) break;
      head.append(b, size_t(n));
      have += size_t(n);
    }
  }
  return head;
}

// A non-blocking UDP socket on an ephemeral loopback port, its receive buffer
// asked for rcvbuf bytes.
inline int loopback_udp(int& port, int rcvbuf) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  port = bind_loopback(s);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  return s;
}

// Prints min/median/max delivered rate and the clients below 90 % of the source.
inline void report_rates(const char* kind, std::vector<double>& rates, unsigned long long drops,
                         double source_mbit, const char* drop_name) {
  if (rates.empty()) return;
  std::sort(rates.begin(), rates.end());
  int stalled = int(std::count_if(rates.begin(), rates.end(), [&](double r) { return r < 0.9 * source_mbit; }));
  std::printf("%s clients %zu: delivered Mbit/s per client min %.2f median %.2f max %.2f (source %.2f), "
              "%s %llu, stalled %d\n",
              kind, rates.size(), rates.front(), rates[rates.size() / 2], rates.back(), source_mbit, drop_name,
              drops, stalled);
}

// The CPUs the forked clients run on: empty (the default) leaves them where
// the scheduler puts them. A bench that sets it keeps the server and the
// clients apart, so that neither's figures take in the other's cache and
// scheduling.
inline cpu_set_t& client_cpus() {
  static cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    return s;
  }();
  return set;
}

// Called in a forked client right after the fork.
inline void move_to_client_cpus() {
  if (CPU_COUNT(&client_cpus()) > 0) sched_setaffinity(0, sizeof(cpu_set_t), &client_cpus());
}

// What this process saw over the clients' measuring window.
struct measured_window {
  std::string results;  // the child's lines up to "end\n"
  double cpu = 0;       // utime + stime of this (the server's) process
  double wall = 0;
  uint64_t source_bytes = 0;
  long rss_kib = 0;
};

// Runs clients(result_fd) in a forked child, which writes "ready\n" when its
// window begins and its results ending in "end\n"; measures this process in
// between. source_bytes() reads the source's byte counter.
template <typename Clients, typename Counter>
bool measure_clients(Clients clients, Counter source_bytes, measured_window& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    move_to_client_cpus();
    close(fds[0]);
    _exit(clients(fds[1]));
  }
  close(fds[1]);
  if (read_until(fds[0], "ready\n").find("ready") == std::string::npos) {
    std::fprintf(stderr, "clients did not start\n");
    return false;
  }
  double cpu0 = cpu_seconds();
  uint64_t bytes0 = source_bytes();
  auto t0 = steady::now();
  out.results = read_until(fds[0], "end\n");
  out.cpu = cpu_seconds() - cpu0;
  out.wall = seconds_since(t0);
  out.source_bytes = source_bytes() - bytes0;
  out.rss_kib = rss_kib();
  waitpid(child, nullptr, 0);
  close(fds[0]);
  return true;
}

// ---- latency: picture into the router -> a client's first byte of it -----------

// Monotonic microseconds; the same clock in the forked clients.
inline int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(steady::now().time_since_epoch()).count();
}

inline void put_stamp(uint8_t* at, int64_t us) { std::memcpy(at, &us, sizeof us); }
inline int64_t get_stamp(const uint8_t* at) {
  int64_t us;
  std::memcpy(&us, at, sizeof us);
  return us;
}

// ---- how every benchmark client reads ---------------------------------------------
// The floors' clients read exactly as the measured servers' clients do: one
// epoll loop over all their sockets, one read() of up to 128 kB per ready
// stream socket, datagrams up to 64 a call. The loop never sleeps. Over
// loopback the sender's CPU delivers each send and wakes a reader that sleeps;
// how often that happens depends on the reader's timing, not the sender's
// work, and on a virtual machine each wake is dear enough to swing a round's
// figure by half. A viewer on another machine is woken by its own kernel.

// Polls ep for limit seconds, calling ready(tag) for each ready socket, tag
// being the u64 it was added with.
template <class F>
void epoll_for(int ep, double limit, F ready) {
  std::vector<epoll_event> events(1024);
  auto begin = steady::now();
  while (seconds_since(begin) < limit) {
    int n = epoll_wait(ep, events.data(), int(events.size()), 0);
    for (int j = 0; j < n; ++j) ready(events[j].data.u64);
  }
}

inline void watch(int ep, int fd, uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

// Drains a datagram socket 64 datagrams of up to 2 kB a call: a key picture
// is over a hundred datagrams for each of the clients, and one call each
// would hold the last clients' reads back by tens of milliseconds.
struct datagram_reader {
  static constexpr size_t batch = 64, room = 2048;
  std::vector<char> buf = std::vector<char>(batch * room);
  std::vector<mmsghdr> headers = std::vector<mmsghdr>(batch);
  std::vector<iovec> vectors = std::vector<iovec>(batch);

  // each(datagram, length, arrived): arrived is the time of the call that read it.
  template <class F>
  void drain(int fd, F each) {
    for (;;) {
      for (size_t m = 0; m < batch; ++m) {
        vectors[m] = {buf.data() + m * room, room};
        headers[m] = mmsghdr{};
        headers[m].msg_hdr.msg_iov = &vectors[m];
        headers[m].msg_hdr.msg_iovlen = 1;
      }
      int got = recvmmsg(fd, headers.data(), unsigned(batch), MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      int64_t arrived = now_us();
      for (int m = 0; m < got; ++m)
        each(reinterpret_cast<const uint8_t*>(buf.data() + size_t(m) * room), size_t(headers[size_t(m)].msg_len),
             arrived);
      if (size_t(got) < batch) return;
    }
  }
};

// A TS picture of the benchmark source: payload-only packets; the first one
// starts the PES and carries, after the start code, when the picture entered
// the router.
inline std::vector<uint8_t> ts_picture(size_t bytes) {
  std::vector<uint8_t> picture(bytes / 188 * 188);
  for (size_t i = 0; i < picture.size(); i += 188) {
    picture[i] = 0x47;
    picture[i + 3] = 0x10;
  }
  picture[1] = 0x40;
  picture[6] = 1;  // 00 00 01
  return picture;
}
constexpr size_t ts_stamp_offset = 7;

// Skips the HTTP response head in front of a body read in pieces.
struct http_head_skipper {
  bool past = false;
  std::string held;
  // False while the head is incomplete; then points data/n at the body bytes
  // of this read (valid until the next call).
  bool take(const char*& data, size_t& n) {
    if (past) return true;
    held.append(data, n);
    size_t end = held.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    past = true;
    held.erase(0, end + 4);
    data = held.data();
    n = held.size();
    return true;
  }
};

// A client's view of a TS body: counts bytes, and for every picture start the
// delay from its stamp to the read that brought its first byte.
struct ts_reader {
  http_head_skipper http_head;
  uint8_t packet[188];
  size_t fill = 0;
  int64_t packet_read_us = 0;
  uint64_t bytes = 0;
  // Video PES starts with a PTS (stream ids 0xe0-0xef), and the PTS of the
  // first and the last: how many pictures a second of the stream arrived.
  uint64_t pictures = 0;
  uint64_t first_pts = 0, last_pts = 0;

  void note_picture() {
    if (packet[0] != 0x47 || !(packet[1] & 0x40)) return;
    size_t at = 4;
    if (packet[3] & 0x20) at += 1 + size_t(packet[4]);
    if (at + 14 > sizeof packet) return;
    const uint8_t* pes = packet + at;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xf0) != 0xe0 || !(pes[7] & 0x80)) return;
    const uint8_t* t = pes + 9;
    uint64_t pts = uint64_t((t[0] >> 1) & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
                   uint64_t(t[3]) << 7 | uint64_t(t[4] >> 1);
    if (pictures++ == 0) first_pts = pts;
    last_pts = pts;
  }

  void feed(const char* data, size_t n, int64_t read_us, std::vector<double>* latency_ms) {
    if (!http_head.take(data, n)) return;
    bytes += n;
    while (n > 0) {
      if (fill == 0) packet_read_us = read_us;
      size_t take = std::min(n, sizeof packet - fill);
      std::memcpy(packet + fill, data, take);
      fill += take;
      data += take;
      n -= take;
      if (fill < sizeof packet) break;
      fill = 0;
      note_picture();
      if (latency_ms && packet[0] == 0x47 && (packet[1] & 0x40) && packet[4] == 0 && packet[5] == 0 && packet[6] == 1)
        latency_ms->push_back(double(packet_read_us - get_stamp(packet + ts_stamp_offset)) / 1000.0);
    }
  }
};

// ---- FLV: the header block and one video tag per picture ---------------------

constexpr int flv_gop = 25;  // pictures from one key picture to the next
constexpr size_t flv_tag_header = 11;
// Into a video tag: tag header, AVC video header (5), NAL length (4), NAL header (1).
constexpr size_t flv_stamp_offset = flv_tag_header + 5 + 4 + 1;

inline void put_be24(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v >> 16);
  at[1] = uint8_t(v >> 8);
  at[2] = uint8_t(v);
}

inline void set_flv_time(uint8_t* tag, uint32_t ms) {
  put_be24(tag + 4, ms & 0xffffff);
  tag[7] = uint8_t(ms >> 24);
}

// Tag header, data and the trailing previous-tag-size, as the splitter cuts them.
inline std::vector<uint8_t> flv_tag(uint8_t type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> tag(flv_tag_header + data.size() + 4);
  tag[0] = type;
  put_be24(&tag[1], uint32_t(data.size()));
  std::copy(data.begin(), data.end(), tag.begin() + long(flv_tag_header));
  uint32_t whole = uint32_t(flv_tag_header + data.size());
  for (int i = 0; i < 4; ++i) tag[tag.size() - 4 + size_t(i)] = uint8_t(whole >> (24 - 8 * i));
  return tag;
}

// What a late client gets first (kind 3): the file header (video only), an
// onMetaData script tag and the AVC sequence header.
inline std::vector<uint8_t> flv_header_block() {
  std::vector<uint8_t> block = {'F', 'L', 'V', 1, 0x01, 0, 0, 0, 9, 0, 0, 0, 0};
  std::vector<uint8_t> script = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 8, 0, 0, 0, 0, 0, 0, 9};
  std::vector<uint8_t> avc = {0x17, 0, 0, 0, 0,                                        // key, sequence header
                              1, 0x64, 0, 0x28, 0xff, 0xe1,                            // High 4.0, 1 SPS
                              0, 8, 0x67, 0x64, 0, 0x28, 0xac, 0xd9, 0x40, 0x78,      // SPS
                              1, 0, 4, 0x68, 0xeb, 0xe3, 0xcb};                       // PPS
  for (const auto& tag : {flv_tag(18, script), flv_tag(9, avc)}) block.insert(block.end(), tag.begin(), tag.end());
  return block;
}

// A video tag of bytes in all (kind 1 when key, else 0): one NAL unit whose
// first payload bytes carry when the picture entered the router.
inline std::vector<uint8_t> flv_picture(size_t bytes, bool key) {
  std::vector<uint8_t> data(bytes - flv_tag_header - 4);
  data[0] = key ? 0x17 : 0x27;
  data[1] = 1;  // NAL units
  uint32_t nal = uint32_t(data.size() - 9);
  for (int i = 0; i < 4; ++i) data[5 + size_t(i)] = uint8_t(nal >> (24 - 8 * i));
  data[9] = key ? 0x65 : 0x41;
  return flv_tag(9, data);
}

// A client's view of an FLV body: counts bytes, and for every picture tag the
// delay from its stamp to the read that brought the tag's first byte.
struct flv_reader {
  http_head_skipper http_head;
  size_t file_header_left = 13;
  uint8_t tag[flv_stamp_offset + 8];
  size_t fill = 0;
  size_t skip = 0;  // bytes of the current tag after the part kept in tag
  int64_t tag_read_us = 0;
  uint64_t bytes = 0;
  // The picture tags seen and the stamps (ms) of the first and the last: how
  // many pictures a second of the stream the client received.
  uint64_t pictures = 0;
  uint32_t first_ms = 0, last_ms = 0;

  void feed(const char* data, size_t n, int64_t read_us, std::vector<double>* latency_ms) {
    if (!http_head.take(data, n)) return;
    bytes += n;
    while (n > 0) {
      size_t* drop = file_header_left ? &file_header_left : skip ? &skip : nullptr;
      if (drop) {
        size_t take = std::min(n, *drop);
        *drop -= take;
        data += take;
        n -= take;
        continue;
      }
      if (fill == 0) tag_read_us = read_us;
      size_t whole = fill < flv_tag_header ? 0 : flv_tag_header + ((size_t(tag[1]) << 16) | (size_t(tag[2]) << 8) | tag[3]) + 4;
      size_t want = whole ? std::min(sizeof tag, whole) : flv_tag_header;
      size_t take = std::min(n, want - fill);
      std::memcpy(tag + fill, data, take);
      fill += take;
      data += take;
      n -= take;
      if (fill < flv_tag_header || (whole && fill < want)) continue;
      if (!whole) continue;  // the size is known now: take the rest of the kept part
      if (tag[0] == 9 && tag[flv_tag_header + 1] == 1) {
        uint32_t ms = uint32_t(tag[7]) << 24 | uint32_t(tag[4]) << 16 | uint32_t(tag[5]) << 8 | tag[6];
        if (pictures++ == 0) first_ms = ms;
        last_ms = ms;
        if (latency_ms && fill == sizeof tag)
          latency_ms->push_back(double(tag_read_us - get_stamp(tag + flv_stamp_offset)) / 1000.0);
      }
      skip = whole - fill;
      fill = 0;
    }
  }
};

// The body of a benchmark's clients: MPEG-TS or FLV.
enum class body_format { ts, flv };

struct body_reader {
  body_format format = body_format::ts;
  ts_reader ts;
  flv_reader flv;
  uint64_t& bytes() { return format == body_format::flv ? flv.bytes : ts.bytes; }
  void skip_head() { ts.http_head.past = flv.http_head.past = true; }
  // Pictures received, and the seconds of the stream between the first and
  // the last of them.
  uint64_t pictures() const { return format == body_format::flv ? flv.pictures : ts.pictures; }
  double picture_span() const {
    if (format == body_format::flv) return double(uint32_t(flv.last_ms - flv.first_ms)) / 1000.0;
    return double((ts.last_pts - ts.first_pts) & ((uint64_t(1) << 33) - 1)) / 90000.0;
  }
  void restart_count() { ts.pictures = flv.pictures = 0; }
  void feed(const char* data, size_t n, int64_t read_us, std::vector<double>* latency_ms) {
    if (format == body_format::flv) flv.feed(data, n, read_us, latency_ms);
    else ts.feed(data, n, read_us, latency_ms);
  }
};

inline std::string latency_lines(const std::vector<double>& ms) {
  std::string out;
  char line[32];
  for (double v : ms) {
    std::snprintf(line, sizeof line, "lat %.3f\n", v);
    out += line;
  }
  return out;
}

// p50 and p99 of the delays, in milliseconds.
inline void report_latency(const char* kind, std::vector<double>& ms) {
  if (ms.empty()) {
    std::printf("%s latency: no samples\n", kind);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  std::printf("%s latency, picture into the router -> each client's first byte: p50 %.2f ms, p99 %.2f ms "
              "(%zu pictures x clients)\n",
              kind, at(0.50), at(0.99), ms.size());
}

// Totals of a clients' result block: "client <bytes>" and "lat <ms>" lines.
struct client_totals {
  std::vector<double> rates;  // Mbit/s per client
  std::vector<double> latency_ms;
  uint64_t delivered = 0;
  double window = 0;
};

inline client_totals parse_client_lines(const std::string& results, double wall) {
  client_totals t;
  t.window = wall;
  std::vector<unsigned long long> bytes;
  size_t pos = 0;
  while (pos < results.size()) {
    size_t end = results.find('\n', pos);
    if (end == std::string::npos) end = results.size();
    std::string line = results.substr(pos, end - pos);
    pos = end + 1;
    unsigned long long b = 0;
    double v = 0;
    if (std::sscanf(line.c_str(), "window %lf", &v) == 1) t.window = v;
    else if (std::sscanf(line.c_str(), "lat %lf", &v) == 1) t.latency_ms.push_back(v);
    else if (std::sscanf(line.c_str(), "client %llu", &b) == 1) bytes.push_back(b);
  }
  for (unsigned long long b : bytes) {
    t.delivered += b;
    t.rates.push_back(double(b) * 8 / t.window / 1e6);
  }
  return t;
}

// ---- the floor: one blocking send() per picture per client --------------------

// count raw TCP clients of a plain sender in this process that writes each
// picture (TS-shaped or an FLV video tag after the FLV header block, stamped)
// with one send() per client, at the same rate as the benchmark's source;
// prints its CPU per delivered Gbit and latency, and answers that CPU per Gbit
// (0 when it could not measure). Runs the clients in a forked child like
// measure_clients.
inline double run_send_floor(int count, int seconds, int fps, int bitrate, body_format format = body_format::ts) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int port = bind_loopback(listener);
  listen(listener, count + 16);

  std::vector<int> conns;
  std::atomic<bool> running{true};
  std::atomic<uint64_t> sent{0};
  std::thread sender;
  auto clients = [&](int result_fd) {
    close(listener);
    std::vector<int> fds;
    std::vector<body_reader> readers(static_cast<size_t>(count));
    for (auto& r : readers) {
      r.format = format;
      r.skip_head();
    }
    for (int i = 0; i < count; ++i) fds.push_back(connect_to(port));
    std::vector<double> latency;
    std::vector<char> buf(1 << 17);
    int ep = epoll_create1(0);
    for (size_t i = 0; i < fds.size(); ++i) watch(ep, fds[i], i);
    auto poll_for = [&](double limit, bool record) {
      epoll_for(ep, limit, [&](uint64_t i) {
        ssize_t r = read(fds[i], buf.data(), buf.size());
        if (r > 0) readers[i].feed(buf.data(), size_t(r), now_us(), record ? &latency : nullptr);
      });
    };
    poll_for(2.0, false);
    for (auto& r : readers) r.bytes() = 0;
    if (write(result_fd, "ready\n", 6) < 0) return 1;
    auto begin = steady::now();
    poll_for(double(seconds), true);
    std::string out;
    for (auto& r : readers) out += "client " + std::to_string(r.bytes()) + "\n";
    out += latency_lines(latency);
    out += "window " + std::to_string(seconds_since(begin)) + "\nend\n";
    if (write(result_fd, out.data(), out.size()) < 0) return 1;
    return 0;
  };
  // Accepts the clients once the child has forked, then sends.
  std::thread acceptor([&] {
    for (int i = 0; i < count; ++i) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) conns.push_back(fd);
    }
    sender = std::thread([&] {
      size_t bytes = size_t(bitrate / 8 / fps);
      bool flv = format == body_format::flv;
      std::vector<uint8_t> picture = flv ? std::vector<uint8_t>() : ts_picture(bytes);
      std::vector<uint8_t> key, delta;
      if (flv) {
        key = flv_picture(bytes, true);
        delta = flv_picture(bytes, false);
        std::vector<uint8_t> block = flv_header_block();
        for (int fd : conns) send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      }
      auto begin = steady::now();
      for (int frame = 0; running; ++frame) {
        std::vector<uint8_t>& out = !flv ? picture : frame % flv_gop == 0 ? key : delta;
        if (flv) {
          set_flv_time(out.data(), uint32_t(frame * 1000 / fps));
          put_stamp(out.data() + flv_stamp_offset, now_us());
        } else {
          put_stamp(out.data() + ts_stamp_offset, now_us());
        }
        for (int fd : conns)
          if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) > 0) sent += out.size();
        std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(frame + 1) * 1000000 / fps));
      }
    });
  });
  measured_window m;
  bool ok = measure_clients(clients, [&] { return uint64_t(sent); }, m);
  running = false;
  acceptor.join();
  if (sender.joinable()) sender.join();
  for (int fd : conns) close(fd);
  close(listener);
  if (!ok) return 0;
  client_totals t = parse_client_lines(m.results, m.wall);
  double gbit = double(t.delivered) * 8 / 1e9;
  std::printf("floor (one send() per picture per client, %d clients): CPU %.3f s for %.3f Gbit: %.4f CPU-s per "
              "Gbit\n",
              count, m.cpu, gbit, gbit > 0 ? m.cpu / gbit : 0.0);
  report_latency("floor", t.latency_ms);
  return gbit > 0 ? m.cpu / gbit : 0.0;
}

// ---- the floor of RTP over UDP: what the best sender of the same stream does ----

// The stream the RTSP/UDP clients received, per client.
struct udp_stream {
  double fps = 0;             // pictures per second
  double video_bps = 0;       // bytes per second of video datagrams
  double video_dps = 0;       // video datagrams per second
  size_t packet = 0;          // the largest video datagram: the server's packet size
  double audio_rate = 0;      // audio datagrams per second; 0 for video only
  double audio_bps = 0;       // bytes per second of audio datagrams
  // The datagram sizes of each picture the first client received, in order:
  // the floor sends these pictures, datagram for datagram.
  std::vector<std::vector<size_t>> pictures;
};

// A picture's datagrams as the server groups them into sends: a run of equal
// sizes, ended early by a shorter one, at most 64 datagrams and 60000 bytes.
struct gso_run {
  size_t bytes = 0, segment = 0, count = 0;
};
inline std::vector<gso_run> gso_runs(const std::vector<size_t>& sizes) {
  std::vector<gso_run> runs;
  for (size_t i = 0, k = 1; i < sizes.size(); i += k) {
    size_t bytes = sizes[i];
    for (k = 1; i + k < sizes.size() && k < 64 && bytes + sizes[i + k] <= 60000 && sizes[i + k] <= sizes[i];) {
      bytes += sizes[i + k++];
      if (sizes[i + k - 1] < sizes[i]) break;
    }
    runs.push_back({bytes, sizes[i], k});
  }
  return runs;
}

// count clients, each a loopback receiver like the benchmark's RTSP/UDP
// clients (one socket per track, the same receive buffer), drained by a
// forked child; a sender in this process sends, at the stream's picture rate,
// the pictures the box's first client received, in turn: per run of a
// picture's datagrams as the server groups them (gso_runs), one UDP_SEGMENT
// message per client (one plain datagram for a run of one), all clients in one
// sendmmsg, and each audio frame as one datagram per client in one sendmmsg,
// from an IPv6 socket to v4-mapped addresses as the server does; pictures and
// audio frames paced like run_send_floor. Prints its CPU per delivered Gbit
// and what the clients got; answers the CPU per Gbit (0 when it could not
// measure).
inline double run_udp_send_floor(int count, int seconds, const udp_stream& s) {
  bool audio = s.audio_rate > 0;
  if (s.pictures.empty() || s.fps <= 0) return 0;
  std::vector<std::vector<gso_run>> shapes;  // each picture's runs
  size_t largest_run = 0, datagrams = 0, runs = 0;
  for (const auto& sizes : s.pictures) {
    shapes.push_back(gso_runs(sizes));
    for (const gso_run& r : shapes.back()) largest_run = std::max(largest_run, r.bytes);
    datagrams += sizes.size();
    runs += shapes.back().size();
  }
  size_t audio_frame = audio ? size_t(s.audio_bps / s.audio_rate + 0.5) : 0;
  size_t tracks = audio ? 2 : 1;
  std::vector<int> receivers;
  std::vector<sockaddr_in6> to;
  for (size_t i = 0; i < size_t(count) * tracks; ++i) {
    int port = 0;
    receivers.push_back(loopback_udp(port, 2 << 20));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
    a.sin6_addr.s6_addr[12] = 127;
    a.sin6_addr.s6_addr[15] = 1;
    to.push_back(a);
  }
  auto clients = [&](int result_fd) {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < receivers.size(); ++i) watch(ep, receivers[i], i);
    std::vector<uint64_t> bytes(static_cast<size_t>(count));
    uint64_t datagrams[2] = {};  // video, audio
    datagram_reader reader;
    auto poll_for = [&](double limit) {
      epoll_for(ep, limit, [&](uint64_t i) {
        reader.drain(receivers[i], [&](const uint8_t*, size_t length, int64_t) {
          bytes[i / tracks] += uint64_t(length);
          ++datagrams[i % tracks];
        });
      });
    };
    poll_for(2.0);
    std::fill(bytes.begin(), bytes.end(), 0);
    datagrams[0] = datagrams[1] = 0;
    if (write(result_fd, "ready\n", 6) < 0) return 1;
    auto begin = steady::now();
    poll_for(double(seconds));
    std::string out;
    for (uint64_t b : bytes) out += "client " + std::to_string(b) + "\n";
    out += "datagrams " + std::to_string(datagrams[0]) + " " + std::to_string(datagrams[1]) + "\n";
    out += "window " + std::to_string(seconds_since(begin)) + "\nend\n";
    if (write(result_fd, out.data(), out.size()) < 0) return 1;
    return 0;
  };

  std::vector<uint8_t> data(std::max(largest_run, audio_frame));

  int video_fd = socket(AF_INET6, SOCK_DGRAM, 0), audio_fd = socket(AF_INET6, SOCK_DGRAM, 0);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  auto* cm = reinterpret_cast<cmsghdr*>(control);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::vector<mmsghdr> messages(static_cast<size_t>(count));
  std::vector<iovec> vectors(static_cast<size_t>(count));
  // One message per client to its socket of the track; every client the same bytes.
  auto send_all = [&](int fd, size_t track, size_t length, size_t segment) {
    bool gso = segment > 0 && segment < length;
    uint16_t size = uint16_t(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    for (size_t i = 0; i < size_t(count); ++i) {
      vectors[i] = {data.data(), length};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &to[i * tracks + track];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (gso) {
        messages[i].msg_hdr.msg_control = control;
        messages[i].msg_hdr.msg_controllen = sizeof control;
      }
    }
    for (size_t done = 0; done < size_t(count);) {
      int sent = sendmmsg(fd, &messages[done], unsigned(std::min<size_t>(size_t(count) - done, 1024)),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) break;
      done += size_t(sent);
    }
  };
  std::atomic<bool> running{true};
  std::thread sender([&] {
    auto begin = steady::now();
    auto at = [&](long k, double rate) { return begin + std::chrono::microseconds(int64_t(double(k) * 1e6 / rate)); };
    for (long frame = 0, sound = 0; running;) {
      if (!audio || at(frame, s.fps) <= at(sound, s.audio_rate)) {
        std::this_thread::sleep_until(at(frame, s.fps));
        for (const gso_run& run : shapes[size_t(frame) % shapes.size()]) send_all(video_fd, 0, run.bytes, run.segment);
        ++frame;
      } else {
        std::this_thread::sleep_until(at(sound++, s.audio_rate));
        send_all(audio_fd, 1, audio_frame, 0);
      }
    }
  });
  measured_window m;
  bool ok = measure_clients(clients, [] { return uint64_t(0); }, m);
  running = false;
  sender.join();
  close(video_fd);
  close(audio_fd);
  for (int fd : receivers) close(fd);
  if (!ok) return 0;
  client_totals t = parse_client_lines(m.results, m.wall);
  unsigned long long got[2] = {};
  size_t at = m.results.find("datagrams ");
  if (at != std::string::npos) std::sscanf(m.results.c_str() + at, "datagrams %llu %llu", &got[0], &got[1]);
  double gbit = double(t.delivered) * 8 / 1e9, per = double(count) * t.window;
  std::printf("floor (RTP over UDP, %d clients: %.2f pictures/s, the %zu pictures the box's first client received "
              "in turn, %.1f datagrams and %.2f sends a picture; ",
              count, s.fps, shapes.size(), double(datagrams) / double(shapes.size()),
              double(runs) / double(shapes.size()));
  if (audio) std::printf("%.3f audio datagrams/s of %zu bytes)", s.audio_rate, audio_frame);
  else std::printf("no audio)");
  std::printf(": CPU %.3f s for %.3f Gbit: %.4f CPU-s per Gbit\n", m.cpu, gbit, gbit > 0 ? m.cpu / gbit : 0.0);
  std::printf("    floor delivered per client %.0f bytes/s, %.1f datagrams/s (video %.1f, audio %.1f)\n",
              double(t.delivered) / per, double(got[0] + got[1]) / per, double(got[0]) / per, double(got[1]) / per);
  return gbit > 0 ? m.cpu / gbit : 0.0;
}

}  // namespace fanout
