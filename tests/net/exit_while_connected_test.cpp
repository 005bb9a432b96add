// Connections that end and begin while the process exits: the services'
// threads give slots back, take new ones and read the settings after main has
// returned, while the process's own objects are being destroyed.
#include "core/config/config.h"
#include "servers/net/conn_admission.h"
#include "servers/rtsp/rtsp_settings.h"
#include "tests/net/encoderd_run.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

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
  const int rc = run_and_capture({this_program(), "--gtest_filter=exit_while_connected.slots_given_back*"}, out, 30,
                                 {std::string(child_marker) + "=1"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("exit read: 40 "), std::string::npos) << out;
}

// The box told to stop (SIGTERM) while browsers keep logging in with Digest:
// every answer reads the login settings and the server's own tables, so the
// servers must have stopped, their threads joined, before the process's
// objects go. The process ends by itself, with status 0 and no sanitizer report.
TEST(exit_while_connected, a_box_told_to_stop_under_digest_logins_ends_cleanly) {
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\n")) << box.proc.output();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < 3; ++i) {
    browsers.emplace_back([&] {
      while (!done) {
        std::string code;
        run_and_capture({"curl", "-s", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code}", "--digest", "-u",
                         "admin:pw", box.url("/get_version")},
                        code, 10);
        if (code == "200") ++answered;
      }
    });
  }
  EXPECT_TRUE(box.proc.wait_for([&] { return answered >= 6; }, 60)) << "no Digest login was answered";
  ::kill(box.proc.pid, SIGTERM);
  // A liveness bound, not a measure: the stop must not hang.
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = !box.proc.running();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  for (auto& b : browsers) b.join();
  ASSERT_TRUE(ended) << "still running a minute after SIGTERM\n" << box.proc.output_for_a_failure();
  const int status = box.proc.end_status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << "\n" << box.proc.output_for_a_failure();
  EXPECT_EQ(box.proc.output().find("Sanitizer"), std::string::npos) << box.proc.output_for_a_failure();
}

}  // namespace
