// How the whole box ends when it is told to: every thread it started has ended
// before main returns, also after it has served viewers, RTSP and TLS; an
// exit signal wins over a reboot; and a second exit signal during a stop that
// hangs ends the process at once.
#include "core/file_util.h"
#include "tests/net/encoderd_run.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits (a liveness bound, not a measure) for the process to end.
bool ended_within(const child_process& proc, int seconds) {
  return proc.wait_for([&] { return !proc.running(); }, seconds);
}

// The kernel names of the process's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string line;
    if (e->d_name[0] != '.' && std::getline(comm, line)) names.push_back(line);
  }
  ::closedir(d);
  return names;
}

// Some thread of the process has this kernel name.
bool has_thread(pid_t pid, const std::string& name) {
  auto names = thread_names(pid);
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const auto& n : names) all += n + "\n";
  return all;
}

// Waits until the file has some bytes: a peer got media.
bool file_grows(const child_process& box, const std::string& path) {
  return box.wait_for([&] { return read_whole_file(path).size() > 1000; }, 60);
}

// After the exit signal the process ended by itself, stopped in order with
// no thread left, and the emulated board never brought it back.
void expect_ended_by_the_signal(const child_process& proc, const std::string& root) {
  ASSERT_TRUE(ended_within(proc, 120)) << "still running two minutes after SIGTERM\n" << proc.output_for_a_failure();
  const std::string out = proc.output();
  EXPECT_EQ(out.find("threads still running"), std::string::npos) << proc.output_for_a_failure();
  EXPECT_NE(out.find("] stopped"), std::string::npos) << proc.output_for_a_failure();
  const std::string board = read_whole_file(root + "/run/emu.log");
  EXPECT_EQ(board.find("box comes back"), std::string::npos) << board;
  EXPECT_EQ(count_of(board, "create_img_flow"), 1u) << "started more than once\n" << board;
}

TEST(encoderd_stop, sigterm_ends_every_thread_before_the_process_ends) {
  // ThreadSanitizer runs a thread of its own in the box to the end.
  if (thread_sanitizer_build) GTEST_SKIP() << "the sanitizer's own thread outlives the stop";
  encoderd_run box;
  ASSERT_TRUE(box.start("")) << box.proc.output_for_a_failure();
  ::kill(box.proc.pid, SIGTERM);
  ASSERT_TRUE(ended_within(box.proc, 120)) << "still running two minutes after SIGTERM\n"
                                           << box.proc.output_for_a_failure();
  const int status = box.proc.end_status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << "\n" << box.proc.output_for_a_failure();
  const std::string out = box.proc.output();
  EXPECT_NE(out.find("every thread has ended"), std::string::npos) << box.proc.output_for_a_failure();
  EXPECT_EQ(out.find("threads still running"), std::string::npos) << box.proc.output_for_a_failure();
  EXPECT_NE(out.find("] stopped"), std::string::npos) << box.proc.output_for_a_failure();
}

TEST(encoderd_stop, a_box_that_served_viewers_rtsp_and_tls_names_its_threads_and_ends_them_all) {
  if (thread_sanitizer_build) GTEST_SKIP() << "the sanitizer's own thread outlives the stop";
  const int https_port = free_tcp_port();
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\nhttps_enable:1\nhttps_port:0\n"
                        "g0_s0_http_ts_enable:1\ng0_s0_rtsp_enable:1\n",
                        0, 0, {"-s", std::to_string(https_port)}))
      << box.proc.output_for_a_failure();
  const std::string http = "http://admin:pw@127.0.0.1:" + std::to_string(box.http_port);
  const std::string https = "https://admin:pw@127.0.0.1:" + std::to_string(https_port);
  const std::string rtsp = "rtsp://admin:pw@127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";

  // Requests that come and go: plain, over TLS, and an RTSP session.
  std::string body;
  EXPECT_EQ(curl_get(http + "/get_version", body), 200) << body;
  std::string code;
  run_and_capture({"curl", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code}", https + "/get_version"}, code, 20);
  EXPECT_EQ(code, "200");
  // Until the first cycle has described the stream, DESCRIBE is told to come
  // back (503 with Retry-After), and a player comes back.
  std::string probe;
  int probed = -1;
  for (int tries = 0; tries < 10; ++tries) {
    probe.clear();
    probed = run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                              "-show_entries", "stream=codec_name", "-of", "csv=p=0", rtsp},
                             probe, 30);
    if (probed == 0 || probe.find("503 Service Unavailable") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(probed, 0) << probe;
  EXPECT_FALSE(probe.empty()) << "no video stream read over RTSP";

  // Once they have gone, every thread is named for its job: one main thread,
  // none named after a connection.
  auto names_settled = [&] {
    auto names = thread_names(box.proc.pid);
    return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("tcp_", 0) == 0; });
  };
  EXPECT_TRUE(box.proc.wait_for(names_settled, 20)) << joined(thread_names(box.proc.pid));
  auto names = thread_names(box.proc.pid);
  EXPECT_EQ(std::count(names.begin(), names.end(), "main"), 1) << joined(names);

  // The stop comes while a viewer, a viewer over TLS and an RTSP player read.
  child_process viewer, tls_viewer, player;
  ASSERT_TRUE(viewer.start({"curl", "-s", "-o", box.root + "/viewer.ts", http + "/0.ts"}, {}, box.root + "/viewer.out"));
  ASSERT_TRUE(tls_viewer.start({"curl", "-k", "-s", "-o", box.root + "/tls_viewer.ts", https + "/0.ts"}, {},
                               box.root + "/tls_viewer.out"));
  ASSERT_TRUE(player.start({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", rtsp, "-c", "copy", "-f", "mpegts",
                            box.root + "/player.ts"},
                           {}, box.root + "/player.out"));
  ASSERT_TRUE(file_grows(box.proc, box.root + "/viewer.ts")) << viewer.output();
  ASSERT_TRUE(file_grows(box.proc, box.root + "/tls_viewer.ts")) << tls_viewer.output();
  ASSERT_TRUE(file_grows(box.proc, box.root + "/player.ts")) << player.output();

  ::kill(box.proc.pid, SIGTERM);
  ASSERT_TRUE(ended_within(box.proc, 120)) << "still running two minutes after SIGTERM\n"
                                           << box.proc.output_for_a_failure();
  EXPECT_TRUE(WIFEXITED(box.proc.end_status) && WEXITSTATUS(box.proc.end_status) == 0)
      << "wait status " << box.proc.end_status << "\n" << box.proc.output_for_a_failure();
  const std::string out = box.proc.output();
  EXPECT_EQ(out.find("threads still running"), std::string::npos) << box.proc.output_for_a_failure();
  EXPECT_NE(out.find("every thread has ended"), std::string::npos) << box.proc.output_for_a_failure();
}

// A second box started on the ports a running box holds cannot start its
// servers: one exit signal ends it, and it is not started again.
TEST(encoderd_stop, an_exit_signal_ends_a_second_box_on_taken_ports) {
  if (thread_sanitizer_build) GTEST_SKIP() << "the sanitizer's own thread outlives the stop";
  encoderd_run first;
  ASSERT_TRUE(first.start("")) << first.proc.output_for_a_failure();
  const std::string root = make_temp_dir("encoderd-second");
  std::filesystem::create_directories(root + "/box");
  ASSERT_TRUE(write_whole_file(root + "/box/box.ini", "p_http_port:" + std::to_string(first.http_port) +
                                                          "\nhttp_port:0\nrtsp_port:0\nhttps_enable:0\n"));
  child_process second;
  ASSERT_TRUE(second.start({ENCODERD_BINARY, "-t", std::to_string(first.rtsp_port), "-w", "0"},
                           {"ENCODERD_ROOT=" + root}, root + ".out"));
  ASSERT_TRUE(second.wait_for_output("port " + std::to_string(first.rtsp_port) + " could not be opened", 60000))
      << second.output_for_a_failure();
  ::kill(second.pid, SIGTERM);
  expect_ended_by_the_signal(second, root);
  EXPECT_TRUE(first.proc.running());
  if (!::testing::Test::HasFailure()) remove_box_root(root);
}

// A reboot asked for and still waiting out its delay: the exit signal ends the
// process and the reboot never brings it back.
TEST(encoderd_stop, an_exit_signal_wins_over_a_reboot_under_way) {
  if (thread_sanitizer_build) GTEST_SKIP() << "the sanitizer's own thread outlives the stop";
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\n")) << box.proc.output_for_a_failure();
  std::string reply;
  run_and_capture({"curl", "-s", "--max-time", "20", "-u", "admin:pw", box.url("/reboot")}, reply, 30);
  ASSERT_EQ(reply, "succeed");
  ASSERT_TRUE(box.proc.wait_for([&] { return read_whole_file(box.root + "/run/emu.log").find("reboot in 6 s") !=
                                             std::string::npos; },
                                20))
      << box.proc.output_for_a_failure();
  ::kill(box.proc.pid, SIGTERM);
  expect_ended_by_the_signal(box.proc, box.root);
}

// The upload writer's temporary file is a FIFO nobody reads: the writer's
// open waits for a reader, so the stop, which waits for the writer, hangs.
TEST(encoderd_stop, a_second_signal_during_a_hung_stop_ends_the_process_at_once) {
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\n")) << box.proc.output_for_a_failure();
  ASSERT_EQ(::mkfifo((box.root + "/tmp/mtd_debug.part").c_str(), 0600), 0);
  const std::string payload = box.root + "/payload";
  ASSERT_TRUE(write_whole_file(payload, "data"));
  std::string reply;
  run_and_capture({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-F",
                   "upgrade=@" + payload + ";filename=mtd_debug", box.url("/upload?id=1&user=admin&pass=pw")},
                  reply, 20);
  ASSERT_TRUE(box.proc.wait_for([&] { return has_thread(box.proc.pid, "long_progress.w"); }, 30))
      << "the upload never reached its writer\n" << box.proc.output_for_a_failure();

  ::kill(box.proc.pid, SIGTERM);
  ASSERT_TRUE(box.proc.wait_for_output("signal 15: stopping", 30000)) << box.proc.output_for_a_failure();
  ::kill(box.proc.pid, SIGINT);
  const bool ended = ended_within(box.proc, 60);
  if (!ended) {
    // Let the writer go, so the box can end for the fixture.
    int reader = ::open((box.root + "/tmp/mtd_debug.part").c_str(), O_RDONLY | O_NONBLOCK);
    box.proc.wait_for([] { return false; }, 10);
    if (reader >= 0) ::close(reader);
  }
  ASSERT_TRUE(ended) << "the second signal did not end the process\n" << box.proc.output_for_a_failure();
  const int status = box.proc.end_status;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      << "wait status " << status << "\n" << box.proc.output_for_a_failure();
  const std::string out = box.proc.output();
  EXPECT_NE(out.find("a second exit signal during the stop: ending at once"), std::string::npos) << out;
  EXPECT_EQ(out.find("] stopped"), std::string::npos) << "the stop did not hang: the test proves nothing";
}

}  // namespace
