// Defaults for every test program, also when run by hand: sanitizer options
// (tests of allocation failure need malloc to return null instead of
// aborting) and strict commands for every test, fixture or not.
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=1"; }

namespace {
struct strict_commands : ::testing::Environment {
  void SetUp() override { use_strict_commands(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new strict_commands);
}  // namespace
