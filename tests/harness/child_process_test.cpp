// What the tests' own process starter hands a program and shows of it.
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <thread>

namespace {

std::string output_once_ended(child_process& p) {
  for (int i = 0; i < 100 && p.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(p.running());
  return p.output();
}

// A variable given for the child wins over the one this process has: a box
// told where its root is, or how its sanitizer should keep memory, must not
// run with whatever the shell that started the tests had exported.
TEST(child_process, a_given_variable_replaces_the_inherited_one) {
  ::setenv("HARNESS_GIVEN", "inherited", 1);
  ::setenv("HARNESS_KEPT", "kept", 1);
  const std::string dir = make_temp_dir("harness-env");
  child_process p;
  // env prints the environment as the program got it, a shell would tidy it.
  ASSERT_TRUE(p.start({"env"}, {"HARNESS_GIVEN=given"}, dir + "/out"));
  std::istringstream lines(output_once_ended(p));
  std::vector<std::string> ours;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("HARNESS_", 0) == 0) ours.push_back(line);
  EXPECT_EQ(ours, (std::vector<std::string>{"HARNESS_KEPT=kept", "HARNESS_GIVEN=given"}));
  ::unsetenv("HARNESS_GIVEN");
  ::unsetenv("HARNESS_KEPT");
}

// A program that ended by itself is waited for once: stop() gives its own exit
// status and sends no signal to a number that may belong to another process.
TEST(child_process, one_that_ended_keeps_its_status_and_is_not_signalled) {
  const std::string dir = make_temp_dir("harness-exit");
  child_process p;
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "exit 3"}, {}, dir + "/out"));
  output_once_ended(p);
  const int status = p.stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A failed test shows a sanitizer's report from its first line however much
// the program printed before and after it; otherwise the end of the output.
TEST(child_process, a_failure_shows_the_sanitizer_report_from_its_first_line) {
  const std::string dir = make_temp_dir("harness-report");
  const std::string noise = "yes 'noise line' | head -n 1000";
  child_process with_report;
  ASSERT_TRUE(with_report.start(
      {"/bin/sh", "-c", noise + "; echo '==42==ERROR: AddressSanitizer: heap-use-after-free'; echo '#0 here'; " + noise},
      {}, dir + "/with"));
  output_once_ended(with_report);
  const std::string shown = with_report.output_for_a_failure();
  EXPECT_EQ(shown.rfind("==42==ERROR: AddressSanitizer: heap-use-after-free\n#0 here\n", 0), 0u) << shown.substr(0, 200);

  child_process without;
  ASSERT_TRUE(without.start({"/bin/sh", "-c", noise + "; echo last"}, {}, dir + "/without"));
  const std::string all = output_once_ended(without);
  const std::string tail = without.output_for_a_failure();
  EXPECT_EQ(tail.size(), 6000u);
  EXPECT_EQ(tail, all.substr(all.size() - 6000));
}

}  // namespace
