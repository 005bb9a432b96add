// The encoderd program itself, started as a user would in host mode.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <regex>

class process_test : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("proc"); }
  void TearDown() override {
    proc_.stop();
    if (!HasFailure()) remove_box_root(root_);
  }
  bool start(std::vector<std::string> args) {
    // Ports of its own, so it never meets another test's server.
    std::string box = root_ + "/box";
    ::mkdir(box.c_str(), 0755);
    std::ofstream(box + "/box.ini") << "p_http_port:" << free_tcp_port() << "\nhttp_port:" << free_tcp_port()
                                    << "\nrtsp_port:" << free_tcp_port() << "\n";
    args.insert(args.begin(), ENCODERD_BINARY);
    return proc_.start(args, {"ENCODERD_ROOT=" + root_}, root_ + ".out");
  }
  std::string root_;
  child_process proc_;
};

TEST_F(process_test, starts_logs_and_turns_cycles_in_host_mode) {
  ASSERT_TRUE(start({"-z", "-t", "0", "-w", "0"}));
  // A cycle set up: the capture loop has mapped the bitstream buffer (it then
  // runs until something asks for a restart).
  ASSERT_TRUE(proc_.wait_for_output("bsb_mem = ", 60000)) << proc_.output();
  std::string out = proc_.output();
  EXPECT_NE(out.find("Version: 1.46Usage:"), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[info \] date -s 2022\.03\.22-22:22:22\n)")))
      << out;

  // The main thread carries its name.
  bool named_main = false;
  std::string task_dir = "/proc/" + std::to_string(proc_.pid) + "/task";
  if (DIR* d = ::opendir(task_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (read_whole_file(task_dir + "/" + e->d_name + "/comm") == "main\n") named_main = true;
    }
    ::closedir(d);
  }
  EXPECT_TRUE(named_main);
  ASSERT_TRUE(proc_.running());

  // Nothing ran on this machine: the commands went to the journal.
  std::string journal = read_whole_file(root_ + "/commands.log");
  EXPECT_NE(journal.find("\ndate -s 2022.03.22-22:22:22\nhwclock -s --utc\n"), std::string::npos) << journal;
}

TEST(host_binary, cannot_reach_a_shell) {
  std::string symbols;
  ASSERT_EQ(run_and_capture({"nm", "-D", "--undefined-only", ENCODERD_BINARY}, symbols), 0);
  EXPECT_FALSE(std::regex_search(symbols, std::regex(R"(\b(system|popen|execve|execvp|execl|posix_spawn)(@|\b))")))
      << symbols;
}
