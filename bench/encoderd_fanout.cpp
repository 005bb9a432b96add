// Fan-out of the whole encoderd as `make run` starts it (host mode, the
// emulated input, default settings but for stream 0 at 8 Mbit/s), with the
// default AAC audio on and then with video only. For each setting: the
// process with no client (CPU as % of a core, RSS), then N clients of each
// kind (RTSP over TCP, HTTP-TS, HTTP-FLV, RTSP over UDP) one kind at a time,
// each after a no-client window of its own that what it adds is read against,
// and right after each TCP kind, in the same run, the floor: a plain sender
// writing each client one send() per picture that carries the picture and
// the audio due with it, at the rate the clients just received; and right
// after RTSP/UDP, a sender of the stream its clients received as the server
// would best send it (a GSO message per client per run of equal packets, one
// datagram per client per audio frame, each batched over the clients).
//
// CPU comes from /proc/<pid>/task/*/stat, so every figure is printed for the
// whole process, without the emulator's threads (named "emu_*"), and without
// the emulator: less also the CPU that the emulated board's calls spent on our
// threads (its AAC library stand-in, the tone of its ALSA plugin and the
// written notes of its picture stamps), as
// it counts them with the thread CPU clock around each call and reports them
// on its control socket ("cpu"). The no-client windows also print the
// process's minor page faults a second. Memory is the RSS summed over /proc/<pid>/smaps, whole and without
// the emulator: less its shared partitions (mappings /memfd:emu-*) and less
// the encoded loops it reports on its control socket; see sample_memory(). It
// is read with no client and while each kind's clients are connected. The
// machine may be shared: compare only figures of one run.
//
// Latency: the emulated encoder is started with ENCODERD_EMU_STAMP=1, so each
// H.264 picture carries the time it was handed to the box; every client, over
// the measuring window, takes for each picture the delay from that time to the
// read that brought the picture's first bytes. Each kind prints p50 and p99
// over all pictures x clients, and the summary their medians over the rounds.
//
//   bench_encoderd_fanout <encoderd binary> [clients=200] [seconds=10] [audio=both|on|off]
//                         [kinds=rtsp-tcp,http-ts,http-flv,rtsp-udp] [rounds=3] [join=0]
//
// kinds=none runs no client: each round is one no-client window (with the
// threads that took the CPU), and the summary gives the idle figures' medians.
//
// http-fmp4 is a kind too (not run unless named): its clients count bytes
// only (no picture rate or latency of their own; the floor takes the
// picture rate another kind counted, else 30) and its floor is the TS-shaped
// sender of the same bytes. join=S: each kind's clients come one by one over
// S seconds before the warm-up and the measuring window (as viewers do; an
// fMP4 viewer then starts at a fragment of its own).
#include "bench/fanout_util.h"
#include "platform/host/emulator/emu_stamp.h"

#include <sys/epoll.h>
#include <sys/un.h>

#include <cctype>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <unordered_map>

namespace {

using fanout::steady;

// ---- the process under test ---------------------------------------------------

struct cpu_sample {
  double whole = 0;     // utime + stime of the process, exited threads included
  double live = 0;      // of its live threads
  double emulator = 0;  // of its live threads named emu_* (threads they start carry the name)
  double board = 0;     // the emulated board's calls on our threads, as it counts them; -1 unknown
  double minor_faults = 0;  // of the process, exited threads included
  std::map<std::string, double> by_name;  // live threads, digits of the name dropped
};

std::string emulator_reply(const std::string& root, const std::string& command);
long long reply_value(const std::string& reply, const std::string& key);

cpu_sample sample_cpu(pid_t pid, const std::string& root) {
  cpu_sample s;
  long long board_ns = reply_value(emulator_reply(root, "cpu"), "board_calls_ns");
  s.board = board_ns < 0 ? -1 : double(board_ns) / 1e9;
  std::string name;
  std::string base = "/proc/" + std::to_string(pid);
  fanout::read_stat(base + "/stat", name, s.whole, &s.minor_faults);
  DIR* dir = opendir((base + "/task").c_str());
  if (!dir) return s;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    double cpu = 0;
    if (!fanout::read_stat(base + "/task/" + e->d_name + "/stat", name, cpu)) continue;
    s.live += cpu;
    if (name.rfind("emu_", 0) == 0) s.emulator += cpu;
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    s.by_name[name] += cpu;
  }
  closedir(dir);
  return s;
}

// ---- memory -------------------------------------------------------------------
//
// Whole-process RSS, and without the emulated board: less the resident pages
// of its shared partitions (mappings named /memfd:emu-*: bitstream buffer,
// raw-picture and overlay memory, counted per mapping as RSS counts them) and
// less the bytes of the encoded loops it replays, as it reports them on its
// control socket ("memory"). Those bytes are written once, so resident; their
// allocator overhead is not counted, so the figure without the emulator is if
// anything high. Anything else the emulator's threads hold (the raw-picture
// scratch, a live encoder while overlays show) stays in our figure, and so do
// the pages of the libraries both use.
struct memory_sample {
  long rss_kib = 0;         // Rss of every mapping, summed
  long emu_shared_kib = 0;  // /memfd:emu-* mappings
  long files_kib = 0;       // other file-backed pages: the program and its libraries
  long loop_kib = 0;        // the emulator's encoded loops; -1 when it does not say
  long ours_kib() const { return rss_kib - emu_shared_kib - std::max(0L, loop_kib); }
  long ours_anon_kib() const { return ours_kib() - files_kib; }
};

// One line the emulator answers on its control socket; empty when it does not.
std::string emulator_reply(const std::string& root, const std::string& command) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root + "/run/emu.sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string reply, line = command + "\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, line.data(), line.size()) == ssize_t(line.size())) {
    char block[256];
    while (reply.find('\n') == std::string::npos) {
      ssize_t n = read(fd, block, sizeof block);
      if (n <= 0) break;
      reply.append(block, size_t(n));
    }
  }
  close(fd);
  return reply;
}

// The number after "key=" in a reply; -1 when absent.
long long reply_value(const std::string& reply, const std::string& key) {
  size_t at = reply.find(key + "=");
  return at == std::string::npos ? -1 : std::strtoll(reply.c_str() + at + key.size() + 1, nullptr, 10);
}

long emulator_loop_kib(const std::string& root) {
  long long bytes = reply_value(emulator_reply(root, "memory"), "loop_bytes");
  return bytes < 0 ? -1 : long(bytes / 1024);
}

memory_sample sample_memory(pid_t pid, const std::string& root) {
  memory_sample m;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool emu = false, file = false;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]": the path is the sixth field.
      std::istringstream fields(line);
      std::string skip, name;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, name);
      emu = name.rfind("/memfd:emu-", 0) == 0;
      file = !emu && !name.empty() && name[0] == '/';
    } else if (line.rfind("Rss:", 0) == 0) {
      long kib = std::atol(line.c_str() + 4);
      m.rss_kib += kib;
      if (emu) m.emu_shared_kib += kib;
      if (file) m.files_kib += kib;
    }
  }
  m.loop_kib = emulator_loop_kib(root);
  return m;
}

void print_memory(const memory_sample& m) {
  std::printf("RSS %.1f MB whole; without the emulator %.1f MB (program and library files %.1f, anonymous %.1f; "
              "emulator: shared partitions %.1f, encoded loops ",
              double(m.rss_kib) / 1024, double(m.ours_kib()) / 1024, double(m.files_kib) / 1024,
              double(m.ours_anon_kib()) / 1024, double(m.emu_shared_kib) / 1024);
  if (m.loop_kib < 0) std::printf("not reported: counted as ours)");
  else std::printf("%.1f)", double(m.loop_kib) / 1024);
}

// Threads that ended inside the window cannot be told apart; their CPU is
// shown on its own and counted in neither the emulator's share nor ours.
// "ours" leaves out the emulator's threads; "program" also leaves out what
// the emulated board's calls spent on our threads (its AAC library stand-in,
// the tone its audio plugin makes, the notes of its picture stamps), which on
// the box is the board's library's and sound card's work or no work at all,
// not this program's. The emulated driver's
// requests stay in "program": the board does not count them.
struct cpu_window {
  double whole = 0, emulator = 0, exited = 0, board = 0, minor_faults = 0;
  double ours() const { return whole - emulator - exited; }
  double program() const { return ours() - board; }
};

cpu_window difference(const cpu_sample& a, const cpu_sample& b, bool print_threads) {
  cpu_window w{b.whole - a.whole, b.emulator - a.emulator, 0, 0, b.minor_faults - a.minor_faults};
  if (a.board >= 0 && b.board >= 0) w.board = b.board - a.board;
  w.exited = std::max(0.0, w.whole - (b.live - a.live));
  if (print_threads) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& kv : b.by_name) {
      auto it = a.by_name.find(kv.first);
      rows.push_back({kv.second - (it == a.by_name.end() ? 0 : it->second), kv.first});
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("    threads by CPU-s:");
    for (size_t i = 0; i < rows.size() && i < 6; ++i) std::printf(" %s %.2f", rows[i].second.c_str(), rows[i].first);
    std::printf("\n");
  }
  return w;
}

struct encoderd {
  pid_t pid = -1;
  std::string root;
  int http_port = 0, rtsp_port = 0;

  bool start(const char* binary, bool audio) {
    char templ[] = "/tmp/encoderd-fanout-XXXXXX";
    root = mkdtemp(templ);
    std::filesystem::create_directories(root + "/box");
    http_port = fanout::free_loopback_port();
    rtsp_port = fanout::free_loopback_port();
    // What `make run` writes into a new root, its ports, and the stream's rate.
    std::ofstream(root + "/box/box.ini")
        << "https_enable:1\ng0_s0_venc_codec:96\ng0_s0_http_ts_enable:1\ng0_s0_http_hls_enable:1\n"
        << "g0_s0_http_flv_enable:1\ng0_s0_http_fmp4_enable:1\ng0_s0_rtsp_enable:1\ng0_s4_http_jpg_enable:1\n"
        << "g0_s4_http_mjpg_enable:1\np_http_port:" << http_port << "\nhttp_port:" << fanout::free_loopback_port()
        << "\nrtsp_port:" << fanout::free_loopback_port() << "\nhttps_port:" << fanout::free_loopback_port()
        << "\ng0_s0_venc_bitrate:8000\n"
        << (audio ? "" : "video_only:1\n");
    std::string https_port = std::to_string(fanout::free_loopback_port());
    std::fflush(stdout);  // the child's copy of the buffer would print again
    pid = fork();
    if (pid == 0) {
      setenv("ENCODERD_ROOT", root.c_str(), 1);
      setenv("ENCODERD_EMU_STAMP", "1", 1);  // pictures carry their hand-off time
      FILE* log = freopen((root + "/encoderd.log").c_str(), "w", stdout);
      (void)log;
      dup2(STDOUT_FILENO, STDERR_FILENO);
      std::string port = std::to_string(rtsp_port);
      execl(binary, binary, "-t", port.c_str(), "-s", https_port.c_str(), "-w", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The second encoding cycle is the live input.
    for (int waited = 0;; waited += 200) {
      std::ifstream in(root + "/encoderd.log");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t cycles = 0;
      for (size_t at = text.find("bsb_mem = "); at != std::string::npos; at = text.find("bsb_mem = ", at + 1))
        ++cycles;
      if (cycles >= 2) break;
      if (waited > 180000 || waitpid(pid, nullptr, WNOHANG) == pid) {
        std::fprintf(stderr, "encoderd did not start; see %s/encoderd.log\n", root.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The emulator encodes its loop once at start-up; let that pass.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    wait_for_full_hls_lists();
    return true;
  }
  // The HLS output holds its listed segments and as many delayed ones: the
  // memory figures are read once both lists are full, that is once as many
  // segments as a list holds (3 by default) have left the playlist, whose
  // media sequence starts at 100.
  void wait_for_full_hls_lists() const {
    for (int waited = 0; waited < 90; ++waited) {
      int fd = fanout::connect_to(http_port);
      std::string text;
      if (fd >= 0) {
        timeval limit{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string req = "GET /0.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) text = fanout::read_until(fd, "\x01");
        close(fd);
      }
      size_t at = text.find("#EXT-X-MEDIA-SEQUENCE:");
      if (at != std::string::npos && std::atoi(text.c_str() + at + 22) >= 103) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("(the HLS lists did not fill in 90 s; memory figures are read anyway)\n");
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(root);
  }
};

// ---- clients (forked child, one epoll loop) ------------------------------------

enum class kind { rtsp_tcp, http_ts, http_flv, rtsp_udp, http_fmp4 };
const char* kind_name(kind k) {
  switch (k) {
    case kind::rtsp_tcp: return "rtsp/tcp";
    case kind::http_ts: return "http-ts";
    case kind::http_flv: return "http-flv";
    case kind::http_fmp4: return "http-fmp4";
    default: return "rtsp/udp";
  }
}

// ---- hand-off stamps: picture handed to the box -> a client's first byte of it --
//
// The emulated encoder stamps each picture (emu_stamp.h). A client notes when
// the first bytes of each picture arrived (the read that brought the TS packet
// starting its PES, the FLV tag's header, the first RTP packet with its
// timestamp) and, when it finds the picture's stamp, the delay between them.

constexpr size_t stamp_whole = sizeof emu::stamp_uuid + emu::stamp_bytes;

// The stamp in a self-contained run of bytes (an RTP packet), if any.
bool stamp_in(const uint8_t* data, size_t n, uint64_t& us) {
  const void* p = memmem(data, n, emu::stamp_uuid, sizeof emu::stamp_uuid);
  if (!p) return false;
  size_t at = size_t(static_cast<const uint8_t*>(p) - data);
  return at + stamp_whole <= n && emu::read_stamp(data + at + sizeof emu::stamp_uuid, us);
}

// Finds stamps in bytes that come in pieces cut anywhere: keeps the last bytes
// that may begin one.
struct stamp_scanner {
  uint8_t tail[stamp_whole - 1];
  size_t fill = 0;

  void reset() { fill = 0; }

  template <typename Found>
  void scan(const uint8_t* data, size_t n, Found&& found) {
    uint64_t us = 0;
    if (fill) {
      // Stamps that begin in the kept bytes.
      uint8_t joint[2 * sizeof tail];
      size_t extra = std::min(n, sizeof tail), m = fill + extra;
      std::memcpy(joint, tail, fill);
      std::memcpy(joint + fill, data, extra);
      for (size_t at = 0; at < fill; ++at) {
        const void* p = memmem(joint + at, m - at, emu::stamp_uuid, sizeof emu::stamp_uuid);
        if (!p) break;
        at = size_t(static_cast<const uint8_t*>(p) - joint);
        if (at < fill && at + stamp_whole <= m && emu::read_stamp(joint + at + sizeof emu::stamp_uuid, us)) found(us);
      }
    }
    for (size_t at = 0; at < n; ++at) {
      const void* p = memmem(data + at, n - at, emu::stamp_uuid, sizeof emu::stamp_uuid);
      if (!p) break;
      at = size_t(static_cast<const uint8_t*>(p) - data);
      if (at + stamp_whole <= n && emu::read_stamp(data + at + sizeof emu::stamp_uuid, us)) found(us);
    }
    if (n >= sizeof tail) {
      std::memcpy(tail, data + n - sizeof tail, sizeof tail);
      fill = sizeof tail;
    } else {
      size_t keep = std::min(fill, sizeof tail - n);
      std::memmove(tail, tail + fill - keep, keep);
      std::memcpy(tail + keep, data, n);
      fill = keep + n;
    }
  }
};

// A picture's stamp and when its first bytes reached a client.
using stamp_samples = std::vector<std::pair<uint64_t, int64_t>>;

// p50 and p99 of a kind's delays in ms, and their count.
struct latency_figures {
  double p50 = 0, p99 = 0;
  size_t samples = 0;
};

struct client {
  int fd = -1;
  std::vector<int> udp;  // RTP sockets, one per track
  uint64_t bytes = 0;
  uint64_t pictures = 0;  // RTSP: new RTP timestamps of the video track
  uint32_t first_timestamp = 0, last_timestamp = 0;
  uint64_t track_bytes[2] = {}, datagrams[2] = {};  // RTSP/UDP: video, audio
  size_t largest_video = 0;
  std::vector<std::vector<size_t>> shapes;  // RTSP/UDP, first client: each picture's datagram sizes
  uint32_t shape_timestamp = 0;
  std::string carry;      // RTSP/TCP: a frame cut by a read
  int64_t carry_us = 0;   // when the carried frame's first byte came
  uint8_t ts_pid_hi = 0;
  // Hand-off stamps.
  fanout::http_head_skipper head;
  stamp_scanner scanner;
  int64_t picture_us = 0;  // when the first bytes of the picture being read came
  bool video_seen = false;  // RTSP: video_timestamp is the picture being read
  uint32_t video_timestamp = 0;
  uint8_t unit[188];        // a TS packet, or an FLV tag header, being read
  size_t unit_fill = 0;
  int64_t unit_us = 0;
  int video_pid = -1;          // TS
  size_t flv_skip = 13;        // FLV: file header bytes left
  size_t flv_body_left = 0;    // of the tag being read, its previous-tag size included
  bool flv_video = false;
};

void note_stamp(const client& c, uint64_t stamp_us, stamp_samples* samples) {
  if (samples) samples->push_back({stamp_us, c.picture_us});
}

// TS: a picture begins with the packet that starts its PES; its stamp may be
// cut across packets.
void stamps_in_ts(client& c, const uint8_t* data, size_t n, int64_t now, stamp_samples* samples) {
  while (n > 0) {
    if (c.unit_fill == 0) c.unit_us = now;
    size_t take = std::min(n, sizeof c.unit - c.unit_fill);
    std::memcpy(c.unit + c.unit_fill, data, take);
    c.unit_fill += take;
    data += take;
    n -= take;
    if (c.unit_fill < sizeof c.unit) break;
    c.unit_fill = 0;
    const uint8_t* p = c.unit;
    if (p[0] != 0x47 || !(p[3] & 0x10)) continue;
    int pid = (p[1] & 0x1f) << 8 | p[2];
    bool start = (p[1] & 0x40) != 0;
    size_t at = 4 + ((p[3] & 0x20) ? 1 + size_t(p[4]) : 0);
    if (at >= sizeof c.unit) continue;
    if (start && c.video_pid < 0 && at + 4 <= sizeof c.unit && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 &&
        (p[at + 3] & 0xf0) == 0xe0)
      c.video_pid = pid;
    if (pid != c.video_pid) continue;
    if (start) {
      c.scanner.reset();
      c.picture_us = c.unit_us;
    }
    c.scanner.scan(p + at, sizeof c.unit - at, [&](uint64_t us) { note_stamp(c, us, samples); });
  }
}

// FLV: a picture is one video tag, begun by its header.
void stamps_in_flv(client& c, const uint8_t* data, size_t n, int64_t now, stamp_samples* samples) {
  while (n > 0) {
    size_t take;
    if (c.flv_skip) {
      take = std::min(n, c.flv_skip);
      c.flv_skip -= take;
    } else if (c.flv_body_left) {
      take = std::min(n, c.flv_body_left);
      if (c.flv_video) c.scanner.scan(data, take, [&](uint64_t us) { note_stamp(c, us, samples); });
      c.flv_body_left -= take;
    } else {
      if (c.unit_fill == 0) c.unit_us = now;
      take = std::min(n, fanout::flv_tag_header - c.unit_fill);
      std::memcpy(c.unit + c.unit_fill, data, take);
      c.unit_fill += take;
      if (c.unit_fill == fanout::flv_tag_header) {
        c.unit_fill = 0;
        c.flv_video = (c.unit[0] & 0x1f) == 9;
        c.flv_body_left = ((size_t(c.unit[1]) << 16) | (size_t(c.unit[2]) << 8) | c.unit[3]) + 4;
        c.scanner.reset();
        c.picture_us = c.unit_us;
      }
    }
    data += take;
    n -= take;
  }
}

// An HTTP body as it comes in reads.
void stamps_in_http(client& c, kind k, const char* data, size_t n, int64_t now, stamp_samples* samples) {
  if (!c.head.take(data, n)) return;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
  if (k == kind::http_flv) stamps_in_flv(c, bytes, n, now, samples);
  else stamps_in_ts(c, bytes, n, now, samples);
}

uint32_t rtp_timestamp(const uint8_t* rtp) {
  return uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7];
}

// RTP: a picture begins with the first packet of its timestamp; the stamp
// comes whole in one packet (alone or in an aggregate).
void stamps_in_rtp(client& c, const uint8_t* rtp, size_t len, int64_t arrived_us, stamp_samples* samples) {
  uint32_t ts = rtp_timestamp(rtp);
  if (!c.video_seen || ts != c.video_timestamp) c.picture_us = arrived_us;
  c.video_seen = true;
  c.video_timestamp = ts;
  uint64_t us = 0;
  if (stamp_in(rtp + 12, len - 12, us)) note_stamp(c, us, samples);
}

// DESCRIBE, a SETUP per track of the description, PLAY.
bool rtsp_start(client& c, int port, bool tcp) {
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/0";
  std::string d = fanout::rtsp_ask(c.fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
  std::vector<std::string> tracks;
  for (size_t at = d.find("a=control:"); at != std::string::npos; at = d.find("a=control:", at + 1)) {
    std::string t = d.substr(at + 10, d.find_first_of("\r\n", at) - at - 10);
    if (t != "*") tracks.push_back(t);
  }
  if (tracks.empty()) tracks.push_back("track1");
  std::string session;
  int cseq = 2;
  for (size_t i = 0; i < tracks.size(); ++i) {
    std::string transport;
    if (tcp) {
      transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) + "-" + std::to_string(2 * i + 1);
    } else {
      int p = 0;
      c.udp.push_back(fanout::loopback_udp(p, 2 << 20));
      transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
    }
    std::string target = tracks[i].find("://") != std::string::npos ? tracks[i] : url + "/" + tracks[i];
    std::string s = fanout::rtsp_ask(c.fd, "SETUP " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                                       "\r\nTransport: " + transport + "\r\n" +
                                       (session.empty() ? "" : "Session: " + session + "\r\n") + "\r\n");
    size_t at = s.find("Session: ");
    if (s.find(" 200 ") == std::string::npos || at == std::string::npos) return false;
    session = s.substr(at + 9, s.find_first_of(";\r", at + 9) - at - 9);
  }
  std::string p = fanout::rtsp_ask(c.fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                                     "\r\nSession: " + session + "\r\n\r\n");
  return p.find(" 200 ") != std::string::npos;
}

// A new RTP timestamp of the video track is a new picture.
void count_picture(client& c, const uint8_t* rtp) {
  uint32_t ts = rtp_timestamp(rtp);
  if (c.pictures == 0) c.first_timestamp = ts;
  if (c.pictures == 0 || ts != c.last_timestamp) ++c.pictures;
  c.last_timestamp = ts;
}

// The sizes of the datagrams of each picture, grouped by RTP timestamp.
void note_shape(client& c, const uint8_t* rtp, size_t length) {
  uint32_t ts = rtp_timestamp(rtp);
  if (c.shapes.empty() || ts != c.shape_timestamp) c.shapes.emplace_back();
  c.shape_timestamp = ts;
  c.shapes.back().push_back(length);
}

void count_rtsp_tcp(client& c, const char* data, size_t n, int64_t now, stamp_samples* samples) {
  size_t held = c.carry.size();  // a frame begun in an earlier read
  c.carry.append(data, n);
  size_t at = 0;
  while (c.carry.size() - at >= 4 && c.carry[at] == '$') {
    size_t len = (size_t(uint8_t(c.carry[at + 2])) << 8) | uint8_t(c.carry[at + 3]);
    if (c.carry.size() - at < len + 4) break;
    if (c.carry[at + 1] == 0 && len >= 12) {
      const uint8_t* rtp = reinterpret_cast<const uint8_t*>(c.carry.data()) + at + 4;
      count_picture(c, rtp);
      stamps_in_rtp(c, rtp, len, at < held ? c.carry_us : now, samples);
    }
    at += len + 4;
  }
  c.carry.erase(0, at);
  if (at >= held) c.carry_us = now;  // what is left came with this read
}

// Seconds over which the clients of a kind come one by one (0: all at once).
double join_span = 0;

const char* http_path(kind k) {
  switch (k) {
    case kind::http_flv: return "/0.flv";
    case kind::http_fmp4: return "/0.mp4";
    default: return "/0.ts";
  }
}

int run_clients(kind k, const encoderd& e, int count, int seconds, int result_fd) {
  std::vector<client> clients(static_cast<size_t>(count));
  int ep = epoll_create1(0);
  bool rtsp = k == kind::rtsp_tcp || k == kind::rtsp_udp;
  auto open_client = [&](int i) {
    client& c = clients[size_t(i)];
    c.fd = fanout::connect_to(rtsp ? e.rtsp_port : e.http_port);
    if (c.fd < 0) return false;
    if (rtsp) {
      if (!rtsp_start(c, e.rtsp_port, k == kind::rtsp_tcp)) {
        std::fprintf(stderr, "rtsp set-up failed\n");
        return false;
      }
    } else {
      std::string req = std::string("GET ") + http_path(k) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    if (k != kind::rtsp_udp) fanout::watch(ep, c.fd, uint64_t(i) << 8);
    for (size_t t = 0; t < c.udp.size(); ++t) fanout::watch(ep, c.udp[t], (uint64_t(i) << 8) | (t + 1));
    return true;
  };
  if (join_span <= 0)
    for (int i = 0; i < count; ++i)
      if (!open_client(i)) return 1;
  std::vector<fanout::body_reader> readers(static_cast<size_t>(count));
  for (auto& r : readers) r.format = k == kind::http_flv ? fanout::body_format::flv : fanout::body_format::ts;
  std::vector<char> buf(1 << 17);
  fanout::datagram_reader datagrams;
  stamp_samples latency;
  stamp_samples* samples = nullptr;  // recorded in the measuring window only
  auto poll_for = [&](double limit) {
    fanout::epoll_for(ep, limit, [&](uint64_t tag) {
      client& c = clients[tag >> 8];
      size_t track = tag & 0xff;
      if (track) {
        datagrams.drain(c.udp[track - 1], [&](const uint8_t* rtp, size_t r, int64_t arrived) {
          c.bytes += uint64_t(r);
          if (track <= 2) {
            c.track_bytes[track - 1] += uint64_t(r);
            ++c.datagrams[track - 1];
          }
          if (track == 1) c.largest_video = std::max(c.largest_video, r);
          if (track == 1 && r >= 12) {
            count_picture(c, rtp);
            stamps_in_rtp(c, rtp, r, arrived, samples);
            if (samples && &c == &clients[0]) note_shape(c, rtp, r);
          }
        });
        return;
      }
      ssize_t r = read(c.fd, buf.data(), buf.size());
      if (r <= 0) return;
      int64_t now = fanout::now_us();
      if (k == kind::rtsp_tcp) {
        c.bytes += uint64_t(r);
        count_rtsp_tcp(c, buf.data(), size_t(r), now, samples);
      } else if (k == kind::http_fmp4) {
        // Bytes only: a fragment carries about a second of pictures.
        const char* body = buf.data();
        size_t n = size_t(r);
        if (c.head.take(body, n)) c.bytes += uint64_t(n);
      } else {
        stamps_in_http(c, k, buf.data(), size_t(r), now, samples);
        size_t index = size_t(&c - clients.data());
        uint64_t before = readers[index].bytes();
        // The FLV reader notes one entry per video tag.
        readers[index].feed(buf.data(), size_t(r), 0, nullptr);
        c.bytes += readers[index].bytes() - before;
      }
    });
  };
  // Coming one by one, each client starts at a place of its own in the stream.
  for (int i = 0; join_span > 0 && i < count; ++i) {
    if (!open_client(i)) return 1;
    poll_for(join_span / count);
  }
  poll_for(3.0);
  for (auto& r : readers) r.restart_count();
  for (client& c : clients) {
    c.bytes = c.pictures = c.largest_video = 0;
    c.first_timestamp = c.last_timestamp;
    for (int t = 0; t < 2; ++t) c.track_bytes[t] = c.datagrams[t] = 0;
  }
  if (write(result_fd, "ready\n", 6) < 0) return 1;
  auto begin = steady::now();
  samples = &latency;
  poll_for(double(seconds));
  double window = fanout::seconds_since(begin);
  std::string out;
  // From the hand-off, and from the moment the box took the picture to its
  // outputs, as the emulated driver noted it (pictures it has not written out
  // yet are left out).
  std::unordered_map<uint64_t, int64_t> entered;
  {
    std::ifstream in(e.root + emu::picture_entry_log);
    unsigned long long stamp = 0;
    long long at = 0;
    while (in >> stamp >> at) entered[stamp] = at;
  }
  std::vector<double> from_handoff, from_entry;
  for (const auto& [stamp, arrived] : latency) {
    from_handoff.push_back(double(arrived - int64_t(stamp)) / 1000.0);
    auto it = entered.find(stamp);
    if (it != entered.end()) from_entry.push_back(double(arrived - it->second) / 1000.0);
  }
  auto percentiles = [&](const char* name, std::vector<double>& v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    char line[96];
    std::snprintf(line, sizeof line, "%s %.3f %.3f %zu\n", name, at(0.50), at(0.99), v.size());
    out += line;
  };
  percentiles("handoff", from_handoff);
  percentiles("entry", from_entry);
  for (const client& c : clients) out += "client " + std::to_string(c.bytes) + "\n";
  // The picture rate is what the first client received over the seconds of
  // the stream those pictures span: counted over the window itself, pictures
  // that waited in the socket buffers when it began would count as well.
  if (!clients.empty()) {
    uint64_t pictures = rtsp ? clients[0].pictures : readers[0].pictures();
    double span = rtsp ? double(uint32_t(clients[0].last_timestamp - clients[0].first_timestamp)) / 90000.0
                       : readers[0].picture_span();
    char line[96];
    std::snprintf(line, sizeof line, "pictures %llu %.4f\n", static_cast<unsigned long long>(pictures), span);
    out += line;
  }
  if (k == kind::rtsp_udp) {
    // Summed over the clients: video bytes, datagrams, audio bytes, datagrams; the largest video datagram.
    uint64_t sums[4] = {};
    size_t largest = 0;
    for (const client& c : clients) {
      for (int t = 0; t < 2; ++t) sums[2 * t] += c.track_bytes[t], sums[2 * t + 1] += c.datagrams[t];
      largest = std::max(largest, c.largest_video);
    }
    out += "udp " + std::to_string(sums[0]) + " " + std::to_string(sums[1]) + " " + std::to_string(sums[2]) + " " +
           std::to_string(sums[3]) + " " + std::to_string(largest) + "\n";
    // The first client's whole pictures: the first and last may be cut by the window.
    for (size_t i = 1; !clients.empty() && i + 1 < clients[0].shapes.size(); ++i) {
      out += "shape";
      for (size_t size : clients[0].shapes[i]) out += " " + std::to_string(size);
      out += "\n";
    }
  }
  out += "window " + std::to_string(window) + "\nend\n";
  if (write(result_fd, out.data(), out.size()) < 0) return 1;
  for (client& c : clients) {
    close(c.fd);
    for (int u : c.udp) close(u);
  }
  return 0;
}

struct kind_result {
  cpu_window cpu;
  double gbit = 0;
  double per_client_bps = 0;  // median
  double fps = 0;
  int stalled = 0;
  memory_sample before;  // just before the clients connect: what earlier kinds left behind is not theirs
  memory_sample memory;  // while they are connected
  double window = 0;
  fanout::udp_stream udp;  // RTSP/UDP: what the clients received, per client
  double udp_audio_dps = 0;  // their audio datagrams per second
  latency_figures handoff;   // picture handed to the box -> each client's first byte of it
  latency_figures entry;     // picture taken to the outputs -> each client's first byte of it
};

bool measure_kind(kind k, const encoderd& e, int count, int seconds, kind_result& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  out.before = sample_memory(e.pid, e.root);
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    fanout::move_to_client_cpus();
    close(fds[0]);
    _exit(run_clients(k, e, count, seconds, fds[1]));
  }
  close(fds[1]);
  bool ok = fanout::read_until(fds[0], "ready\n").find("ready") != std::string::npos;
  cpu_sample a = sample_cpu(e.pid, e.root);
  auto t0 = steady::now();
  std::string results = ok ? fanout::read_until(fds[0], "end\n") : "";
  cpu_sample b = sample_cpu(e.pid, e.root);
  double wall = fanout::seconds_since(t0);
  out.memory = sample_memory(e.pid, e.root);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  if (!ok) return false;
  out.cpu = difference(a, b, true);
  fanout::client_totals t = fanout::parse_client_lines(results, wall);
  unsigned long long pictures = 0;
  double span = 0;
  size_t at = results.find("pictures ");
  if (at != std::string::npos) std::sscanf(results.c_str() + at, "pictures %llu %lf", &pictures, &span);
  out.gbit = double(t.delivered) * 8 / 1e9;
  std::vector<double> rates = t.rates;
  std::sort(rates.begin(), rates.end());
  double median = rates.empty() ? 0 : rates[rates.size() / 2];
  out.per_client_bps = median * 1e6;
  out.fps = span > 1 && pictures > 1 ? double(pictures - 1) / span : double(pictures) / t.window;
  unsigned long long u[5] = {};
  at = results.find("udp ");
  if (at != std::string::npos && count > 0 &&
      std::sscanf(results.c_str() + at, "udp %llu %llu %llu %llu %llu", &u[0], &u[1], &u[2], &u[3], &u[4]) == 5) {
    double per = double(count) * t.window;
    out.udp.fps = out.fps;
    out.udp.video_bps = double(u[0]) / per;
    out.udp.video_dps = double(u[1]) / per;
    out.udp.packet = size_t(u[4]);
    // AAC at 48 kHz: a frame of 1024 samples 46.875 times a second.
    out.udp.audio_rate = u[3] > 0 ? 48000.0 / 1024 : 0;
    out.udp.audio_bps = double(u[2]) / per;
    out.udp_audio_dps = double(u[3]) / per;
    std::istringstream lines(results);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("shape ", 0) != 0) continue;
      std::istringstream sizes(line.substr(6));
      out.udp.pictures.emplace_back();
      for (size_t size; sizes >> size;) out.udp.pictures.back().push_back(size);
    }
  }
  at = results.find("handoff ");
  if (at != std::string::npos)
    std::sscanf(results.c_str() + at, "handoff %lf %lf %zu", &out.handoff.p50, &out.handoff.p99, &out.handoff.samples);
  at = results.find("entry ");
  if (at != std::string::npos)
    std::sscanf(results.c_str() + at, "entry %lf %lf %zu", &out.entry.p50, &out.entry.p99, &out.entry.samples);
  out.window = wall;
  out.stalled = int(std::count_if(rates.begin(), rates.end(), [&](double r) { return r < 0.9 * median; }));
  std::printf("  %-8s %d clients, %.1f s: delivered %.3f Gbit, per client median %.2f Mbit/s, %.1f pictures/s, "
              "stalled %d\n    ",
              kind_name(k), count, t.window, out.gbit, median, out.fps, out.stalled);
  print_memory(out.memory);
  std::printf("\n");
  if (out.handoff.samples)
    std::printf("  %-8s latency, picture handed to the box -> each client's first byte of it: p50 %.2f ms, p99 %.2f "
                "ms (%zu pictures x clients; target <= 5 ms p50, <= 33 ms p99)\n",
                kind_name(k), out.handoff.p50, out.handoff.p99, out.handoff.samples);
  else
    std::printf("  %-8s latency, picture handed to the box -> each client's first byte of it: no stamped picture "
                "seen\n",
                kind_name(k));
  if (out.entry.samples)
    std::printf("  %-8s latency, picture taken to the outputs -> each client's first byte of it: p50 %.2f ms, p99 "
                "%.2f ms (%zu pictures x clients; target <= 5 ms p50, <= 33 ms p99)\n",
                kind_name(k), out.entry.p50, out.entry.p99, out.entry.samples);
  return true;
}

// The floor of a TCP kind: what a plain sender costs for the same bytes per
// client in one send() per picture.
// A kind that counted no picture falls back on the rate another kind of the
// same process counted.
double counted_fps = 0;

double floor_of(const kind_result& r, int count, int seconds, kind k) {
  if (r.fps > 1) counted_fps = r.fps;
  int fps = std::max(1, int((r.fps > 1 ? r.fps : counted_fps > 1 ? counted_fps : 30) + 0.5));
  std::printf("    ");
  std::fflush(stdout);
  return fanout::run_send_floor(count, seconds, fps, int(r.per_client_bps),
                                k == kind::http_flv ? fanout::body_format::flv : fanout::body_format::ts);
}

// The floor of RTSP/UDP: the best sender of the stream its clients received.
double udp_floor_of(const kind_result& r, int count, int seconds) {
  std::printf("    ");
  std::fflush(stdout);
  return fanout::run_udp_send_floor(count, seconds, r.udp);
}

// CPU of the process with no client over one window, printed.
cpu_window idle_window(const encoderd& e, int seconds, bool first) {
  cpu_sample a = sample_cpu(e.pid, e.root);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  cpu_sample b = sample_cpu(e.pid, e.root);
  cpu_window idle = difference(a, b, first);
  double idle_s = double(seconds);
  std::printf("  no client%s: CPU %.2f %% of a core whole, %.2f %% without the emulator's threads, %.2f %% "
              "without the emulator (its threads and its calls on ours) (threads that ended: %.2f %%); "
              "%.1f page faults a second\n",
              first ? "" : " (before the next kind)", idle.whole / idle_s * 100, idle.ours() / idle_s * 100,
              idle.program() / idle_s * 100, idle.exited / idle_s * 100, idle.minor_faults / idle_s);
  std::fflush(stdout);
  return idle;
}

std::vector<kind> parse_kinds(const std::string& text) {
  std::vector<kind> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "rtsp-tcp") out.push_back(kind::rtsp_tcp);
    if (item == "http-ts") out.push_back(kind::http_ts);
    if (item == "http-flv") out.push_back(kind::http_flv);
    if (item == "rtsp-udp") out.push_back(kind::rtsp_udp);
    if (item == "http-fmp4") out.push_back(kind::http_fmp4);
  }
  return out;
}

// The first half of the CPUs this process may use runs the server (encoderd
// and the floor's sender inherit it), the second half the clients. False when
// there are too few CPUs to split; then nothing is pinned.
bool pin_apart(std::string& text) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  if (cpus.size() < 4) return false;
  cpu_set_t server;
  CPU_ZERO(&server);
  CPU_ZERO(&fanout::client_cpus());
  auto list = [&](size_t from, size_t to) {
    return std::to_string(cpus[from]) + (to - from > 1 ? "-" + std::to_string(cpus[to - 1]) : "");
  };
  size_t half = cpus.size() / 2;
  for (size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], i < half ? &server : &fanout::client_cpus());
  if (sched_setaffinity(0, sizeof server, &server) != 0) {
    CPU_ZERO(&fanout::client_cpus());
    return false;
  }
  text = "server and floor senders on CPUs " + list(0, half) + ", clients on CPUs " + list(half, cpus.size());
  return true;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (min..max)" of the rounds: a figure with its spread.
std::string spread_of(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  auto [low, high] = std::minmax_element(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, format, median_of(v), *low, *high);
  return text;
}

// One kind's figures over the rounds of one setting; the summary prints the
// median of each, every ratio taken against the floor of its own round.
struct kind_rounds {
  std::vector<double> ours, program, floor, ratio_ours, ratio_program, ratio_added, memory_mb;
  std::vector<double> handoff_p50, handoff_p99;  // ms
  std::vector<double> entry_p50, entry_p99;      // ms
};

void print_summary(const std::vector<kind>& kinds, const std::map<kind, kind_rounds>& rounds,
                   const std::vector<double>& idle_ours, const std::vector<double>& idle_program, size_t count) {
  const char* percent = "%.2f (%.2f..%.2f)";
  const char* cost = "%.4f (%.4f..%.4f)";
  const char* ratio = "%.2f x (%.2f..%.2f)";
  const char* ms = "%.2f (%.2f..%.2f)";
  std::printf("  medians (min..max) of %zu round%s: no client %s %% of a core without the emulator's threads, %s %% "
              "without the emulator\n",
              count, count == 1 ? "" : "s", spread_of(idle_ours, percent).c_str(),
              spread_of(idle_program, percent).c_str());
  for (kind k : kinds) {
    auto it = rounds.find(k);
    if (it == rounds.end() || it->second.ours.empty()) continue;
    const kind_rounds& r = it->second;
    std::printf("  medians %-8s CPU-s per Gbit without the emulator's threads %s, without the emulator %s, "
                "floor %s; against the floor: %s, %s, added by the clients %s; RSS without the emulator %s MB"
                "; latency handed to the box -> client p50 %s ms, p99 %s ms; taken to the outputs -> client p50 %s "
                "ms, p99 %s ms (target <= 5, <= 33) (%zu rounds)\n",
                kind_name(k), spread_of(r.ours, cost).c_str(), spread_of(r.program, cost).c_str(),
                spread_of(r.floor, cost).c_str(), spread_of(r.ratio_ours, ratio).c_str(),
                spread_of(r.ratio_program, ratio).c_str(), spread_of(r.ratio_added, ratio).c_str(),
                spread_of(r.memory_mb, "%.1f (%.1f..%.1f)").c_str(), spread_of(r.handoff_p50, ms).c_str(),
                spread_of(r.handoff_p99, ms).c_str(), spread_of(r.entry_p50, ms).c_str(),
                spread_of(r.entry_p99, ms).c_str(), r.ours.size());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <encoderd binary> [clients=200] [seconds=10] [audio=both|on|off] "
                 "[kinds=rtsp-tcp,http-ts,http-flv,rtsp-udp,http-fmp4|none] [rounds=3] [join=0]\n",
                 argv[0]);
    return 2;
  }
  int count = argc > 2 ? std::atoi(argv[2]) : 200;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  std::string audio = argc > 4 ? argv[4] : "both";
  std::vector<kind> kinds = parse_kinds(argc > 5 ? argv[5] : "rtsp-tcp,http-ts,http-flv,rtsp-udp");
  int rounds = std::max(1, argc > 6 ? std::atoi(argv[6]) : 3);
  join_span = argc > 7 ? std::atof(argv[7]) : 0;
  std::signal(SIGPIPE, SIG_IGN);
  std::string pinned;
  std::vector<bool> settings;
  if (audio != "off") settings.push_back(true);
  if (audio != "on") settings.push_back(false);
  std::printf("encoderd fan-out, whole process as `make run` starts it, stream 0 H.264 8 Mbit/s; CPU-s per Gbit "
              "delivered, whole process, without the emulator's threads (emu_*), and without the emulator (its threads "
              "and the CPU its AAC library stand-in and audio plugin spent on our threads, as it counts them); "
              "the floor from the same run. "
              "RSS from smaps, whole and without the emulator (less its /memfd:emu-* mappings and the encoded "
              "loops it reports holding). The kinds run in turn, %d round%s; the medians close each setting.\n",
              rounds, rounds == 1 ? "" : "s");
  if (pin_apart(pinned)) std::printf("%s\n", pinned.c_str());
  else std::printf("too few CPUs to keep the server and the clients apart; nothing pinned\n");
  for (bool with_audio : settings) {
    encoderd e;
    counted_fps = 0;
    if (!e.start(argv[1], with_audio)) return 1;
    std::printf("%s (pid %d)\n", with_audio ? "default AAC audio on" : "video only (video_only:1)", int(e.pid));
    std::fflush(stdout);
    // The no-client window is as long as a client window: what the clients
    // add is read against it. The process's own cost drifts over a run (and
    // with the machine's load) by more than a tenth of what 200 clients add,
    // so each kind is read against a no-client window taken right before it.
    cpu_window idle = idle_window(e, seconds, true);
    double idle_s = double(seconds);
    bool first = true;
    memory_sample idle_memory = sample_memory(e.pid, e.root);
    std::printf("    ");
    print_memory(idle_memory);
    std::printf("\n");
    std::fflush(stdout);
    std::map<kind, kind_rounds> figures;
    std::vector<double> idle_ours, idle_program;
    for (int round = 0; round < rounds; ++round) {
      if (rounds > 1) std::printf(" round %d of %d\n", round + 1, rounds);
      if (kinds.empty()) {
        if (round > 0) idle = idle_window(e, seconds, true);
        idle_ours.push_back(idle.ours() / idle_s * 100);
        idle_program.push_back(idle.program() / idle_s * 100);
      }
      for (kind k : kinds) {
        if (!first) idle = idle_window(e, seconds, false);
        first = false;
        idle_ours.push_back(idle.ours() / idle_s * 100);
        idle_program.push_back(idle.program() / idle_s * 100);
        kind_result r;
        if (!measure_kind(k, e, count, seconds, r) || r.gbit <= 0) {
          std::printf("  %-8s no result\n", kind_name(k));
          continue;
        }
        long added_kib = r.memory.ours_kib() - r.before.ours_kib();
        std::printf("  %-8s memory added by the clients (against just before they connected): %.1f MB without the "
                    "emulator, %.1f kB per client; since no client %.1f MB\n",
                    kind_name(k), double(added_kib) / 1024, double(added_kib) / count,
                    double(r.memory.ours_kib() - idle_memory.ours_kib()) / 1024);
        // What the clients add to the process as it runs without them.
        double added = r.cpu.ours() - idle.ours() / idle_s * r.window;
        std::printf("  %-8s CPU-s per Gbit: whole %.4f, without the emulator's threads %.4f, without the emulator "
                    "%.4f, added by the clients %.4f (threads that ended: %.2f CPU-s)",
                    kind_name(k), r.cpu.whole / r.gbit, r.cpu.ours() / r.gbit, r.cpu.program() / r.gbit,
                    added / r.gbit, r.cpu.exited);
        std::printf("\n");
        if (k == kind::rtsp_udp)
          std::printf("  %-8s received per client %.0f bytes/s, %.1f datagrams/s (video %.1f, audio %.1f; video %.0f "
                      "bytes/s, audio %.0f bytes/s; largest video datagram %zu bytes)\n",
                      kind_name(k), r.udp.video_bps + r.udp.audio_bps, r.udp.video_dps + r.udp_audio_dps,
                      r.udp.video_dps, r.udp_audio_dps, r.udp.video_bps, r.udp.audio_bps, r.udp.packet);
        std::fflush(stdout);
        double f = k == kind::rtsp_udp ? udp_floor_of(r, count, seconds) : floor_of(r, count, seconds, k);
        kind_rounds& kr = figures[k];
        kr.ours.push_back(r.cpu.ours() / r.gbit);
        kr.program.push_back(r.cpu.program() / r.gbit);
        kr.memory_mb.push_back(double(r.memory.ours_kib()) / 1024);
        if (r.handoff.samples) {
          kr.handoff_p50.push_back(r.handoff.p50);
          kr.handoff_p99.push_back(r.handoff.p99);
        }
        if (r.entry.samples) {
          kr.entry_p50.push_back(r.entry.p50);
          kr.entry_p99.push_back(r.entry.p99);
        }
        if (f > 0) {
          kr.floor.push_back(f);
          kr.ratio_ours.push_back(r.cpu.ours() / r.gbit / f);
          kr.ratio_program.push_back(r.cpu.program() / r.gbit / f);
          kr.ratio_added.push_back((r.cpu.ours() - idle.ours() / idle_s * r.window) / r.gbit / f);
        }
        if (f > 0)
          std::printf("  %-8s against the floor %.4f: whole %.2f x, without the emulator's threads %.2f x, without "
                      "the emulator %.2f x, added by the clients %.2f x\n",
                      kind_name(k), f, r.cpu.whole / r.gbit / f, r.cpu.ours() / r.gbit / f,
                      r.cpu.program() / r.gbit / f, (r.cpu.ours() - idle.ours() / idle_s * r.window) / r.gbit / f);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the closed sessions are let go
      }
    }
    print_summary(kinds, figures, idle_ours, idle_program, size_t(rounds));
    e.stop();
  }
  return 0;
}
