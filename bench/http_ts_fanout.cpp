// HTTP MPEG-TS fan-out: one 8 Mbit/s stream pushed through http_push_ts to N
// clients of the web server on loopback.
//
// The web server runs in this process; the clients run in a forked child on
// one epoll loop and count body bytes. The source hands the server TS chunks
// the way the muxer does (ts_once packets of 188 bytes at a time, 7 by
// default), 25 pictures a second. Prints the delivered rate per client
// against the source rate, clients that stalled, bytes lost (a client's
// shortfall against the source), server CPU seconds per delivered Gbit
// (utime + stime of this process over the window) and server RSS.
//
// Also prints the latency from a picture entering the router to each
// client's first byte of it (p50, p99), and then, from the same run, the
// floor: a plain sender writing each picture with one send() per client.
//
// format=flv measures HTTP-FLV the same way instead: clients of /0.flv fed
// through http_push_flv as the FLV splitter delivers, the header block (file
// header, script tag, AVC sequence header) once as kind 3, then one video tag
// per picture, kind 1 for the key picture opening each GOP and 0 for the
// others; each tag carries its stamp in its first NAL unit's payload. The
// floor then sends the header block and the same tags.
//
// usage: bench_http_ts_fanout [format=ts|flv] [clients=200] [seconds=10] [ts_once=7] [floor=1]
// (ts_once 0 hands over whole pictures; FLV ignores it)
#include <sys/epoll.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "bench/fanout_util.h"
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "servers/net/tcp_service.h"
#include "servers/servers.h"
#include "servers/web/http_stream.h"

using namespace fanout;

namespace {

constexpr int fps = 25;
constexpr int bitrate = 8000000;

struct source {
  std::atomic<bool> running{true};
  std::atomic<uint64_t> bytes{0};
  size_t chunk = 7 * 188;
  body_format format = body_format::ts;
  std::thread thread;

  void start() {
    thread = std::thread([this] { run(); });
  }
  void stop() {
    running = false;
    if (thread.joinable()) thread.join();
  }
  // As the TS output writes: whole chunks out of its write buffer, and at
  // the end of each picture the tail the buffer still holds.
  void run() {
    if (format == body_format::flv) return run_flv();
    std::vector<uint8_t> picture = ts_picture(size_t(bitrate / 8 / fps));
    std::vector<uint8_t> held;  // the muxer's write buffer
    size_t told = 0;            // its first bytes already handed over as a tail
    auto begin = steady::now();
    for (int frame = 0; running; ++frame) {
      put_stamp(picture.data() + ts_stamp_offset, now_us());
      if (!chunk) {
        http_push_ts(0, picture.data(), picture.size());
        http_ts_frame_end(0, nullptr, 0);
      } else {
        for (size_t off = 0; off < picture.size();) {
          size_t n = std::min(chunk - held.size(), picture.size() - off);
          held.insert(held.end(), picture.begin() + long(off), picture.begin() + long(off + n));
          off += n;
          if (held.size() == chunk) {
            http_push_ts(0, held.data(), held.size());
            held.clear();
            told = 0;
          }
        }
        http_ts_frame_end(0, held.data() + told, held.size() - told);
        told = held.size();
      }
      bytes += picture.size();
      std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(frame + 1) * 1000000 / fps));
    }
  }
  // As the FLV splitter hands over: the header block, then one tag a picture.
  void run_flv() {
    std::vector<uint8_t> block = flv_header_block();
    http_push_flv(0, block.data(), block.size(), 3, follow_on::starts_over);
    std::vector<uint8_t> key = flv_picture(size_t(bitrate / 8 / fps), true);
    std::vector<uint8_t> delta = flv_picture(size_t(bitrate / 8 / fps), false);
    auto begin = steady::now();
    for (int frame = 0; running; ++frame) {
      bool is_key = frame % flv_gop == 0;
      std::vector<uint8_t>& tag = is_key ? key : delta;
      set_flv_time(tag.data(), uint32_t(frame * 1000 / fps));
      put_stamp(tag.data() + flv_stamp_offset, now_us());
      http_push_flv(0, tag.data(), tag.size(), is_key ? 1 : 0, follow_on::starts_over);
      bytes += tag.size();
      std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(frame + 1) * 1000000 / fps));
    }
  }
};

int run_clients(int port, int count, int seconds, body_format format, int result_fd) {
  std::vector<int> fds;
  std::vector<body_reader> readers(static_cast<size_t>(count));
  for (auto& r : readers) r.format = format;
  std::vector<double> latency;
  int ep = epoll_create1(0);
  const std::string request = std::string("GET /0.") + (format == body_format::flv ? "flv" : "ts") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0 || write(fd, request.data(), request.size()) < 0) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    watch(ep, fd, uint64_t(i));
    fds.push_back(fd);
  }
  std::vector<char> buf(1 << 17);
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
  double window = seconds_since(begin);
  std::string out;
  for (auto& r : readers) out += "client " + std::to_string(r.bytes()) + "\n";
  out += latency_lines(latency);
  out += "window " + std::to_string(window) + "\nend\n";
  if (write(result_fd, out.data(), out.size()) < 0) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  body_format format = body_format::ts;
  std::vector<char*> args;  // the positional arguments
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "format=flv") == 0) format = body_format::flv;
    else if (std::strcmp(argv[i], "format=ts") != 0) args.push_back(argv[i]);
  }
  auto arg = [&](size_t i, int fallback) { return args.size() > i ? std::atoi(args[i]) : fallback; };
  int count = arg(0, 200);
  int seconds = arg(1, 10);
  int ts_once = arg(2, 7);
  bool with_floor = arg(3, 1) != 0;
  bool flv = format == body_format::flv;
  log_set_threshold(log_level_error);

  int port = free_loopback_port();
  set_listen_address("127.0.0.1");
  box_cfg().p_http_port = uint32_t(port);
  box_cfg().http_port = uint32_t(port);
  box_cfg().https_enable = 0;
  box_cfg().httpts_password_enable = 0;
  {
    config_lock lock(config_mutex());
    group_cfg().streams[0].http_ts_enable = 1;
    group_cfg().streams[0].http_ts_uri = "/0.ts";
    group_cfg().streams[0].http_flv_enable = 1;
    group_cfg().streams[0].http_flv_uri = "/0.flv";
  }
  start_web();

  source src;
  src.chunk = size_t(ts_once) * 188;
  src.format = format;
  src.start();
  measured_window m;
  bool ok = measure_clients([&](int fd) { return run_clients(port, count, seconds, format, fd); },
                            [&] { return uint64_t(src.bytes); }, m);
  src.stop();
  if (!ok) return 1;
  const std::string& results = m.results;
  double cpu = m.cpu;
  double wall = m.wall;
  uint64_t source_bytes = m.source_bytes;
  double source_mbit = double(source_bytes) * 8 / wall / 1e6;
  long rss = m.rss_kib;

  client_totals t = parse_client_lines(results, wall);
  double window = t.window;
  uint64_t delivered = t.delivered;
  unsigned long long lost = 0;
  for (double r : t.rates) {
    // Allow one picture of slack for the window edges.
    uint64_t bytes = uint64_t(r * window * 1e6 / 8);
    if (bytes + uint64_t(bitrate / 8 / fps) < source_bytes) lost += source_bytes - bytes;
  }
  std::vector<double> rates = t.rates;
  if (flv)
    std::printf("http-flv fan-out: %d clients, %.1f s window, one tag per picture, key every %d\n", count, window,
                flv_gop);
  else
    std::printf("http-ts fan-out: %d clients, %.1f s window, %s\n", count, window,
                ts_once ? ("chunks of " + std::to_string(ts_once * 188) + " bytes").c_str() : "whole pictures");
  report_rates("http", rates, lost, source_mbit, "bytes short");
  double gbit = double(delivered) * 8 / 1e9;
  std::printf("server CPU %.3f s for %.3f Gbit delivered: %.4f CPU-s per Gbit\n", cpu, gbit,
              gbit > 0 ? cpu / gbit : 0.0);
  report_latency(flv ? "http-flv" : "http-ts", t.latency_ms);
  std::printf("server RSS %.1f MB\n", double(rss) / 1024);
  std::fflush(stdout);
  if (with_floor) run_send_floor(count, seconds, fps, bitrate, format);
  std::fflush(stdout);
  _exit(0);  // the server lives for the process, as on the box
}
