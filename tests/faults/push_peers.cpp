/*
 * Gives the fault runs two push targets that can be killed and started again on the same port, so
 * the address in the box's ini stays valid. Arrival is judged differently for each: ffprobe plays
 * the stream from the RTMP peer, while the SRT peer's output goes by UDP to a thread here that
 * counts the bytes. That thread and its socket live as long as the peer object, across kill() and
 * start().
 */
#include "tests/faults/push_peers.h"

#include "core/file_util.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;




bool wait_until(int timeout_ms, const std::function<bool()>& cond) {
  auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (clock_type::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

void kill_hard(child_process& p) {
  // A pid of 0 would signal the tests' own process group, and a negative one a whole group or
  // more.
  if (p.pid > 0) ::kill(p.pid, SIGKILL);
  p.stop();  // reaps it
}

}  // namespace

nginx_rtmp_peer::nginx_rtmp_peer(const std::string& dir) : dir_(dir), port_(free_tcp_port()) {}

std::string nginx_rtmp_peer::ini() const {
  return "g0_s0_rtmp_publish_enable:1\ng0_s0_rtmp_publish_uri:rtmp://127.0.0.1:" + std::to_string(port_) +
         "/live/0\n";
}

bool nginx_rtmp_peer::start() {
  server_.dir = dir_;
  server_.port = port_;
  return server_.start();
}

void nginx_rtmp_peer::kill() { kill_hard(server_.proc); }

bool nginx_rtmp_peer::receiving(int timeout_s) {
  // A player of the live application sees the stream only while it is pushed.
  auto end = clock_type::now() + std::chrono::seconds(timeout_s);
  while (clock_type::now() < end) {
    std::string out;
    int rc = run_and_capture({"ffprobe", "-v", "error", "-rw_timeout", "5000000", "-select_streams", "v:0",
                              "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                              "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/0"},
                             out, 15);
    if (rc == 0 && out.find("h264") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

std::string nginx_rtmp_peer::probe_codecs() {
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-rw_timeout", "5000000", "-show_entries", "stream=codec_name", "-of",
                   "csv=p=0", "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/0"},
                  out, 20);
  return out;
}

srt_listener_peer::srt_listener_peer(const std::string& dir) : dir_(dir) {
  srt_port_ = free_udp_port();
  udp_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so bind() lets the kernel choose one and getsockname() reads it
  // back, before the thread starts or start() passes it on.
  socklen_t len = sizeof a;
  ::bind(udp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  udp_port_ = ntohs(a.sin_port);
  relay_ = std::thread([this] {
    char buf[2048];
    while (on_) {
      pollfd p{udp_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(udp_fd_, buf, sizeof buf, 0);
      if (n > 0) relayed_ += uint64_t(n);
      if (n > 0 && kept_on_) {
        std::lock_guard<std::mutex> lock(kept_mutex_);
        kept_.append(buf, size_t(n));
      }
    }
  });
}

srt_listener_peer::~srt_listener_peer() {
  proc_.stop();
  // The thread polls the socket until it sees on_ cleared, so it is joined before the descriptor
  // is closed.
  on_ = false;
  relay_.join();
  ::close(udp_fd_);
}

std::string srt_listener_peer::ini() const {
  return "g0_s0_srt_publish_enable:1\ng0_s0_srt_publish_uri:srt://127.0.0.1:" + std::to_string(srt_port_) + "\n";
}

bool srt_listener_peer::start() {
  if (!proc_.start({"srt-live-transmit", "-a:no", "srt://:" + std::to_string(srt_port_) + "?mode=listener",
                    "udp://127.0.0.1:" + std::to_string(udp_port_)},
                   {}, dir_ + "/srt.out"))
    return false;
  // SRT runs over UDP, so a bound UDP port is the sign that the listener is up.
  return wait_until(5000, [&] { return udp_port_bound(srt_port_); });
}

void srt_listener_peer::kill() { kill_hard(proc_); }

bool srt_listener_peer::receiving(int timeout_s) {
  // Only bytes relayed after this point count: with 100000 before, more than 188 * 200 = 37600
  // must follow, so 137601 is the first total that will do.
  uint64_t before = relayed_;
  // Whole TS packets keep coming: more than a second's worth of a thin stream.
  return wait_until(timeout_s * 1000, [&] { return relayed_ > before + 188 * 200; });
}

std::string srt_listener_peer::probe_codecs() {
  {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    kept_.clear();
  }
  kept_on_ = true;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The relay may have seen the flag set and still be appending, so the lock is taken again to
  // write kept_ out.
  kept_on_ = false;
  std::string file = dir_ + "/srt_relayed.ts";
  {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ffprobe opens it.
    std::ofstream(file, std::ios::binary) << kept_;
  }
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file}, out, 20);
  return out;
}
