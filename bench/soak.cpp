// Soak run: N clients join and leave stream 0 over RTSP (TCP and UDP),
// HTTP-TS, HTTP-FLV, fMP4, HLS and the web API for a set time against one
// encoderd started here (host mode, a temporary root). Prints the process's
// open descriptors, threads and resident set at the start, the middle and
// the end, and per kind of client the sessions, bytes, stalls (no byte for
// over a second while playing; fMP4, which comes a fragment at a time, over
// 2.5 s) and gaps (TS continuity, RTP sequence, FLV
// timestamps). Not run by the tests.
//
//   bench_soak <encoderd binary> [clients=50] [seconds=120]
#include "bench/fanout_util.h"

#include <poll.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

namespace {

using fanout::steady;

// Cleared once by main when the timed part ends. The read loops, the session loops and the client
// threads test it on each round, so they finish by themselves and main can join them.
std::atomic<bool> running{true};
int http_port = 0, rtsp_port = 0;

// The values index both kind_names and tallies, and client() picks one by id modulo kind_count, so
// the order must match kind_names and kind_count must stay last. With 50 clients the first kind
// gets 8 threads and the other six get 7 each.
enum kind { rtsp_tcp, rtsp_udp, http_ts, http_flv, http_fmp4, hls, web_api, kind_count };
const char* const kind_names[] = {"rtsp-tcp", "rtsp-udp", "http-ts", "http-flv", "fmp4", "hls", "web-api"};

// One per kind of client, shared by the threads of that kind: the counters are atomic and the
// string is kept under the mutex. stall_ms is a plain integer because main changes it before the
// first client thread exists. Stalls and silences come from play(), so they stay 0 for HLS and the
// web API, which fetch whole replies instead.
struct tally {
  std::atomic<uint64_t> sessions{0}, failed{0}, bytes{0}, stalls{0}, gaps{0};
  std::atomic<int64_t> longest_silence_ms{0};
  int64_t stall_ms = 1000;
  std::mutex mutex;
  std::string last_failure;
  // Each call replaces the text before it, so the report shows just the latest failure of a kind.
  void failure(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    last_failure = what;
  }
};
tally tallies[kind_count];

// A silence of exactly stall_ms is not a stall; one millisecond more is. The maximum is raised
// with a compare-exchange loop: a failed exchange reloads old, so the loop ends as soon as another
// thread has stored a value at least as large.
void note_silence(tally& t, int64_t ms) {
  if (ms > t.stall_ms) ++t.stalls;
  int64_t old = t.longest_silence_ms;
  while (ms > old && !t.longest_silence_ms.compare_exchange_weak(old, ms)) {
  }
}

// Reads what the box sends on fd for up to seconds, handing every piece on.
// take returns true once media has begun; silence is measured from then on
// (a new client waits for the next key picture first).
template <typename Take>
bool play(int fd, double seconds, tally& t, Take take) {
  auto start = steady::now();
  // The zero time point means that no media has arrived yet, which keeps the wait for the first
  // picture out of the silences.
  auto last = steady::time_point{};
  std::vector<uint8_t> buf(65536);
  while (running && fanout::seconds_since(start) < seconds) {
    pollfd p{fd, POLLIN, 0};
    // The 200 ms limit brings the loop back to its condition while the server is silent, so the
    // time limit and the end of the run are noticed without any data arriving.
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    // The server ending the stream early, or a socket error, makes the session a failure; running
    // out of time returns true.
    if (n <= 0) return false;
    auto now = steady::now();
    if (last != steady::time_point{})
      note_silence(t, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
    t.bytes += uint64_t(n);
    // last moves on after the silence before this piece was noted, and only when take says that
    // media has begun.
    if (take(buf.data(), size_t(n))) last = now;
  }
  return true;
}

// Continuity counters of every TS packet; the head's bytes are skipped first.
struct ts_checker {
  // Holds the bytes left over between reads, since a read can end in the middle of the HTTP head
  // or of a packet.
  std::string carry;
  std::map<int, int> last_cc;
  uint64_t gaps = 0;
  bool in_body = false, media = false;
  bool take(const uint8_t* p, size_t n) {
    carry.append(reinterpret_cast<const char*>(p), n);
    if (!in_body) {
      size_t end = carry.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      carry.erase(0, end + 4);
      in_body = true;
    }
    media = media || !carry.empty();
    size_t at = 0;
    while (carry.size() - at >= 188) {
      const uint8_t* pkt = reinterpret_cast<const uint8_t*>(carry.data()) + at;
      if (pkt[0] != 0x47) {  // lost alignment: find the next sync byte
        ++at;
        continue;
      }
      // The PID is 13 bits: the low five of the second byte, then the whole third byte.
      int pid = ((pkt[1] & 0x1f) << 8) | pkt[2];
      bool payload = pkt[3] & 0x10;
      int cc = pkt[3] & 0x0f;
      // The counter advances only on packets with a payload, and on null packets (PID 0x1fff) it
      // has no meaning, so neither kind is checked.
      if (pid != 0x1fff && payload) {
        auto it = last_cc.find(pid);
        // The counter is four bits wide, so 15 followed by 0 is in order. An equal value is
        // accepted because TS allows a packet to be sent twice. A jump from 3 to 7 adds one gap,
        // not three.
        if (it != last_cc.end() && cc != ((it->second + 1) & 0x0f) && cc != it->second) ++gaps;
        last_cc[pid] = cc;
      }
      at += 188;
    }
    carry.erase(0, at);
    return media;
  }
};

// FLV tag timestamps of the video: a step of more than a second is a gap.
struct flv_checker {
  std::string carry;
  bool in_body = false, header_done = false;
  int64_t last_ts = -1;
  uint64_t gaps = 0;
  bool take(const uint8_t* p, size_t n) {
    carry.append(reinterpret_cast<const char*>(p), n);
    if (!in_body) {
      size_t end = carry.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      carry.erase(0, end + 4);
      in_body = true;
    }
    if (!header_done) {
      // The FLV file header is 9 bytes, followed by a 4-byte previous-tag size that is 0 before
      // the first tag.
      if (carry.size() < 13) return false;
      carry.erase(0, 13);
      header_done = true;
    }
    // A tag is an 11-byte header, its data and a 4-byte trailing size, so one with 100 bytes of
    // data takes 115. Fifteen bytes are enough to read the header and the two data bytes looked at
    // below.
    while (carry.size() >= 15) {
      const uint8_t* t = reinterpret_cast<const uint8_t*>(carry.data());
      size_t size = (size_t(t[1]) << 16) | (size_t(t[2]) << 8) | t[3];
      if (carry.size() < size + 15) break;
      // FLV stores the low 24 bits of the timestamp first and the top 8 bits in the byte after
      // them, hence the order 7, 4, 5, 6.
      int64_t ts = (int64_t(t[7]) << 24) | (int64_t(t[4]) << 16) | (int64_t(t[5]) << 8) | t[6];
      // Pictures only: the sequence header of the block a new client gets first is stamped 0.
      bool sequence_header = size >= 2 && (t[11] & 0x0f) == 7 && t[12] == 0;
      if (t[0] == 9 && !sequence_header) {
        // Timestamps are in milliseconds. Only forward steps count, and the first picture has
        // nothing to be compared with.
        if (last_ts >= 0 && ts - last_ts > 1000) ++gaps;
        last_ts = ts;
      }
      carry.erase(0, size + 15);
    }
    // Media has begun for play() at the first real picture; audio, script data and sequence
    // headers do not start the silence clock.
    return last_ts >= 0;
  }
};

// Sequence numbers are followed per channel, which is the interleaved channel over TCP and always
// 0 over UDP. A jump counts once however many packets it spans.
struct rtp_checker {
  std::map<int, int> last_seq;
  uint64_t gaps = 0;
  void packet(int channel, const uint8_t* p, size_t n) {
    // The low seven bits of the second byte are the payload type, without the marker bit. RTCP
    // type 200 reads as 72 there and 204 as 76, while a video payload type of 96 would also be
    // dropped by this bound.
    if (n < 12 || (p[0] >> 6) != 2 || (p[1] & 0x7f) >= 72) return;  // not RTP (RTCP types 200..204)
    int seq = (p[2] << 8) | p[3];
    auto it = last_seq.find(channel);
    if (it != last_seq.end() && seq != ((it->second + 1) & 0xffff)) ++gaps;
    last_seq[channel] = seq;
  }
};

// Returns the value up to a semicolon or the line's end, so "Session: 12;timeout=60" gives "12".
// The name must match in case, and a missing header gives an empty string.
std::string header(const std::string& reply, const std::string& name) {
  size_t at = reply.find(name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

// Asks for the stream over one control connection, then plays it from that connection or from a
// UDP socket. The result is true only if DESCRIBE, SETUP and PLAY were each answered with 200 and
// the media lasted until the time was up.
bool rtsp_session(bool over_tcp, double seconds, tally& t) {
  int fd = fanout::connect_to(rtsp_port);
  if (fd < 0) return false;
  std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0";
  std::string d = fanout::rtsp_ask(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
  int udp = -1, udp_port = 0;
  std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  if (!over_tcp) {
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    // No port is set, so the kernel picks a free one at bind, and getsockname reads it back for
    // the Transport header.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    udp_port = ntohs(a.sin_port);
    transport = "RTP/AVP;unicast;client_port=" + std::to_string(udp_port) + "-" + std::to_string(udp_port + 1);
  }
  std::string s = fanout::rtsp_ask(fd, "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n");
  std::string session = header(s, "Session");
  bool ok = d.find(" 200 ") != std::string::npos && s.find(" 200 ") != std::string::npos && !session.empty();
  if (ok) {
    std::string p = fanout::rtsp_ask(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
    ok = p.find(" 200 ") != std::string::npos;
  }
  rtp_checker rtp;
  if (ok && over_tcp) {
    std::string carry;
    ok = play(fd, seconds, t, [&](const uint8_t* p, size_t n) {
      carry.append(reinterpret_cast<const char*>(p), n);
      size_t at = 0;
      while (carry.size() - at >= 4 && carry[at] == '$') {
        // An interleaved frame is '$', a channel byte, a 16-bit big-endian length and the packet.
        // Length bytes 05 78 mean 1400, so the frame takes 1404 bytes in all.
        size_t len = (size_t(uint8_t(carry[at + 2])) << 8) | uint8_t(carry[at + 3]);
        if (carry.size() - at < len + 4) break;
        rtp.packet(uint8_t(carry[at + 1]), reinterpret_cast<const uint8_t*>(carry.data()) + at + 4, len);
        at += len + 4;
      }
      carry.erase(0, at);
      return true;
    });
  } else if (ok) {
    ok = play(udp, seconds, t, [&](const uint8_t* p, size_t n) {
      rtp.packet(0, p, n);
      return true;
    });
  }
  t.gaps += rtp.gaps;
  std::string bye = "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n";
  send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
  close(fd);
  if (udp >= 0) close(udp);
  return ok;
}

bool http_stream(const std::string& path, double seconds, tally& t, int which) {
  int fd = fanout::connect_to(http_port);
  if (fd < 0) return false;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ts_checker ts;
  flv_checker flv;
  size_t fmp4_bytes = 0;
  bool ok = play(fd, seconds, t, [&](const uint8_t* p, size_t n) {
    if (which == http_ts) return ts.take(p, n);
    if (which == http_flv) return flv.take(p, n);
    // fMP4 comes a whole fragment (a GOP) at a time: its silences are the GOP's length.
    fmp4_bytes += n;
    // fMP4 is not parsed: media counts as begun once more than 4096 bytes, HTTP head included,
    // have come, and its gaps stay 0.
    return fmp4_bytes > 4096;
  });
  t.gaps += ts.gaps + flv.gaps;
  close(fd);
  return ok;
}

// One short request on a connection of its own; the reply is read to its
// Content-Length.
bool http_fetch(const std::string& path, std::string& body, tally& t) {
  int fd = fanout::connect_to(http_port);
  if (fd < 0) return false;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic cW9yYnU6cW9yYnU=\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all = fanout::read_until(fd, "\r\n\r\n");
  size_t end = all.find("\r\n\r\n");
  bool ok = end != std::string::npos && all.rfind("HTTP/1.1 200", 0) == 0;
  if (ok) {
    size_t cl = all.find("Content-Length: ");
    size_t want = cl == std::string::npos || cl > end ? 0 : size_t(std::atol(all.c_str() + cl + 16));
    // Reading up to the blank line may already have brought in the start of the body, so the loop
    // below fetches only the rest.
    body = all.substr(end + 4);
    char b[65536];
    while (body.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = read(fd, b, sizeof b);
      if (n <= 0) break;
      body.append(b, size_t(n));
    }
    ok = body.size() >= want;
  }
  close(fd);
  t.bytes += all.size() + body.size();
  if (!ok) t.failure(path + ": " + all.substr(0, all.find('\r')) + " (" + std::to_string(body.size()) + " bytes)");
  return ok;
}

// Polls as a player would: each round, about a second apart, fetches the playlist and then the
// last segment it names. The first failed fetch ends the session.
bool hls_session(double seconds, tally& t) {
  auto start = steady::now();
  bool ok = true;
  while (running && ok && fanout::seconds_since(start) < seconds) {
    std::string playlist;
    ok = http_fetch("/0.m3u8", playlist, t);
    std::istringstream in(playlist);
    std::string line, last_segment;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') last_segment = line;
    if (ok && !last_segment.empty()) {
      std::string segment;
      // A bare segment name gets a leading slash, because http_fetch puts the path into the
      // request line as it is.
      if (last_segment.find("://") == std::string::npos && last_segment[0] != '/') last_segment = "/" + last_segment;
      ok = http_fetch(last_segment, segment, t);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return ok;
}

bool api_session(double seconds, tally& t) {
  auto start = steady::now();
  bool ok = true;
  while (running && ok && fanout::seconds_since(start) < seconds) {
    std::string body;
    ok = http_fetch("/get_version", body, t);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ok;
}

void client(int id) {
  // Seeding from the id gives each client its own sequence of durations and pauses, the same on
  // every run.
  std::mt19937 random(uint32_t(id) * 7919u + 1);
  kind k = kind(id % kind_count);
  while (running) {
    // Whole seconds from 2 to 10.
    double seconds = 2 + random() % 9;
    tally& t = tallies[k];
    bool ok = false;
    switch (k) {
      case rtsp_tcp: ok = rtsp_session(true, seconds, t); break;
      case rtsp_udp: ok = rtsp_session(false, seconds, t); break;
      case http_ts: ok = http_stream("/0.ts", seconds, t, http_ts); break;
      case http_flv: ok = http_stream("/0.flv", seconds, t, http_flv); break;
      case http_fmp4: ok = http_stream("/0.mp4", seconds, t, http_fmp4); break;
      case hls: ok = hls_session(seconds, t); break;
      default: ok = api_session(seconds, t); break;
    }
    ++t.sessions;
    // A session that fails while the run is being stopped is not held against the server.
    if (!ok && running) ++t.failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 900));
  }
}

// Counts the entries of the process's fd directory and reads two lines of its status file in
// /proc. If these can't be read, the count is 0 and the other values print as "?".
void print_process(pid_t pid, const char* when) {
  int fds = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++fds;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, threads = "?", rss = "?";
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = line.substr(8);
    if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
  }
  auto trim = [](std::string s) { return s.substr(s.find_first_not_of(" \t")); };
  std::printf("%-6s descriptors %d  threads %s  rss %s\n", when, fds, trim(threads).c_str(), trim(rss).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <encoderd binary> [clients=50] [seconds=120]\n", argv[0]);
    return 2;
  }
  // fMP4 comes a fragment at a time, cut every 1.2 s or at a key picture.
  tallies[http_fmp4].stall_ms = 2500;
  int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 120;
  // An ignored signal stays ignored across fork and exec, so encoderd starts with this setting
  // too.
  std::signal(SIGPIPE, SIG_IGN);
  char templ[] = "/tmp/encoderd-soak-XXXXXX";
  std::string root = mkdtemp(templ);
  std::filesystem::create_directories(root + "/box");
  http_port = fanout::free_loopback_port();
  rtsp_port = fanout::free_loopback_port();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the fork. The clients use p_http_port from here, but their RTSP port goes to encoderd
  // with -t.
  std::ofstream(root + "/box/box.ini")
      << "p_http_port:" << http_port << "\nhttp_port:" << fanout::free_loopback_port()
      << "\nrtsp_port:" << fanout::free_loopback_port() << "\nhttps_enable:0\ng0_s0_venc_codec:96\n"
      << "g0_s0_http_ts_enable:1\ng0_s0_http_hls_enable:1\ng0_s0_http_flv_enable:1\ng0_s0_http_fmp4_enable:1\n"
      << "g0_s0_rtsp_enable:1\n";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ENCODERD_ROOT", root.c_str(), 1);
    FILE* log = freopen((root + "/encoderd.log").c_str(), "w", stdout);
    (void)log;
    dup2(STDOUT_FILENO, STDERR_FILENO);
    std::string port = std::to_string(rtsp_port);
    execl(argv[1], argv[1], "-t", port.c_str(), "-w", "0", static_cast<char*>(nullptr));
    // Reached only if execl fails; the wait loop below then sees the child gone and reports it.
    _exit(127);
  }
  // Wait for the second encoding cycle (the live input).
  for (int waited = 0;; waited += 200) {
    std::ifstream in(root + "/encoderd.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t cycles = 0;
    for (size_t at = text.find("bsb_mem = "); at != std::string::npos; at = text.find("bsb_mem = ", at + 1)) ++cycles;
    if (cycles >= 2) break;
    // Gives up after about three minutes or as soon as the child has exited. The root is kept so
    // that the log can be read.
    if (waited > 180000 || waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "encoderd did not start; see %s/encoderd.log\n", root.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The playlist is there once the first segments are.
  for (int waited = 0; waited < 60000; waited += 500) {
    std::string playlist;
    // A tally of its own keeps these attempts out of the HLS figures.
    tally probe;
    if (http_fetch("/0.m3u8", playlist, probe)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("soak: %d clients for %d s, encoderd pid %d, root %s\n", clients, seconds, int(pid), root.c_str());
  print_process(pid, "start");
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(client, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
  print_process(pid, "middle");
  // The remainder form keeps odd times whole: 121 s is split into 60 and 61.
  std::this_thread::sleep_for(std::chrono::seconds(seconds - seconds / 2));
  print_process(pid, "end");
  running = false;
  // After the join no thread writes to the tallies, so last_failure can be read below without its
  // mutex.
  for (auto& t : threads) t.join();
  // Sessions the clients left are let go within a few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  print_process(pid, "after");
  std::printf("%-9s %9s %7s %12s %7s %6s %18s\n", "client", "sessions", "failed", "bytes", "stalls", "gaps",
              "longest silence ms");
  for (int k = 0; k < kind_count; ++k) {
    const tally& t = tallies[k];
    std::printf("%-9s %9llu %7llu %12llu %7llu %6llu %18lld\n", kind_names[k], (unsigned long long)t.sessions,
                (unsigned long long)t.failed, (unsigned long long)t.bytes, (unsigned long long)t.stalls,
                (unsigned long long)t.gaps, (long long)t.longest_silence_ms);
  }
  for (int k = 0; k < kind_count; ++k)
    if (!tallies[k].last_failure.empty())
      std::printf("last failure of %s: %s\n", kind_names[k], tallies[k].last_failure.c_str());
  kill(pid, SIGTERM);
  // Waits for encoderd to exit before the directory it works in is removed.
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
