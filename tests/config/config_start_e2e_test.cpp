// encoderd started on a damaged box.ini, checked from outside with curl.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

class config_start : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("config_start");
    ::mkdir((root_ + "/box").c_str(), 0755);
  }
  void TearDown() override {
    proc_.stop();
    if (HasFailure()) {
      ADD_FAILURE() << "encoderd said:\n" << proc_.output_for_a_failure();
    } else {
      remove_box_root(root_);
    }
  }

  // Starts encoderd on ports of its own with the given box.ini lines after
  // them (and the given bytes before them), and waits until the web server
  // listens.
  bool start(const std::string& lines, const std::string& before = "") {
    web_port_ = free_tcp_port();
    std::string ini = before + "p_http_port:" + std::to_string(web_port_) +
                      "\nhttp_port:" + std::to_string(free_tcp_port()) +
                      "\nrtsp_port:" + std::to_string(free_tcp_port()) + "\n" + lines;
    if (!write_whole_file(root_ + "/box/box.ini", ini)) return false;
    if (!proc_.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-w", "0"}, {"ENCODERD_ROOT=" + root_},
                     root_ + ".out"))
      return false;
    return proc_.wait_for_output("http:" + std::to_string(web_port_), 30000);
  }

  // The body of a request with the built-in login.
  std::string get(const std::string& target) {
    std::string out;
    run_and_capture({"curl", "-s", "--max-time", "10", "--digest", "-u", "qorbu:qorbu",
                     "http://127.0.0.1:" + std::to_string(web_port_) + target},
                    out, 20);
    return out;
  }

  bool saved_line(const std::string& line) {
    return ("\n" + read_whole_file(root_ + "/box/box.ini")).find("\n" + line + "\n") != std::string::npos;
  }

  // HTTP status of a logged-in request to the status getter (0 when curl failed).
  int status_with(const std::string& login) {
    std::string out;
    run_and_capture({"curl", "-s", "-o", "/dev/null", "--max-time", "10", "-w", "%{http_code}", "--digest", "-u", login,
                     "http://127.0.0.1:" + std::to_string(web_port_) + "/get_sys"},
                    out, 20);
    return std::atoi(out.c_str());
  }

  std::string root_;
  int web_port_ = 0;
  child_process proc_;
};

TEST_F(config_start, a_password_with_a_damaged_byte_still_logs_in_and_the_built_in_one_does_not) {
  ASSERT_TRUE(start("html_username:owner\nhtml_password:s3cret-Pw\r\r\n"));
  EXPECT_EQ(status_with("owner:s3cret-Pw"), 200);
  EXPECT_EQ(status_with("owner:qorbu"), 401);
  EXPECT_NE(read_whole_file(root_ + "/box/box.ini").find("\nhtml_password:s3cret-Pw\n"), std::string::npos);
  EXPECT_EQ(proc_.output().find("s3cret"), std::string::npos);
}

TEST_F(config_start, temporary_files_of_an_interrupted_save_are_gone_after_a_start) {
  ASSERT_TRUE(write_whole_file(root_ + "/box/box.ini.tmp31999", "udp_ttl:1\nhostn"));
  ASSERT_TRUE(start("udp_ttl:9\n"));
  EXPECT_FALSE(file_exists(root_ + "/box/box.ini.tmp31999"));
  EXPECT_NE(read_whole_file(root_ + "/box/box.ini").find("\nudp_ttl:9\n"), std::string::npos);
  EXPECT_NE(proc_.output().find("box.ini.tmp31999 left by an interrupted save"), std::string::npos);
}

// A box.ini saved by an editor that puts a byte-order mark first: the web
// still comes up on the port its first line names.
TEST_F(config_start, a_byte_order_mark_before_the_web_port_still_serves_the_web_on_it) {
  ASSERT_TRUE(start("udp_ttl:9\n", "\xEF\xBB\xBF"));
  EXPECT_EQ(status_with("qorbu:qorbu"), 200);
  EXPECT_NE(read_whole_file(root_ + "/box/box.ini").find("p_http_port:" + std::to_string(web_port_) + "\n"),
            std::string::npos);
}

// A box.ini written by hand or by an installer: numbers outside their range
// and a last line without a line end. The box takes the numbers as they are
// put right, takes the last line, and keeps all of it through its own saves.
TEST_F(config_start, a_hand_written_box_ini_is_put_right_and_kept_through_saves) {
  ASSERT_TRUE(start("ts_once:0\nslice_split_number:999\nvpss_ie_strength:17\ng0_s0_venc_bitrate:5000"));
  for (const char* line : {"ts_once:1", "slice_split_number:255", "vpss_ie_strength:4", "g0_s0_venc_bitrate:5000"})
    EXPECT_TRUE(saved_line(line)) << line;
  std::string log = proc_.output();
  EXPECT_NE(log.find("ts_once=0 is out of its range, 1 used"), std::string::npos);
  EXPECT_NE(log.find("\"g0_s0_venc_bitrate\" has no line end"), std::string::npos);
  // The getters show what was taken, and a setter's save keeps it.
  EXPECT_NE(get("/get_output?output=0").find("<venc_bitrate>5000</venc_bitrate>"), std::string::npos);
  EXPECT_EQ(get("/set_adv?ts_muxer=0"), "succeed");
  EXPECT_TRUE(saved_line("ts_muxer:0"));
  for (const char* line : {"ts_once:1", "slice_split_number:255", "g0_s0_venc_bitrate:5000"})
    EXPECT_TRUE(saved_line(line)) << line;
  std::string adv = get("/get_adv");
  EXPECT_NE(adv.find("<ts_once>1</ts_once>"), std::string::npos);
  EXPECT_NE(adv.find("<slice_split_number>255</slice_split_number>"), std::string::npos);
}

}  // namespace
