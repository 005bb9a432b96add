// Whole host-mode runs in a new root: what the box image carries is there at
// once (HTTPS answers right after start), and the log holds only lines in the
// box's format.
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
    if (!HasFailure()) remove_tree(root_);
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
  std::string flv;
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

}  // namespace
