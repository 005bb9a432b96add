// The file reads of /debug: links that lead out of the allowed directories,
// including a directory swapped for such a link while reads are under way.
#include "servers/web/debug_file.h"

#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

class debug_file : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    put_file("/tmp/race/file", "inside\n");
    put_file("/outside/file", "OUTSIDE\n");
  }
};

// Exchanges two names in one step, as a local attacker racing the reads would.
bool exchange(const std::string& a, const std::string& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

TEST_F(debug_file, links_that_stay_inside_are_read_and_links_that_lead_out_are_not) {
  ASSERT_EQ(::symlink(real("/tmp/race").c_str(), real("/tmp/inner").c_str()), 0);
  ASSERT_EQ(::symlink("race", real("/tmp/relative").c_str()), 0);
  ASSERT_EQ(::symlink(real("/outside").c_str(), real("/tmp/out").c_str()), 0);
  ASSERT_EQ(::mkdir(real("/box").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real("/tmp/race/file").c_str(), real("/box/file").c_str()), 0);
  const struct {
    const char* file;
    const char* content;
  } cases[] = {
      {"/tmp/race/file", "inside\n"},
      {"/tmp/inner/file", "inside\n"},    // a directory link to another allowed directory
      {"/tmp/relative/file", "inside\n"},
      {"/box/file", "inside\n"},          // a file link from one allowed directory to another
      {"/tmp/out/file", ""},
      {"/tmp/race", ""},                  // a directory
      {"/tmp/race/../../outside/file", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_debug_file(c.file), c.content) << c.file;
}

// One thread keeps exchanging the directory /tmp/race with a link of the same
// name to a directory outside, while this one reads /tmp/race/file: a read
// finds the file inside or nothing, never the file outside.
TEST_F(debug_file, a_directory_swapped_for_a_link_during_reads_is_never_followed_out) {
  const std::string dir = real("/tmp/race"), link = real("/tmp/race-link");
  ASSERT_EQ(::symlink(real("/outside").c_str(), link.c_str()), 0);
  if (!exchange(dir, link) || !exchange(dir, link))
    GTEST_SKIP() << "this file system cannot exchange two names in one step";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) exchange(dir, link);
  });
  int inside = 0, outside = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string got = read_debug_file("/tmp/race/file");
    inside += got == "inside\n";
    outside += got == "OUTSIDE\n";
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0) << "reads of the file outside, of 5000";
  EXPECT_GT(inside, 0) << "the reads that found the directory in place";
}
