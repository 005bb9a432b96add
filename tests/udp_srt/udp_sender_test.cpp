// The paced UDP sender: its interval arithmetic, rate windows, queue, and the
// life of its pacing thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/config/config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "outputs/publish/udp_sender.h"
#include "outputs/publish/udp_sender_streams.h"
#include "platform/clock.h"
#include "tests/support/host_fixture.h"
#include "tests/udp_srt/udp_test_util.h"

namespace {

TEST(udp_pacing_interval, chunk_time_at_the_flow_in_64_bits) {
  struct row {
    uint32_t ts_once;
    int64_t flow_kbps;
    uint64_t interval_us;
  };
  const row rows[] = {
      {7, 6656, 1481},                // 10528000 / 6656 - 100
      {7, 0, 0},                      // no flow: no pacing
      {7, -3, 0},
      {7, 105280, 0},                 // exactly the chunk time of 100 µs
      {7, 200000, 0},                 // above it: no gap, never a wrapped huge one
      {7, 1, 10527900},
      {3000, 1, 4511999900ULL},       // ts_once x 1504000 beyond 32 bits
      {7, int64_t(1) << 40, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.ts_once << " x " << r.flow_kbps);
    EXPECT_EQ(udp_pacing_interval_us(r.ts_once, r.flow_kbps), r.interval_us);
  }
}

TEST(udp_schedule, bytes_take_their_time_at_the_flow) {
  EXPECT_EQ(udp_schedule_us(1316, 6656), 1581u);
  EXPECT_EQ(udp_schedule_us(752, 3000), 2005u);
  EXPECT_EQ(udp_schedule_us(375000, 3000), 1000000u);  // one second of a 3 Mbit/s flow
  EXPECT_EQ(udp_schedule_us(uint64_t(1) << 40, 1), (uint64_t(1) << 40) * 8000);
  EXPECT_EQ(udp_schedule_us(1316, 0), 0u);
  EXPECT_EQ(udp_schedule_us(1316, -1), 0u);
}

TEST(udp_stream_flow, mux_rate_else_twice_the_bit_rates) {
  EXPECT_EQ(udp_stream_flow(6656, 4000000, 128000), 6656000);
  EXPECT_EQ(udp_stream_flow(0, 4000000, 128000), 8256000);
  EXPECT_EQ(udp_stream_flow(0, 0, 0), 0);
  // Above what an int holds the flow is capped, never wrapped negative.
  EXPECT_EQ(udp_stream_flow(4000000, 0, 0), 2147483647);
  EXPECT_EQ(udp_stream_flow(0, int64_t(4294967) * 1000, 0), 2147483647);
}

TEST(rate_window, limits_only_once_more_than_capacity_datagrams_went_out) {
  rate_window w;
  w.capacity = 3;
  w.update(1000, 100000);
  w.update(1000, 110000);
  w.update(1000, 120000);
  EXPECT_EQ(w.rate, 0u);   // nothing has left the window yet
  w.update(1000, 130000);  // the fourth: the first leaves
  EXPECT_EQ(w.start_us, 100000u);
  EXPECT_EQ(w.sum, 3000u);
  EXPECT_EQ(w.rate, 3000u / 30);  // bytes per ms
  w.update(0, 160000);  // time passes without a datagram: the rate decays
  EXPECT_EQ(w.rate, 3000u / 60);
  w.update(0, 100000);  // the clock went back: the window starts over
  EXPECT_EQ(w.rate, 0u);
  EXPECT_EQ(w.sum, 0u);
  EXPECT_TRUE(w.samples.empty());
  EXPECT_EQ(w.start_us, 0u);
}

TEST(rate_window, spans_below_a_millisecond_are_not_rounded) {
  rate_window w;
  w.capacity = 3;
  for (uint64_t t : {0u, 1000u, 2000u, 3000u}) w.update(3948 / 3, 5000000 + t);
  EXPECT_EQ(w.rate, 3948u / 3);  // 3948 bytes over 3 ms
  w.update(1316, 5003500);  // 3948 bytes over 2.5 ms, not over 2 or 3
  EXPECT_EQ(w.rate, 3948u * 1000 / 2500);

  rate_window one;
  one.capacity = 1;
  one.update(500, 40);
  one.update(500, 40);  // the sample that left went at this very instant
  EXPECT_EQ(one.start_us, 40u);
  EXPECT_EQ(one.rate, 0u);
}

class udp_sender_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    box_cfg().ts_once = 7;
    box_cfg().udp_sock_buf_size = 1 << 20;
  }
  void TearDown() override {
    log_set_threshold(1);
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    host_fixture::TearDown();
  }

  static int threads_named(const char* name) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = read_whole_file(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (comm == std::string(name) + "\n") ++n;
    }
    closedir(d);
    return n;
  }

  // Waits until every pacing thread is asleep: it has then done with the
  // send it made (the thread reads the clock right after each send), so a
  // test may move a manual clock on.
  static void wait_for_pacing_thread_asleep() {
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      bool asleep = true;
      DIR* d = opendir("/proc/self/task");
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = std::string("/proc/self/task/") + e->d_name;
        if (read_whole_file(task + "/comm") != "udp_sender\n") continue;
        std::string stat = read_whole_file(task + "/stat");
        size_t end = stat.rfind(')');
        asleep = asleep && end != std::string::npos && stat.compare(end + 2, 1, "S") == 0;
      }
      closedir(d);
      if (asleep) return;
    }
  }

  udp_receiver rx_;
};

// A manual clock in force for one test; declared before the sender so that
// the pacing thread has ended before the clock goes.
struct steady_test_clock {
  platform::manual_clock clock;
  steady_test_clock() { platform::set_clock(&clock); }
  ~steady_test_clock() { platform::set_clock(nullptr); }
};

std::vector<uint8_t> datagram(int i, size_t n = 1316) {
  std::vector<uint8_t> d(n, uint8_t(i));
  d[0] = 0x47;
  return d;
}

TEST_F(udp_sender_test, without_a_flow_every_datagram_leaves_at_once) {
  udp_sender s;
  ASSERT_TRUE(s.open_socket(nullptr, 0));
  s.set_flow(0);
  s.start("127.0.0.1", rx_.port, 1);
  for (int i = 1; i <= 3; ++i) {
    auto d = datagram(i, 100 + size_t(i));
    s.push(d.data(), d.size());
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(rx_.receive(1000), d);
  }
  s.stop();
  EXPECT_EQ(s.socket().fd, -1);
}

TEST_F(udp_sender_test, with_a_flow_the_pacing_thread_sends_every_datagram_in_order) {
  udp_sender s;
  ASSERT_TRUE(s.open_socket(nullptr, 0));
  s.set_flow(20000000);
  s.start("127.0.0.1", rx_.port, 1);
  for (int i = 0; i < 40; ++i) {
    auto d = datagram(i);
    s.push(d.data(), d.size());
  }
  for (int i = 0; i < 40; ++i) ASSERT_EQ(rx_.receive(2000), datagram(i)) << i;
  s.stop();
}

TEST_F(udp_sender_test, a_host_name_is_resolved_at_start) {
  udp_sender s;
  ASSERT_TRUE(s.open_socket(nullptr, 0));
  s.start("localhost", rx_.port, 1);
  EXPECT_EQ(s.socket().address, "127.0.0.1");
  auto d = datagram(9, 64);
  s.push(d.data(), d.size());
  EXPECT_EQ(rx_.receive(1000), d);
  s.stop();
}

// Four groups of one to three digits up to 255 are an address as written,
// leading zeros and all; anything else is a name to look up.
TEST_F(udp_sender_test, a_dotted_quad_is_taken_as_written_and_anything_else_is_looked_up) {
  struct row {
    const char* given;
    const char* address;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.000.00.001", "127.000.00.001"},
      {"127.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.given);
    udp_sender s;
    ASSERT_TRUE(s.open_socket(nullptr, 0));
    s.start(r.given, rx_.port, 1);
    EXPECT_EQ(s.socket().address, r.address);
    s.stop();
  }
}

TEST_F(udp_sender_test, a_full_queue_drops_the_newest) {
  udp_sender s;
  ASSERT_TRUE(s.open_socket(nullptr, 0));
  s.set_flow(1000000);  // queued, and no thread drains it
  auto d = datagram(1, 188);
  for (size_t i = 0; i < udp_sender_queue_cap + 1; ++i) s.push(d.data(), d.size());
  EXPECT_EQ(s.queued(), udp_sender_queue_cap);
  s.stop();
  EXPECT_EQ(s.queued(), 0u);
}

TEST_F(udp_sender_test, the_thread_paces_at_the_flow_set_before_it_started) {
  std::string path = root_ + "/log.txt";
  fflush(stdout);
  int saved = dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  ::close(fd);
  log_set_threshold(2);
  {
    udp_sender s;
    ASSERT_TRUE(s.open_socket(nullptr, 0));
    s.set_flow(6656000);
    s.start("127.0.0.1", rx_.port, 1);
    s.stop();
  }
  log_set_threshold(1);
  fflush(stdout);
  dup2(saved, 1);
  ::close(saved);
  std::string out = read_whole_file(path);
  EXPECT_NE(out.find("flow_kbps:6656"), std::string::npos) << out;
  EXPECT_NE(out.find("interval_us:1481"), std::string::npos) << out;
}

TEST_F(udp_sender_test, quick_restarts_leave_one_pacing_thread) {
  udp_sender s;
  ASSERT_TRUE(s.open_socket(nullptr, 0));
  s.set_flow(0);  // the thread sleeps between looks at its queue
  for (int i = 0; i < 5; ++i) s.start("127.0.0.1", rx_.port, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(threads_named("udp_sender"), 1);
  for (int i = 0; i < 3; ++i) {
    s.stop();
    ASSERT_TRUE(s.open_socket(nullptr, 0));
    s.start("127.0.0.1", rx_.port, 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(threads_named("udp_sender"), 1);
  s.stop();
  // stop joins the thread before it closes the socket.
  EXPECT_FALSE(s.thread_running());
  EXPECT_EQ(threads_named("udp_sender"), 0);
  EXPECT_EQ(s.socket().fd, -1);
}

// A wall clock set back (a time set, NTP) while datagrams are paced: the
// next one still leaves on time and stop returns at once.
TEST_F(udp_sender_test, a_wall_clock_step_back_neither_silences_the_output_nor_holds_stop) {
  steady_test_clock installed;
  platform::manual_clock& clock = installed.clock;
  {
    udp_sender s;
    ASSERT_TRUE(s.open_socket(nullptr, 0));
    s.set_flow(4000000);
    s.start("127.0.0.1", rx_.port, 1);
    auto first = datagram(1);
    s.push(first.data(), first.size());
    EXPECT_EQ(rx_.receive(2000), first);
    wait_for_pacing_thread_asleep();

    clock.set_realtime_us(clock.realtime_us() - 30 * 1000000LL);
    clock.advance_ms(10);  // steady time goes on: the next datagram is due
    auto second = datagram(2);
    s.push(second.data(), second.size());
    EXPECT_EQ(rx_.receive(2000), second);

    auto third = datagram(3);
    s.push(third.data(), third.size());  // waits for steady time that does not come
    auto before = std::chrono::steady_clock::now();
    s.stop();
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(1)) << "stop held the caller";
    EXPECT_FALSE(s.thread_running());
  }
}

// Datagrams queued after an idle spell leave one interval apart on steady
// time, never as a burst that makes up for the idle time.
TEST_F(udp_sender_test, datagrams_after_an_idle_spell_leave_one_interval_apart) {
  steady_test_clock installed;
  platform::manual_clock& clock = installed.clock;
  const uint64_t interval = udp_pacing_interval_us(7, 4000);  // 2532 µs
  const int64_t chunk_time = 2632;                               // 1316 bytes at 4 Mbit/s
  udp_sender s;
  ASSERT_TRUE(s.open_socket(nullptr, 0));
  s.set_flow(4000000);
  s.start("127.0.0.1", rx_.port, 1);
  auto first = datagram(0);
  s.push(first.data(), first.size());
  ASSERT_EQ(rx_.receive(2000), first);
  wait_for_pacing_thread_asleep();

  clock.advance_ms(50);  // nothing to send for a while
  for (int i = 1; i <= 10; ++i) {
    auto d = datagram(i);
    s.push(d.data(), d.size());
  }
  // Steady time stands still: only the first of them may leave.
  EXPECT_EQ(rx_.receive(2000), datagram(1));
  EXPECT_TRUE(rx_.receive(200).empty()) << "a burst";
  for (int i = 2; i <= 10; ++i) {
    wait_for_pacing_thread_asleep();
    clock.advance_us(int64_t(interval) - 1);
    EXPECT_TRUE(rx_.receive(20).empty()) << "datagram " << i << " within the interval";
    clock.advance_us(chunk_time - int64_t(interval) + 1);
    EXPECT_EQ(rx_.receive(2000), datagram(i));
    EXPECT_TRUE(rx_.receive(20).empty()) << "more than one datagram after " << i;
  }
  s.stop();
}

TEST_F(udp_sender_test, stop_keeps_destination_and_a_restart_sends_again) {
  udp_sender s;
  ASSERT_TRUE(s.open_socket(nullptr, 0));
  s.start("127.0.0.1", rx_.port, 1);
  s.stop();
  auto d = datagram(3, 50);
  s.push(d.data(), d.size());  // no socket: nothing leaves
  EXPECT_TRUE(rx_.receive(100).empty());
  ASSERT_TRUE(s.open_socket(nullptr, 0));
  s.start("", rx_.port, 1);  // an unresolvable name keeps the previous destination
  EXPECT_EQ(s.socket().address, "127.0.0.1");
  s.push(d.data(), d.size());
  EXPECT_EQ(rx_.receive(1000), d);
  s.stop();
}

}  // namespace
