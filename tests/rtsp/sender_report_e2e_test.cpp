// The whole process in host mode: an RTSP client of the test's own plays
// stream 0's video and audio over UDP and reads the box's RTCP sender
// reports. Each report names an instant twice, as a wall time and as an RTP
// time; no RTP packet may come before the wall time its own time names by
// the report, from a session's first report on (also one that began before
// the box's first cycle), and the mapping must hold, within a few
// milliseconds, across new encoding cycles (a setter that restarts the
// encoders, a signal lost and back) and while busy loops beside the box come
// and go: a player that lines the tracks up by the reports sees no step.
// ffmpeg over UDP, which does, joins and plays on across the same cycles
// without a time that goes back.
//
// Arrivals are read from the kernel's receive stamps on the wall clock, so a
// test thread kept waiting (a loaded machine, or the pause while the new
// cycle is asked for) does not move them, and a report is judged at the wall
// time it names, not at the time it came.
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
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
  std::string url, session;
  int cseq = 4;
  steady_clock::time_point said;  // when the box last heard from it

  bool play(int rtsp_port) {
    url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0";
    if (!ports[0].open() || !ports[1].open() || !connect_to(rtsp_port)) return false;
    const int reply_ms = 20000;
    // A box still starting refuses a description it has not got within a
    // while, or describes only the pictures it has so far; a player asks
    // again.
    std::string description;
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      description = ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", reply_ms);
      if (description.empty() || description.find("m=audio") != std::string::npos || steady_clock::now() > give_up)
        break;
      if (description.find(" 503 ") == std::string::npos) usleep(200 * 1000);
    }
    size_t audio = description.find("m=audio");
    if (audio == std::string::npos) return false;
    size_t rtpmap = description.find("a=rtpmap:", audio);
    size_t slash = description.find('/', rtpmap);
    if (rtpmap == std::string::npos || slash == std::string::npos) return false;
    audio_clock = std::atoi(description.c_str() + slash + 1);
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
    said = steady_clock::now();
    return ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n", reply_ms)
               .find(" 200 ") != std::string::npos;
  }

  // A request now and then keeps the session from the box's silence timeout,
  // as players do.
  void keep_alive() {
    if (steady_clock::now() - said < std::chrono::seconds(20)) return;
    said = steady_clock::now();
    ask("OPTIONS " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + session + "\r\n\r\n");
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
      keep_alive();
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

  // Reads for seconds, and on (a minute at most) until each track has had a
  // report since `from` (seconds after start): a new output's first report
  // comes seconds after its first packet, later on a busy machine.
  void read_reports_since(double from, double seconds, double start, track_seen (&seen)[2]) {
    read_for(seconds, start, seen);
    auto reported = [&] {
      return std::all_of(std::begin(seen), std::end(seen), [&](const track_seen& t) {
        return std::any_of(t.reports.begin(), t.reports.end(),
                           [&](const track_seen::report& r) { return r.at >= from; });
      });
    };
    for (int i = 0; i < 60 && !reported(); ++i) read_for(1, start, seen);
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
  }

  // Starts the box. One that shares its core with busy loops keeps to that
  // core; any other box runs where the scheduler puts it, so a loaded test
  // beside it in a parallel run never starves it.
  void start_box(bool on_the_busy_core) {
    std::vector<std::string> argv = {ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-w", "0"};
    if (on_the_busy_core) argv.insert(argv.begin(), {"taskset", "-c", box_cpu()});
    ASSERT_TRUE(box_.start(argv, {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box_.output_for_a_failure();
    stop_busy_loops();
    box_.stop();
    if (!HasFailure()) remove_box_root(root_);
  }

  // The first core this test may run on.
  static std::string box_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) return std::to_string(cpu);
    return "0";
  }

  // Busy loops on the box's core, as other programs on a loaded machine.
  void start_busy_loops(int count) {
    for (int i = 0; i < count; ++i) {
      busy_.emplace_back();
      ASSERT_TRUE(busy_.back().start({"taskset", "-c", box_cpu(), "yes"}, {}, "/dev/null"));
    }
  }
  void stop_busy_loops() {
    for (auto& loop : busy_) loop.stop();
    busy_.clear();
  }

  // Whether the box answers a description of stream 0 now.
  bool describes_stream() {
    raw_rtsp_client client;
    if (!client.connect_to(rtsp_)) return false;
    const bool described =
        client.ask("DESCRIBE rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 10000)
            .rfind("RTSP/1.0 200 ", 0) == 0;
    ::close(client.fd);
    return described;
  }

  // Whether the box is past its start-up cycles: a cycle that encodes the
  // live input has begun (those before encode the picture it shows without
  // a signal).
  bool encodes_the_input() { return count_of(box_.output(), "--enc-raw-yuv 0") > 0; }

  // Reads what the player gets until the box encodes the live input; false
  // when it never does.
  bool read_until_encoding(udp_player& player, double start, track_seen (&seen)[2]) {
    for (int i = 0; i < 60 && !encodes_the_input(); ++i) player.read_for(1, start, seen);
    return encodes_the_input();
  }

  // What starts a new encoding cycle, as an installer or the input would.
  struct cause {
    const char* what;
    std::string (*make)(const sender_reports& t);
  };
  static std::string set(const sender_reports& t, const std::string& query) {
    std::string out;
    run_and_capture({"curl", "-s", "--max-time", "20", "--digest", "-u", "admin:pw",
                     "http://127.0.0.1:" + std::to_string(t.http_) + query},
                    out, 30);
    return out;
  }
  static const std::vector<cause>& new_cycles() {
    static const std::vector<cause> causes = {
        {"a setter that restarts the encoders",
         [](const sender_reports& t) { return set(t, "/set_output?output=0&venc_bitrate=900"); }},
        {"signal lost", [](const sender_reports& t) { return emu_socket_request(t.root_, "signal 0"); }},
        {"signal back", [](const sender_reports& t) { return emu_socket_request(t.root_, "signal 1"); }},
    };
    return causes;
  }
  // Starts the next cycle by c and waits for it to begin.
  bool start_cycle(const cause& c) {
    const size_t cycles = box_cycles_begun(box_.output());
    c.make(*this);
    return box_.wait_for([&] { return box_cycles_begun(box_.output()) > cycles; }, 90);
  }

  std::string root_;
  int http_ = 0;
  int rtsp_ = 0;
  child_process box_;
  std::list<child_process> busy_;
};

// How late (seconds) the packets received up to a second after a report's
// own wall time came after the wall times their RTP times name by that
// report; of these, the least late one's. A report that came before the
// session's first packet of its track (a session waiting for its first key
// picture is sent the track's reports, however long the picture takes on a
// loaded machine) is judged by the first second of packets that came after
// it. None when no packet came.
std::optional<double> least_late_packet(const track_seen& t, const track_seen::report& r, int clock) {
  double until = r.names + 1;
  if (!t.packets.empty() && t.packets.front().at > until && t.packets.front().at >= r.at)
    until = t.packets.front().at + 1;
  std::optional<double> least;
  for (const auto& p : t.packets) {
    if (p.at > until) continue;
    const double late = (p.at - r.names) - double(int32_t(p.timestamp - r.timestamp)) / clock;
    if (!least || late < *least) least = late;
  }
  return least;
}

const char* const track_names[2] = {"video", "audio"};
// The kernel's receive stamps and the rounding of the times on the wire.
constexpr double stamp_slack = 0.002;
// What a player that lines the tracks up by the reports notices.
constexpr double noticeable_step = 0.005;

// A report of each track comes before its first packet (the box's first
// packets included), no packet comes before the instant its time names by a
// report, and two reports in a row name the same mapping from RTP time to
// wall time.
void expect_reports_name_their_packets(const track_seen (&seen)[2], const int (&clocks)[2]) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(track_names[i]);
    const track_seen& t = seen[i];
    EXPECT_GE(t.reports.size(), 1u);
    if (!t.reports.empty() && !t.packets.empty()) {
      EXPECT_LE(t.reports.front().at, t.packets.front().at)
          << "the first packet came at " << t.packets.front().at << " s, the first report at "
          << t.reports.front().at << " s";
    }
    for (size_t k = 0; k < t.reports.size(); ++k) {
      const auto& r = t.reports[k];
      const std::optional<double> late = least_late_packet(t, r, clocks[i]);
      ASSERT_TRUE(late) << "no packet around the report at " << r.at << " s";
      EXPECT_GT(*late, -stamp_slack) << "a packet came before the instant it names by the report at " << r.at
                                     << " s";
      if (k == 0) continue;
      const auto& before = t.reports[k - 1];
      const double step =
          double(int32_t(r.timestamp - before.timestamp)) / clocks[i] - (r.names - before.names);
      EXPECT_LT(std::abs(step), noticeable_step) << "the mapping stepped by " << step << " s from the report at "
                                                 << before.at << " s to the one at " << r.at << " s";
    }
  }
}

// ffmpeg playing stream 0 over RTSP with RTP over UDP, as a viewer would: it
// decodes the pictures (counted in its progress file) and copies every
// stream as it comes, so its muxer checks the times it derives for each.
struct udp_ffmpeg {
  child_process proc;
  std::string progress;

  bool start(int rtsp_port, const std::string& work) {
    progress = work + ".progress";
    return proc.start({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v", "warning", "-rtsp_transport", "udp",
                       "-progress", progress, "-i", "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0", "-map",
                       "0:v", "-f", "null", "-", "-map", "0", "-c", "copy", "-f", "null", "-"},
                      {}, work + ".out");
  }
  long pictures() const {
    std::ifstream in(progress);
    long n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("frame=", 0) == 0) n = std::atol(line.c_str() + 6);
    return n;
  }
  bool shows(long more_than, int seconds = 90) const {
    return proc.wait_for([&] { return pictures() > more_than; }, seconds);
  }
  // What it said after the first `from` bytes of its output about times
  // that go back: the first lines, and how many there were.
  std::string times_back(size_t from) const {
    const std::string said = proc.output();
    std::istringstream lines(said.substr(std::min(from, said.size())));
    std::string back;
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("onotonic") == std::string::npos) continue;
      if (++count <= 8) back += line.substr(0, 300) + "\n";
    }
    return count > 8 ? back + "(" + std::to_string(count) + " lines)\n" : back;
  }
};

TEST_F(sender_reports, name_the_instant_the_packets_name_and_keep_the_mapping_across_new_cycles_and_load) {
  // The box starts beside busy loops, which end once it has sent reports:
  // its packets leave later than their instants by what the machine's load
  // makes of it (from hundreds of milliseconds down to a few), and then
  // sooner.
  start_box(true);
  start_busy_loops(15);
  // The player plays from the box's start, through its start-up cycles, so
  // it sees the packets the reports are placed by.
  ASSERT_TRUE(box_.wait_for([&] { return tcp_port_answers(rtsp_); }, 60));
  udp_player player;
  ASSERT_TRUE(player.play(rtsp_)) << box_.output_for_a_failure();
  ASSERT_GT(player.audio_clock, 0);
  player.stamp_arrivals();
  const double start = wall_now();
  track_seen seen[2];
  ASSERT_TRUE(read_until_encoding(player, start, seen)) << box_.output_for_a_failure();
  // Reports come every five seconds or so.
  player.read_reports_since(0, 11, start, seen);
  stop_busy_loops();
  udp_ffmpeg viewer;
  ASSERT_TRUE(viewer.start(rtsp_, root_ + ".ffmpeg"));
  // It joins after the box has sent reports, so it is given one of each
  // track before their first packets: it never moves a track it has begun
  // to play to line the two up (it would by the sound's extra delay), and
  // what it says from its start counts.
  ASSERT_TRUE(viewer.shows(30)) << viewer.proc.output();
  player.read_reports_since(wall_now() - start, 0, start, seen);
  ASSERT_TRUE(viewer.shows(viewer.pictures() + 15)) << viewer.proc.output();
  long pictures = viewer.pictures();
  std::vector<double> begun = {0};  // when each cycle read began, seconds after start
  for (const cause& c : new_cycles()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start_cycle(c));
    begun.push_back(wall_now() - start);
    player.read_reports_since(begun.back(), 11, start, seen);
    EXPECT_TRUE(viewer.shows(pictures + 30, 30)) << "ffmpeg decoded no second of the new cycle: "
                                                  << viewer.pictures() << " pictures";
    pictures = viewer.pictures();
  }
  viewer.proc.stop();
  const int clocks[2] = {90000, player.audio_clock};
  expect_reports_name_their_packets(seen, clocks);
  // Each cycle has reports of its own, so the mapping is compared across every one.
  for (int i = 0; i < 2; ++i) {
    std::string times;
    for (const auto& r : seen[i].reports) times += " " + std::to_string(r.at);
    for (size_t k = 0; k < begun.size(); ++k) {
      const double until = k + 1 < begun.size() ? begun[k + 1] : 1e9;
      EXPECT_TRUE(std::any_of(seen[i].reports.begin(), seen[i].reports.end(),
                              [&](const track_seen::report& r) { return r.at >= begun[k] && r.at < until; }))
          << track_names[i] << ": no report in the cycle read from " << begun[k] << " s; reports at" << times;
    }
  }
  EXPECT_EQ(viewer.times_back(0), "");
  if (!HasFailure()) {
    std::remove((root_ + ".ffmpeg.out").c_str());
    std::remove(viewer.progress.c_str());
  }
}

// A player that plays the stream from the box's start, before the box's
// first cycle of its input and before a track's first packet: the output's
// first report comes just before that packet, with a time of its own; the
// player gets only reports that name the instants of the packets around
// them. The input has no signal until the player plays, so the box shows it
// the picture it makes without one until then; and the sound input opens
// only later still, so the audio track's first packet comes after that.
TEST_F(sender_reports, a_session_begun_before_the_first_cycle_gets_only_reports_its_packets_place) {
  std::filesystem::create_directories(root_ + "/run");
  ASSERT_TRUE(write_whole_file(root_ + "/run/emu_input", "640 360 30 p hdmi 0 48000\n"));
  start_box(false);
  ASSERT_TRUE(box_.wait_for(
      [&] { return emu_socket_request(root_, "audio open_fail 1000000").find("open_fail") != std::string::npos; },
      60));
  ASSERT_EQ(count_of(box_.output(), "alsa format"), 0u) << "the sound input opened before it was held closed";
  ASSERT_TRUE(box_.wait_for([&] { return tcp_port_answers(rtsp_); }, 60));
  udp_player player;
  ASSERT_TRUE(player.play(rtsp_)) << box_.output_for_a_failure();
  ASSERT_FALSE(encodes_the_input()) << "the session began after the box's first cycle of its input\n"
                                    << box_.output_for_a_failure();
  emu_socket_request(root_, "signal 1");
  ASSERT_GT(player.audio_clock, 0);
  player.stamp_arrivals();
  // The output's own first report counts from its header, as though its
  // first packet's time were a second on: seconds later it is seconds off.
  const double start = wall_now();
  track_seen seen[2];
  ASSERT_TRUE(read_until_encoding(player, start, seen)) << box_.output_for_a_failure();
  player.read_for(4, start, seen);
  emu_socket_request(root_, "audio open_fail 0");
  player.read_reports_since(wall_now() - start, 11, start, seen);
  EXPECT_EQ(count_of(box_.output(), "open again after"), 1u);
  const int clocks[2] = {90000, player.audio_clock};
  expect_reports_name_their_packets(seen, clocks);
}

// GStreamer's rtpbin lines a stream's tracks up by the sender reports of
// the sources one CNAME names: over UDP and interleaved in the RTSP
// connection alike it ties both tracks to one source by their reports and
// offsets one against the other.
TEST_F(sender_reports, gstreamer_lines_the_tracks_up_by_them) {
  std::string out;
  if (run_and_capture({"gst-inspect-1.0", "--exists", "rtspsrc"}, out, 20) != 0) GTEST_SKIP() << "no GStreamer rtspsrc";
  start_box(false);
  // GStreamer gives up on a box still starting (503), as it may: it comes
  // once the box describes the stream.
  ASSERT_TRUE(box_.wait_for([&] { return describes_stream(); }, 90)) << box_.output_for_a_failure();
  for (const char* protocols : {"udp", "tcp"}) {
    SCOPED_TRACE(protocols);
    child_process player;
    const std::string log = root_ + ".gst." + protocols;
    ASSERT_TRUE(player.start({"env", "GST_DEBUG=rtpbin:5", "GST_DEBUG_NO_COLOR=1", "gst-launch-1.0", "rtspsrc",
                              "location=rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0",
                              std::string("protocols=") + protocols, "name=s", "s.", "!",
                              "application/x-rtp,media=video", "!", "fakesink", "s.", "!",
                              "application/x-rtp,media=audio", "!", "fakesink"},
                             {}, log));
    // rtpbin: "new association of SSRC <ssrc> with client <client> with CNAME <cname>".
    auto associations = [&] {
      std::vector<std::pair<std::string, std::string>> found;  // SSRC, CNAME
      std::istringstream lines(player.output());
      for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("new association of SSRC ");
        const size_t cname = line.find("with CNAME ");
        if (at == std::string::npos || cname == std::string::npos) continue;
        std::istringstream ssrc(line.substr(at + 24));
        std::string s;
        ssrc >> s;
        found.emplace_back(s, line.substr(cname + 11));
      }
      return found;
    };
    const bool offset = player.wait_for(
        [&] { return associations().size() >= 2 && player.output().find("ts-offset") != std::string::npos; }, 60);
    player.stop();
    const auto found = associations();
    EXPECT_TRUE(offset) << "the tracks were never offset by their reports\n" << player.output().substr(0, 4000);
    ASSERT_EQ(found.size(), 2u) << "a track whose reports were not taken";
    EXPECT_NE(found[0].first, found[1].first);
    EXPECT_EQ(found[0].second, found[1].second) << "one source's two tracks";
    if (!HasFailure()) std::remove(log.c_str());
  }
}

}  // namespace
