// `make run` beside another program that holds one of its ports: the summary
// it leaves on the screen says which port could not be opened, and shows the
// URLs of the ports that were; when the held port leaves the box no web
// server, the box ends once and the script says so and why.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A listener on 127.0.0.1:port, held by the test as another program would.
int occupy_loopback_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Starts the script of `make run` on the box under root with these ports.
bool start_make_run(child_process& run, const std::string& root, int http, int http2, int rtsp, int rtsp2) {
  return run.start({std::string(ENCODERD_SOURCE_DIR) + "/scripts/run.sh", ENCODERD_BINARY},
                   {"ENCODERD_ROOT=" + root, "HTTP_PORT=" + std::to_string(http), "HTTP2_PORT=" + std::to_string(http2),
                    "RTSP_PORT=" + std::to_string(rtsp), "RTSP2_PORT=" + std::to_string(rtsp2)},
                   root + ".out");
}

TEST(make_run, a_port_held_by_another_program_is_named_beside_the_urls) {
  const std::string root = make_temp_dir("make-run");
  std::filesystem::create_directories(root + "/box");
  ASSERT_TRUE(write_whole_file(root + "/box/box.ini", "https_enable:0\ng0_s0_rtsp_enable:1\ng0_s0_http_ts_enable:1\n"));
  const int http = free_tcp_port(), http2 = free_tcp_port(), rtsp = free_tcp_port(), rtsp2 = free_tcp_port();
  const int held = occupy_loopback_port(http2);
  ASSERT_GE(held, 0);

  child_process run;
  ASSERT_TRUE(start_make_run(run, root, http, http2, rtsp, rtsp2));
  const bool summary = run.wait_for_output("Ctrl-C stops it.", 180000);
  const std::string out = run.output();
  ::kill(run.pid, SIGTERM);
  EXPECT_TRUE(run.wait_for([&] { return !run.running(); }, 120)) << out;
  ::close(held);
  ASSERT_TRUE(summary) << out;

  const std::string h2 = std::to_string(http2);
  EXPECT_NE(out.find("NOT OPENED: port " + h2 + " (second web port): port " + h2 + " could not be opened"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("HTTP2_PORT=<port> make run"), std::string::npos) << out;
  // The ports the box did open are shown; the held one is not offered as a URL.
  const std::string base = "http://127.0.0.1:" + std::to_string(http);
  EXPECT_NE(out.find(base + "/get_version"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP-TS:      " + base + "/0.ts"), std::string::npos) << out;
  EXPECT_NE(out.find("rtsp://127.0.0.1:" + std::to_string(rtsp) + "/0"), std::string::npos) << out;
  EXPECT_EQ(out.find("http://127.0.0.1:" + h2 + "/get_version"), std::string::npos) << out;
  // The box's log went to its file, with the same words.
  const std::string log = read_whole_file(root + "/encoderd.log");
  EXPECT_NE(log.find("port " + h2 + " could not be opened"), std::string::npos);
  remove_box_root(root);
}

TEST(make_run, a_box_whose_web_ports_are_held_ends_once_and_the_script_says_why) {
  const std::string root = make_temp_dir("make-run-held");
  std::filesystem::create_directories(root + "/box");
  ASSERT_TRUE(write_whole_file(root + "/box/box.ini", "https_enable:0\n"));
  const int http = free_tcp_port(), http2 = free_tcp_port(), rtsp = free_tcp_port(), rtsp2 = free_tcp_port();
  const int held = occupy_loopback_port(http), held2 = occupy_loopback_port(http2);
  ASSERT_GE(held, 0);
  ASSERT_GE(held2, 0);

  child_process run;
  ASSERT_TRUE(start_make_run(run, root, http, http2, rtsp, rtsp2));
  // No Ctrl-C: the script ends by itself with the box.
  const bool ended = run.wait_for([&] { return !run.running(); }, 120);
  const std::string out = run.output();
  if (!ended) ::kill(run.pid, SIGTERM);
  ::close(held);
  ::close(held2);
  ASSERT_TRUE(ended) << "the box and the script still run\n" << out;
  EXPECT_TRUE(WIFEXITED(run.end_status) && WEXITSTATUS(run.end_status) != 0) << run.end_status << "\n" << out;
  const std::string h = std::to_string(http);
  EXPECT_NE(out.find("encoderd ended by itself"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "NOT OPENED: port " + h + " (web API and HTTP streams): port " + h + " could not be opened"),
            1u)
      << out;
  EXPECT_NE(out.find("HTTP_PORT=<port> make run"), std::string::npos) << out;
  EXPECT_NE(out.find("NOT OPENED: port " + std::to_string(http2)), std::string::npos) << out;
  // It started once: the emulated board did not bring it back.
  const std::string board = read_whole_file(root + "/run/emu.log");
  EXPECT_EQ(board.find("box comes back"), std::string::npos) << board;
  remove_box_root(root);
}

}  // namespace
