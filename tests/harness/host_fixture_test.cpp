// Every test gets a root of its own under the temporary directory, whatever
// its name holds: a parameterised test's name carries a '/'.
#include "tests/support/host_fixture.h"

#include <sys/stat.h>

namespace {

class named_root : public host_fixture, public ::testing::WithParamInterface<int> {};

TEST_P(named_root, lies_under_the_temporary_directory_and_exists) {
  ASSERT_FALSE(root_.empty());
  EXPECT_NE(root_.find("/encoderd-"), std::string::npos) << root_;
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0) << root_;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  put_file("/box/probe.txt", "x");
  EXPECT_EQ(file("/box/probe.txt"), "x");
  EXPECT_EQ(real("/box/probe.txt").rfind(root_, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(params, named_root, ::testing::Values(1, 2));

}  // namespace
