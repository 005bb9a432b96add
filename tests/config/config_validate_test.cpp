// config_validate: the clamp and default rules, the derived stream fields, the budget and port checks.
#include "tests/config/config_test_support.h"

#include "core/config/config_validate.h"
#include "platform/command_runner.h"

#include <atomic>
#include <thread>

namespace {

// Runs config_validate on a freshly reset record and compares what it leaves. The table tests go
// through run_cases, which works on expanded box.ini key names; the others write the record's
// fields directly and read the result back through stream(). The start-up tests instead put a
// box.ini under the host root and let config_load do the work.
class validation : public config_fixture {
 protected:
  // A no-signal query installed by a test would outlive it and change the height rule for later
  // tests, so an empty one is put back before the host root goes away.
  void TearDown() override {
    set_config_no_signal_query({});
    config_fixture::TearDown();
  }
  // Each case starts from the defaults, so a case lists only the keys it changes and the order of
  // cases does not matter. The record of the last case is left in place, and stream_sizes reads it
  // after the call.
  void run_cases(const std::vector<rule_case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      config_set_defaults();
      // Keys are set in the order listed. The ASSERTs inside set_key end only set_key itself, so a
      // mistyped key name fails the test but the case still runs on with the default value.
      for (const auto& [k, v] : c.given) set_key(k, v);
      config_validate();
      for (const auto& [k, v] : c.expected) EXPECT_EQ(key_text(k), v) << k;
    }
  }
  // A reference into the live record, not a copy: after another config_validate or
  // config_set_defaults it shows the new values.
  const stream_config& stream(int s) { return group_cfg().streams[s]; }
};

// Rules differ in where a bad value goes. Some clamp to the nearest bound, as ts_once 129 to 128
// and slices 256 to 255. Others drop to a fixed value inside the range: a 2.4 GHz channel of 40
// becomes 12, not 14, and vpss_ie_strength 17 becomes 4 although 16 is kept. A case just inside a
// bound shows the bound itself is allowed.
TEST_F(validation, box_rules) {
  // A max_qp not above min_qp becomes min_qp + 10: 3 against the default 5 gives 15, and 20
  // against 20 gives 30. The min is settled first, so 35 with a max of 1 gives 45. The host name
  // loses its space, its underscore and the hyphens at both ends, and the double hyphen shrinks to
  // one: "-My Box--1_x-" gives "MyBox-1x".
  run_cases({
      {"5 GHz channel raised", {{"wifi_hostap_hw_mode", "a"}, {"wifi_hostap_channel", "6"}}, {{"wifi_hostap_channel", "36"}}},
      {"5 GHz channel kept", {{"wifi_hostap_hw_mode", "a"}, {"wifi_hostap_channel", "40"}}, {{"wifi_hostap_channel", "40"}}},
      {"2.4 GHz channel above 14", {{"wifi_hostap_channel", "40"}}, {{"wifi_hostap_channel", "12"}}},
      {"2.4 GHz channel 14 kept", {{"wifi_hostap_channel", "14"}}, {{"wifi_hostap_channel", "14"}}},
      {"https switch", {{"https_enable", "2"}}, {{"https_enable", "0"}}},
      {"https port 80", {{"https_port", "80"}}, {{"https_port", "0"}}},
      {"https port 554", {{"https_port", "554"}}, {{"https_port", "0"}}},
      {"rtsp port 80", {{"rtsp_port", "80"}}, {{"rtsp_port", "0"}}},
      {"rtsp port on the http port", {{"rtsp_port", "8086"}}, {{"rtsp_port", "0"}}},
      {"ts_once 0", {{"ts_once", "0"}}, {{"ts_once", "1"}}},
      {"ts_once 129", {{"ts_once", "129"}}, {{"ts_once", "128"}}},
      {"ts_once 128", {{"ts_once", "128"}}, {{"ts_once", "128"}}},
      {"field to frame", {{"field_to_frame", "1"}, {"interlaced_only_bottom", "0"}}, {{"interlaced_only_bottom", "1"}}},
      {"super frame", {{"auto_super_frame_reencode", "5"}}, {{"auto_super_frame_reencode", "1"}}},
      {"slices 0", {{"slice_split_number", "0"}}, {{"slice_split_number", "1"}}},
      {"slices 256", {{"slice_split_number", "256"}}, {{"slice_split_number", "255"}}},
      {"min qp 0", {{"min_qp", "0"}}, {{"min_qp", "5"}}},
      {"min qp 36", {{"min_qp", "36"}}, {{"min_qp", "5"}}},
      {"min qp 35", {{"min_qp", "35"}}, {{"min_qp", "35"}, {"max_qp", "42"}}},
      {"max qp not above min", {{"max_qp", "3"}}, {{"max_qp", "15"}}},
      {"max qp equal to min", {{"min_qp", "20"}, {"max_qp", "20"}}, {{"max_qp", "30"}}},
      {"max qp 51", {{"max_qp", "51"}}, {{"max_qp", "50"}}},
      {"min 35 gives max 45, then", {{"min_qp", "35"}, {"max_qp", "1"}}, {{"max_qp", "45"}}},
      {"gamut", {{"color_gamut", "3"}}, {{"color_gamut", "2"}}},
      {"csc above 100", {{"csc_enable", "1"}, {"csc_hue", "101"}, {"csc_contrast", "100"}}, {{"csc_hue", "50"}, {"csc_contrast", "100"}}},
      {"csc off resets", {{"csc_luminance", "70"}, {"csc_satuature", "0"}}, {{"csc_luminance", "50"}, {"csc_satuature", "50"}}},
      {"vpss bounds", {{"vpss_contrast", "64"}, {"vpss_ie_strength", "17"}, {"vpss_sf_strength", "256"}, {"vpss_tf_strength", "64"},
                       {"vpss_cf_strength", "256"}, {"vpss_ctf_strength", "33"}, {"vpss_cvbs_strength", "33"}},
       {{"vpss_contrast", "8"}, {"vpss_ie_strength", "4"}, {"vpss_sf_strength", "24"}, {"vpss_tf_strength", "12"},
        {"vpss_cf_strength", "12"}, {"vpss_ctf_strength", "16"}, {"vpss_cvbs_strength", "24"}}},
      {"vpss at their bounds", {{"vpss_contrast", "63"}, {"vpss_ie_strength", "16"}, {"vpss_ctf_strength", "32"}},
       {{"vpss_contrast", "63"}, {"vpss_ie_strength", "16"}, {"vpss_ctf_strength", "32"}}},
      {"host name", {{"hostname", "-My Box--1_x-"}}, {{"hostname", "MyBox-1x"}}},
  });
}

// Commands go to a journal, so the test sees which copies would be asked for. The first run finds
// no certificate under the host root and must ask for both files; the second finds both and must
// ask for nothing.
TEST_F(validation, https_certificates_are_copied_only_when_missing) {
  box_cfg().https_enable = 1;
  config_validate();
  auto commands = journal();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "cp /tmp/public.crt /box/"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "cp /tmp/private.key /box/"), commands.end());
  // Without this the two copies of the first run would still be in the journal and the check for
  // an empty one would fail.
  platform::clear_command_journal();
  put_file("/box/public.crt", "x");
  put_file("/box/private.key", "x");
  config_validate();
  EXPECT_TRUE(journal().empty());
}

// The audio bit rate range depends on the codec number, and so does the repair. Codecs 0, 1 and 2
// clamp to the nearer end, as 400000 to 320000 for codec 0 and 10000 to 24000 for codec 1. Codecs
// 4 and 7 go to 128000 from outside their range, even from 31999, one below it. Codec 3 has no
// such rule here, so 5 stays.
TEST_F(validation, group_rules) {
  // The order of the crop rules shows in one case: with width 0 and x 5, x is tested against the
  // width as given, found outside and set to 0, and only then does the width become 1920. Were the
  // width repaired first, x would stay 5.
  run_cases({
      {"g711 8k needs g711", {{"g0_rtsp_g711", "0"}, {"g0_rtsp_g711_8k", "1"}}, {{"g0_rtsp_g711_8k", "0"}}},
      {"gb28181 forces 8k", {{"g0_gb28181_enable", "1"}, {"g0_rtsp_g711", "0"}}, {{"g0_rtsp_g711_8k", "1"}}},
      {"analog input at 48k", {{"g0_aenc_input", "1"}, {"g0_ai_samplerate", "44100"}}, {{"g0_ai_samplerate", "48000"}}},
      {"encoder follows input", {{"g0_aenc_samplerate_same_as_input", "1"}, {"g0_ai_samplerate", "44100"}}, {{"g0_aenc_samplerate", "44100"}}},
      {"encoder rate 0", {{"g0_aenc_samplerate", "0"}}, {{"g0_aenc_samplerate", "48000"}}},
      {"aac low", {{"g0_aenc_codec", "0"}, {"g0_aenc_bitrate", "1000"}}, {{"g0_aenc_bitrate", "48000"}}},
      {"aac high", {{"g0_aenc_codec", "0"}, {"g0_aenc_bitrate", "400000"}}, {{"g0_aenc_bitrate", "320000"}}},
      {"he-aac low", {{"g0_aenc_codec", "1"}, {"g0_aenc_bitrate", "10000"}}, {{"g0_aenc_bitrate", "24000"}}},
      {"he-aac high", {{"g0_aenc_codec", "1"}, {"g0_aenc_bitrate", "50000"}}, {{"g0_aenc_bitrate", "48000"}}},
      {"he-aac v2 low", {{"g0_aenc_codec", "2"}, {"g0_aenc_bitrate", "10000"}}, {{"g0_aenc_bitrate", "12000"}}},
      {"he-aac v2 high", {{"g0_aenc_codec", "2"}, {"g0_aenc_bitrate", "40000"}}, {{"g0_aenc_bitrate", "32000"}}},
      {"mp3 out of range", {{"g0_aenc_codec", "4"}, {"g0_aenc_bitrate", "31999"}}, {{"g0_aenc_bitrate", "128000"}}},
      {"mp2 at its top", {{"g0_aenc_codec", "6"}, {"g0_aenc_bitrate", "320000"}}, {{"g0_aenc_bitrate", "320000"}}},
      {"ac-3 out of range", {{"g0_aenc_codec", "7"}, {"g0_aenc_bitrate", "640001"}}, {{"g0_aenc_bitrate", "128000"}, {"g0_rtsp_g711", "1"}}},
      {"opus at 48k", {{"g0_aenc_codec", "10"}, {"g0_aenc_samplerate", "44100"}}, {{"g0_aenc_samplerate", "48000"}}},
      {"other codec untouched", {{"g0_aenc_codec", "3"}, {"g0_aenc_bitrate", "5"}}, {{"g0_aenc_bitrate", "5"}}},
      {"analog volume", {{"g0_analog_vol", "-88"}}, {{"g0_analog_vol", "10"}}},
      {"analog volume bounds", {{"g0_analog_vol", "-87"}}, {{"g0_analog_vol", "-87"}}},
      {"analog volume high", {{"g0_analog_vol", "87"}}, {{"g0_analog_vol", "10"}}},
      {"digital volume", {{"g0_digital_vol", "51"}}, {{"g0_digital_vol", "0"}}},
      {"digital volume bound", {{"g0_digital_vol", "-50"}}, {{"g0_digital_vol", "-50"}}},
      {"crop x at the width", {{"g0_vi_cap_x", "1920"}, {"g0_vi_cap_y", "100"}}, {{"g0_vi_cap_x", "0"}, {"g0_vi_cap_y", "100"}}},
      {"x tested before the size rule", {{"g0_vi_cap_width", "0"}, {"g0_vi_cap_x", "5"}}, {{"g0_vi_cap_x", "0"}, {"g0_vi_cap_width", "1920"}}},
      {"width above 1920", {{"g0_vi_cap_width", "3840"}}, {{"g0_vi_cap_width", "1920"}}},
      {"height 0", {{"g0_vi_cap_height", "0"}}, {{"g0_vi_cap_height", "1080"}}},
      {"height 1201", {{"g0_vi_cap_height", "1201"}}, {{"g0_vi_cap_height", "1080"}}},
      {"height 1200 with a signal", {{"g0_vi_cap_height", "1200"}}, {{"g0_vi_cap_height", "1200"}}},
      {"frame rate 0", {{"g0_vi_cap_framerate", "0"}}, {{"g0_vi_cap_framerate", "60"}}},
      {"frame rate 201", {{"g0_vi_cap_framerate", "201"}}, {{"g0_vi_cap_framerate", "60"}}},
      {"frame rate 200", {{"g0_vi_cap_framerate", "200"}}, {{"g0_vi_cap_framerate", "200"}}},
      {"interlaced", {{"g0_vi_cap_interlaced", "3"}}, {{"g0_vi_cap_interlaced", "1"}}},
      {"gb28181 switch", {{"g0_gb28181_enable", "2"}}, {{"g0_gb28181_enable", "0"}}},
      {"gb28181 ports", {{"g0_gb28181_local_port", "1"}, {"g0_gb28181_server_port", "65500"}},
       {{"g0_gb28181_local_port", "5060"}, {"g0_gb28181_server_port", "5060"}}},
      {"gb28181 port bounds", {{"g0_gb28181_local_port", "2"}, {"g0_gb28181_server_port", "65499"}},
       {{"g0_gb28181_local_port", "2"}, {"g0_gb28181_server_port", "65499"}}},
  });
  // From here on the input reports no signal, which turns a height of 1200 into 1080. The query
  // holds for every case run after it, so this case has a run_cases call of its own, after the
  // list in which 1200 is kept.
  set_config_no_signal_query([] { return true; });
  run_cases({{"height 1200 without a signal", {{"g0_vi_cap_height", "1200"}}, {{"g0_vi_cap_height", "1080"}}}});
}

// Pins what an untouched record validates to. Streams 0 to 3 are the encoded ones, 4 previews the
// input, and stream s + 5 previews stream s, which is why 7 and 8 go with streams 2 and 3.
TEST_F(validation, default_streams_and_previews) {
  config_validate();
  EXPECT_EQ(stream(0).venc_width, 1920u);
  EXPECT_EQ(stream(0).venc_height, 1080u);
  EXPECT_EQ(stream(0).venc_framerate, 30u);  // 60 fps input halved
  EXPECT_EQ(stream(0).venc_profile, 0u);     // H.265
  // The two switches are unsigned, so a sum of 0 means both are off; the same form is used below
  // for the previews.
  EXPECT_EQ(stream(0).http_jpg_enable + stream(0).http_mjpg_enable, 0u);
  EXPECT_EQ(stream(1).venc_enable, 1u);
  EXPECT_EQ(stream(1).idle, 0u);
  // Idle and enabled are separate: stream 2 has nothing to serve but keeps venc_enable at 1. It
  // adds nothing to the load checked below.
  EXPECT_EQ(stream(2).idle, 1u);  // JPEG outputs need MJPEG
  EXPECT_EQ(stream(2).venc_enable, 1u);

  const auto& preview = stream(4);
  EXPECT_EQ(preview.venc_codec, 1002u);
  EXPECT_EQ(preview.venc_width, 640u);
  EXPECT_EQ(preview.venc_height, 360u);
  EXPECT_EQ(preview.venc_framerate, 25u);
  EXPECT_EQ(preview.http_mjpg_uri, "/vi_preview.mjpg");
  EXPECT_EQ(preview.http_jpg_uri, "/vi_preview.jpg");
  EXPECT_EQ(preview.rtsp_enable, 0u);
  EXPECT_EQ(preview.idle, 0u);
  // Pixels per second: 62208000 for stream 0, 27648000 for stream 1 and 5760000 for the input
  // preview, 95616000 in all. Stream 5 is enabled at 1920 wide and 25 frames per second, yet the
  // previews of single streams are not part of the sum.
  EXPECT_EQ(box_cfg().dsp_load, 1920u * 1080 * 30 + 1280 * 720 * 30 + 640 * 360 * 25);
  EXPECT_EQ(box_cfg().flv_needed, 1u);

  EXPECT_EQ(stream(5).venc_enable, 1u);
  EXPECT_EQ(stream(5).venc_width, 1920u);
  EXPECT_EQ(stream(5).venc_framerate, 25u);
  EXPECT_EQ(stream(5).http_mjpg_uri, "/0_preview.mjpg");
  EXPECT_EQ(stream(6).http_jpg_uri, "/1_preview.jpg");
  // A preview has a source only while its stream is in use, so both its encoder and its two
  // picture outputs must be off.
  for (int s : {7, 8}) {  // previews of idle streams
    EXPECT_EQ(stream(s).venc_enable + stream(s).http_jpg_enable + stream(s).http_mjpg_enable, 0u) << s;
  }
  EXPECT_EQ(stream(3).srt_listener_uri, "srt://0.0.0.0:9003");
}

// The preference is either a plain rate or one of two large codes. 3000000 halves an input of 50
// to 25 but leaves 30 alone; 6000000 follows the input up to 60, so 59 stays and 200 gives 60. A
// plain rate is held to the input, 50 from 30 giving 30, and 121 from 200 ends at 60.
TEST_F(validation, frame_rate_rules) {
  struct rate_case {
    uint32_t prefer, input, expected;
  } cases[] = {{3000000, 50, 25}, {3000000, 30, 30}, {6000000, 59, 59}, {6000000, 200, 60},
               {24, 60, 24},      {50, 30, 30},      {121, 200, 60}};
  for (const auto& c : cases) {
    // Resets what the previous pair left, so each result depends on these two fields alone. An
    // input of 200 is the highest the capture rule keeps, so it reaches the stream rule unchanged.
    config_set_defaults();
    group_cfg().streams[0].venc_prefer_framerate = c.prefer;
    group_cfg().vi_cap_framerate = c.input;
    config_validate();
    EXPECT_EQ(stream(0).venc_framerate, c.expected) << c.prefer << " from " << c.input;
  }
}

// Follows a wanted size to the encoded one: floors, rounding up to multiples of 16 by 8, the input
// size as a source, and the limit that streams 0 to 2 set for stream 3.
TEST_F(validation, stream_sizes) {
  run_cases({
      {"stream 0 floor and alignment", {{"g0_s0_venc_width_height_same_as_input", "0"}, {"g0_s0_venc_prefer_width", "100"}, {"g0_s0_venc_prefer_height", "100"}},
       {{"g0_s0_venc_prefer_width", "176"}}},
  });
  // Reads the record left by the case above, so a case added after it in that list would change
  // what is checked here. The wanted width is stored as 176 while the encoder runs at 448, a
  // larger floor of its own.
  EXPECT_EQ(stream(0).venc_width, 448u);
  EXPECT_EQ(stream(0).venc_height, 184u);  // 180, then the next multiple of 8

  config_set_defaults();
  // The reference is used again after later calls of config_set_defaults, so the defaults must be
  // written into this same group object, not into a new one.
  auto& g = group_cfg();
  g.streams[0].venc_width_height_same_as_input = 0;
  // Neither number is aligned: 1000 lies between 992 and 1008, both multiples of 16, and 563
  // between 560 and 568, both multiples of 8. Rounding down or to the nearest would be caught by
  // at least one of them.
  g.streams[0].venc_prefer_width = 1000;
  g.streams[0].venc_prefer_height = 563;
  g.streams[1].venc_width_height_same_as_input = 1;
  g.vi_cap_width = 1280;
  g.vi_cap_height = 720;
  // Stream 2 may not keep this flag and has it cleared. It still ends at the input size, because
  // its wanted size is 0, so only the check of the flag itself shows that the rule ran.
  g.streams[2].venc_width_height_same_as_input = 1;
  g.streams[2].venc_prefer_width = 0;
  g.streams[2].venc_prefer_height = 0;
  // Gives stream 2 an output that does not depend on MJPEG; with the defaults it would be idle.
  g.streams[2].http_ts_enable = 1;
  config_validate();
  EXPECT_EQ(stream(0).venc_width, 1008u);  // next multiple of 16
  EXPECT_EQ(stream(0).venc_height, 568u);  // next multiple of 8
  EXPECT_EQ(stream(1).venc_width, 1280u);  // same as input
  EXPECT_EQ(stream(1).venc_height, 720u);
  EXPECT_EQ(stream(2).venc_width_height_same_as_input, 0u);
  EXPECT_EQ(stream(2).venc_width, 1280u);  // prefer 0 takes the input size
  EXPECT_EQ(stream(2).venc_height, 720u);
  // Preview width follows the input's shape, at most the largest stream's size.
  EXPECT_EQ(stream(4).venc_width, 640u);
  EXPECT_EQ(stream(4).venc_height, 360u);

  // Stream 3 larger than streams 0 to 2 takes the largest of them (lowest index on a tie).
  config_set_defaults();
  // Only the width exceeds the other streams; the height of 360 is well below them. Stream 3 still
  // takes both numbers of the largest stream, 1920 by 1080, and not 1920 by 360.
  g.streams[3].venc_prefer_width = 4096;
  g.streams[3].venc_prefer_height = 360;
  // Gives 60 frames per second from the default input of 60. At 1920 by 1080 that is 124416000
  // pixels per second on top of the 89856000 of streams 0 and 1, which is refused.
  g.streams[3].venc_prefer_framerate = 6000000;
  g.streams[3].http_ts_enable = 1;
  config_validate();
  EXPECT_EQ(stream(3).venc_width, 1920u);
  EXPECT_EQ(stream(3).venc_height, 1080u);
  EXPECT_EQ(stream(3).venc_enable, 0u);  // 1080p60 does not fit the budget left
}

// The budget is handed out in stream order and stream 0 always gets its share. Once a stream does
// not fit, the ones after it stop too, whatever their size. Idle streams are left out of the
// count.
TEST_F(validation, encoder_budget) {
  auto& g = group_cfg();
  // Stream 0 alone above the budget: it still runs, streams 1-3 stop.
  g.streams[0].venc_width_height_same_as_input = 0;
  // 3840 by 2160 at 60 is 497664000 pixels per second, more than the whole budget. The input rate
  // is set to 60 as well, since a stream never runs faster than its input.
  g.streams[0].venc_prefer_width = 3840;
  g.streams[0].venc_prefer_height = 2160;
  g.streams[0].venc_prefer_framerate = 60;
  g.vi_cap_framerate = 60;
  // An idle stream stays enabled, so without an output these streams could not show that the
  // budget stopped them.
  for (int s = 1; s < 4; ++s) g.streams[s].http_ts_enable = 1;
  config_validate();
  EXPECT_EQ(stream(0).venc_enable, 1u);
  for (int s = 1; s < 4; ++s) EXPECT_EQ(stream(s).venc_enable, 0u) << s;
  // Over the ceiling the previews get 1 frame per second, not a wrapped rate.
  EXPECT_EQ(stream(5).venc_framerate, 1u);

  // Stream 1 does not fit: streams 2 and 3 stop even though they would fit.
  config_set_defaults();
  g.vi_cap_framerate = 60;
  // Streams 0 and 1 both ask for 1920 by 1080 at 60, that is 124416000 each. The first fits, the
  // pair does not.
  g.streams[0].venc_prefer_framerate = 6000000;
  g.streams[1].venc_prefer_width = 1920;
  g.streams[1].venc_prefer_height = 1080;
  g.streams[1].venc_prefer_framerate = 6000000;
  for (int s = 2; s < 4; ++s) g.streams[s].http_ts_enable = 1;
  config_validate();
  EXPECT_EQ(stream(0).venc_enable, 1u);
  EXPECT_EQ(stream(1).venc_enable, 0u);
  EXPECT_EQ(stream(2).venc_enable, 0u);
  EXPECT_EQ(stream(3).venc_enable, 0u);

  // An idle stream 1 stays enabled and adds no load.
  config_set_defaults();
  // These are the outputs that keep stream 1 in use by default. With both off it goes idle, its
  // 27648000 leave the load and its preview, stream 6, is switched off.
  g.streams[1].http_flv_enable = g.streams[1].http_fmp4_enable = 0;
  config_validate();
  EXPECT_EQ(stream(1).idle, 1u);
  EXPECT_EQ(stream(1).venc_enable, 1u);
  EXPECT_EQ(box_cfg().dsp_load, 1920u * 1080 * 30 + 640 * 360 * 25);
  EXPECT_EQ(stream(6).venc_enable, 0u);

  // Sizes from box.ini whose products pass 2^32 still count as over budget.
  config_set_defaults();
  g.streams[0].venc_width_height_same_as_input = 0;
  // 65536 times 65536 is exactly 2^32, which is 0 in 32 bits. A load worked out in 32 bits would
  // come to nothing and stream 1 would be let through; it must be stopped.
  g.streams[0].venc_prefer_width = 65536;
  g.streams[0].venc_prefer_height = 65536;
  g.streams[1].http_ts_enable = 1;
  config_validate();
  EXPECT_EQ(stream(1).venc_enable, 0u);
}

// By default stream 0 is H.265 and stream 1 is H.264, and codec 1002 is MJPEG, so the stream in a
// key name picks the codec a case is about. Some outputs are removed because the codec cannot
// carry them, others are switched on because a chosen output needs them, as TS for SRT.
TEST_F(validation, outputs_by_codec) {
  // With both RTMP switches on, the push wins and the server goes off; alone, the server stays.
  // MJPEG multicast is kept only when rtp_multicast is on. The two fMP4 path rules differ: the HLS
  // one turns "/a.mp4.mp4" into "/a.m3u8.mp4", the plain one turns "/x.m3u8" into "/x.mp4".
  run_cases({
      {"h265 cannot use the rtmp server", {{"g0_s0_rtmp_enable", "1"}}, {{"g0_s0_rtmp_enable", "0"}}},
      {"h264 keeps push only", {{"g0_s1_rtmp_enable", "1"}, {"g0_s1_rtmp_publish_enable", "1"}},
       {{"g0_s1_rtmp_enable", "0"}, {"g0_s1_rtmp_publish_enable", "1"}}},
      {"h264 rtmp server alone", {{"g0_s1_rtmp_enable", "1"}}, {{"g0_s1_rtmp_enable", "1"}}},
      {"hls upload needs hls", {{"g0_s1_hls_publish_enable", "1"}, {"hls_splitter_time", "9"}},
       {{"g0_s1_http_hls_enable", "1"}, {"hls_splitter_time", "4"}, {"hls_buffer_number", "3"}}},
      {"mjpeg drops stream outputs",
       {{"g0_s1_venc_codec", "1002"}, {"g0_s1_http_ts_enable", "1"}, {"g0_s1_http_flv_enable", "1"}, {"g0_s1_srt_enable", "1"},
        {"g0_s1_multicast_enable", "1"}, {"g0_s1_hls_publish_enable", "1"}},
       {{"g0_s1_http_ts_enable", "0"}, {"g0_s1_http_flv_enable", "0"}, {"g0_s1_srt_enable", "0"},
        {"g0_s1_multicast_enable", "0"}, {"g0_s1_hls_publish_enable", "0"}, {"g0_s1_http_mjpg_enable", "1"},
        {"g0_s6_http_mjpg_enable", "0"}, {"g0_s6_http_jpg_enable", "0"}}},
      {"mjpeg multicast over rtp stays", {{"g0_s1_venc_codec", "1002"}, {"g0_s1_multicast_enable", "1"}, {"rtp_multicast", "1"}},
       {{"g0_s1_multicast_enable", "1"}}},
      {"srt outputs need ts", {{"g0_s2_srt_publish_enable", "1"}}, {{"g0_s2_http_ts_enable", "1"}}},
      {"srt key switch", {{"g0_s2_srt_key_enable", "3"}}, {{"g0_s2_srt_key_enable", "0"}}},
      {"fmp4 hls uri", {{"g0_s2_http_hls_fmp4_enable", "1"}, {"g0_s2_http_hls_fmp4_uri", "/a.mp4.mp4"}},
       {{"g0_s2_http_hls_fmp4_uri", "/a.m3u8.mp4"}}},
      {"fmp4 uri", {{"g0_s2_http_fmp4_enable", "1"}, {"g0_s2_http_fmp4_uri", "/x.m3u8"}}, {{"g0_s2_http_fmp4_uri", "/x.mp4"}}},
      {"srt listener kept", {{"g0_s2_srt_listener_uri", "srt://:1"}}, {{"g0_s2_srt_listener_uri", "srt://:1"}}},
  });
  // The preview of an MJPEG stream is off.
  config_set_defaults();
  // Set on the field directly after a reset. The stream itself keeps running; only its preview in
  // stream 6 goes off.
  group_cfg().streams[1].venc_codec = 1002;
  config_validate();
  EXPECT_EQ(stream(6).venc_enable + stream(6).http_jpg_enable + stream(6).http_mjpg_enable, 0u);
  EXPECT_EQ(stream(1).venc_enable, 1u);
}

// Covers the QP pair, profile, rate control, PIDs and overlays of a single stream. The PIDs must
// stay off 480, the PMT's default: a start PID there moves up to 481, the audio PID to 490 and the
// video PID to 500.
TEST_F(validation, encoder_and_transport_stream_settings) {
  // With a mux rate set, the video rate is the mux rate divided by a tenth of venc_ts_rc_mode,
  // less 128 for the audio: 10000 / 1.3 is 7692, and 7564 is left. 100000 gives 76923 and 76795. A
  // mux rate of 1 leaves nothing after the audio, so 32 is used. A ratio of 10 or 40 is replaced
  // by 13. Without a ratio the video rate stays at 3200.
  run_cases({
      {"qp", {{"g0_s1_venc_min_qp", "0"}, {"g0_s1_venc_max_qp", "60"}}, {{"g0_s1_venc_min_qp", "5"}, {"g0_s1_venc_max_qp", "50"}}},
      {"max qp below min", {{"g0_s1_venc_min_qp", "30"}, {"g0_s1_venc_max_qp", "20"}}, {{"g0_s1_venc_max_qp", "40"}}},
      {"min qp above 35", {{"g0_s1_venc_min_qp", "36"}}, {{"g0_s1_venc_min_qp", "5"}}},
      {"h264 profile", {{"g0_s1_venc_profile", "3"}}, {{"g0_s1_venc_profile", "2"}}},
      {"profile 0", {{"g0_s1_venc_profile", "0"}}, {{"g0_s1_venc_profile", "2"}}},
      {"h265 profile", {{"g0_s0_venc_profile", "2"}}, {{"g0_s0_venc_profile", "0"}}},
      {"cbr stable 0", {{"g0_s1_venc_cbr_stable", "0"}}, {{"g0_s1_venc_cbr_stable", "1"}}},
      {"cbr stable 11", {{"g0_s1_venc_cbr_stable", "11"}}, {{"g0_s1_venc_cbr_stable", "10"}}},
      {"gop 0", {{"g0_s1_venc_gop", "0"}}, {{"g0_s1_venc_gop", "1"}}},
      {"rc mode", {{"g0_s1_venc_rc_mode", "7"}}, {{"g0_s1_venc_rc_mode", "1"}}},
      {"start pid on the pmt", {{"g0_s1_venc_ts_start_pid", "480"}}, {{"g0_s1_venc_ts_start_pid", "481"}}},
      {"audio pid on the pmt", {{"g0_s1_ts_audio_pid", "480"}}, {{"g0_s1_ts_audio_pid", "490"}}},
      {"video pid on the pmt", {{"g0_s1_ts_video_pid", "480"}}, {{"g0_s1_ts_video_pid", "500"}}},
      {"mux rate", {{"g0_s1_venc_ts_muxrate", "10000"}, {"g0_s1_venc_ts_rc_mode", "13"}},
       {{"g0_s1_venc_bitrate", "7564"}, {"g0_s1_venc_rc_mode", "0"}, {"g0_s1_venc_cbr_stable", "1"}}},
      {"mux ratio out of range", {{"g0_s1_venc_ts_muxrate", "10000"}, {"g0_s1_venc_ts_rc_mode", "40"}},
       {{"g0_s1_venc_ts_rc_mode", "13"}, {"g0_s1_venc_bitrate", "7564"}}},
      // Above 2^32 bit/s in tenths: the mux rate is brought to its highest, 100000 kbit/s, first.
      {"mux rate above 2^32 bit/s in tenths", {{"g0_s1_venc_ts_muxrate", "1000000"}, {"g0_s1_venc_ts_rc_mode", "10"}},
       {{"g0_s1_venc_ts_muxrate", "100000"}, {"g0_s1_venc_ts_rc_mode", "13"}, {"g0_s1_venc_bitrate", "76795"}}},
      {"mux rate below the audio", {{"g0_s1_venc_ts_muxrate", "1"}, {"g0_s1_venc_ts_rc_mode", "13"}}, {{"g0_s1_venc_bitrate", "32"}}},
      {"mux rate without ratio", {{"g0_s1_venc_ts_muxrate", "10000"}}, {{"g0_s1_venc_bitrate", "3200"}}},
      {"overlay bounds", {{"g0_s2_osd1_x", "-1"}, {"g0_s2_osd1_y", "-5"}, {"g0_s2_osd1_font_size", "7"}, {"g0_s2_osd1_alpha", "129"}},
       {{"g0_s2_osd1_x", "0"}, {"g0_s2_osd1_y", "0"}, {"g0_s2_osd1_font_size", "8"}, {"g0_s2_osd1_alpha", "100"}}},
      {"overlay upper bounds", {{"g0_s2_osd3_font_size", "301"}, {"g0_s2_osd3_alpha", "-1"}},
       {{"g0_s2_osd3_font_size", "72"}, {"g0_s2_osd3_alpha", "100"}}},
      {"overlay at bounds", {{"g0_s2_osd3_font_size", "72"}, {"g0_s2_osd3_alpha", "128"}},
       {{"g0_s2_osd3_font_size", "72"}, {"g0_s2_osd3_alpha", "128"}}},
  });
}

TEST_F(validation, values_reaching_commands_fall_back_to_their_defaults) {
  // The default access point name and MAC are made from the device identifier. The expected
  // AP_Encoder_7 and 00:01:02:03:16:07 hold for these bytes only; change them together.
  uint8_t id[8] = {0, 0, 0, 1, 2, 3, 0, 7};
  // Must come before run_cases, because the fixture starts without an identifier and the defaults
  // that depend on it would differ.
  use_device(id);
  run_cases({
      {"address with shell syntax", {{"ip", "1.2.3.4;reboot"}}, {{"ip", "192.168.1.168"}}},
      {"good address", {{"ip", "10.1.2.3"}, {"gateway", "0.0.0.0"}}, {{"ip", "10.1.2.3"}, {"gateway", "0.0.0.0"}}},
      {"mask with holes", {{"netmask", "255.0.255.0"}, {"additional_mask", "x"}},
       {{"netmask", "255.255.255.0"}, {"additional_mask", "255.255.255.0"}}},
      {"ipv6", {{"ipv6", "fd00::1 && x"}, {"ipv6_gateway", "fe80::2"}}, {{"ipv6", "fd00:0000:0000:0000:0192:0168:0001:0168"}, {"ipv6_gateway", "fe80::2"}}},
      {"name servers may be empty", {{"dns0", ""}, {"dns1", "8.8.4.4 "}}, {{"dns0", ""}, {"dns1", "192.168.1.1"}}},
      {"ntp server", {{"ntp_server", "pool.ntp.org;rm -rf /"}}, {{"ntp_server", "pool.ntp.org"}}},
      {"ntp server address", {{"ntp_server", "192.168.1.5"}}, {{"ntp_server", "192.168.1.5"}}},
      {"relay and bridge hosts", {{"frp_server_addr", "$(id)"}, {"remserial_remote_server", "a b"}},
       {{"frp_server_addr", "192.168.1.100"}, {"remserial_remote_server", "192.168.1.169"}}},
      {"ports", {{"frp_server_port", "0"}, {"frp_remote_port", "70000"}, {"remserial_tcp_port", "65535"}},
       {{"frp_server_port", "7000"}, {"frp_remote_port", "7077"}, {"remserial_tcp_port", "65535"}}},
      {"ssid with a quote", {{"ap1_essid", "a\"b"}, {"ap2_essid", "Cafe Wi-Fi!"}}, {{"ap1_essid", ""}, {"ap2_essid", "Cafe Wi-Fi!"}}},
      {"access point name", {{"wifi_hostap_essid", "x\\y"}}, {{"wifi_hostap_essid", "AP_Encoder_7"}}},
      {"pass phrases", {{"wifi_hostap_psk", std::string(64, 'p')}, {"ap0_psk", "tab\there"}},
       {{"wifi_hostap_psk", "90537194"}, {"ap0_psk", ""}}},
      {"bssid", {{"ap0_bssid", "00:11:22:33:44"}, {"ap1_bssid", "00:11:22:33:44:5f"}}, {{"ap0_bssid", ""}, {"ap1_bssid", "00:11:22:33:44:5f"}}},
      {"apn", {{"g4_apn", "cmnet\";AT"}}, {{"g4_apn", ""}}},
      {"apn kept", {{"g4_apn", "internet.provider-1"}}, {{"g4_apn", "internet.provider-1"}}},
      {"dial-up login", {{"g4_username", "u\"x"}, {"g4_password", "p,ok"}}, {{"g4_username", ""}, {"g4_password", "p,ok"}}},
      {"frp token", {{"frp_token", "a\x01"}}, {{"frp_token", ""}}},
      {"band", {{"wifi_hostap_hw_mode", "b"}}, {{"wifi_hostap_hw_mode", "g"}}},
      {"mac", {{"mac", "00:11:22:33:44:5G"}}, {{"mac", "00:01:02:03:16:07"}}},
      {"profile addresses", {{"ap2_ip", "1.1.1"}, {"ap2_netmask", "0.0.0.0"}, {"ap2_gateway", "1.1.1.1|x"}},
       {{"ap2_ip", "192.168.0.168"}, {"ap2_netmask", "255.255.255.0"}, {"ap2_gateway", "192.168.0.1"}}},
  });
}

// Validation feeds on its own results, so one run need not be the final state. The test lets the
// record settle in two runs and demands that a third changes nothing.
TEST_F(validation, a_settled_record_is_not_changed_by_later_runs) {
  group_cfg().streams[2].srt_enable = 1;  // sets http_ts_enable, which clears idle on the next run
  config_validate();
  config_validate();
  std::string settled = config_ini_text();
  // Holds the five derived values of each stream in a fixed order. The second loop below must list
  // the same fields in the same order, since n simply counts through them.
  std::vector<uint32_t> derived;
  for (const auto& s : group_cfg().streams)
    for (uint32_t v : {s.venc_enable, s.idle, s.venc_width, s.venc_height, s.venc_framerate}) derived.push_back(v);
  config_validate();
  EXPECT_EQ(config_ini_text(), settled);
  size_t n = 0;
  for (const auto& s : group_cfg().streams)
    for (uint32_t v : {s.venc_enable, s.idle, s.venc_width, s.venc_height, s.venc_framerate})
      EXPECT_EQ(v, derived[n++]);
  // Shows that the settled state was really reached: after a single run stream 2 would still be
  // marked idle, as TS was switched on too late for it.
  EXPECT_EQ(group_cfg().streams[2].idle, 0u);
}

// The flag only ever goes up in validation: switching FLV off on every stream and validating again
// leaves it at 1.
TEST_F(validation, flv_needed_is_never_cleared) {
  config_validate();
  // Makes sure the flag was raised by the defaults; otherwise the check at the end would say
  // nothing about clearing.
  ASSERT_EQ(box_cfg().flv_needed, 1u);
  for (auto& s : group_cfg().streams) s.http_flv_enable = 0;
  config_validate();
  EXPECT_EQ(box_cfg().flv_needed, 1u);
}

// The check returns -1 for a port something else holds and 0 for a free one. A key does not clash
// with itself, so http_port may ask for its own 8086 while p_http_port may not. The group matters
// for GB28181: 8086 is refused for group 0 and accepted for group 1. An unknown key is let
// through.
TEST_F(validation, port_conflicts) {
  struct port_case {
    const char* name;
    uint32_t port;
    int group;
    int expected;
  } cases[] = {
      {"http_port", 554, 0, -1},  // p_rtsp_port
      {"http_port", 8080, 0, 0},   {"rtsp_port", 445, 0, -1}, {"https_port", 0, 0, 0},
      {"p_http_port", 8086, 0, -1}, {"gb28181_local_port", 8086, 0, -1}, {"gb28181_local_port", 8086, 1, 0},
      {"http_port", 8086, 0, 0},   {"unknown_key", 23, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(port_conflicts_check(c.name, c.port, c.group), c.expected) << c.name << "=" << c.port;
  // Port 0 means a listener that is off, so several keys may hold it at once.
  box_cfg().rtsp_port = 0;
  box_cfg().http_port = 0;
  EXPECT_EQ(port_conflicts_check("https_port", 8443, 0), 0);  // two zeros are no conflict
}

// A case given as box.ini text, so that reading the file is tested together with the repair. Both
// start-up tests use it; keys missing from the text keep their defaults.
struct start_port_case {
  const char* name;
  std::string ini;
  std::vector<std::pair<std::string, std::string>> expected;
  const char* log;  // a line that must be logged, or null
};

// Ports as box.ini gives them at start-up: each one is a usable port, and the
// primary web port never shares one with another listener.
TEST_F(validation, ports_read_at_start_up) {
  // Out of range and repeated are repaired differently: rtsp_port 70000 goes back to 8554, but a
  // second listener on a taken port goes to 0, off. The primary web port goes to 80 in both cases
  // and leaves the other listener alone. -1 is logged as 4294967295, its value in 32 unsigned
  // bits. https_port may take 8086 when the file has moved http_port away from it.
  const start_port_case cases[] = {
      {"web port above 65535", "p_http_port:99999\n", {{"p_http_port", "80"}}, "p_http_port=99999 is not a port"},
      {"web port -1", "p_http_port:-1\n", {{"p_http_port", "80"}}, "p_http_port=4294967295 is not a port"},
      {"both web ports 0", "p_http_port:0\nhttp_port:0\n", {{"p_http_port", "80"}, {"http_port", "0"}}, nullptr},
      {"second listeners out of range", "http_port:65536\nrtsp_port:70000\nhttps_port:4294967295\n",
       {{"http_port", "8086"}, {"rtsp_port", "8554"}, {"https_port", "8443"}}, "rtsp_port=70000 is not a port"},
      {"second listeners off and at the top", "http_port:0\nrtsp_port:65535\nhttps_port:0\n",
       {{"http_port", "0"}, {"rtsp_port", "65535"}, {"https_port", "0"}}, nullptr},
      {"stream ports", "g0_s1_srt_port:0\ng0_s2_multicast_port:65536\ng0_s3_rtsp_multicast_port:-1\ng0_s0_unicast_port:1\n",
       {{"g0_s1_srt_port", "9001"}, {"g0_s2_multicast_port", "1236"}, {"g0_s3_rtsp_multicast_port", "1246"},
        {"g0_s0_unicast_port", "1"}}, nullptr},
      {"web port on the second rtsp port", "p_http_port:8554\n", {{"p_http_port", "80"}, {"rtsp_port", "8554"}},
       "p_http_port=8554 repeats another port, 80 used"},
      {"web port on the rtsp port", "p_http_port:554\n", {{"p_http_port", "80"}}, nullptr},
      {"web port on a fixed service", "p_http_port:445\n", {{"p_http_port", "80"}}, nullptr},
      {"both web ports alike", "p_http_port:80\nhttp_port:80\n", {{"p_http_port", "80"}, {"http_port", "0"}},
       "http_port=80 repeats another port, no second listener"},
      {"second listeners on taken ports", "http_port:554\nrtsp_port:1935\nhttps_port:8086\n",
       {{"p_http_port", "80"}, {"http_port", "0"}, {"rtsp_port", "0"}, {"https_port", "8086"}}, nullptr},
      {"second web port on the GB28181 port", "http_port:5060\n", {{"http_port", "0"}}, nullptr},
      {"distinct ports kept", "p_http_port:8080\nhttp_port:8081\nrtsp_port:9554\nhttps_port:9443\n",
       {{"p_http_port", "8080"}, {"http_port", "8081"}, {"rtsp_port", "9554"}, {"https_port", "9443"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared as in SetUp, so that each load starts with empty lists whatever the case before it
    // left there.
    for (auto& list : box_cfg().tty_cmd) list.clear();
    config_set_defaults();
    put_file("/box/box.ini", c.ini);
    // The log is read from standard output. The capture must be closed by GetCapturedStdout before
    // the next case opens one, so nothing between the two may leave the loop early.
    testing::internal::CaptureStdout();
    // No config_validate follows: the values checked below must already be right when config_load
    // returns.
    config_load();
    std::string log = testing::internal::GetCapturedStdout();
    for (const auto& [k, v] : c.expected) EXPECT_EQ(key_text(k), v) << k;
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // What start-up leaves is a set the setters' check accepts.
    for (const char* key : {"p_http_port", "http_port", "rtsp_port", "https_port"})
      EXPECT_EQ(port_conflicts_check(key, uint32_t(std::stoul(key_text(key))), 0), 0) << key;
  }
}

// Stored values of the wrong form or size, as a box.ini written before these
// checks (or by hand) holds them: each falls back with a log line; values
// inside their bounds stay.
TEST_F(validation, values_of_the_wrong_form_are_put_right_at_start_up) {
  // A page with this name has to exist under the host root, or "/main.js" would not clash with
  // anything and the stream path would be kept.
  put_file("/tmp/web/main.js", "page script");
  const std::string long_name(500000, 'n');
  // PIDs are allowed from 16 to 8190, the PMT start only to 8186, and each bound has a case on
  // both sides. When two PIDs repeat, all three go back to their defaults, even the PMT's
  // unrelated 400. Room 4294975384 is 2^32 + 8088, so cut to 32 bits it would also read 8088; the
  // type going to 1 and the log line show it was replaced. With type 1 the same room is kept.
  const start_port_case cases[] = {
      {"stream path on an API route", "g0_s0_http_ts_uri:/get_sys\ng0_s1_http_flv_uri:/debug\n",
       {{"g0_s0_http_ts_uri", "/0.ts"}, {"g0_s1_http_flv_uri", "/1.flv"}},
       "config: g0_s0_http_ts_uri is not valid, default used"},
      {"stream path on a page", "g0_s2_http_hls_uri:/main.js\n", {{"g0_s2_http_hls_uri", "/2.m3u8"}}, nullptr},
      {"stream path with a query or a parent", "g0_s0_http_flv_uri:/a?b\ng0_s0_http_mjpg_uri:/x/../set_sys\n",
       {{"g0_s0_http_flv_uri", "/0.flv"}, {"g0_s0_http_mjpg_uri", "/0.mjpg"}}, nullptr},
      {"paths kept", "g0_s0_http_ts_uri:/live/cam-1.ts\ng0_s0_rtsp_uri:/main\n",
       {{"g0_s0_http_ts_uri", "/live/cam-1.ts"}, {"g0_s0_rtsp_uri", "/main"}}, nullptr},
      {"addresses", "g0_s0_multicast_ip:238.0.0.1;reboot\ng0_s1_rtsp_multicast_ip:x\ng0_s0_unicast_ip:1.2.3\n",
       {{"g0_s0_multicast_ip", "238.0.0.1"}, {"g0_s1_rtsp_multicast_ip", "238.0.0.2"}, {"g0_s0_unicast_ip", ""}},
       "config: g0_s0_multicast_ip is not valid, default used"},
      {"names beyond their bound", "g0_s0_venc_ts_service_name:" + long_name + "\ng0_s0_sap_name:a\x01z\n",
       {{"g0_s0_venc_ts_service_name", "Live"}, {"g0_s0_sap_name", "GROUP0_STREAM0"}},
       "config: g0_s0_venc_ts_service_name is not valid, default used"},
      {"PID out of range", "g0_s0_ts_video_pid:8191\ng0_s1_ts_audio_pid:15\ng0_s2_venc_ts_pmt_start_pid:8187\n",
       {{"g0_s0_ts_video_pid", "100"}, {"g0_s1_ts_audio_pid", "200"}, {"g0_s2_venc_ts_pmt_start_pid", "480"}},
       "config: g0_s0_ts_video_pid=8191 is not valid, default used"},
      {"PIDs repeated", "g0_s0_ts_video_pid:300\ng0_s0_ts_audio_pid:300\ng0_s0_venc_ts_pmt_start_pid:400\n",
       {{"g0_s0_ts_video_pid", "100"}, {"g0_s0_ts_audio_pid", "200"}, {"g0_s0_venc_ts_pmt_start_pid", "480"}},
       "config: g0_s0_ts_audio_pid does not fit the stream's other values"},
      {"PIDs kept", "g0_s0_ts_video_pid:8190\ng0_s0_ts_audio_pid:16\ng0_s0_venc_ts_pmt_start_pid:8186\n",
       {{"g0_s0_ts_video_pid", "8190"}, {"g0_s0_ts_audio_pid", "16"}, {"g0_s0_venc_ts_pmt_start_pid", "8186"}},
       nullptr},
      {"numeric room beyond 32 bits", "g0_s0_trtc_publish_room_id:4294975384\ng0_s0_trtc_publish_room_id_type:0\n",
       {{"g0_s0_trtc_publish_room_id", "8088"}, {"g0_s0_trtc_publish_room_id_type", "1"}},
       "config: g0_s0_trtc_publish_room_id does not fit the stream's other values"},
      {"rooms kept",
       "g0_s0_trtc_publish_room_id:4294967295\ng0_s0_trtc_publish_room_id_type:0\n"
       "g0_s1_trtc_publish_room_id:4294975384\ng0_s1_trtc_publish_room_id_type:1\n",
       {{"g0_s0_trtc_publish_room_id", "4294967295"}, {"g0_s1_trtc_publish_room_id", "4294975384"}}, nullptr},
      {"logo name", "g0_s0_osd0_bmp:../../box/box.ini\n", {{"g0_s0_osd0_bmp", "logo1.osd"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_set_defaults();
    put_file("/box/box.ini", c.ini);
    testing::internal::CaptureStdout();
    config_load();
    std::string log = testing::internal::GetCapturedStdout();
    for (const auto& [k, v] : c.expected) EXPECT_EQ(key_text(k), v) << k;
    if (c.log) {
      // Prints only the start of the log, as one case loads a name of 500000 characters.
      EXPECT_NE(log.find(c.log), std::string::npos) << log.substr(0, 2000);
    }
  }
}

// Validation on two threads while a third reads the texts it rewrites.
TEST_F(validation, concurrent_validation_and_readers) {
  // Atomic, because the reader polls it while the main thread sets it.
  std::atomic<bool> stop{false};
  auto validate = [&] {
    for (int n = 0; n < 40; ++n) {
      {
        // Held for the two writes only. The inner block gives the lock back before config_validate
        // is called, so validation is never entered with it held and the other threads get their
        // turn.
        config_lock lock(config_mutex());
        // Alternates a name that validation rewrites, "Box one" to "Boxone", with one it keeps.
        // The path is put back to its wrong ending each time, so every round has a text to rewrite
        // under the reader.
        box_cfg().hostname = n % 2 ? "Box one" : "Box-two";
        group_cfg().streams[1].http_fmp4_uri = "/1.m3u8";
      }
      config_validate();
    }
  };
  std::thread reader([&] {
    while (!stop) {
      std::string h = config_text(box_cfg().hostname);
      // A reader may see a name before or after its repair, or the default from before the first
      // write, but never a mixture. Any other text means it was read while being changed.
      EXPECT_TRUE(h == "Boxone" || h == "Box-two" || h == "Box one" || h.rfind("Encoder", 0) == 0) << h;
      std::string uri = config_text(group_cfg().streams[1].http_fmp4_uri);
      EXPECT_TRUE(uri == "/1.mp4" || uri == "/1.m3u8") << uri;
    }
  });
  std::thread a(validate), b(validate);
  a.join();
  b.join();
  // Set only after both writers have ended, so the reader is active for their whole run. Joining
  // the reader first would wait for ever.
  stop = true;
  reader.join();
}

}  // namespace
