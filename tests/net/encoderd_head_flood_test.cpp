// encoderd on a 64-place table, half of it held by idle keep-alives, flooded
// with new connections to its web port from a crowd of addresses, one
// connection from each in turn, as fast as they can be opened and each
// reopened as soon as the box ends it: some send nothing, some only part of
// a request head. A newcomer over HTTPS, whose handshake comes before its
// head, still plays the stream, and the operator still logs in over HTTPS,
// as a plain newcomer does; also with the box on two cores that busy loops
// share with it.
#include "tests/net/encoderd_run.h"
#include "tests/net/small_table.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Connections to port from 127.0.1.1 to 127.0.1.250 in turn, opening bytes
// sent on each, held by 8 threads of 24 each: more than the table holds, so
// every one opened makes the box end one, and each ended is opened again at
// once.
class head_flood {
 public:
  head_flood(int port, std::string opening) : port_(port), opening_(std::move(opening)) {
    for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { run(); });
  }
  ~head_flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  head_flood(const head_flood&) = delete;
  head_flood& operator=(const head_flood&) = delete;
  // Connections the box has ended so far.
  long ended() const { return ended_.load(); }

 private:
  void run() {
    constexpr size_t held_per_thread = 24;
    std::vector<pollfd> held;
    while (!stop_) {
      while (held.size() < held_per_thread && !stop_) {
        const std::string from = "127.0.1." + std::to_string(1 + next_address_++ % 250);
        int fd = loopback_connect_from(from, port_, true);
        if (fd < 0) break;
        if (!opening_.empty()) ::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
        held.push_back({fd, POLLIN, 0});
      }
      if (::poll(held.data(), held.size(), 10) <= 0) continue;
      for (size_t i = 0; i < held.size();) {
        char buf[4096];
        ssize_t n = held[i].revents ? ::recv(held[i].fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
        bool gone = held[i].revents && (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR));
        if (!gone) {
          ++i;
          continue;
        }
        ::close(held[i].fd);
        held[i] = held.back();
        held.pop_back();
        ++ended_;
      }
    }
    for (const pollfd& p : held) ::close(p.fd);
  }

  const int port_;
  const std::string opening_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> next_address_{0};
  std::atomic<long> ended_{0};
  std::vector<std::thread> threads_;
};

// The status of a GET of path over HTTPS from address with the curl options
// given, and the bytes of the body that came within 3 s.
struct https_answer {
  int status = 0;
  long bytes = 0;
};

https_answer https_get(int https_port, const std::string& address, const std::string& path,
                       const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-k", "-o", "/dev/null", "--max-time", "3", "-w",
                                   "%{http_code} %{size_download}", "--interface", address};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("https://127.0.0.1:" + std::to_string(https_port) + path);
  std::string out;
  run_and_capture(argv, out, 20);
  https_answer a;
  a.status = std::atoi(out.c_str());
  size_t blank = out.find(' ');
  if (blank != std::string::npos) a.bytes = std::atol(out.c_str() + blank + 1);
  return a;
}

// The calling thread kept to the first two cores it may run on while it
// lives, so that a program it starts runs there with every thread it
// starts; cores names them.
class on_two_cores {
 public:
  on_two_cores() {
    CPU_ZERO(&own_);
    if (::sched_getaffinity(0, sizeof own_, &own_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu)
      if (CPU_ISSET(cpu, &own_)) {
        CPU_SET(cpu, &two);
        cores.push_back(cpu);
      }
    if (cores.size() != 2 || ::sched_setaffinity(0, sizeof two, &two) != 0) cores.clear();
  }
  ~on_two_cores() { ::sched_setaffinity(0, sizeof own_, &own_); }
  on_two_cores(const on_two_cores&) = delete;
  on_two_cores& operator=(const on_two_cores&) = delete;
  std::vector<int> cores;  // empty: not kept to two

 private:
  cpu_set_t own_;
};

// A busy loop of our own on one core, stopped by its pid.
struct busy_loop {
  child_process proc;
  explicit busy_loop(int cpu) {
    proc.start({"taskset", "-c", std::to_string(cpu), "sh", "-c", "while :; do :; done"}, {}, "/dev/null");
  }
  ~busy_loop() { proc.stop(); }
};

}  // namespace

TEST(encoderd_head_flood, https_clients_get_in_through_a_flood_of_heads_from_many_addresses) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  struct flood_row {
    const char* what;
    std::string opening;
  };
  const flood_row rows[] = {
      {"silent connections", ""},
      {"connections that send part of a request head", "GET /0.ts HTTP/1.1\r\nHost: box\r\n"},
  };
  for (bool beside_busy_loops : {false, true}) {
    SCOPED_TRACE(beside_busy_loops ? "the box on two cores beside two busy loops" : "the box on every core");
    const int https_port = free_tcp_port();
    encoderd_run box;
    std::vector<int> cores;
    {
      std::unique_ptr<on_two_cores> kept;
      if (beside_busy_loops) {
        kept = std::make_unique<on_two_cores>();
        ASSERT_EQ(kept->cores.size(), 2u);
        cores = kept->cores;
      }
      ASSERT_TRUE(start_box(box, "https_enable:1\nhttps_port:0\n", "/0.ts", {"-s", std::to_string(https_port)}))
          << box.proc.output();
    }
    box.put_web_file("small.js", "var small = 1;\n");
    std::list<busy_loop> loops;
    for (int cpu : cores) loops.emplace_back(cpu);
    const https_answer unflooded = https_get(https_port, "127.0.0.8", "/0.ts");
    ASSERT_EQ(unflooded.status, 200) << box.proc.output();
    ASSERT_GT(unflooded.bytes, 0);
    // Idle keep-alives of two addresses, each holding its share, hold half
    // the table: the heads have the other half.
    const connection_caps caps = connection_caps_for(uint64_t(nofile));
    const int idle_held = 2 * caps.per_address;
    crowd idle(box.http_port, {"127.0.0.2", "127.0.0.3"}, caps.per_address,
               {"GET /small.js HTTP/1.1\r\nHost: box\r\n\r\n"});
    for (const flood_row& row : rows) {
      SCOPED_TRACE(row.what);
      const size_t from = box.proc.output().size();
      head_flood flood(box.http_port, row.opening);
      // The table holds what the crowds hold and the flood's heads, and the
      // box ends those as fast as they come.
      const table_wait held = wait_for_table(box, from, [&](const table_report& r) {
        return r.anonymous == idle_held && r.heads >= table_size - idle_held - 1;
      });
      ASSERT_TRUE(held.found) << held.seen;
      ASSERT_TRUE(box.proc.wait_for([&] { return flood.ended() > 10 * table_size; }, 30)) << flood.ended();
      const long ended_before = flood.ended();
      int https_plays = 0, operator_logins = 0, plain_plays = 0;
      for (int i = 0; i < 5; ++i) {
        const https_answer viewer = https_get(https_port, "127.0.0.8", "/0.ts");
        https_plays += viewer.status == 200 && viewer.bytes > 0;
        operator_logins +=
            https_get(https_port, operator_address, "/get_sys", {"--basic", "-u", "owner:s3cret-Pw"}).status == 200;
        plain_plays += web_newcomer_plays(box);
      }
      // The flood went on all along: many times the table was ended meanwhile.
      EXPECT_GT(flood.ended() - ended_before, 10L * table_size);
      EXPECT_GE(https_plays, 4);
      EXPECT_GE(operator_logins, 4);
      EXPECT_GE(plain_plays, 4);
    }
    loops.clear();
    EXPECT_TRUE(box.proc.running());
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box.proc.output_for_a_failure();
  }
}
