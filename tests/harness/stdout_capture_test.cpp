// A test that takes stdout to read the log still shows its own failures.
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/support/stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* child_marker = "HARNESS_FAIL_WHILE_TAKEN";

// Run in a child of this test program: fails once inside a window and once by
// an assertion that leaves its window early, then prints after both.
void fail_while_taken() {
  {
    stdout_capture taken;
    printf("printed by the code\n");
    EXPECT_TRUE(false) << "an expectation inside the window";
  }
  [] {
    stdout_capture taken;
    ASSERT_TRUE(false) << "an assertion that leaves the window";
  }();
  printf("printed after the windows\n");
}

TEST(stdout_capture, failures_inside_the_window_are_shown) {
  if (getenv(child_marker)) return fail_while_taken();
  const std::string dir = make_temp_dir("harness-capture");
  child_process p;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  ASSERT_TRUE(p.start({self, "--gtest_filter=stdout_capture.failures_inside_the_window_are_shown"},
                      {std::string(child_marker) + "=1"}, dir + "/out"));
  ASSERT_TRUE(p.wait_for([&] { return !p.running(); }, 30));
  const std::string out = p.output();
  for (const char* seen : {"an expectation inside the window", "printed by the code",
                           "an assertion that leaves the window", "printed after the windows", "1 FAILED TEST"})
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
}

}  // namespace
