// Stream 0's MPEG-TS over SRT through the output manager: the box's listener
// serves an srt-live-transmit caller and the box's caller (the "srt" thread)
// pushes to an srt-live-transmit listener, both with the configured pass
// phrase; ffprobe reads the programme from what each peer received. A send
// that fails starts the listener over, and a caller that comes back is
// served again.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/file_util.h"
#include "outputs/cycle_steps.h"
#include "outputs/publish/srt_muxer.h"
#include "outputs/publish/srt_streams.h"
#include "tests/support/process.h"
#include "tests/udp_srt/stream0_fixture.h"
#include "tests/udp_srt/udp_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const char secret[] = "box passphrase 42";

// Collects what a peer relays to a UDP port while alive.
struct relay_sink {
  udp_receiver rx;
  bytes got;
  std::atomic<bool> on{true};
  std::thread thread{[this] {
    while (on) {
      bytes d = rx.receive(100);
      got.insert(got.end(), d.begin(), d.end());
    }
  }};
  bytes stop() {
    on = false;
    if (thread.joinable()) thread.join();
    return got;
  }
  ~relay_sink() { stop(); }
};


class srt_outputs : public stream0_outputs {};

TEST_F(srt_outputs, listener_and_caller_carry_the_stream_to_srt_live_transmit) {
  int listen_port, push_port;
  {
    udp_receiver a, b;  // two free UDP ports
    listen_port = a.port;
    push_port = b.port;
  }
  stream_config& s = group_cfg().streams[0];
  s.srt_enable = 1;
  s.srt_listener_uri = "srt://0.0.0.0:" + std::to_string(listen_port);
  s.srt_port = uint32_t(listen_port);
  s.srt_publish_enable = 1;
  s.srt_publish_uri = "srt://127.0.0.1:" + std::to_string(push_port);
  s.srt_key_enable = 1;
  s.srt_key = secret;

  relay_sink from_listener, from_caller;
  const std::string pass = std::string("passphrase=") + secret;
  child_process push_target;
  ASSERT_TRUE(push_target.start({"srt-live-transmit", "-a:no", "-t:30",
                                 "srt://:" + std::to_string(push_port) + "?mode=listener&" + pass,
                                 "udp://127.0.0.1:" + std::to_string(from_caller.rx.port)},
                                {}, root_ + "/listener.txt"));
  for (int i = 0; i < 100 && !udp_port_bound(push_port); ++i) std::this_thread::sleep_for(20ms);

  reset_flv_splitters();
  reset_fmp4_splitters();
  reset_hls_segment_buffers();
  muxer_start();
  ASSERT_TRUE(stream_srt_listener(0).listening());
  child_process viewer;
  ASSERT_TRUE(viewer.start({"srt-live-transmit", "-a:no", "-t:30",
                            "srt://127.0.0.1:" + std::to_string(listen_port) + "?" + pass,
                            "udp://127.0.0.1:" + std::to_string(from_listener.rx.port)},
                           {}, root_ + "/caller.txt"));
  for (int i = 0; i < 100 && stream_srt_listener(0).client_count() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stream_srt_listener(0).client_count(), 1u) << viewer.output();
  EXPECT_EQ(muxer_get_srt_state(0), -1);  // the caller connects after its first send fails

  feed(3, true);
  EXPECT_EQ(muxer_get_srt_state(0), 0) << push_target.output();
  std::this_thread::sleep_for(500ms);  // the peers' latency
  muxer_stop();
  EXPECT_EQ(muxer_get_srt_state(0), -1);
  EXPECT_FALSE(stream_srt_listener(0).listening());

  bytes viewed = from_listener.stop();
  bytes pushed = from_caller.stop();
  ASSERT_FALSE(viewed.empty()) << viewer.output();
  ASSERT_FALSE(pushed.empty()) << push_target.output();
  EXPECT_EQ(viewed.size() % 188, 0u);
  EXPECT_EQ(pushed.size() % 188, 0u);
  expect_programme(probe(save("viewed.ts", viewed)));
  expect_programme(probe(save("pushed.ts", pushed)));
}

// A receiver that stops reading and never lets the box drop late packets
// (tlpktdrop=0) fills the box's send buffer until the send fails. The
// listener then starts over: every receiver is dropped, and a viewer that
// comes back gets a playable stream again.
TEST_F(srt_outputs, after_a_failed_send_the_listener_starts_over_and_serves_a_caller_that_comes_back) {
  int port;
  {
    udp_receiver free_port;
    port = free_port.port;
  }
  stream_config& s = group_cfg().streams[0];
  s.srt_enable = 1;
  s.srt_listener_uri = "srt://:" + std::to_string(port);
  s.srt_port = uint32_t(port);
  const std::string uri = "srt://127.0.0.1:" + std::to_string(port);
  auto viewer_args = [&](const std::string& query, int sink_port) {
    return std::vector<std::string>{"srt-live-transmit", "-a:no", "-t:60", uri + query,
                                    "udp://127.0.0.1:" + std::to_string(sink_port)};
  };
  auto wait_clients = [](size_t n) {
    for (int i = 0; i < 100 && stream_srt_listener(0).client_count() != n; ++i) std::this_thread::sleep_for(50ms);
    return stream_srt_listener(0).client_count() == n;
  };

  reset_flv_splitters();
  reset_fmp4_splitters();
  reset_hls_segment_buffers();
  muxer_start();
  ASSERT_TRUE(stream_srt_listener(0).listening());
  relay_sink first_sink, frozen_sink;
  child_process first, frozen;
  ASSERT_TRUE(first.start(viewer_args("", first_sink.rx.port), {}, root_ + "/first.txt"));
  ASSERT_TRUE(wait_clients(1)) << first.output();
  ASSERT_TRUE(frozen.start(viewer_args("?tlpktdrop=0", frozen_sink.rx.port), {}, root_ + "/frozen.txt"));
  ASSERT_TRUE(wait_clients(2)) << frozen.output();
  feed(1, true);
  std::this_thread::sleep_for(500ms);  // the peers' latency
  ASSERT_FALSE(first_sink.stop().empty()) << first.output();

  // Null packets until a send fails; the frozen receiver's connection
  // times out after a few seconds of silence.
  ::kill(frozen.pid, SIGSTOP);
  std::vector<uint8_t> nulls(srt_max_message);
  for (size_t p = 0; p < nulls.size(); p += 188) {
    nulls[p] = 0x47;
    nulls[p + 1] = 0x1f;
    nulls[p + 2] = 0xff;
    nulls[p + 3] = 0x10;
  }
  const int listener_before = stream_srt_listener(0).listener_id();
  bool started_over = false;
  auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!started_over && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 100; ++i) srt_listener_send(0, nulls.data(), nulls.size());
    started_over = stream_srt_listener(0).listener_id() != listener_before;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(frozen.pid, SIGCONT);
  frozen.stop();
  ASSERT_TRUE(started_over) << "the listener was not opened again";
  EXPECT_TRUE(stream_srt_listener(0).listening());
  // Every receiver was dropped with it: the first viewer's connection ends.
  for (int i = 0; i < 100 && first.running(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first.running()) << first.output();

  relay_sink back_sink;
  child_process back;
  ASSERT_TRUE(back.start(viewer_args("", back_sink.rx.port), {}, root_ + "/back.txt"));
  ASSERT_TRUE(wait_clients(1)) << back.output();
  feed(2, true);
  std::this_thread::sleep_for(500ms);
  muxer_stop();
  bytes viewed = back_sink.stop();
  ASSERT_FALSE(viewed.empty()) << back.output();
  EXPECT_EQ(viewed.size() % 188, 0u);
  expect_programme(probe(save("back.ts", viewed)));
}

}  // namespace
