// The whole process in host mode, played by ffprobe with RTP interleaved in
// the RTSP connection, through a relay of the test's own that keeps what the
// box sent it: each track's first sender report (on the track's second
// channel) comes before its first packet on that connection, both name one
// CNAME, and ffprobe gives the tracks the times the reports give them, so
// an ffmpeg-based player plays sound and pictures lined up as over UDP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

namespace {

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

// Relays one RTSP connection to the box and keeps every byte of each way.
struct rtsp_relay {
  int listener = -1;
  int port = 0;
  std::string from_client, from_box;  // read once the relay has stopped
  std::atomic<bool> stop{false};
  std::thread pump;

  bool open(int box_port) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return false;
    port = ntohs(a.sin_port);
    pump = std::thread([this, box_port] { run(box_port); });
    return true;
  }
  void run(int box_port) {
    pollfd waiting{listener, POLLIN, 0};
    while (!stop && poll(&waiting, 1, 100) != 1) {
    }
    if (stop) return;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int box = loopback_connect(box_port);
    pollfd p[2] = {{client, POLLIN, 0}, {box, POLLIN, 0}};
    char buf[65536];
    while (!stop && client >= 0 && box >= 0) {
      if (poll(p, 2, 100) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = recv(p[i].fd, buf, sizeof buf, 0);
        if (got <= 0) {
          ended = true;
          break;
        }
        (i == 0 ? from_client : from_box).append(buf, size_t(got));
        if (send(p[1 - i].fd, buf, size_t(got), MSG_NOSIGNAL) != got) ended = true;
      }
      if (ended) break;
    }
    if (client >= 0) close(client);
    if (box >= 0) close(box);
  }
  ~rtsp_relay() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (listener >= 0) close(listener);
  }
};

// The interleaved frames the box sent, in order: channel and packet. RTSP
// replies between them are left out; describe is the DESCRIBE reply's body.
struct box_said {
  std::vector<std::pair<int, std::string>> frames;
  std::string describe;
};
box_said frames_of(const std::string& bytes) {
  box_said out;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == '$') {
      if (at + 4 > bytes.size()) break;
      const size_t length = size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
      if (at + 4 + length > bytes.size()) break;
      out.frames.emplace_back(uint8_t(bytes[at + 1]), bytes.substr(at + 4, length));
      at += 4 + length;
      continue;
    }
    const size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    const std::string head = bytes.substr(at, end - at);
    size_t body = 0;
    const size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) body = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    if (head.find("application/sdp") != std::string::npos) out.describe = bytes.substr(end + 4, body);
    at = end + 4 + body;
  }
  return out;
}

// The channel each SETUP the client sent asked for RTP of a track on (1
// video, 0 audio).
std::map<int, int> rtp_channels(const std::string& requests) {
  std::map<int, int> out;  // channel -> track
  for (size_t at = requests.find("SETUP "); at != std::string::npos; at = requests.find("SETUP ", at + 1)) {
    const size_t end = requests.find("\r\n\r\n", at);
    const std::string request = requests.substr(at, end - at);
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t channel = request.find("interleaved=");
    if (channel == std::string::npos) continue;
    out[std::atoi(request.c_str() + channel + 12)] = line.find("track2") != std::string::npos ? 0 : 1;
  }
  return out;
}

// The CNAME a compound RTCP packet's source description gives; empty when it
// has none.
std::string cname_of(const std::string& compound) {
  size_t at = 0;
  while (at + 10 <= compound.size()) {
    const size_t size = (size_t(uint8_t(compound[at + 2])) << 8 | uint8_t(compound[at + 3])) * 4 + 4;
    if (uint8_t(compound[at + 1]) == 202 && compound[at + 8] == 1)
      return compound.substr(at + 10, uint8_t(compound[at + 9]));
    at += size;
  }
  return "";
}

// An H.264 RTP packet that carries (the start or part of) a picture's slice.
bool carries_slice(const std::string& p) {
  if (p.size() < 14) return false;
  int type = uint8_t(p[12]) & 0x1f;
  if (type == 28) type = uint8_t(p[13]) & 0x1f;  // a fragment
  return type == 1 || type == 5;
}

const char* const track_names[2] = {"audio", "video"};

class interleaved_reports : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("interleaved_reports");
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

TEST_F(interleaved_reports, ffprobe_over_tcp_times_the_tracks_by_the_reports_that_lead_them) {
  // Encoding, with sound: the description names both tracks.
  ASSERT_TRUE(box_.wait_for([&] { return count_of(box_.output(), "--enc-raw-yuv 0") > 0; }, 90))
      << box_.output_for_a_failure();
  std::string description;
  ASSERT_TRUE(box_.wait_for(
      [&] {
        description.clear();
        run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_type",
                         "-of", "csv=p=0", "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0"},
                        description, 30);
        return description.find("audio") != std::string::npos;
      },
      90))
      << description;

  rtsp_relay relay;
  ASSERT_TRUE(relay.open(rtsp_));
  std::string probed;
  run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+#120", "-show_entries",
                   "packet=codec_type,pts_time", "-of", "csv=p=0",
                   "rtsp://127.0.0.1:" + std::to_string(relay.port) + "/0"},
                  probed, 60);
  relay.stop = true;
  relay.pump.join();

  // ffprobe's packet times of each track (audio, video), in order; NaN for
  // one it gives no time (the first picture, which it takes with the
  // parameter sets in front of it). Compared: the first sound and the second
  // picture.
  std::vector<double> probe_times[2];
  std::istringstream lines(probed);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const int track = line.compare(0, comma, "video") == 0 ? 1 : 0;
    const bool timed = line.compare(comma + 1, 3, "N/A") != 0;
    probe_times[track].push_back(timed ? std::atof(line.c_str() + comma + 1) : std::nan(""));
  }
  ASSERT_GE(probe_times[0].size(), 1u) << probed;
  ASSERT_GE(probe_times[1].size(), 2u) << probed;
  ASSERT_FALSE(std::isnan(probe_times[0][0]) || std::isnan(probe_times[1][1])) << probed;

  const box_said said = frames_of(relay.from_box);
  const std::map<int, int> channels = rtp_channels(relay.from_client);
  ASSERT_EQ(channels.size(), 2u) << relay.from_client;
  const size_t rtpmap = said.describe.find("a=rtpmap:", said.describe.find("m=audio"));
  ASSERT_NE(rtpmap, std::string::npos) << said.describe;
  const int clocks[2] = {std::atoi(said.describe.c_str() + said.describe.find('/', rtpmap) + 1), 90000};
  ASSERT_GT(clocks[0], 0);

  // Per track: where its first report and first packet came among the
  // frames, that report, and the RTP time of the packet ffprobe's time is
  // compared at.
  long first_report[2] = {-1, -1};
  long first_packet[2] = {-1, -1};
  std::string report[2];
  std::vector<uint32_t> times[2];  // the distinct RTP times of audio packets, of slices
  for (size_t k = 0; k < said.frames.size(); ++k) {
    const auto& f = said.frames[k];
    const bool rtcp = f.first % 2 == 1;
    auto c = channels.find(rtcp ? f.first - 1 : f.first);
    ASSERT_NE(c, channels.end()) << "a frame on channel " << f.first << ", which no SETUP asked for";
    const int track = c->second;
    if (rtcp) {
      if (first_report[track] < 0 && f.second.size() >= 28 && uint8_t(f.second[1]) == 200) {
        first_report[track] = long(k);
        report[track] = f.second;
      }
      continue;
    }
    if (f.second.size() < 12) continue;
    if (first_packet[track] < 0) first_packet[track] = long(k);
    if (track == 1 && !carries_slice(f.second)) continue;
    const uint32_t t = be32(f.second, 4);
    if (times[track].empty() || times[track].back() != t) times[track].push_back(t);
  }
  double wall[2] = {0, 0};  // the instant the compared packet names by its track's first report
  for (int track = 0; track < 2; ++track) {
    SCOPED_TRACE(track_names[track]);
    ASSERT_GE(first_packet[track], 0) << "no packet";
    ASSERT_GE(first_report[track], 0) << "no report on the track's second channel";
    EXPECT_LT(first_report[track], first_packet[track]) << "a packet before the first report";
    ASSERT_GE(times[track].size(), 2u);
    const uint32_t compared = times[track][track == 1 ? 1 : 0];
    const std::string& r = report[track];
    wall[track] = double(be32(r, 8)) + be32(r, 12) / 4294967296.0 +
                  double(int32_t(compared - be32(r, 16))) / clocks[track];
  }
  EXPECT_FALSE(cname_of(report[0]).empty());
  EXPECT_EQ(cname_of(report[0]), cname_of(report[1])) << "one CNAME for the stream's tracks";
  // How far the sound lies from the pictures, by the reports and by ffprobe.
  const double by_reports = wall[0] - wall[1];
  const double by_ffprobe = probe_times[0][0] - probe_times[1][1];
  EXPECT_NEAR(by_ffprobe, by_reports, 0.005) << probed.substr(0, 2000);
}

}  // namespace
