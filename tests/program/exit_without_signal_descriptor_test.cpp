// A box whose exit signals cannot be read from a descriptor (the kernel or a
// sandbox refuses signalfd) still stops on SIGTERM, in order, and the exit
// still wins over a reboot under way. The refusal comes from a seccomp filter
// set before the program starts, so the program runs as it always does.
#include "core/file_util.h"
#include "core/reboot.h"
#include "program/process_end.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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

// What became of a SIGTERM that the watcher had taken from the kernel when a
// reboot came back, as the exit status of the process it happened in.
enum signal_fate {
  exit_won = 0,
  came_back_with_the_signal_pending = 1,
  came_back_with_the_signal_lost = 2,
  no_seccomp_filter = 3,
  no_exit_taken = 4,
};

const char* fate_name(int status) {
  switch (status) {
    case exit_won: return "the exit won";
    case came_back_with_the_signal_pending: return "the reboot came back, the signal pending for the new image";
    case came_back_with_the_signal_lost: return "the reboot came back and the signal was lost";
    case no_seccomp_filter: return "no seccomp filter could be set";
    case no_exit_taken: return "no exit was taken";
  }
  return "unknown";
}

// The state letter of one of this process's threads, '?' when unknown.
char thread_state(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Runs in a process of its own: the watcher, with no descriptor for the
// signals, takes a SIGTERM, and right then the board's reboot delay ends and
// the box comes back, here a process end whose status says whether the
// signal would have reached the new image.
[[noreturn]] void take_a_signal_as_a_reboot_comes_back() {
  if (!refuse_signal_descriptors()) ::_exit(no_seccomp_filter);
  hold_exit_signals();
  set_exit_signal_taken_hook_for_tests([](int) {
    std::atomic<long> tid{0};
    std::thread([&tid] {
      tid = long(::syscall(SYS_gettid));
      complete_reboot([] {
        sigset_t pending;
        ::sigpending(&pending);
        ::_exit(sigismember(&pending, SIGTERM) ? came_back_with_the_signal_pending : came_back_with_the_signal_lost);
      });
    }).detach();
    // Until the reboot has come back (which ends this process) or waits for
    // the watcher (a liveness bound).
    for (int i = 0; i < 10000 && (tid == 0 || thread_state(tid) != 'S'); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  start_exit_watcher();
  ::kill(::getpid(), SIGTERM);
  for (int i = 0; i < 20000 && !exit_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::_exit(exit_requested() ? exit_won : no_exit_taken);
}

TEST(exit_without_signal_descriptor, a_signal_taken_as_a_reboot_comes_back_is_an_exit_taken) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) take_a_signal_as_a_reboot_comes_back();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), exit_won) << fate_name(WEXITSTATUS(status));
}

}  // namespace
