// Connections that end and begin while the process exits: the services'
// threads give slots back, take new ones and read the settings after main has
// returned, while the process's own objects are being destroyed.
#include "core/config/config.h"
#include "servers/net/conn_admission.h"
#include "servers/rtsp/rtsp_settings.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  std::string out;
  const int rc = run_and_capture({this_program(), "--gtest_filter=exit_while_connected.*"}, out, 30,
                                 {std::string(child_marker) + "=1"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("exit read: 40 "), std::string::npos) << out;
}

}  // namespace
