// The muxers' container bytes on their way out: each chunk reaches the web
// server, the stream's UDP output and the recorder of its container, and the
// recorder hears the end of an output's data. Seen where a user sees them:
// datagrams on a loopback socket and the record files on the emulated disk.
#include "core/config/config.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_output_router.h"
#include "outputs/muxer_slot.h"
#include "outputs/publish/udp_sender_streams.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_status.h"
#include "outputs/server_sinks.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_disk.h"
#include "tests/record/record_fixture.h"
#include "tests/support/udp_receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> web_calls;

class container_bytes_routing : public record_fixture {
 protected:
  void SetUp() override {
    record_fixture::SetUp();
    web_calls.clear();
    saved_web_ = *current_http_sinks();
    http_sinks web;
    web.push_ts = [](int stream, const uint8_t*, size_t n) {
      web_calls.push_back("ts:" + std::to_string(stream) + ":" + std::to_string(n));
    };
    web.push_fmp4 = [](int stream, const uint8_t*, size_t n, int kind, follow_on) {
      web_calls.push_back("fmp4:" + std::to_string(stream) + ":" + std::to_string(n) + ":" + std::to_string(kind));
    };
    install_http_sinks(web);
    // Streams 0 and 2 send their TS over UDP to sockets of their own, each
    // chunk as it comes (no flow to pace it by).
    box_cfg().rtp_multicast = 0;
    for (auto [stream, rx] : {std::pair{0, &udp0_}, {2, &udp2_}}) {
      stream_config& s = group_cfg().streams[stream];
      s.multicast_enable = 1;
      s.multicast_ip = "127.0.0.1";
      s.multicast_port = uint32_t(rx->port);
      s.venc_bitrate = 0;
      s.venc_ts_muxrate = 0;
      udp_sender_start_stream(stream);
    }
    group_cfg().aenc_bitrate = 0;
  }
  void TearDown() override {
    udp_sender_stop_stream(0);
    udp_sender_stop_stream(2);
    install_http_sinks(saved_web_);
    record_fixture::TearDown();
  }

  // A recording of the given container under way, its first file due.
  void record(uint32_t record_type) {
    box_config& box = box_cfg();
    box.file_record_type = record_type;
    box.cycle_record = 1;
    box.no_record_no_sig = 0;
    emu::set_gpio_input(51, 1);  // the record button rests high
    emu::disk_insert(emu::disk_usb, uint64_t(2048) << 20);
    disk_init();
    ASSERT_TRUE(wait_until([] { return recording_flag() == 1; }));
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    record_state().record_file_start_pts = 90000;
    stop_recording();
  }
  bool written() {
    return wait_until([] { return disk_writer::instance().queue_empty(); });
  }
  // The contents of the record files, oldest first.
  std::vector<std::string> record_files() {
    std::vector<std::string> out;
    for (const std::string& n : disk_names()) {
      size_t dot = n.rfind('.');
      if (dot != std::string::npos) out.push_back(n.substr(dot) + " " + read_disk_file(n));
    }
    return out;
  }

  udp_receiver udp0_, udp2_;

 private:
  http_sinks saved_web_;
};

std::string text(const std::vector<uint8_t>& d) { return std::string(d.begin(), d.end()); }

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST_F(container_bytes_routing, ts_chunks_reach_the_web_udp_and_the_ts_recorder_which_hears_the_end) {
  ASSERT_NO_FATAL_FAILURE(record(0));
  const std::string first(188, 'a'), second(188, 'b'), other(188, 'c');
  on_ts_data(0, bytes(first), first.size());
  ASSERT_TRUE(wait_until([&] { return record_files() == std::vector<std::string>{".ts " + first}; }))
      << testing::PrintToString(record_files());
  on_ts_data(0, nullptr, 0);  // the output's end: this file is over
  on_ts_data(0, bytes(second), second.size());
  on_ts_data(2, bytes(other), other.size());  // stream 2 is not recorded

  EXPECT_TRUE(wait_until([&] { return record_files().size() == 2; }));
  ASSERT_TRUE(written());
  EXPECT_EQ(record_files(), (std::vector<std::string>{".ts " + first, ".ts " + second}));
  EXPECT_EQ(web_calls, (std::vector<std::string>{"ts:0:188", "ts:0:188", "ts:2:188"}));
  EXPECT_EQ(text(udp0_.receive(5000)), first);
  EXPECT_EQ(text(udp0_.receive(5000)), second);
  EXPECT_EQ(text(udp2_.receive(5000)), other);
  EXPECT_TRUE(udp0_.receive(200).empty());
  EXPECT_TRUE(udp2_.receive(200).empty());
}

TEST_F(container_bytes_routing, fmp4_reaches_the_web_and_the_mp4_recorder_and_ts_then_stays_off_the_disk) {
  ASSERT_NO_FATAL_FAILURE(record(9));
  const std::string init = "INIT|", fragment(50, 'f'), ts(188, 't');
  on_fmp4_data(0, bytes(init), init.size(), 3, follow_on::starts_over);
  on_fmp4_data(0, bytes(fragment), fragment.size(), 1, follow_on::starts_over);
  on_ts_data(0, bytes(ts), ts.size());

  EXPECT_TRUE(wait_until([&] { return !record_files().empty(); }));
  ASSERT_TRUE(written());
  EXPECT_EQ(record_files(), (std::vector<std::string>{".mp4 " + init + fragment}));
  EXPECT_EQ(web_calls, (std::vector<std::string>{"fmp4:0:5:3", "fmp4:0:50:1", "ts:0:188"}));
  EXPECT_EQ(text(udp0_.receive(5000)), ts);
  EXPECT_TRUE(udp0_.receive(200).empty());
}

}  // namespace
