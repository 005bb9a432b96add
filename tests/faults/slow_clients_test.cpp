// Clients that hold the box up on purpose: one that stops reading its stream,
// one that sends its request head a byte a second. Each is dealt with on its
// own; the other clients are served and play on without a gap.
#include "tests/faults/fault_box.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The HTTP status of a GET by curl, 0 when no reply came.
int curl_status(const std::string& url) {
  std::string out;
  run_and_capture({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url}, out, 10);
  return std::atoi(out.c_str());
}

class slow_clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    box = new fault_box;
    // A thick stream, so a client that stops reading is soon far behind.
    if (!box->start("g0_s0_venc_codec:96\ng0_s0_http_ts_enable:1\ng0_s0_venc_bitrate:12000\n")) {
      std::string out = box->proc.output();
      ADD_FAILURE() << "encoderd did not start: " << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    }
  }
  static void TearDownTestSuite() {
    delete box;
    box = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(box && box->proc.running());
    dir_ = make_temp_dir("faults-slow");
  }
  void TearDown() override {
    if (!HasFailure()) remove_tree(dir_);
  }

  // Decodes what a reader kept: enough pictures and no step of two frame
  // times or more between them.
  void expect_played_without_gap(const stream_reader& reader, const std::string& name) {
    std::string file = dir_ + "/" + name + ".ts";
    std::ofstream(file, std::ios::binary) << reader.body();
    std::vector<double> times = decoded_frame_times(file);
    ASSERT_GT(times.size(), 100u) << name << ": too few pictures from " << reader.bytes() << " bytes";
    EXPECT_LT(largest_step_in_frames(times), 1.9) << name << ": " << times.size() << " pictures over "
                                                  << times.back() - times.front() << " s";
    EXPECT_LT(reader.longest_silence_ms(), 3000) << name;
    EXPECT_FALSE(reader.closed_by_peer()) << name;
  }

  static fault_box* box;
  std::string dir_;
};

fault_box* slow_clients::box = nullptr;

TEST_F(slow_clients, a_client_that_stops_reading_falls_behind_alone) {
  stream_reader healthy(box->http_port, "/0.ts");
  stream_reader stuck(box->http_port, "/0.ts", 4096);
  std::this_thread::sleep_for(2s);
  stuck.pause(true);
  size_t healthy_before = healthy.bytes();
  std::this_thread::sleep_for(30s);
  size_t stalled_span = healthy.bytes() - healthy_before;
  // What waits for the stuck client: the service's queue limit (3 MiB) and
  // the kernel's buffers; the stream during the stall must be well past it.
  ASSERT_GT(stalled_span, size_t(12) << 20) << "the stream is too thin to show the limit";
  stuck.pause(false);
  std::this_thread::sleep_for(4s);
  healthy.stop();
  stuck.stop();

  expect_played_without_gap(healthy, "healthy");
  // Dropped, or what it missed was dropped instead of kept for it.
  EXPECT_TRUE(stuck.closed_by_peer() || stuck.bytes() + (size_t(4) << 20) < healthy.bytes())
      << "the stuck client got " << stuck.bytes() << " of " << healthy.bytes() << " bytes";
}

TEST_F(slow_clients, a_head_sent_a_byte_a_second_holds_up_no_one) {
  stream_reader player(box->http_port, "/0.ts");
  int fd = loopback_connect(box->http_port);
  ASSERT_GE(fd, 0);
  const std::string head = "GET /get_version HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: one-byte-a-second\r\n\r\n";
  size_t sent = 0;
  bool closed = false;
  int served = 0, asked = 0;
  while (sent < head.size() && !closed) {
    if (::send(fd, head.data() + sent, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    ++sent;
    // Others are answered meanwhile (a 401 is an answer too).
    ++asked;
    if (curl_status(box->url("/get_version")) != 0) ++served;
    auto next = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < next && !closed) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      std::this_thread::sleep_for(50ms);
    }
  }
  ::close(fd);
  player.stop();
  EXPECT_EQ(served, asked);
  // The head limit ends the slow connection before its head is complete.
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
  EXPECT_LT(sent, head.size());
  expect_played_without_gap(player, "player");
}

}  // namespace
