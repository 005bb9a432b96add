// The capture loop driven by scripted descriptors of the emulated driver.
#include "capture/audio_path.h"
#include "capture/bitstream_capture.h"
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/frame_router.h"
#include "capture/frame_sink.h"
#include "core/codec/nal_scan.h"
#include "core/startup_gate.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/clock.h"
#include "platform/iav.h"
#include "tests/support/host_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <thread>

using namespace platform;

namespace {

// Runs the capture loop against the emulated driver and checks which frames reach the outputs
// sink, in what order and with which bytes. In most tests the loop has its own thread: the test
// pushes descriptors, waits for the driver to count them as released, stops the loop and then
// reads the recorded frames. The recording sink writes from the loop's thread, so the recorded
// list is shared under a mutex. The set-up failure and early restart tests call the capture
// function directly, because there it must return by itself.
struct seen_frame {
  int stream, codec, kind;
  uint64_t pts;
  std::vector<uint8_t> data;
};

std::mutex seen_mutex;
std::vector<seen_frame> seen;

// The bytes are copied, so a recorded frame stays readable after the callback has returned and the
// ring space has been used again.
void record(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  std::lock_guard<std::mutex> lock(seen_mutex);
  seen.push_back({stream, codec, kind, pts, std::vector<uint8_t>(data, data + length)});
}

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each unit carries its own start code, so joining them with cat gives a stream that can be split
// into units again.
const bytes sps{0, 0, 0, 1, 0x67, 0x42, 0xc0}, pps{0, 0, 0, 1, 0x68, 0xce}, sei{0, 0, 0, 1, 0x06, 0x05, 0x80};
const bytes idr{0, 0, 0, 1, 0x65, 0x88, 0x84}, slice{0, 0, 0, 1, 0x41, 0x9a, 0x02};

// The sink, the audio steps, the driver and the recorded list are global to the process. SetUp
// therefore saves or clears them, and TearDown puts the saved ones back for the next test.
class capture_loop_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::driver::instance().reset(64 * 1024);
    emu::driver::instance().set_stream_state(0, iav_stream_encoding);
    saved_steps_ = audio_path();
    // Taken by value before the recording sink goes in; a pointer would show the replacement by
    // the time TearDown restores it.
    saved_outputs_ = *current_frame_sink(frame_sink_place::outputs);
    audio_path() = audio_path_steps{};
    frame_sink outputs;
    outputs.video = record;
    // The jpeg callback has one more parameter, a shared buffer, than record takes; the lambda
    // drops it so that both kinds of frame land in the same list.
    outputs.jpeg = [](int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                      const varn::shared_buffer*) { record(stream, codec, data, length, kind, pts); };
    install_frame_sink(frame_sink_place::outputs, outputs);
    startup_gate.store(false);
    startup_frame_count.store(100);
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.clear();
  }
  // The loop is stopped first because its thread still uses the sink and the driver restored
  // below. This also covers a test left early by a failed ASSERT: destroying a joinable
  // std::thread would end the process.
  void TearDown() override {
    stop();
    audio_path() = saved_steps_;
    install_frame_sink(frame_sink_place::outputs, saved_outputs_);
    emu::driver::instance().reset();
    host_fixture::TearDown();
  }

  // The cycle is begun on the calling thread, so a later stop() cannot overtake it. The wait for
  // capture_running lasts about a second at most (500 x 2 ms) and reports nothing itself if that
  // runs out.
  void start() {
    capture_begin_cycle();
    loop_ = std::thread([this] { ran_ = capture_encoded_streams(capture_running); });
    for (int i = 0; i < 500 && !capture_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // May be called twice, by the test and again by TearDown: after the join the thread is no longer
  // joinable. The restart request is what makes the loop return, and once joined it records
  // nothing more.
  void stop() {
    if (!loop_.joinable()) return;
    restart_streams();
    loop_.join();
  }

  // The defaults describe a picture made of a single slice. Tests that care where the data lies in
  // the ring pass an offset.
  void push(uint32_t stream, uint32_t type, uint32_t flags, const bytes& data, uint64_t pts, uint8_t slice_id = 0,
            uint8_t slice_num = 1, int64_t offset = -1) {
    emu::frame_desc d;
    d.stream = stream;
    d.type = type;
    d.flags = flags;
    d.size = uint32_t(data.size());
    d.slice_id = slice_id;
    d.slice_num = slice_num;
    d.pts = pts;
    emu::driver::instance().push_descriptor(d, data.data(), offset);
  }

  // Waits until the driver has had `released` descriptors back.
  bool wait_released(uint64_t released) {
    // Gives up after about two seconds. The count is not cleared when the loop is started again,
    // so callers pass the total of the whole test.
    for (int i = 0; i < 1000; ++i) {
      if (emu::driver::instance().counters().released >= released) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Returns a copy made under the lock, so the caller can index it without holding the mutex.
  std::vector<seen_frame> frames() {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return seen;
  }

  audio_path_steps saved_steps_;
  frame_sink saved_outputs_;
  std::thread loop_;
  bool ran_ = false;
};

TEST_F(capture_loop_test, key_picture_gives_parameter_sets_then_the_whole_access_unit) {
  start();
  bytes key = cat({sps, pps, sei, idr});
  push(0, iav_stream_type_h264, 1, key, 9000);
  push(0, iav_stream_type_h264, 2, slice, 12000);
  push(0, iav_stream_type_h264, 2, slice, 15000);  // delivers the picture before it
  ASSERT_TRUE(wait_released(3));
  stop();
  auto f = frames();
  // Three descriptors give three frames: the parameter sets split off the key picture, the key
  // picture itself and the slice at 12000. The slice at 15000 is still pending at the stop and is
  // not delivered.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].kind, frame_kind_parameter_sets);
  EXPECT_EQ(f[0].data, cat({sps, pps}));
  EXPECT_EQ(f[0].pts, 9000u);
  EXPECT_EQ(f[1].kind, frame_kind_key);
  EXPECT_EQ(f[1].data, key);
  EXPECT_EQ(f[1].codec, codec_id_h264);
  EXPECT_EQ(f[2].kind, frame_kind_delta);
  EXPECT_EQ(f[2].pts, 12000u);
}

TEST_F(capture_loop_test, slices_are_joined_and_wrapped_pieces_read_straight_through) {
  // SetUp marks only stream 0 as encoding.
  emu::driver::instance().set_stream_state(1, iav_stream_encoding);
  start();
  uint64_t ring = emu::driver::instance().bsb_length();
  // 32 bytes in all: with the offset ring - 10, ten bytes lie at the end of the ring and 22 at its
  // start. The offsets 40, 80 and 120 of the later pieces stay clear of those 22.
  bytes h265_key = cat({{0, 0, 0, 1, 0x40, 0x01}, {0, 0, 0, 1, 0x42, 0x01}, {0, 0, 0, 1, 0x44, 0x01},
                        {0, 0, 0, 1, 0x4e, 0x01, 0x05}, {0, 0, 0, 1, 0x26, 0x01, 0xaf}});
  bytes second{0, 0, 0, 1, 0x26, 0x01, 0x33, 0x44, 0x55, 0x66};
  // The first slice straddles the end of the ring.
  push(1, iav_stream_type_h265, 1, h265_key, 100, 0, 2, int64_t(ring - 10));
  push(1, iav_stream_type_h265, 1, second, 100, 1, 2, 40);
  push(1, iav_stream_type_h265, 2, {0, 0, 0, 1, 0x02, 0x01, 0x11}, 200, 0, 1, 80);
  push(1, iav_stream_type_h265, 2, {0, 0, 0, 1, 0x02, 0x01, 0x22}, 300, 0, 1, 120);
  ASSERT_TRUE(wait_released(4));
  stop();
  auto f = frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].kind, frame_kind_parameter_sets);
  // The first three units, 6 bytes each; the fourth, of 7 bytes, belongs to the key picture only.
  EXPECT_EQ(f[0].data.size(), 18u);
  EXPECT_EQ(f[1].kind, frame_kind_key);
  EXPECT_EQ(f[1].stream, 1);
  EXPECT_EQ(f[1].codec, codec_id_h265);
  EXPECT_EQ(f[1].data, cat({h265_key, second}));
  EXPECT_EQ(f[2].pts, 200u);
}

TEST_F(capture_loop_test, mjpeg_no_data_and_selector_rules) {
  emu::driver::instance().set_stream_state(5, iav_stream_encoding);
  start();
  bytes jpeg{0xff, 0xd8, 1, 2, 3, 0xff, 0xd9};
  push(5, iav_stream_type_mjpeg, 1, jpeg, 10);
  push(0, iav_stream_type_h264, 2 | 0x8, slice, 20);  // no data: released, nothing delivered
  push(5, iav_stream_type_mjpeg, 1, jpeg, 30);
  // The first three descriptors must be finished before the selector changes, or they could be
  // judged by the new rule.
  ASSERT_TRUE(wait_released(3));
  // Selector 255: the last slice starts the picture, so earlier slices join
  // the picture before.
  emu::driver::instance().set_slice_selector(0, 255);
  push(0, iav_stream_type_h264, 2, {0, 0, 0, 1, 0x41, 0xa1}, 40, 0, 2);
  push(0, iav_stream_type_h264, 2, {0, 0, 0, 1, 0x41, 0xa2}, 40, 1, 2);
  push(0, iav_stream_type_h264, 2, {0, 0, 0, 1, 0x41, 0xb1}, 50, 0, 2);
  push(0, iav_stream_type_h264, 2, {0, 0, 0, 1, 0x41, 0xb2}, 50, 1, 2);
  push(5, iav_stream_type_mjpeg, 1, jpeg, 60);
  ASSERT_TRUE(wait_released(8));
  stop();
  auto f = frames();
  // Eight descriptors, four frames: one held no data, three h264 slices were joined to the picture
  // before them, and the jpeg at 60 only pushed out the picture at 50.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].kind, frame_kind_mjpeg);
  EXPECT_EQ(f[0].codec, codec_id_mjpeg);
  EXPECT_EQ(f[0].data, jpeg);
  EXPECT_EQ(f[1].pts, 30u);
  // The jpeg at 30 took the first h264 slice as a continuation; then the
  // picture started by slice 1 of pts 40 took slice 0 of pts 50.
  EXPECT_EQ(f[1].data, cat({jpeg, {0, 0, 0, 1, 0x41, 0xa1}}));
  // A joined picture keeps the time of the slice that started it, even though its second slice
  // came with 50.
  EXPECT_EQ(f[2].pts, 40u);
  EXPECT_EQ(f[2].data, cat({{0, 0, 0, 1, 0x41, 0xa2}, {0, 0, 0, 1, 0x41, 0xb1}}));
  EXPECT_EQ(f[3].pts, 50u);
}

TEST_F(capture_loop_test, pending_picture_does_not_reach_the_next_loop) {
  start();
  push(0, iav_stream_type_h264, 1, cat({sps, pps, sei, idr}), 1000);
  ASSERT_TRUE(wait_released(1));
  stop();
  EXPECT_EQ(frames().size(), 1u);  // the parameter sets; the picture was pending
  start();
  push(0, iav_stream_type_h264, 2, slice, 2000, 1, 2);  // continuation: nothing is pending
  push(0, iav_stream_type_h264, 2, slice, 3000);
  push(0, iav_stream_type_h264, 2, slice, 4000);
  ASSERT_TRUE(wait_released(4));
  stop();
  auto f = frames();
  // The list is not cleared between the two loops, so the first entry is the earlier parameter
  // sets. The continuation at 2000 is dropped, and 4000 delivers 3000.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].pts, 3000u);
  EXPECT_EQ(f[1].data, slice);
}

TEST_F(capture_loop_test, driver_errors_are_retried_and_set_up_failures_end_the_cycle) {
  // Armed before the loop starts, so its first two descriptor queries fail and it has to carry on
  // to see any picture.
  emu::driver::instance().fail_request(IAV_IOC_QUERY_DESC, EIO, 2);
  emu::driver::instance().fail_request(IAV_IOC_RELEASE_FRAMEDESC, EIO, 1);
  stdout_capture taken;
  start();
  push(0, iav_stream_type_mjpeg, 1, {0xff, 0xd8, 0xff, 0xd9}, 1);
  push(0, iav_stream_type_mjpeg, 1, {0xff, 0xd8, 0xff, 0xd9}, 2);
  push(0, iav_stream_type_mjpeg, 1, {0xff, 0xd8, 0xff, 0xd9}, 3);
  ASSERT_TRUE(wait_released(2));  // the first release failed, the next two went through
  stop();
  std::string out = taken.text();
  EXPECT_NE(out.find("[error] IAV_IOC_QUERY_DESC"), std::string::npos) << out;
  // The third picture is pending at the stop; the other two arrived, so the failed release cost no
  // frame.
  EXPECT_EQ(frames().size(), 2u);

  // arrange arms one failure just before the cycle that is to meet it. A null log means that no
  // message is checked, only the result and the cleared running flag.
  struct {
    const char* name;
    void (*arrange)();
    const char* log;
  } failures[] = {
      {"device", [] { emu::driver::instance().fail_open(ENODEV); }, nullptr},
      {"memblock", [] { emu::driver::instance().fail_request(IAV_IOC_QUERY_MEMBLOCK, EIO); }, "map bsb failed"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    c.arrange();
    stdout_capture taken;
    capture_begin_cycle();
    EXPECT_FALSE(capture_encoded_streams(capture_running));
    std::string log = taken.text();
    // std::string::find must not be given a null pointer.
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    EXPECT_FALSE(capture_running.load());
  }
}

TEST_F(capture_loop_test, restart_during_set_up_ends_the_cycle_before_capture) {
  capture_begin_cycle();
  restart_streams();  // asked while the encoder was being set up
  stdout_capture taken;
  // Runs on the test's own thread: if the earlier request were forgotten, this call would not
  // return. The result is true because a restart is not a set-up failure.
  EXPECT_TRUE(capture_encoded_streams(capture_running));
  std::string out = taken.text();
  EXPECT_FALSE(capture_running.load());
  EXPECT_NE(out.find("stop encoded stream capture 0"), std::string::npos);
  EXPECT_EQ(emu::driver::instance().counters().delivered, 0u);
}

TEST_F(capture_loop_test, dual_buffer_drops_flush_the_queue) {
  emu::driver::instance().set_buffer_info(3, true);
  // Pushed before the loop starts, so that the queue holds a frame when it is flushed.
  push(0, iav_stream_type_mjpeg, 1, {0xff, 0xd8, 0xff, 0xd9}, 1);
  testing::internal::CaptureStdout();
  start();
  stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("In IAV DUAL BSB mode, frame drop count[3], frame lock queue will be flushed"), std::string::npos);
  EXPECT_EQ(emu::driver::instance().counters().flushed, 1u);
  EXPECT_TRUE(frames().empty());
}

TEST_F(capture_loop_test, a_cycle_without_a_device_waits_a_second_before_the_next) {
  platform::manual_clock clock;
  // Installed before the thread starts, so that its first pause is already measured on this clock.
  platform::set_clock(&clock);
  emu::driver::instance().fail_open(ENODEV);
  std::atomic<bool> finished{false};
  capture_begin_cycle();
  std::thread cycle([&] {
    run_stream_capture();
    finished = true;
  });
  auto wait_sleeping = [&] {
    // Polls in real time, for about two seconds at most, and also stops when the cycle has
    // finished, as no sleeper would come then.
    for (int i = 0; i < 2000 && clock.sleepers() == 0 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock.sleepers() == 1;
  };
  ASSERT_TRUE(wait_sleeping());  // the pause before capture
  clock.advance_ms(100);
  // Real time for the cycle to leave the first pause; otherwise its old sleeper could be taken for
  // the second one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(wait_sleeping());  // the device failed: the cycle holds back
  // One millisecond short of the second: the cycle must still be waiting, and the single
  // millisecond below must release it.
  clock.advance_ms(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(finished.load());
  clock.advance_ms(1);
  cycle.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(capture_running.load());
  // The clock is a local variable, so it is taken out before it goes away, and after the join
  // because the cycle's thread uses it.
  platform::set_clock(nullptr);
}

}  // namespace
