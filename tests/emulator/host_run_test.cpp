// Whole host-mode runs in a new root: what the box image carries is there at
// once (HTTPS answers right after start), the log holds only lines in the
// box's format, and `make run` follows the ports it is given on every run.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

class host_run_test : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("host-run"); }
  void TearDown() override {
    if (!HasFailure()) remove_box_root(root_);
  }

  // HTTP status of a GET with the default login, "000" when nothing answers.
  static std::string status_of(const std::string& url, std::string* body = nullptr) {
    std::string out;
    run_and_capture({"curl", "-sk", "-m", "10", "-u", "qorbu:qorbu", "-o", body ? "-" : "/dev/null", "-w",
                     "\n%{http_code}", url},
                    out, 20);
    auto nl = out.rfind('\n');
    if (body) *body = out.substr(0, nl == std::string::npos ? 0 : nl);
    return nl == std::string::npos ? out : out.substr(nl + 1);
  }

  std::string root_;
};

TEST_F(host_run_test, a_new_root_serves_https_and_logs_only_box_lines) {
  int http = free_tcp_port(), https = free_tcp_port(), https2 = free_tcp_port();
  ::mkdir((root_ + "/box").c_str(), 0755);
  std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << http << "\nhttp_port:" << free_tcp_port()
                                        << "\nrtsp_port:" << free_tcp_port() << "\nhttps_port:" << https2
                                        << "\nhttps_enable:1\n"
                                           "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\n"
                                           "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n"
                                           "g0_s0_http_flv_enable:1\ng0_s0_http_ts_enable:1\n";
  child_process box;
  ASSERT_TRUE(box.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-s", std::to_string(https), "-w", "0"},
                        {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
  ASSERT_TRUE(box.wait_for_output("http:", 30000)) << box.output();

  // Both HTTPS ports answer right after start, with the certificate the
  // emulated platform made and start-up copied into /box/.
  std::string body;
  EXPECT_EQ(status_of("https://127.0.0.1:" + std::to_string(https) + "/get_version", &body), "200") << box.output();
  EXPECT_NE(body.find("1.46"), std::string::npos) << body;
  EXPECT_EQ(status_of("https://127.0.0.1:" + std::to_string(https2) + "/get_version"), "200");
  EXPECT_EQ(read_whole_file(root_ + "/box/public.crt"), read_whole_file(root_ + "/tmp/public.crt"));
  std::string subject;
  EXPECT_EQ(run_and_capture({"openssl", "x509", "-in", root_ + "/box/public.crt", "-noout", "-subject"}, subject), 0);
  EXPECT_NE(subject.find("localhost"), std::string::npos) << subject;
  std::string check;
  EXPECT_EQ(run_and_capture({"openssl", "rsa", "-in", root_ + "/box/private.key", "-check", "-noout"}, check), 0)
      << check;
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/tmp/web/index.html").c_str(), &st), 0);
  std::string commands = read_whole_file(root_ + "/commands.log");
  EXPECT_NE(commands.find("cp /tmp/public.crt /box/\n"), std::string::npos) << commands;

  // The FLV output opens FFmpeg's muxer, whose stream dump is debug output.
  // The encoder's loops take a while on a busy machine: ask until media comes.
  std::string flv;
  for (int i = 0; i < 20 && read_whole_file(root_ + "/s.flv").size() <= 1000; ++i)
    run_and_capture({"curl", "-s", "-m", "4", "-o", root_ + "/s.flv", "http://127.0.0.1:" + std::to_string(http) + "/0.flv"},
                    flv, 20);
  EXPECT_GT(read_whole_file(root_ + "/s.flv").size(), 1000u) << flv;
  box.stop();
  std::string log = box.output();
  static const std::regex box_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(error|info |debug)\] .*)");
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_match(line, box_line)) << "line " << count << ": " << line;
  EXPECT_GT(count, 5);
  EXPECT_EQ(log.find("Output #0"), std::string::npos);
}

TEST_F(host_run_test, make_run_follows_the_ports_of_every_run) {
  auto run = [&](child_process& p, int http, int https, const std::string& out) {
    return p.start({"bash", ENCODERD_SOURCE_DIR "/scripts/run.sh", ENCODERD_BINARY},
                   {"ENCODERD_ROOT=" + root_, "HTTP_PORT=" + std::to_string(http), "HTTPS_PORT=" + std::to_string(https),
                    "RTSP_PORT=" + std::to_string(free_tcp_port()), "HTTP2_PORT=" + std::to_string(free_tcp_port()),
                    "RTSP2_PORT=" + std::to_string(free_tcp_port()), "HTTPS2_PORT=" + std::to_string(free_tcp_port())},
                   out);
  };
  int first_http = free_tcp_port(), first_https = free_tcp_port();
  {
    child_process first;
    ASSERT_TRUE(run(first, first_http, first_https, root_ + ".first"));
    ASSERT_TRUE(first.wait_for_output("Ctrl-C stops it.", 60000)) << first.output();
    std::string out = first.output();
    std::string https_url = "https://127.0.0.1:" + std::to_string(first_https) + "/get_version";
    EXPECT_NE(out.find(https_url), std::string::npos) << out;
    EXPECT_EQ(status_of(https_url), "200") << out;
    EXPECT_NE(out.find("http://127.0.0.1:" + std::to_string(first_http) + "/0.ts"), std::string::npos) << out;
    first.stop();
  }
  // The box has saved its whole configuration, ports included; the next run
  // with other ports still gets them.
  ASSERT_NE(read_whole_file(root_ + "/box/box.ini").find("p_http_port:" + std::to_string(first_http)),
            std::string::npos);
  int second_http = free_tcp_port(), second_https = free_tcp_port();
  child_process second;
  ASSERT_TRUE(run(second, second_http, second_https, root_ + ".second"));
  ASSERT_TRUE(second.wait_for_output("Ctrl-C stops it.", 60000)) << second.output();
  std::string out = second.output();
  EXPECT_NE(out.find("http://127.0.0.1:" + std::to_string(second_http) + "/get_version"), std::string::npos) << out;
  EXPECT_EQ(out.find(":" + std::to_string(first_http) + "/"), std::string::npos) << out;
  EXPECT_EQ(status_of("http://127.0.0.1:" + std::to_string(second_http) + "/get_version"), "200") << out;
  EXPECT_EQ(status_of("https://127.0.0.1:" + std::to_string(second_https) + "/get_version"), "200") << out;
  EXPECT_EQ(status_of("http://127.0.0.1:" + std::to_string(first_http) + "/get_version"), "000");
  second.stop();
}

}  // namespace
