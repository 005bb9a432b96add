// A box whose exit signals cannot be read from a descriptor (the kernel or a
// sandbox refuses signalfd) still stops on SIGTERM, in order, and the exit
// still wins over a reboot under way. The refusal comes from a seccomp filter
// set before the program starts, so the program runs as it always does.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set in the copy of this test program that turns into the box; holds the
// RTSP port to give it.
constexpr const char* refused_marker = "ENCODERD_TEST_SIGNALFD_REFUSED";

// Every signalfd call of this process and what it runs fails with EMFILE,
// as when the descriptor table is full.
bool refuse_signal_descriptors() {
#if defined(__x86_64__)
  constexpr uint32_t arch = AUDIT_ARCH_X86_64;
  constexpr uint32_t old_call = __NR_signalfd;
#elif defined(__aarch64__)
  constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
  constexpr uint32_t old_call = __NR_signalfd4;  // the only one there is
#else
  return false;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_signalfd4, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, old_call, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// This program again, which sets the filter and becomes the box.
bool start_refused_box(child_process& box, const std::string& root, int rtsp_port) {
  return box.start({this_program(), "--gtest_filter=exit_without_signal_descriptor.*"},
                   {std::string(refused_marker) + "=" + std::to_string(rtsp_port), "ENCODERD_ROOT=" + root},
                   root + ".out");
}

TEST(exit_without_signal_descriptor, sigterm_stops_the_box_and_wins_over_a_reboot) {
  if (const char* port = std::getenv(refused_marker)) {
    ASSERT_TRUE(refuse_signal_descriptors()) << "no seccomp filter could be set";
    std::fflush(nullptr);
    ::execl(ENCODERD_BINARY, ENCODERD_BINARY, "-t", port, "-w", "0", static_cast<char*>(nullptr));
    FAIL() << "exec " << ENCODERD_BINARY;
  }
  struct row {
    const char* name;
    bool reboot_first;  // a reboot asked for over the web API, waiting out its delay
  } rows[] = {{"an idle box", false}, {"a reboot under way", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string root = make_temp_dir("no-signalfd");
    const int http_port = free_tcp_port();
    std::filesystem::create_directories(root + "/box");
    ASSERT_TRUE(write_whole_file(root + "/box/box.ini", "p_http_port:" + std::to_string(http_port) +
                                                            "\nhttp_port:" + std::to_string(free_tcp_port()) +
                                                            "\nrtsp_port:" + std::to_string(free_tcp_port()) +
                                                            "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n"));
    child_process box;
    ASSERT_TRUE(start_refused_box(box, root, free_tcp_port()));
    ASSERT_TRUE(box.wait_for([&] { return box_cycles_begun(box.output()) >= 1; }, 120)) << box.output_for_a_failure();
    ASSERT_NE(box.output().find("exit signals cannot be read"), std::string::npos)
        << "signalfd was not refused: the test proves nothing\n" << box.output_for_a_failure();
    if (r.reboot_first) {
      std::string reply;
      run_and_capture({"curl", "-s", "--max-time", "20", "-u", "admin:pw",
                       "http://127.0.0.1:" + std::to_string(http_port) + "/reboot"},
                      reply, 30);
      ASSERT_EQ(reply, "succeed");
      ASSERT_TRUE(box.wait_for([&] { return read_whole_file(root + "/run/emu.log").find("reboot in ") !=
                                            std::string::npos; },
                               20))
          << box.output_for_a_failure();
    }
    ::kill(box.pid, SIGTERM);
    // A liveness bound, not a measure.
    ASSERT_TRUE(box.wait_for([&] { return !box.running(); }, 120))
        << "still running two minutes after SIGTERM\n" << box.output_for_a_failure();
    EXPECT_TRUE(WIFEXITED(box.end_status) && WEXITSTATUS(box.end_status) == 0)
        << "wait status " << box.end_status << "\n" << box.output_for_a_failure();
    const std::string out = box.output();
    EXPECT_NE(out.find("signal 15: stopping"), std::string::npos) << box.output_for_a_failure();
    EXPECT_NE(out.find("] stopped"), std::string::npos) << box.output_for_a_failure();
    const std::string board = read_whole_file(root + "/run/emu.log");
    EXPECT_EQ(board.find("box comes back"), std::string::npos) << board;
    if (!::testing::Test::HasFailure()) remove_box_root(root);
  }
}

}  // namespace
