// A test that takes stdout to read the log still shows its own failures.
#include "tests/support/process.h"
#include "tests/support/stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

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
  std::string out;
  run_and_capture({this_program(), "--gtest_filter=stdout_capture.failures_inside_the_window_are_shown"}, out, 30,
                  {std::string(child_marker) + "=1"});
  for (const char* seen : {"an expectation inside the window", "printed by the code",
                           "an assertion that leaves the window", "printed after the windows", "1 FAILED TEST"})
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
}

}  // namespace
