// Starting this test program again inside a private network namespace.
#include "tests/support/private_netns.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <vector>

// Probes with the harmless command "true" to choose the unshare form, then judges the inner run by
// its exit status and its printed summary.
void run_in_private_netns(const std::string& setup, const char* env, const std::string& filter, int timeout_s) {
  std::string check;
  std::vector<std::string> argv{"unshare", "-rn"};
  if (run_and_capture({"unshare", "-rn", "true"}, check, 10) != 0) {
    check.clear();
    if (run_and_capture({"unshare", "-n", "true"}, check, 10) != 0)
      GTEST_SKIP() << "no private network namespace may be made here: " << check;
    argv = {"unshare", "-n"};
  }
  const std::string self = this_program();
  ASSERT_FALSE(self.empty());
  // A failing setup stops the chain and its status is reported; exec puts the test program in the
  // shell's place, so the status seen is its own.
  std::string script = setup + " && " + env + "=1 exec '" + self + "' --gtest_filter=" + filter;
  argv.insert(argv.end(), {"sh", "-c", script});
  std::string out;
  int status = run_and_capture(argv, out, timeout_s);
  EXPECT_EQ(status, 0) << out;
  // The exit status alone is not enough: a filter that matches nothing, or a skipped test, also
  // ends with 0.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}
