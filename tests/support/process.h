// Starting encoderd (or a peer program) from a test and reading what it prints.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct child_process {
  pid_t pid = -1;
  std::string output_path;  // stdout and stderr go here
  // Set once the process has been waited for; pid stays as it was until stop().
  mutable bool ended = false;
  mutable int end_status = 0;

  // Starts argv[0] with the extra environment entries ("NAME=value"), standard
  // input closed. Returns false when it could not be started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output);
  // Waits up to timeout_ms for text to appear in the output.
  bool wait_for_output(const std::string& text, int timeout_ms) const;
  // Asks cond every 100 ms for up to seconds; false at once when the process
  // has ended with cond still false.
  bool wait_for(const std::function<bool()>& cond, int seconds) const;
  std::string output() const;
  // What a failed test prints of the output: a sanitizer's report from its
  // first line (where the fault's kind and place are), else the last 6000
  // bytes.
  std::string output_for_a_failure() const;
  bool running() const;
  // SIGTERM, then SIGKILL after a grace period, unless it has ended; returns
  // the wait status.
  int stop();
  ~child_process() { stop(); }
};

// Runs a program to completion and returns its exit status (-1 when it could
// not run); stdout and stderr are appended to out.
// env: extra entries ("NAME=value") that replace inherited ones of the same name.
// How many times what occurs in text.
size_t count_of(const std::string& text, const std::string& what);
// The encoding cycles a box has begun, from its output: each begins with
// its "bsb_mem = " line.
size_t box_cycles_begun(const std::string& output);

int run_and_capture(const std::vector<std::string>& argv, std::string& out, int timeout_s = 60,
                    const std::vector<std::string>& env = {});
// The path of the running test program, for a test that runs itself again.
std::string this_program();

// A TCP port for a server on 127.0.0.1, free at the time of asking and
// handed to no other test running beside this one; the next three ports were
// free as well.
int free_tcp_port();
// One request line on the emulated board's control socket under a root
// ($root/run/emu.sock), as a person would send it; the reply line, or a text
// that says why there is none.
std::string emu_socket_request(const std::string& root, const std::string& line);
// Waits (up to seconds) until the emulated board under root has encoded every
// loop its streams asked for, so the process's memory no longer grows with
// them; false when it did not settle in time.
bool wait_for_board_loops(const std::string& root, int seconds);
// A UDP port on 127.0.0.1, handed out as free_tcp_port() hands out its ports.
int free_udp_port();
// Something has bound the UDP port (listed in /proc/net/udp or udp6).
bool udp_port_bound(int port);
// A TCP connection to 127.0.0.1:port is accepted.
bool tcp_port_answers(int port);

// A TCP connection to 127.0.0.1:port (-1 when refused), optionally non-blocking.
int loopback_connect(int port, bool nonblocking = false);
