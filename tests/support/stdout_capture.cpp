/*
 * Takes stdout through googletest's capture from construction to the first text() call or
 * destruction, and compares the test's failure count at both ends.
 */
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

int failures_so_far() {
  const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
  if (!t) return 0;
  const testing::TestResult* r = t->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i)
    if (r->GetTestPartResult(i).failed()) ++n;
  return n;
}

}  // namespace

stdout_capture::stdout_capture() : failures_at_start_(failures_so_far()) {
  // Text still buffered from before would otherwise land in the capture.
  fflush(stdout);
  testing::internal::CaptureStdout();
}

stdout_capture::~stdout_capture() { text(); }

const std::string& stdout_capture::text() {
  if (!open_) return text_;
  // The destructor calls text() again; with this cleared it does not end the capture twice.
  open_ = false;
  text_ = testing::internal::GetCapturedStdout();
  if (failures_so_far() > failures_at_start_)
    fprintf(stderr, "---- stdout taken by the test, with the failures reported while it was taken ----\n%s\n---- end ----\n", text_.c_str());
  return text_;
}
