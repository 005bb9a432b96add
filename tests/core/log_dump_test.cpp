// The saved-log dump of the debug page and the MD5 digest of the Digest login.
#include "core/log_dump.h"
#include "core/md5.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

namespace {

// Fills a log directory under the test root with files of chosen content and age, then checks the
// text that log_files_dump joins from them. The directory is not made in advance, so a test can
// also see what happens without it; the others call make_logs_dir before put. The MD5 function is
// checked against the md5sum program on a dump written to disk, and against known digests.
class log_dump : public host_fixture {
 protected:
  std::string logs() const { return real("/tmp/logs"); }
  void make_logs_dir() const {
    ::mkdir(real("/tmp").c_str(), 0755);
    ::mkdir(logs().c_str(), 0755);
  }
  // A file under /tmp/logs with the given content and modification time.
  void put(const std::string& name, const std::string& content, time_t mtime) const {
    std::string path = logs() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    // The stream above is a temporary and is closed by now. A write flushed after this point would
    // replace the chosen time with the current one.
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(path.c_str(), times);
  }
};

TEST_F(log_dump, a_missing_directory_gives_nothing_and_says_so_twice) {
  ::testing::internal::CaptureStderr();
  std::string dump = log_files_dump();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump, "");
  // The open error names the real path under the test root, while the second message names the
  // path as the box sees it.
  EXPECT_NE(err.find("Error: Cannot open directory: " + logs()), std::string::npos) << err;
  EXPECT_NE(err.find("No log files found in directory: /tmp/logs"), std::string::npos) << err;
}

TEST_F(log_dump, log_files_come_oldest_first_and_every_line_ends) {
  make_logs_dir();
  // The names and the order of creation both differ from the order by time, so neither can produce
  // the expected result by chance. The text file is the oldest and would come first if its suffix
  // were accepted.
  put("a.log", "newer one\nlast line without a break", 1700000200);
  put("b.log", "older\n", 1700000100);
  put("empty.log", "", 1700000300);
  put("notes.txt", "not a log\n", 1700000000);
  ::mkdir((logs() + "/x.log").c_str(), 0755);  // a directory: its header, no lines
  struct timeval times[2] = {{1700000400, 0}, {1700000400, 0}};
  ::utimes((logs() + "/x.log").c_str(), times);

  EXPECT_EQ(log_files_dump(),
            "=== Log File: /tmp/logs/b.log ===\nolder\n"
            "=== Log File: /tmp/logs/a.log ===\nnewer one\nlast line without a break\n"
            "=== Log File: /tmp/logs/empty.log ===\n"
            "=== Log File: /tmp/logs/x.log ===\n");
}

// The digest of a dump equals what md5sum says of the same bytes on disk.
TEST_F(log_dump, digest_of_the_dump_matches_md5sum_of_the_dumped_file) {
  make_logs_dir();
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "2026-12-13 10:00:00 [info ] line " + std::to_string(i) + "\n";
  put("box.log", big, 1700000000);
  put("tail.log", "\xc3\xa9t\xc3\xa9\r\nno break at the end", 1700000001);
  std::string dump = log_files_dump();
  // Makes sure the large file is in the dump; two digests of an empty text would agree as well.
  ASSERT_GT(dump.size(), big.size());
  std::string file = root_ + "/dump.txt";
  std::ofstream(file, std::ios::binary) << dump;
  std::string out;
  ASSERT_EQ(run_and_capture({"md5sum", file}, out, 30), 0) << out;
  // md5sum prints 32 hex digits and then the file name.
  EXPECT_EQ(out.substr(0, 32), md5_hex(dump)) << out;
}

TEST(md5_hex, the_reference_suite) {
  // The last two texts, of 62 and 80 bytes, need a second 64-byte block once the padding and the
  // 8-byte length are added.
  struct {
    const char* text;
    const char* digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& r : rows) EXPECT_EQ(md5_hex(r.text), r.digest) << r.text;
  // Bytes after a zero count too.
  EXPECT_EQ(md5_hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

}  // namespace
