// The whole process in host mode: an RTSP client of the test's own plays
// stream 0's video and audio over UDP and reads the box's RTCP sender
// reports. Each report names an instant twice, as a wall time and as an RTP
// time; the RTP packets sent around it must name the same instant, within a
// picture's time, before and after a new encoding cycle.
//
// Arrivals are read from the kernel's receive stamps on the wall clock, so a
// test thread kept waiting (a loaded machine, or the pause while the new
// cycle is asked for) does not move them, and a report is judged at the wall
// time it names, not at the time it came.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "tests/rtsp/raw_rtsp_client.h"
#include "tests/rtsp/udp_probe.h"
#include "tests/support/udp_receiver.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

namespace {

using std::chrono::steady_clock;

constexpr double ntp_unix_offset_s = 2208988800.0;  // 1900 to 1970

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

double wall_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// What one track's ports received: RTP packets and sender reports, each with
// the wall time (seconds after the test's start) it stands for.
struct track_seen {
  struct packet {
    double at;           // when it came
    uint32_t timestamp;  // RTP
  };
  struct report {
    double at;           // when it came
    double names;        // its own wall time
    uint32_t timestamp;  // RTP, naming that wall time
  };
  std::vector<packet> packets;
  std::vector<report> reports;
};

// An RTSP client playing stream 0's two tracks over UDP to ports it holds.
struct udp_player : raw_rtsp_client {
  udp_probe ports[2];  // video, audio
  int audio_clock = 0;

  bool play(int rtsp_port) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0";
    if (!ports[0].open() || !ports[1].open() || !connect_to(rtsp_port)) return false;
    const int reply_ms = 20000;
    std::string description = ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", reply_ms);
    size_t audio = description.find("m=audio");
    if (audio == std::string::npos) return false;
    size_t rtpmap = description.find("a=rtpmap:", audio);
    size_t slash = description.find('/', rtpmap);
    if (rtpmap == std::string::npos || slash == std::string::npos) return false;
    audio_clock = std::atoi(description.c_str() + slash + 1);
    std::string session;
    for (int track = 0; track < 2; ++track) {
      std::string setup = ask("SETUP " + url + "/track" + std::to_string(track + 1) + " RTSP/1.0\r\nCSeq: " +
                                  std::to_string(2 + track) + "\r\n" +
                                  (session.empty() ? "" : "Session: " + session + "\r\n") +
                                  "Transport: RTP/AVP;unicast;client_port=" + std::to_string(ports[track].port) +
                                  "-" + std::to_string(ports[track].port + 1) + "\r\n\r\n",
                              reply_ms);
      size_t at = setup.find("Session: ");
      if (at == std::string::npos) return false;
      session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    }
    return ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n", reply_ms)
               .find(" 200 ") != std::string::npos;
  }

  void stamp_arrivals() {
    const int on = 1;
    for (auto& p : ports)
      for (int fd : p.fd) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  }

  // Reads every port for seconds; start is the test's wall-clock origin.
  void read_for(double seconds, double start, track_seen (&seen)[2]) {
    const auto until = steady_clock::now() + std::chrono::duration<double>(seconds);
    pollfd p[4];
    for (int i = 0; i < 4; ++i) p[i] = {ports[i / 2].fd[i % 2], POLLIN, 0};
    while (steady_clock::now() < until) {
      if (poll(p, 4, 100) <= 0) continue;
      for (int i = 0; i < 4; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        std::vector<uint8_t> bytes;
        int64_t at_us = 0;
        while (receive_stamped(p[i].fd, bytes, at_us)) {
          if (bytes.size() < 12) continue;
          const std::string d(bytes.begin(), bytes.end());
          const double at = at_us ? at_us / 1e6 : wall_now();
          track_seen& t = seen[i / 2];
          if (i % 2 == 0) {
            t.packets.push_back({at - start, be32(d, 4)});
            continue;
          }
          // The first packet of a compound RTCP packet; 200 is a sender report.
          if (uint8_t(d[1]) == 200 && d.size() >= 28) {
            const double names = double(be32(d, 8)) - ntp_unix_offset_s + be32(d, 12) / 4294967296.0;
            t.reports.push_back({at - start, names - start, be32(d, 16)});
          }
        }
      }
    }
  }
};

class sender_reports : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("sender_reports");
    http_ = free_tcp_port();
    rtsp_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    ASSERT_TRUE(write_whole_file(root_ + "/box/box.ini",
                                 "p_http_port:" + std::to_string(http_) + "\nhttp_port:" +
                                     std::to_string(free_tcp_port()) + "\nrtsp_port:" + std::to_string(rtsp_) +
                                     "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n" +
                                     small_h264_stream0_ini));
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-w", "0"}, {"ENCODERD_ROOT=" + root_},
                           root_ + ".out"));
    // Past the start-up cycles: the live input has been found and is encoded.
    ASSERT_TRUE(box_.wait_for_output("--enc-raw-yuv 0", 60000)) << box_.output();
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box_.output_for_a_failure();
    box_.stop();
    if (!HasFailure()) remove_box_root(root_);
  }

  std::string root_;
  int http_ = 0;
  int rtsp_ = 0;
  child_process box_;
};

// How far (seconds) a report's RTP time lies ahead of the instant the
// packets name at the report's own wall time: each packet received in the
// second before it, its time carried on to that wall time, and of these the
// one least delayed on its way.
double report_ahead_of_packets(const track_seen& t, const track_seen::report& r, int clock) {
  bool any = false;
  double nearest = 0;
  for (const auto& p : t.packets) {
    if (p.at > r.names || p.at < r.names - 1) continue;
    const double named = double(int32_t(r.timestamp - p.timestamp)) / clock - (r.names - p.at);
    if (!any || named < nearest) nearest = named;
    any = true;
  }
  return any ? nearest : 1e9;
}

TEST_F(sender_reports, name_the_instant_the_packets_around_them_name_before_and_after_a_new_cycle) {
  udp_player player;
  ASSERT_TRUE(player.play(rtsp_));
  ASSERT_GT(player.audio_clock, 0);
  player.stamp_arrivals();
  const double start = wall_now();
  track_seen seen[2];
  // Reports come every five seconds or so.
  player.read_for(12, start, seen);
  const size_t cycles = box_cycles_begun(box_.output());
  std::string out;
  run_and_capture({"curl", "-s", "--max-time", "20", "--digest", "-u", "admin:pw",
                   "http://127.0.0.1:" + std::to_string(http_) + "/set_output?output=0&venc_bitrate=900"},
                  out, 30);
  ASSERT_TRUE(box_.wait_for([&] { return box_cycles_begun(box_.output()) > cycles; }, 90));
  const double new_cycle = wall_now() - start;
  player.read_for(14, start, seen);

  const char* names[2] = {"video", "audio"};
  const int clocks[2] = {90000, player.audio_clock};
  const double picture = 1.0 / 30;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const track_seen& t = seen[i];
    size_t before = 0, after = 0;
    for (const auto& r : t.reports) {
      if (r.names < 1) continue;  // the packets before it are not all there
      (r.at < new_cycle ? before : after) += 1;
      const double ahead = report_ahead_of_packets(t, r, clocks[i]);
      EXPECT_LT(ahead, picture) << "report at " << r.at << " s";
      EXPECT_GT(ahead, -picture) << "report at " << r.at << " s";
    }
    EXPECT_GE(before, 1u);
    EXPECT_GE(after, 1u);
  }
}

}  // namespace
