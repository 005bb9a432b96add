// Connections that end and begin while the process exits: the services'
// threads give slots back, take new ones and read the settings after main has
// returned, while the process's own objects are being destroyed.
#include "core/config/config.h"
#include "servers/net/conn_admission.h"
#include "servers/rtsp/rtsp_settings.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* child_marker = "NET_EXIT_WHILE_CONNECTED";

conn_slot* held = nullptr;

// Registered before the first admission, so it runs after whatever the
// admission made for itself has been destroyed, if anything was.
void give_back_and_admit_at_exit() {
  held->release();
  *held = admit_connection("127.0.0.1");
  delete held;
  // What a request or the session sweep reads on its way.
  printf("exit read: %zu %d\n", box_cfg().html_username.size(), box_rtsp_config().stream_enable(0));
}

TEST(exit_while_connected, slots_given_back_and_taken_after_main_returned_are_counted_safely) {
  if (getenv(child_marker)) {
    std::atexit(give_back_and_admit_at_exit);
    held = new conn_slot(admit_connection("127.0.0.1"));
    box_cfg().html_username = std::string(40, 'u');  // longer than a string keeps in place
    box_rtsp_config().stream_enable(0);
    ASSERT_TRUE(*held);
    return;
  }
  const std::string dir = make_temp_dir("net-exit");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  child_process p;
  ASSERT_TRUE(p.start({self, "--gtest_filter=exit_while_connected.*"}, {std::string(child_marker) + "=1"}, dir + "/out"));
  ASSERT_TRUE(p.wait_for([&] { return !p.running(); }, 30));
  const int status = p.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.output_for_a_failure();
  EXPECT_NE(p.output().find("[  PASSED  ] 1 test"), std::string::npos) << p.output_for_a_failure();
  EXPECT_NE(p.output().find("exit read: 40 "), std::string::npos) << p.output_for_a_failure();
}

}  // namespace
