// The whole process in host mode, its TS stream watched by a viewer while the
// web setters commit one change after another on a board whose flash is slow
// to sync: the stream keeps its pace, however long a commit's box.ini takes.
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reads the HTTP TS stream as a viewer does and notes when each piece of it
// arrives.
class ts_arrivals {
 public:
  bool start(int port) {
    fd_ = loopback_connect(port);
    if (fd_ < 0) return false;
    timeval t{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    const std::string get = "GET /0.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, get.data(), get.size(), MSG_NOSIGNAL) != ssize_t(get.size())) return false;
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_.load()) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += size_t(n);
        times_.push_back(steady_clock::now());
      }
    });
    return true;
  }
  ~ts_arrivals() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  size_t bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  // The longest wait between two arrivals from `from` until `to`.
  milliseconds largest_gap(steady_clock::time_point from, steady_clock::time_point to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    steady_clock::time_point last = from;
    milliseconds gap{0};
    for (auto t : times_) {
      if (t < from) continue;
      if (t > to) break;
      gap = std::max(gap, std::chrono::duration_cast<milliseconds>(t - last));
      last = t;
    }
    return std::max(gap, std::chrono::duration_cast<milliseconds>(to - last));
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  size_t bytes_ = 0;
  std::vector<steady_clock::time_point> times_;
};

using commits_beside_stream = box_process_fixture;

TEST_F(commits_beside_stream, the_ts_stream_keeps_its_pace_while_setters_wait_for_a_slow_flash) {
  ASSERT_TRUE(start_box("640 360 30 p hdmi 1 48000",
                        std::string(small_h264_stream0_ini) + "g0_s0_http_ts_enable:1\n", free_tcp_port()))
      << proc_.output();
  constexpr int sync_ms = 1000;
  ASSERT_EQ(emu_socket_request(root_, "flash sync " + std::to_string(sync_ms)), "ok flash sync 1000 ms");

  ts_arrivals ts;
  ASSERT_TRUE(ts.start(http_));
  const auto flowing_until = steady_clock::now() + std::chrono::seconds(60);
  while (ts.bytes() < 200000 && steady_clock::now() < flowing_until) std::this_thread::sleep_for(milliseconds(100));
  ASSERT_GE(ts.bytes(), 200000u) << "the TS stream flows";

  // Without setters.
  const auto quiet_from = steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto quiet_to = steady_clock::now();

  // A setter commit every 50 ms, each changing the record, so box.ini is
  // written and synced every time.
  const std::string commands_log = "/commands.log";
  const size_t syncs_before = count_of(file(commands_log), "\nsync\n");
  std::atomic<bool> stop{false};
  std::atomic<int> succeeded{0};
  std::thread setter([&] {
    for (int n = 0; !stop.load(); ++n) {
      std::string value = n % 2 ? "5001" : "5000";
      if (request("/set_adv", "net_packet_drop_threshold=" + value) == "succeed") ++succeeded;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  const auto busy_from = steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const auto busy_to = steady_clock::now();
  stop.store(true);
  setter.join();

  EXPECT_GE(succeeded.load(), 3);
  EXPECT_GE(count_of(file(commands_log), "\nsync\n") - syncs_before, 3u) << "each commit synced the flash";
  const milliseconds quiet = ts.largest_gap(quiet_from, quiet_to);
  const milliseconds busy = ts.largest_gap(busy_from, busy_to);
  // A frame that waited for a commit would wait for the flash's sync.
  EXPECT_LT(busy.count(), quiet.count() + sync_ms / 2)
      << "largest gap between TS arrivals: " << quiet.count() << " ms without setters, " << busy.count()
      << " ms with a setter committing every 50 ms and a " << sync_ms << " ms sync";
}

}  // namespace
