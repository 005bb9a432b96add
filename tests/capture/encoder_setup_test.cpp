// test_encode command lines, rate control arithmetic and the start sequence.
#include "capture/encoder_setup.h"
#include "capture/cycle_steps.h"
#include "core/codec/nal_scan.h"
#include "core/config/config.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/command_runner.h"
#include "platform/iav.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Checks the text of the encoder commands, the bitrate arithmetic behind them and the order in
// which a start issues them. The fixture saves the global box and group settings and replaces them
// with fixed values, on which the expected strings depend. The command tests change a few settings
// and compare the returned text without running it. The start test runs the whole sequence against
// the emulated driver and reads the command journal and the driver's state afterwards.
class setup_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_box_ = box_cfg();
    saved_group_ = group_cfg();
    box_cfg().pc_tv = 1;
    box_cfg().slice_split_number = 1;
    // The range 10~40 shows up in the plain cbr row; the other rows expect limits of their own,
    // which tells the cases apart.
    box_cfg().min_qp = 10;
    box_cfg().max_qp = 40;
    box_cfg().deblocking_enable = 0;
    box_cfg().sar_present = 0;
    // The input rate is the second number of --frame-factor and scales the bitrate: 8000 kbit/s at
    // 30 of 60 frames is asked for as 16000000.
    group_cfg().vi_cap_framerate = 60;
    group_cfg().vi_flip_mirror = 0;
    group_cfg().vi_rotate = 0;
    group_cfg().vi_monochrome = 0;
  }
  void TearDown() override {
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
    // The start test leaves the emulated driver changed, so it is reset for whichever test comes
    // next.
    emu::driver::instance().reset();
    host_fixture::TearDown();
  }
  // The values fixed here return in the expected lines: the gop as -N 30, the profile as --profile
  // 2 for H.264, and the highest qp 45 as the upper limit of the vbr ranges.
  static stream_config stream(uint32_t codec, uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps) {
    stream_config s;
    s.venc_codec = codec;
    s.venc_width = w;
    s.venc_height = h;
    s.venc_framerate = fps;
    s.venc_bitrate = kbps;
    s.venc_gop = 30;
    s.venc_rc_mode = 0;
    s.venc_cbr_stable = 0;
    s.venc_ts_muxrate = 0;
    s.venc_max_qp = 45;
    s.venc_profile = 2;
    return s;
  }
  box_config saved_box_;
  group_config saved_group_;
};

TEST_F(setup_test, bitrate_is_scaled_to_the_input_rate_in_64_bits) {
  // The result is kbps x 1000 x in / out, plus one when pc_tv is 0: 8000 x 1000 x 60 / 30 =
  // 16000000. An output rate of 0 gives 0 before that addition instead of a division by zero. In
  // the last row the result fits in 32 bits, but the product 72000 x 1000 x 60 = 4320000000 does
  // not.
  struct {
    uint32_t in, out, kbps, pc_tv;
    uint64_t expect;
  } rows[] = {
      {60, 30, 8000, 1, 16000000},
      {60, 30, 8000, 0, 16000001},
      {60, 0, 8000, 1, 0},
      {60, 0, 8000, 0, 1},
      {60, 1, 80000, 1, 4800000000ull},  // above 2^32: no wrap
      {60, 25, 72000, 1, 172800000},
  };
  for (const auto& r : rows) EXPECT_EQ(stream_bitrate(r.in, r.out, r.kbps, r.pc_tv), r.expect);
}

TEST_F(setup_test, stream_command_lines) {
  struct row {
    const char* name;
    int index;
    stream_config s;
    bool no_signal;
    const char* expect;
  };
  // Scaled to 16000000, with a third of that, rounded down to 5333333, as the lower end of the
  // range.
  stream_config vbr = stream(codec_id_h264, 1280, 720, 30, 8000);
  vbr.venc_rc_mode = 1;
  stream_config vbr_high = vbr;
  vbr_high.venc_bitrate = 15000;  // B = 30000000 + 1? pc_tv 1: 30000000, not above the threshold
  // Scaled to 60000000. A third would be 20000000, but above the threshold the lower end stays at
  // 10000000.
  stream_config vbr_top = vbr;
  vbr_top.venc_bitrate = 30000;
  // With the mux rate set, the expected limits are 5~50 in place of the box's 10~40.
  stream_config muxrate = stream(codec_id_h265, 640, 360, 30, 2000);
  muxrate.venc_ts_muxrate = 1;
  const std::string flags = " --deblocking-enable 0 --hflip 0 --vflip 0 --rotate 0 --chrome 0 --sar 1/1";
  const std::string qp_10_40 =
      " --qp-limit-i 10~40 --qp-limit-p 10~40 --qp-limit-b 10~40 --qp-limit-c 10~40 --qp-limit-d 10~40 --qp-limit-q 10~40";
  const std::string qp_5_50 =
      " --qp-limit-i 5~50 --qp-limit-p 5~50 --qp-limit-b 5~50 --qp-limit-c 5~50 --qp-limit-d 5~50 --qp-limit-q 5~50";
  const std::string qp_5_32 =
      " --qp-limit-i 5~32 --qp-limit-p 5~32 --qp-limit-b 5~32 --qp-limit-c 5~32 --qp-limit-d 5~32 --qp-limit-q 5~32";
  // The lower limits differ by picture type and the upper one is the stream's venc_max_qp; the
  // box's own range plays no part in vbr.
  const std::string vbr_qp =
      " --qp-limit-i 14~45 --qp-limit-p 17~45 --qp-limit-b 21~45 --qp-limit-c 21~45 --qp-limit-d 21~45 --qp-limit-q 15~45";
  const std::string head = "/usr/local/bin/test_encode -S ";
  // Entry i is the expected line for rows[i], so the two arrays must be changed together and kept
  // in the same order. The size option follows the codec: -h for H.264, -H for H.265 and -m for
  // MJPEG.
  std::string rows_expect[] = {
      head + "0 -h 1280x720 -b 0 --frame-factor 30/60 --slice-num 1 --bc cbr --bitrate 16000000 --cbr-stable-br-adjust 0" +
          qp_10_40 + " --profile 2" + flags + " -M 1 -N 30",
      head + "1 -h 1280x720 -b 1 --frame-factor 30/60 --slice-num 1 --bc vbr --vbr-bitrate 5333333~16000000" + vbr_qp +
          " --profile 2" + flags + " -M 1 -N 30",
      head + "1 -h 1280x720 -b 1 --frame-factor 30/60 --slice-num 1 --bc vbr --vbr-bitrate 10000000~30000000" +
          vbr_qp + " --profile 2" + flags + " -M 1 -N 30",
      head + "1 -h 1280x720 -b 1 --frame-factor 30/60 --slice-num 1 --bc vbr --vbr-bitrate 10000000~60000000" +
          vbr_qp + " --profile 2" + flags + " -M 1 -N 30",
      head + "2 -H 640x360 -b 2 --frame-factor 30/60 --slice-num 1 --bc cbr --bitrate 4000000 --cbr-stable-br-adjust 0" +
          qp_5_50 + flags + " -M 1 -N 30",
      head + "7 -m 640x360 -b 2 --frame-factor 25/60 --slice-num 1 --quality 90 --bc cbr --bitrate 4800000" + flags +
          " -M 1 -N 30",
      head + "0 -h 1280x720 -b 0 --frame-factor 30/30 --slice-num 1 --bc cbr --bitrate 8000000 --cbr-stable-br-adjust 1" +
          qp_5_32 + " --profile 2" + flags + " -M 1 -N 6",
      head + "7 -m 640x360 -b 2 --frame-factor 25/30 --slice-num 1 --quality 90 --bc cbr --bitrate 2400000" + flags +
          " -M 1 -N 6",
  };
  // The two no-signal rows are computed for an input of 30 frames, not the group's 60: 8000 x 1000
  // x 30 / 30 = 8000000 and 2000 x 1000 x 30 / 25 = 2400000. The first is given the vbr stream on
  // purpose, to show that cbr is used regardless.
  row rows[] = {
      {"cbr", 0, stream(codec_id_h264, 1280, 720, 30, 8000), false, nullptr},
      {"vbr low third", 1, vbr, false, nullptr},
      {"vbr at the threshold", 1, vbr_high, false, nullptr},
      {"vbr above the threshold", 1, vbr_top, false, nullptr},
      {"ts mux rate qp", 2, muxrate, false, nullptr},
      {"mjpeg preview reads buffer 2", 7, stream(codec_id_mjpeg, 640, 360, 25, 2000), false, nullptr},
      {"no signal: cbr, qp 5~32, gop 6", 0, vbr, true, nullptr},
      {"no signal mjpeg", 7, stream(codec_id_mjpeg, 640, 360, 25, 2000), true, nullptr},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The whole line is compared, so a change in the order or spacing of the options fails here
    // too.
    EXPECT_EQ(stream_command(rows[i].index, group_cfg(), rows[i].s, rows[i].no_signal), rows_expect[i]);
  }
}

TEST_F(setup_test, picture_options) {
  box_cfg().deblocking_enable = 1;
  box_cfg().deblocking_alpha = -2;
  box_cfg().deblocking_beta = 3;
  box_cfg().sar_present = 1;
  box_cfg().sar_width = 4;
  box_cfg().sar_height = 3;
  // The value 3 turns on both flips, hence --hflip 1 and --vflip 1 below.
  group_cfg().vi_flip_mirror = 3;
  group_cfg().vi_rotate = 1;
  group_cfg().vi_monochrome = 1;
  std::string c = stream_command(0, group_cfg(), stream(codec_id_h265, 640, 360, 30, 1000), false);
  EXPECT_NE(c.find(" --deblocking-enable 1 --deblocking-alpha -2 --deblocking-beta 3 --hflip 1 --vflip 1 --rotate 1 "
                   "--chrome 1 --sar 4/3 -M 1 -N 30"),
            std::string::npos)
      << c;
  // The stream has a profile set, but it is H.265, and the option is written for H.264 only.
  EXPECT_EQ(c.find("--profile"), std::string::npos);
}

TEST_F(setup_test, start_sequence_configures_and_switches_streams) {
  emu::driver::instance().reset();
  platform::video_platform_start();
  group_cfg().vi_cap_width = 1920;
  group_cfg().vi_cap_height = 1080;
  group_cfg().vi_cap_interlaced = 0;
  group_cfg().vi_crop_enable = 0;
  // Nine streams are set up alike, with 0 and 2 enabled and 2 also idle. An idle stream is
  // configured like the others but must be stopped, not started.
  for (int i = 0; i < 9; ++i) {
    group_cfg().streams[i] = stream(codec_id_h264, 640, 360, 30, 1000);
    group_cfg().streams[i].venc_enable = i == 0 || i == 2;
    group_cfg().streams[i].idle = i == 2;
  }
  testing::internal::CaptureStdout();
  start_encoding();
  std::string out = testing::internal::GetCapturedStdout();
  auto j = journal();
  ASSERT_EQ(j.size(), 1u + 1 + 9 + 1 + 9);  // input, count, nine streams, count again, nine switches
  EXPECT_EQ(j[0],
            "/usr/local/bin/test_encode --vsync-loss-dummy-frame-enable 1 --vsync-detect-disable 0 --enc-mode 5 "
            "--enc-raw-yuv 0 --resource-cfg ./config1.lua");
  EXPECT_EQ(j[1], "cat /proc/interrupts | grep vcap");
  // The last nine of the 21 entries are the switches in stream order, so size - 9 is stream 0 and
  // size - 7 is stream 2.
  EXPECT_EQ(j[j.size() - 9], "/usr/local/bin/test_encode -S 0 -e");
  EXPECT_EQ(j[j.size() - 7], "/usr/local/bin/test_encode -S 2 -s");
  EXPECT_NE(out.find("begin:"), std::string::npos);
  EXPECT_EQ(emu::driver::instance().state(), platform::iav_state_encoding);

  // A live input whose capture interrupts do not move leaves every stream stopped.
  emu::driver::instance().reset();
  // The first run's journal holds a start command for stream 0, which the search below would find.
  // The settings stay as they were, so the lost signal is what keeps the streams stopped.
  platform::clear_command_journal();
  emu::control("signal 0");
  testing::internal::CaptureStdout();
  start_encoding();
  out = testing::internal::GetCapturedStdout();
  // The signal is put back before the checks, so that it is not left off for later tests.
  emu::control("signal 1");
  // The leading space and single dash match the start switch but not long options such as
  // --enc-mode.
  for (const auto& line : journal()) EXPECT_EQ(line.find(" -e"), std::string::npos) << line;
  EXPECT_NE(emu::driver::instance().state(), platform::iav_state_encoding);
}

}  // namespace
