// The whole process in host mode: the emulated encoder's stream 0 reaches
// RTSP players through the outputs' RTP slots and this server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

namespace {

// A box whose stream 0 is a small H.264 stream, started on rtsp_port: true
// once it listens there.
bool start_small_box(child_process& encoderd, const std::string& root, int rtsp_port) {
  std::filesystem::create_directories(root + "/box");
  return write_whole_file(root + "/box/box.ini",
                          "p_http_port:" + std::to_string(free_tcp_port()) + "\r\nhttp_port:" +
                              std::to_string(free_tcp_port()) + "\r\nrtsp_port:" + std::to_string(rtsp_port) +
                              "\r\nhttps_enable:0\r\n"
                              "g0_s0_venc_codec:96\r\ng0_s0_venc_width_height_same_as_input:0\r\n"
                              "g0_s0_venc_prefer_width:640\r\ng0_s0_venc_prefer_height:360\r\n") &&
         encoderd.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_port), "-w", "0"}, {"ENCODERD_ROOT=" + root},
                        root + ".out") &&
         encoderd.wait_for_output("rtsp:" + std::to_string(rtsp_port), 20000);
}

// The same, once past the start-up cycles: the live input has been found and
// is encoded.
bool start_encoding_small_box(child_process& encoderd, const std::string& root, int rtsp_port) {
  return start_small_box(encoderd, root, rtsp_port) && encoderd.wait_for_output("--enc-raw-yuv 0", 30000);
}

// The numbers among the lines of out: the picture times ffprobe printed.
std::vector<double> picture_times(const std::string& out) {
  std::vector<double> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    char* end = nullptr;
    double t = std::strtod(line.c_str(), &end);
    if (end != line.c_str() && *end == '\0') times.push_back(t);
  }
  return times;
}

int last_frame_count(const std::string& out) {
  size_t at = out.rfind("frame=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
}

TEST(encoderd_rtsp, stream_zero_plays_over_tcp_and_udp) {
  std::string root = make_temp_dir("encoderd_rtsp");
  int rtsp_a = free_tcp_port();
  int rtsp_b = free_tcp_port();
  int http_a = free_tcp_port();
  int http_b = free_tcp_port();
  std::filesystem::create_directories(root + "/box");
  ASSERT_TRUE(write_whole_file(root + "/box/box.ini",
                               "p_http_port:" + std::to_string(http_a) + "\r\nhttp_port:" + std::to_string(http_b) +
                                   "\r\nrtsp_port:" + std::to_string(rtsp_b) +
                                   "\r\nhttps_enable:0\r\n"
                                   // A small H.264 stream 0 keeps the emulated encoder cheap.
                                   "g0_s0_venc_codec:96\r\ng0_s0_venc_width_height_same_as_input:0\r\n"
                                   "g0_s0_venc_prefer_width:640\r\ng0_s0_venc_prefer_height:360\r\n"));
  child_process encoderd;
  ASSERT_TRUE(encoderd.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_a), "-w", "0"},
                             {"ENCODERD_ROOT=" + root}, root + ".out"));
  ASSERT_TRUE(encoderd.wait_for_output("rtsp:" + std::to_string(rtsp_a), 20000)) << encoderd.output();

  // The description has media once the first encoding cycle has opened the
  // RTP outputs.
  std::string probe;
  for (int attempt = 0; attempt < 30 && probe.find("codec_name=") == std::string::npos; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    probe.clear();
    run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                     "-of", "default=nw=1", "rtsp://127.0.0.1:" + std::to_string(rtsp_a) + "/0"},
                    probe, 20);
  }
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;

  // Both listeners; each player asks for 6 s of the video of stream 0 ("/0")
  // and must decode 40 pictures of it. On a loaded machine a stall of the box
  // or the player can burst a couple of seconds of pictures at once, more than
  // a UDP socket's buffer holds; the span leaves room for that.
  struct play {
    int port;
    const char* transport;
    std::string out;
    int rc = -1;
  };
  std::vector<play> plays = {{rtsp_a, "tcp", {}}, {rtsp_b, "udp", {}}};
  std::vector<std::thread> threads;
  for (play& p : plays) {
    threads.emplace_back([&p] {
      p.rc = run_and_capture({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats",
                              "-rtsp_transport", p.transport, "-i",
                              "rtsp://127.0.0.1:" + std::to_string(p.port) + "/0", "-an", "-t", "6", "-f", "null",
                              "-"},
                             p.out, 40);
    });
  }
  for (auto& t : threads) t.join();
  for (const play& p : plays) {
    EXPECT_EQ(p.rc, 0) << p.transport << "\n" << p.out;
    EXPECT_GE(last_frame_count(p.out), 40) << p.transport << "\n" << p.out;
    EXPECT_EQ(p.out.find("error"), std::string::npos) << p.transport << "\n" << p.out;
  }
  if (HasFailure()) {
    ADD_FAILURE() << "encoderd said:\n" << encoderd.output_for_a_failure();
  }
  encoderd.stop();
  remove_box_root(root);
}

// Players that connect as soon as the box listens, long before its first
// encoding cycle has described the stream: DESCRIBE waits for the
// description and they play. A 503 (the wait ran out on a slow machine)
// says to come back, and a player that does then plays.
TEST(encoderd_rtsp, players_connecting_at_start_up_play) {
  std::string root = make_temp_dir("encoderd_rtsp_start");
  int rtsp_port = free_tcp_port();
  child_process encoderd;
  ASSERT_TRUE(start_small_box(encoderd, root, rtsp_port)) << encoderd.output();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0";
  struct player {
    std::vector<std::string> argv;
    std::string out;
    int rc = -1;
  };
  std::vector<player> players = {
      // Each decodes its first 25 pictures, however fast a busy machine's
      // emulated encoder makes them.
      {{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport", "tcp", "-i", url,
        "-an", "-frames:v", "25", "-f", "null", "-"},
       {},
       -1},
      {{"ffprobe", "-v", "error", "-rtsp_transport", "udp", "-count_frames", "-read_intervals", "%+#25",
        "-select_streams", "v:0", "-show_entries", "stream=codec_name,nb_read_frames", "-of", "default=nw=1", url},
       {},
       -1},
  };
  std::vector<std::thread> threads;
  for (player& p : players) {
    threads.emplace_back([&p] {
      for (int attempt = 0; attempt < 3; ++attempt) {
        p.rc = run_and_capture(p.argv, p.out, 60);
        if (p.out.find("503") == std::string::npos) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(players[0].rc, 0) << players[0].out;
  EXPECT_GE(last_frame_count(players[0].out), 25) << players[0].out;
  EXPECT_EQ(players[1].rc, 0) << players[1].out;
  EXPECT_NE(players[1].out.find("codec_name=h264"), std::string::npos) << players[1].out;
  size_t at = players[1].out.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos) << players[1].out;
  EXPECT_GE(std::atoi(players[1].out.c_str() + at + 15), 25) << players[1].out;
  if (HasFailure()) {
    ADD_FAILURE() << "encoderd said:\n" << encoderd.output_for_a_failure();
  }
  encoderd.stop();
  remove_box_root(root);
}

// Players keep their sessions across a new encoding cycle (the input changes
// its format while they play): over TCP and UDP they see one stream whose
// sequence numbers run on and whose timestamps only go forward, and they
// decode pictures on both sides of the new cycle.
TEST(encoderd_rtsp, a_new_encoding_cycle_plays_on_in_the_same_sessions) {
  std::string root = make_temp_dir("encoderd_rtsp_cycle");
  int rtsp_port = free_tcp_port();
  child_process encoderd;
  ASSERT_TRUE(start_encoding_small_box(encoderd, root, rtsp_port)) << encoderd.output();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0";
  std::string probe;
  for (int attempt = 0; attempt < 30 && probe.find("codec_name=h264") == std::string::npos; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    probe.clear();
    run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                     "-of", "default=nw=1", url},
                    probe, 20);
  }
  ASSERT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;

  struct player {
    const char* transport;
    child_process run;
  };
  player players[] = {{"tcp", {}}, {"udp", {}}};
  for (player& p : players) {
    // The decoded pictures' times, one a line as each is decoded, and what
    // the player complained about.
    ASSERT_TRUE(p.run.start({"stdbuf", "-oL", "ffprobe", "-v", "warning", "-rtsp_transport", p.transport,
                             "-read_intervals", "%+8", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                             "-of", "csv=p=0", url},
                            {}, root + "/" + p.transport + ".out"));
  }
  // Both play pictures of the first cycle before the input changes.
  for (player& p : players) {
    ASSERT_TRUE(p.run.wait_for([&] { return picture_times(p.run.output()).size() >= 10; }, 60))
        << p.transport << "\n" << p.run.output();
  }
  size_t cycles = encoderd.output().size();
  std::string reply = emu_socket_request(root, "input 1280x720p@60");
  for (player& p : players) p.run.wait_for([&] { return !p.run.running(); }, 60);
  EXPECT_EQ(reply.rfind("ok input 1280x720p@60", 0), 0u) << reply;
  EXPECT_NE(encoderd.output().find("restart streams", cycles), std::string::npos)
      << "the players must have played through a new cycle";

  for (player& p : players) {
    std::string out = p.run.output();
    EXPECT_TRUE(p.run.ended && WIFEXITED(p.run.end_status) && WEXITSTATUS(p.run.end_status) == 0)
        << p.transport << " status " << p.run.end_status << "\n" << out;
    EXPECT_EQ(out.find("bad cseq"), std::string::npos) << p.transport << "\n" << out;
    EXPECT_EQ(out.find("monoton"), std::string::npos) << p.transport << "\n" << out;
    std::vector<double> times = picture_times(out);
    // 8 s of pictures with a pause for the new cycle between them.
    EXPECT_GE(times.size(), 90u) << p.transport << "\n" << out;
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GT(times[i], times[i - 1]) << p.transport << " picture " << i;
      EXPECT_LT(times[i] - times[i - 1], 5.0) << p.transport << " picture " << i;
      if (HasFailure()) break;
    }
  }
  if (HasFailure()) {
    ADD_FAILURE() << "encoderd said:\n" << encoderd.output_for_a_failure();
  }
  encoderd.stop();
  remove_box_root(root);
}

// ffmpeg lines a stream's tracks up by their sender reports. A player that
// joins over UDP once the box has sent reports is given one of each track
// before their first packets, so it never moves a track it has begun to play
// (it would, by as much as the sound's packets are more delayed than the
// pictures', and say that its times went back).
TEST(encoderd_rtsp, players_joining_over_udp_never_move_a_track_they_play) {
  std::string root = make_temp_dir("encoderd_rtsp_join");
  int rtsp_port = free_tcp_port();
  child_process encoderd;
  ASSERT_TRUE(start_encoding_small_box(encoderd, root, rtsp_port)) << encoderd.output();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0";
  auto play = [&](std::string& out) {
    return run_and_capture({"ffmpeg", "-hide_banner", "-nostdin", "-v", "info", "-stats", "-rtsp_transport", "udp",
                            "-t", "6", "-i", url, "-map", "0:v", "-f", "null", "-", "-map", "0", "-c", "copy", "-f",
                            "null", "-"},
                           out, 60);
  };
  // The first plays while the tracks send their first reports.
  std::string first;
  ASSERT_EQ(play(first), 0) << first;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("player " + std::to_string(i + 1));
    std::string out;
    EXPECT_EQ(play(out), 0) << out;
    EXPECT_GE(last_frame_count(out), 60) << out;
    EXPECT_EQ(out.find("onotonic"), std::string::npos) << out;
    EXPECT_NE(out.find("Audio:"), std::string::npos) << "the sound was played too\n" << out;
  }
  if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << encoderd.output_for_a_failure();
  encoderd.stop();
  if (!HasFailure()) remove_box_root(root);
}

}  // namespace
