// rm and cp as host mode serves them: journaled like every command, done
// in-process on box paths, and never outside the root.
#include "core/file_util.h"
#include "program/main_loop.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

// Helpers take box paths such as /tmp/public.crt and pass them through real(), so the tests touch
// files under the fixture's root and not the machine's own.
class file_commands_test : public host_fixture {
 protected:
  // Parent directories come first because ofstream does not create them. A failed assertion leaves
  // only this helper, and the test goes on.
  void put(const std::string& box_path, const std::string& text) {
    ASSERT_TRUE(platform::make_parent_dirs(real(box_path)));
    std::ofstream(real(box_path)) << text;
  }
  bool exists(const std::string& box_path) {
    struct stat st;
    return ::stat(real(box_path).c_str(), &st) == 0;
  }
};

TEST_F(file_commands_test, the_cycle_end_journals_and_clears_the_fmp4_directory) {
  put("/tmp/fmp4/seg1.m4s", "x");
  put("/tmp/fmp4/init.mp4", "x");
  put("/tmp/fmp4.keep", "x");
  testing::internal::CaptureStdout();
  clear_fmp4_cache();
  std::string log = testing::internal::GetCapturedStdout();
  // One entry holds the pattern as written, not one for each of the two files it matched.
  EXPECT_EQ(journal(), std::vector<std::string>{"rm /tmp/fmp4/*"});
  EXPECT_NE(log.find("[info ] rm /tmp/fmp4/*\n"), std::string::npos) << log;
  EXPECT_FALSE(exists("/tmp/fmp4/seg1.m4s"));
  EXPECT_FALSE(exists("/tmp/fmp4/init.mp4"));
  EXPECT_TRUE(exists("/tmp/fmp4"));
  EXPECT_TRUE(exists("/tmp/fmp4.keep"));
  // An empty or missing directory is no error to the caller.
  testing::internal::CaptureStdout();
  clear_fmp4_cache();
  testing::internal::GetCapturedStdout();
}

TEST_F(file_commands_test, rm_and_cp_stay_under_the_root) {
  put("/tmp/public.crt", "certificate");
  put("/box/keep", "x");
  EXPECT_EQ(platform::run_command("cp /tmp/public.crt /box/"), 0);
  EXPECT_EQ(read_whole_file(real("/box/public.crt")), "certificate");
  EXPECT_EQ(platform::run_command("cp /tmp/public.crt /box/copy.crt"), 0);
  EXPECT_EQ(read_whole_file(real("/box/copy.crt")), "certificate");
  EXPECT_NE(platform::run_command("cp /tmp/missing.key /box/"), 0);
  EXPECT_FALSE(exists("/box/missing.key"));

  // A path that climbs out of the root is refused, whatever it names.
  std::string outside = make_temp_dir("outside");
  std::ofstream(outside + "/victim") << "x";
  // Extra .. steps at / stay at /, so once they outnumber the root's levels the path names the
  // victim itself.
  std::string climb = "/../../../../../../../../.." + outside + "/victim";
  EXPECT_NE(platform::run_command("rm -f " + climb), 0);
  EXPECT_NE(platform::run_command("cp /tmp/public.crt " + climb), 0);
  struct stat st;
  EXPECT_EQ(::stat((outside + "/victim").c_str(), &st), 0);
  EXPECT_EQ(read_whole_file(outside + "/victim"), "x");
  remove_tree(outside);

  EXPECT_EQ(platform::run_command("rm -rf /box/*.crt"), 0);
  EXPECT_FALSE(exists("/box/public.crt"));
  EXPECT_FALSE(exists("/box/copy.crt"));
  EXPECT_TRUE(exists("/box/keep"));
  // Three plain copies, two refused commands and the last rm make six: failed and refused commands
  // are journaled too.
  EXPECT_EQ(journal().size(), 6u);
}

}  // namespace
