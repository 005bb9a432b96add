// The onvif-nvt client logs in by its Digest header, which it writes in lower
// case ("authorization: Digest ..."), once its UsernameTokens are refused for
// their time: its clock taken an hour off. A right password refused for its
// token's time is no wrong login; the summaries tell the clock instead.
#include "core/file_util.h"
#include "tests/onvif/onvif_peer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

TEST(onvif_nvt_digest, a_lower_case_digest_header_logs_in_beside_a_token_out_of_time) {
  std::string why;
  ASSERT_TRUE(install_onvif_client(why)) << why;
  const std::string root = make_temp_dir("onvif-nvt-digest");
  const int http = free_tcp_port(), rtsp = free_tcp_port();
  std::filesystem::create_directories(root + "/box");
  write_whole_file(root + "/box/box.ini", "p_http_port:" + std::to_string(http) +
                                              "\r\nhttp_port:" + std::to_string(free_tcp_port()) +
                                              "\r\nrtsp_port:" + std::to_string(free_tcp_port()) +
                                              "\r\nhttps_enable:0\r\nhtml_username:admin\r\nhtml_password:pw\r\n"
                                              "onvif_password_enable:1\r\n");
  child_process box;
  ASSERT_TRUE(box.start({ENCODERD_BINARY, "-t", std::to_string(rtsp), "-w", "0"}, {"ENCODERD_ROOT=" + root},
                        root + ".out"));
  ASSERT_TRUE(box.wait_for_output("rtsp:" + std::to_string(rtsp), 30000)) << box.output();

  std::string out = run_onvif_nvt_client("127.0.0.1", http, "admin", "pw", {"users", "clock_off", "users"});
  // The first list came on the token, the second on the Digest header alone.
  const std::string first = client_step_line(out, "users");
  EXPECT_NE(first.find("\\\"Username\\\":\\\"admin\\\""), std::string::npos) << out;
  const std::string second = client_step_line(out.substr(out.find("\"step\":\"clock_off\"")), "users");
  EXPECT_NE(second.find("\\\"Username\\\":\\\"admin\\\""), std::string::npos) << out;

  ::kill(box.pid, SIGTERM);
  EXPECT_TRUE(box.wait_for([&] { return !box.running(); }, 120));
  const std::string log = box.output();
  EXPECT_NE(log.find("] stopped"), std::string::npos) << log;
  // Its token was refused twice: before the challenge and beside the header.
  EXPECT_EQ(log.find("wrong logins since the last report"), std::string::npos) << log;
  const std::string told = " ONVIF tokens with the right password refused for their time";
  long out_of_time = 0;
  for (size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1)) {
    size_t begin = log.find_last_not_of("0123456789", at - 1);
    out_of_time += std::atol(log.c_str() + begin + 1);
  }
  EXPECT_EQ(out_of_time, 2) << log;
  if (HasFailure()) ADD_FAILURE() << box.output_for_a_failure();
  box.stop();
  remove_box_root(root);
}
