// The emulated video driver: partitions, the doubled ring, descriptors,
// stream states, stop, failures, and test_encode through the command seam.
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board_cpu.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/host/emulator/emu_stamp.h"
#include "platform/iav.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <algorithm>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>
#include <string>
#include <vector>
#include <set>
#include <map>

using namespace platform;
namespace ib = platform::iav_block;

namespace {

class driver_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::driver::instance().reset(64 * 1024);
    fd_ = iav_open("/dev/iav");
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    iav_close(fd_);
    emu::driver::instance().reset();
    host_fixture::TearDown();
  }

  // Queries the bitstream partition and maps it as the capture loop does.
  const uint8_t* map_bsb(uint64_t& length) {
    uint8_t mem[ib::memblock_size] = {};
    put_u32(mem, ib::memblock_id, IAV_PART_BSB);
    EXPECT_EQ(iav_request(fd_, IAV_IOC_QUERY_MEMBLOCK, mem), 0);
    length = get_u64(mem, ib::memblock_length);
    void* p = iav_map(fd_, 2 * length, false, get_u64(mem, ib::memblock_addr));
    EXPECT_NE(p, MAP_FAILED);
    mapped_ = p;
    mapped_len_ = 2 * length;
    return static_cast<const uint8_t*>(p);
  }

  int query(uint8_t* block, uint32_t wait_ms = 50) {
    std::memset(block, 0, ib::desc_size);
    put_u32(block, ib::desc_want_stream, 0xffffffffu);
    put_u32(block, ib::desc_wait_ms, wait_ms);
    return iav_request(fd_, IAV_IOC_QUERY_DESC, block);
  }

  uint32_t stream_state(uint32_t id) {
    uint8_t info[ib::info_size] = {};
    put_u32(info, ib::info_item, iav_info_stream);
    put_u32(info, ib::info_stream_id, id);
    EXPECT_EQ(iav_request(fd_, IAV_IOC_QUERY_INFO, info), 0);
    return get_u32(info, ib::info_stream_state);
  }

  void write_file(const std::string& name, const std::string& text) { std::ofstream(root_ + "/" + name) << text; }

  int fd_ = -1;
  void* mapped_ = nullptr;
  size_t mapped_len_ = 0;
};

TEST_F(driver_test, bitstream_buffer_is_read_only_and_doubled) {
  uint64_t length = 0;
  const uint8_t* bsb = map_bsb(length);
  ASSERT_EQ(length, 64u * 1024);
  // A piece written across the end of the ring reads straight on.
  std::vector<uint8_t> piece(300);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = uint8_t(i * 7 + 1);
  emu::frame_desc d;
  d.stream = 0;
  d.type = iav_stream_type_h264;
  d.size = uint32_t(piece.size());
  emu::driver::instance().push_descriptor(d, piece.data(), int64_t(length - 100));
  uint8_t block[ib::desc_size];
  ASSERT_EQ(query(block), 0);
  EXPECT_EQ(get_u64(block, ib::desc_offset), length - 100);
  EXPECT_EQ(std::memcmp(bsb + length - 100, piece.data(), piece.size()), 0);
  EXPECT_EQ(std::memcmp(bsb, piece.data() + 100, 200), 0);  // the same bytes through the first half

  // Neither a writable mapping nor one of the wrong length is handed out.
  uint8_t mem[ib::memblock_size] = {};
  put_u32(mem, ib::memblock_id, IAV_PART_BSB);
  ASSERT_EQ(iav_request(fd_, IAV_IOC_QUERY_MEMBLOCK, mem), 0);
  errno = 0;
  EXPECT_EQ(iav_map(fd_, 2 * length, true, get_u64(mem, ib::memblock_addr)), MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(iav_map(fd_, length, false, get_u64(mem, ib::memblock_addr)), MAP_FAILED);
  iav_unmap(mapped_, mapped_len_);
}

TEST_F(driver_test, descriptors_come_in_order_and_are_released_once) {
  for (uint32_t s : {2u, 0u}) {
    emu::frame_desc d;
    d.stream = s;
    d.type = iav_stream_type_mjpeg;
    d.pts = 1000 + s;
    d.size = 4;
    emu::driver::instance().push_descriptor(d, "abcd");
  }
  uint8_t block[ib::desc_size];
  ASSERT_EQ(query(block), 0);
  EXPECT_EQ(get_u32(block, ib::desc_stream_id), 2u);
  EXPECT_EQ(get_u64(block, ib::desc_pts), 1002u);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame), 0);
  errno = 0;
  EXPECT_EQ(iav_request(fd_, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(query(block), 0);
  EXPECT_EQ(get_u32(block, ib::desc_stream_id), 0u);
  EXPECT_EQ(query(block), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(emu::driver::instance().counters().outstanding, 1u);
}

TEST_F(driver_test, flush_drops_queued_descriptors_and_failures_are_injected) {
  emu::frame_desc d;
  d.size = 0;
  emu::driver::instance().push_descriptor(d, nullptr);
  EXPECT_EQ(iav_request_value(fd_, IAV_IOC_FLUSH_FRAMEDESC, 0), 0);
  uint8_t block[ib::desc_size];
  EXPECT_EQ(query(block), -1);
  EXPECT_EQ(emu::driver::instance().counters().flushed, 1u);

  emu::driver::instance().fail_request(IAV_IOC_QUERY_INFO, EIO, 2);
  uint8_t info[ib::info_size] = {};
  put_u32(info, ib::info_item, iav_info_buffer);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_QUERY_INFO, info), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_QUERY_INFO, info), -1);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_QUERY_INFO, info), 0);

  emu::driver::instance().fail_open(ENODEV);
  EXPECT_EQ(iav_open("/dev/iav"), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(iav_open("/dev/nonesuch"), -1);
  EXPECT_EQ(iav_request(12345, IAV_IOC_GET_IAV_STATE, info), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(driver_test, test_encode_configures_starts_and_stops_streams) {
  write_file("config1.lua", "vin = { x = 0, y = 0, width = 1920, height = 1080, fps = 60, source = 1 }\n");
  EXPECT_EQ(run_command("/usr/local/bin/test_encode --vsync-loss-dummy-frame-enable 1 --vsync-detect-disable 0 "
                        "--enc-mode 5 --enc-raw-yuv 0 --resource-cfg ./config1.lua"),
            0);
  uint32_t state = 99;
  EXPECT_EQ(iav_request(fd_, IAV_IOC_GET_IAV_STATE, &state), 0);
  EXPECT_EQ(state, iav_state_preview);
  EXPECT_EQ(run_command("/usr/local/bin/test_encode -S 2 -m 320x180 -b 2 --frame-factor 15/60 --slice-num 1 "
                        "--quality 90 --bc cbr --bitrate 16000001 --deblocking-enable 0 -M 1 -N 30"),
            0);
  emu::stream_format f = emu::driver::instance().stream_setup(2);
  EXPECT_EQ(f.codec, emu::emu_codec::mjpeg);
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.fps_num, 15);
  EXPECT_EQ(f.fps_den, 1);
  EXPECT_EQ(f.bitrate, 4000000u);  // 16 Mbit/s per input rate, a quarter of it per output rate
  EXPECT_EQ(stream_state(2), iav_stream_ready);
  EXPECT_EQ(run_command("/usr/local/bin/test_encode -S 2 -e"), 0);
  EXPECT_EQ(stream_state(2), iav_stream_encoding);
  EXPECT_EQ(stream_state(12), iav_stream_idle);
  EXPECT_NE(run_command("/usr/local/bin/test_encode -S 3 -e"), 0);  // never configured

  // The worker encodes and hands out JPEG pictures of stream 2.
  uint8_t block[ib::desc_size];
  ASSERT_EQ(query(block, 5000), 0);
  EXPECT_EQ(get_u32(block, ib::desc_stream_id), 2u);
  EXPECT_EQ(get_u32(block, ib::desc_stream_type), iav_stream_type_mjpeg);
  uint64_t length = 0;
  const uint8_t* bsb = map_bsb(length);
  const uint8_t* jpeg = bsb + get_u64(block, ib::desc_offset);
  uint32_t size = get_u32(block, ib::desc_size_field);
  ASSERT_GT(size, 4u);
  EXPECT_EQ(jpeg[0], 0xff);
  EXPECT_EQ(jpeg[1], 0xd8);
  EXPECT_EQ(jpeg[size - 2], 0xff);
  EXPECT_EQ(jpeg[size - 1], 0xd9);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame), 0);
  iav_unmap(mapped_, mapped_len_);

  EXPECT_EQ(iav_request_value(fd_, IAV_IOC_STOP_ENCODE, 0x1ff), 0);
  EXPECT_EQ(stream_state(2), iav_stream_ready);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_GET_IAV_STATE, &state), 0);
  EXPECT_EQ(state, iav_state_preview);
}

// A stop takes effect at once, as the SoC's does: it never waits for the
// emulated stream to finish encoding the loop it replays (seconds of a large
// format on a busy machine), so nothing of that loop is cached.
TEST_F(driver_test, a_stop_does_not_wait_for_a_loop_being_encoded) {
  write_file("config1.lua", "vin = { x = 0, y = 0, width = 1920, height = 1080, fps = 60, source = 1 }\n");
  ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua"), 0);
  // Four seconds of 1080p H.265 in one GOP: far more than the wait below.
  ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 0 -H 1920x1080 -b 0 --frame-factor 60/60 --slice-num 1 "
                        "--bc cbr --bitrate 7000001 -M 1 -N 240"),
            0);
  emu::stream_format f = emu::driver::instance().stream_setup(0);
  ASSERT_FALSE(emu::loop_cached(f));
  ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 0 -e"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well into the loop
  EXPECT_EQ(iav_request_value(fd_, IAV_IOC_STOP_ENCODE, 0x1ff), 0);
  EXPECT_EQ(stream_state(0), iav_stream_ready);
  EXPECT_FALSE(emu::loop_cached(f)) << "the stop waited for the whole loop";
}

// The SoC encodes every stream from the same captured pictures: streams
// started apart hand out pictures on one grid, at the same 90 kHz times
// where their rates meet.
TEST_F(driver_test, streams_started_apart_share_the_input_grid) {
  write_file("config1.lua", "vin = { x = 0, y = 0, width = 1920, height = 1080, fps = 60, source = 1 }\n");
  ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua"), 0);
  struct setup {
    int stream;
    const char* factor;
    uint64_t step;  // 90 kHz ticks between pictures
  } streams[] = {{2, "15/60", 6000}, {3, "15/60", 6000}, {4, "10/60", 9000}};
  for (const setup& s : streams) {
    ASSERT_EQ(run_command("/usr/local/bin/test_encode -S " + std::to_string(s.stream) +
                          " -m 320x180 -b 2 --frame-factor " + s.factor +
                          " --slice-num 1 --quality 90 --bc cbr --bitrate 16000001 -M 1 -N 30"),
              0);
  }
  std::map<uint32_t, std::vector<uint64_t>> times;
  auto collect = [&](int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t block[ib::desc_size];
    while (std::chrono::steady_clock::now() < end) {
      if (query(block, 100) != 0) continue;
      times[get_u32(block, ib::desc_stream_id)].push_back(get_u64(block, ib::desc_pts));
      iav_request(fd_, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame);
    }
  };
  ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 2 -e"), 0);
  // Started a whole step and a half of the grid apart (the grid meets every
  // 3000 ticks), so a stream on a grid of its own is off by half of it.
  collect(250);
  ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 3 -e"), 0);
  collect(100);
  ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 4 -e"), 0);
  collect(1200);
  iav_request_value(fd_, IAV_IOC_STOP_ENCODE, 0x1ff);

  for (const setup& s : streams) ASSERT_GE(times[uint32_t(s.stream)].size(), 5u) << "stream " << s.stream;
  uint64_t origin = times[2].front();
  for (const setup& s : streams) {
    SCOPED_TRACE(s.stream);
    const std::vector<uint64_t>& t = times[uint32_t(s.stream)];
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ((t[i] - origin) % 3000, 0u) << "picture " << i << " is off the grid";
      // A picture the loaded machine made the driver drop leaves a gap of
      // whole steps.
      if (i > 0) {
        EXPECT_TRUE(t[i] > t[i - 1] && (t[i] - t[i - 1]) % s.step == 0) << "picture " << i;
      }
    }
  }
  // Where both rates have a picture, the pictures carry one time.
  std::set<uint64_t> at_15(times[2].begin(), times[2].end());
  size_t met = 0;
  for (uint64_t t : times[4]) met += at_15.count(t);
  EXPECT_GE(met, times[4].size() / 2 - 1);
}

// The streams' pictures of one captured picture are handed out together, as
// a SoC reports what it encoded from one picture: a reader that wakes for the
// first finds the others of that instant already there, instead of waking
// once more for each.
TEST_F(driver_test, pictures_of_one_instant_are_handed_out_together) {
  write_file("config1.lua", "vin = { x = 0, y = 0, width = 1920, height = 1080, fps = 60, source = 1 }\n");
  ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua"), 0);
  const int streams[] = {2, 3, 4, 5, 6};
  for (int s : streams)
    ASSERT_EQ(run_command("/usr/local/bin/test_encode -S " + std::to_string(s) +
                          " -m 320x180 -b 2 --frame-factor 15/60 --slice-num 1 --quality 90 --bc cbr "
                          "--bitrate 16000001 -M 1 -N 30"),
              0);
  for (int s : streams) ASSERT_EQ(run_command("/usr/local/bin/test_encode -S " + std::to_string(s) + " -e"), 0);
  // Asked without a wait, again and again, so the first picture of an instant
  // is seen the moment it is there: each pass takes what is there at once.
  std::map<uint64_t, std::vector<int>> passes_of_instant;
  uint8_t block[ib::desc_size];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int pass = 0; pass < 40 && std::chrono::steady_clock::now() < end;) {
    if (query(block, 0) != 0) continue;
    std::set<uint64_t> instants;
    do {
      instants.insert(get_u64(block, ib::desc_pts));
      iav_request(fd_, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame);
    } while (query(block, 0) == 0);
    for (uint64_t t : instants) passes_of_instant[t].push_back(pass);
    ++pass;
  }
  iav_request_value(fd_, IAV_IOC_STOP_ENCODE, 0x1ff);
  // The first and last instants may be cut by the window.
  ASSERT_GE(passes_of_instant.size(), 10u);
  size_t whole = 0, inner = 0;
  for (auto it = std::next(passes_of_instant.begin()); it != std::prev(passes_of_instant.end()); ++it, ++inner)
    whole += it->second.size() == 1;
  // A worker the loaded machine holds up past the wait comes on its own (seen
  // for 4 of 34 instants with every core busy); one picture an instant, each
  // on its own, would leave none whole.
  EXPECT_GE(whole * 4, inner * 3) << whole << " of " << inner << " instants came at once";
}

// A stamp names one picture: the pictures of two streams handed out together
// carry stamps of their own, so the box's note of when it took one is never
// read as the other's.
TEST_F(driver_test, pictures_handed_out_together_carry_stamps_of_their_own) {
  write_file("config1.lua", "vin = { x = 0, y = 0, width = 1920, height = 1080, fps = 60, source = 1 }\n");
  ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua"), 0);
  for (int s : {0, 1})
    ASSERT_EQ(run_command("/usr/local/bin/test_encode -S " + std::to_string(s) +
                          " -h 320x180 -b 2 --frame-factor 30/60 --slice-num 1 --bc cbr --bitrate 4000000 -M 1 -N 10"),
              0);
  uint64_t length = 0;
  const uint8_t* bsb = map_bsb(length);
  emu::set_picture_stamps(true);
  for (int s : {0, 1}) ASSERT_EQ(run_command("/usr/local/bin/test_encode -S " + std::to_string(s) + " -e"), 0);
  std::map<uint64_t, int> stamps;  // stamp -> pictures that carry it
  std::set<uint32_t> streams;
  uint8_t block[ib::desc_size];
  for (int pieces = 0; pieces < 40; ++pieces) {
    ASSERT_EQ(query(block, 5000), 0);
    const uint8_t* data = bsb + get_u64(block, ib::desc_offset);
    size_t size = get_u32(block, ib::desc_size_field);
    auto* uuid = static_cast<const uint8_t*>(memmem(data, size, emu::stamp_uuid, sizeof emu::stamp_uuid));
    uint64_t us = 0;
    if (uuid && emu::read_stamp(uuid + sizeof emu::stamp_uuid, us)) {
      ++stamps[us];
      streams.insert(get_u32(block, ib::desc_stream_id));
    }
    iav_request(fd_, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame);
  }
  iav_request_value(fd_, IAV_IOC_STOP_ENCODE, 0x1ff);
  emu::set_picture_stamps(false);
  iav_unmap(mapped_, mapped_len_);
  EXPECT_EQ(streams.size(), 2u);
  EXPECT_GE(stamps.size(), 30u);
  for (const auto& [us, count] : stamps) EXPECT_EQ(count, 1) << "stamp " << us;
}

// With hand-off stamps on, the first piece of every H.264 picture carries the
// stamp SEI right before its first slice, stamped when the box could first
// see the picture; with them off no piece carries one. The moment the box
// takes a stamped picture to its outputs, the hand-out of the next picture's
// first piece, is noted against its stamp.
TEST_F(driver_test, hand_off_stamps_come_before_the_first_slice_only_when_on) {
  write_file("config1.lua", "vin = { x = 0, y = 0, width = 1920, height = 1080, fps = 60, source = 1 }\n");
  ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua"), 0);
  ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 0 -h 320x180 -b 2 --frame-factor 30/60 --slice-num 2 "
                        "--bc cbr --bitrate 4000000 -M 1 -N 10"),
            0);
  uint64_t length = 0;
  const uint8_t* bsb = map_bsb(length);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "stamps on" : "stamps off");
    emu::set_picture_stamps(on);
    int64_t started = emu::stamp_clock_us();
    ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 0 -e"), 0);
    int first_pieces = 0, stamped = 0;
    // Each stamp seen, and when the next first piece was asked for and handed out.
    struct taken {
      uint64_t stamp;
      int64_t asked = 0, handed = 0;
    };
    std::vector<taken> pictures;
    uint8_t block[ib::desc_size];
    const uint64_t board_before = emu::board_cpu_ns();
    for (int pieces = 0; pieces < 80;) {
      int64_t asked = emu::stamp_clock_us();
      ASSERT_EQ(query(block, 5000), 0);
      int64_t handed = emu::stamp_clock_us();
      ++pieces;
      const uint8_t* data = bsb + get_u64(block, ib::desc_offset);
      size_t size = get_u32(block, ib::desc_size_field);
      bool first = get_u8(block, ib::desc_slice_id) == 0;
      first_pieces += first;
      if (first && !pictures.empty() && !pictures.back().handed) {
        pictures.back().asked = asked;
        pictures.back().handed = handed;
      }
      auto units = emu::split_annexb(data, size);
      const uint8_t* before_slice = nullptr;
      size_t before_size = 0;
      for (auto [nal, len] : units) {
        if ((nal[0] & 0x1f) == 1 || (nal[0] & 0x1f) == 5) break;
        before_slice = nal;
        before_size = len;
      }
      bool has_uuid = memmem(data, size, emu::stamp_uuid, sizeof emu::stamp_uuid) != nullptr;
      if (!on || !first) {
        EXPECT_FALSE(has_uuid) << "piece " << pieces;
      } else {
        ASSERT_NE(before_slice, nullptr);
        ASSERT_EQ(before_size, 3 + sizeof emu::stamp_uuid + emu::stamp_bytes + 1);
        EXPECT_EQ(before_slice[0], 0x06);
        EXPECT_EQ(before_slice[1], 5);  // user data unregistered
        EXPECT_EQ(before_slice[2], sizeof emu::stamp_uuid + emu::stamp_bytes);
        EXPECT_EQ(std::memcmp(before_slice + 3, emu::stamp_uuid, sizeof emu::stamp_uuid), 0);
        EXPECT_EQ(before_slice[before_size - 1], 0x80);
        uint64_t us = 0;
        ASSERT_TRUE(emu::read_stamp(before_slice + 3 + sizeof emu::stamp_uuid, us));
        EXPECT_GE(int64_t(us), started);
        EXPECT_LE(int64_t(us), handed);
        ++stamped;
        pictures.push_back({us});
      }
      EXPECT_EQ(iav_request(fd_, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame), 0);
    }
    EXPECT_GT(first_pieces, 5);
    EXPECT_EQ(stamped, on ? first_pieces : 0);
    // Noted 32 at a time: the first 32 pictures are in the log.
    std::map<uint64_t, int64_t> noted;
    {
      std::ifstream in(platform::box_path(emu::picture_entry_log));
      unsigned long long stamp = 0;
      long long at = 0;
      while (in >> stamp >> at) noted[stamp] = at;
    }
    if (on) {
      // Only a bench asks for the notes: writing them out is the board's
      // work, not the capture thread's.
      EXPECT_GT(emu::board_cpu_ns(), board_before);
      ASSERT_GE(pictures.size(), 33u);
      for (size_t i = 0; i < 32; ++i) {
        auto it = noted.find(pictures[i].stamp);
        ASSERT_NE(it, noted.end()) << "picture " << i;
        EXPECT_GE(it->second, pictures[i].asked) << "picture " << i;
        EXPECT_LE(it->second, pictures[i].handed) << "picture " << i;
      }
    }
    ASSERT_EQ(iav_request_value(fd_, IAV_IOC_STOP_ENCODE, 0x1ff), 0);
    ASSERT_EQ(iav_request_value(fd_, IAV_IOC_FLUSH_FRAMEDESC, 0), 0);
  }
  emu::set_picture_stamps(false);
  iav_unmap(mapped_, mapped_len_);
}

TEST_F(driver_test, resource_file_with_unfilled_placeholders_is_refused) {
  write_file("config1.lua", "vin = { width = %%vi0_width%%, height = 1080, fps = 60 }\n");
  std::string out;
  EXPECT_NE(run_command_output("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua", out), 0);
  EXPECT_NE(out.find("unfilled"), std::string::npos);
  EXPECT_NE(run_command("/usr/local/bin/test_encode -S 0 -h 0x720 --frame-factor 30/60"), 0);
}

TEST_F(driver_test, capture_interrupts_move_only_with_a_signal) {
  write_file("config1.lua", "vin = { width = 1920, height = 1080, fps = 1000 }\n");
  ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua"), 0);
  auto count = [] {
    std::string out;
    run_command_output("cat /proc/interrupts | grep vcap", out);
    unsigned value = 0;
    char label[32], rest[32];
    EXPECT_EQ(std::sscanf(out.c_str(), "%31s %u %31s", label, &value, rest), 3) << out;
    return value;
  };
  unsigned a = count();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  unsigned b = count();
  EXPECT_GT(b, a);
  EXPECT_EQ(emu::control("signal 0"), "ok signal lost");
  unsigned c = count();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count(), c);
  EXPECT_EQ(emu::control("signal 1"), "ok signal present");
  EXPECT_EQ(emu::control("signal maybe"), "error usage: signal 0|1");
  EXPECT_EQ(emu::control("warp 9"), "error unknown command warp");
}

TEST_F(driver_test, raw_encode_and_overlays_need_a_running_pipeline) {
  uint8_t raw[ib::raw_encode_size] = {};
  put_u32(raw, ib::raw_encode_type, 3);
  put_u32(raw, ib::raw_encode_bytes, 2 * 64 * 32);
  put_u16(raw, ib::raw_encode_pitch, 64);
  uint8_t overlay[64] = {};
  EXPECT_EQ(iav_request(fd_, IAV_IOC_SET_RAW_ENCODE, raw), -1);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_SET_OVERLAY_INSERT, overlay), -1);
  write_file("config0.lua", "vin = { width = 1920, height = 1080, fps = 30, raw = 1 }\n");
  ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 1 --resource-cfg ./config0.lua"), 0);
  uint8_t res[ib::resource_size] = {};
  put_u8(res, ib::resource_query, 255);
  ASSERT_EQ(iav_request(fd_, IAV_IOC_GET_SYSTEM_RESOURCE, res), 0);
  EXPECT_NE(get_u32(res, ib::resource_flags) & ib::resource_raw_encode_bits, 0u);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_SET_RAW_ENCODE, raw), 0);
  EXPECT_EQ(iav_request_value(fd_, IAV_IOC_WAIT_RAW_ENCODE, 0), 0);
  put_u32(raw, ib::raw_encode_bytes, 2 * 64 * 32 + 1);  // not two whole planes
  EXPECT_EQ(iav_request(fd_, IAV_IOC_SET_RAW_ENCODE, raw), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_SET_OVERLAY_INSERT, overlay), 0);
  put_u32(overlay, ib::overlay_stream_id, 4);
  EXPECT_EQ(iav_request(fd_, IAV_IOC_SET_OVERLAY_INSERT, overlay), -1);
  auto c = emu::driver::instance().counters();
  EXPECT_EQ(c.raw_frames, 1u);
  EXPECT_EQ(c.overlay_inserts, 1u);
}

TEST_F(driver_test, control_socket_answers_one_line_per_request) {
  emu::start_control_socket();  // once per process, under this test's root
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root_ + "/run/emu.sock";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  std::string request = "freeze 1\nfreeze 0\nnonsense\n";
  ASSERT_EQ(::write(s, request.data(), request.size()), ssize_t(request.size()));
  std::string reply;
  char block[256];
  while (std::count(reply.begin(), reply.end(), '\n') < 3) {
    ssize_t n = ::read(s, block, sizeof block);
    if (n <= 0) break;
    reply.append(block, size_t(n));
  }
  ::close(s);
  EXPECT_EQ(reply, "ok picture frozen\nok picture moving\nerror unknown command nonsense\n");
}

}  // namespace
