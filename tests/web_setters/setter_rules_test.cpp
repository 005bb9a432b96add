// Each setter driven by curl: what reaches box.ini, what is clamped or
// dropped, the reply, and which follow-ups the request set off.
#include "capture/capture_control.h"
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

// Sits right on the length limit for srt_key: these 32 characters are expected to be saved, while
// the same string with one more k is expected to be refused.
const std::string chars32(32, 'k');

// Expected: the value the key had before the request.
const std::string kept = "<kept>";

std::string ini_value(const std::string& text, const std::string& key) {
  const std::string lines = "\n" + text;
  size_t at = lines.find("\n" + key + ":");
  if (at == std::string::npos) return "<none>";
  // Steps over the newline, the key and the colon. With "http_port:8086" as the first line, the
  // match is at 0 and the value starts at 0 + 9 + 2 = 11.
  at += key.size() + 2;
  // On a last line without a newline, find returns npos; the count is then huge and substr stops
  // at the end of the text.
  return lines.substr(at, lines.find('\n', at) - at);
}

// One table row, filled by position. A row that expects a Wi-Fi restart therefore has to spell out
// reply, before, setup and two zeros first, and moving a member here changes the meaning of the
// rows below.
struct setter_case {
  // A GET target, or "POST <path> <form body>".
  std::string request;
  // Checked for refused requests too, where the value is usually kept.
  std::vector<std::pair<std::string, std::string>> saved;  // box.ini key and value after the request
  std::string reply = "succeed";
  // Each must answer "succeed". They give the record a value that differs from the expected one,
  // so that a fallback or a cleared field can be told from a setting that was never touched.
  std::vector<std::string> before = {};  // requests made first
  // Changes the record before the earlier requests run, so those already see, for example, a modem
  // or Wi-Fi device marked as present.
  std::function<void(box_config&, group_config&)> setup = nullptr;
  // Counts for the tested request alone. The zeros are checked as well, so a row that leaves these
  // out asserts that nothing was applied or started.
  int time_zone = 0, ntp = 0, wifi_restarts = 0;
};

class setter_rules : public setters_fixture {
 protected:
  // Plays each row against a fresh record, so rows don't depend on each other's order. A failed
  // EXPECT lets the table go on, but a failed ASSERT on an earlier request returns from here and
  // skips the remaining rows.
  void run(const std::vector<setter_case>& cases) {
    for (const setter_case& c : cases) {
      SCOPED_TRACE(c.request);
      reset_record();
      if (c.setup) with_record(c.setup);
      for (const std::string& b : c.before) ASSERT_EQ(curl(b).body, "succeed") << b;
      // The earlier requests may set off follow-ups of their own. In the row that posts network
      // "home" twice, only the second post may count, and it is expected to restart nothing.
      calls.clear();
      std::string before_text;
      {
        // Taken after setup and the earlier requests, so "kept" means the value at this point and
        // not the default. The block releases the lock before the request goes out; holding it
        // longer could stall a handler that needs the same mutex.
        config_lock guard(config_mutex());
        before_text = config_ini_text();
      }
      curl_result r;
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test.
      if (c.request.rfind("POST ", 0) == 0) {
        // The search starts behind "POST ". For "POST /set_adv udp_private_prefix=" the blank is
        // at 13, so the path is the 8 characters from 5 and the body starts at 14. A POST row
        // needs this second blank even if its body is empty.
        size_t blank = c.request.find(' ', 5);
        r = post(c.request.substr(5, blank - 5), c.request.substr(blank + 1));
      } else {
        r = curl(c.request);
      }
      // Refusals are expected to come back as 200 too; only the body tells "failed" from
      // "succeed".
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.reply);
      std::string after_text;
      {
        config_lock guard(config_mutex());
        after_text = config_ini_text();
      }
      // A refused request saves nothing and leaves the running record as it was.
      bool saved = !ini_text().empty();
      // Decided by the saved text and not by the reply, because "failed" does not always mean that
      // nothing changed: the row with a wrong old_password still expects language english.
      // Comparing inside EXPECT_TRUE keeps two full record texts out of the failure message.
      if (!saved) {
        EXPECT_TRUE(after_text == before_text) << "the record changed without a save";
      }
      for (const auto& [key, value] : c.saved) {
        // With nothing saved there is no file to look in, so the value comes from the running
        // record instead.
        std::string now = saved ? ini(key) : ini_value(after_text, key);
        EXPECT_EQ(now, value == kept ? ini_value(before_text, key) : value) << key;
      }
      EXPECT_EQ(calls.apply_time_zone, c.time_zone) << "time zone applied";
      // Independent of the stored switch: the row with ntp_server=0 and ntp_enable=1 expects an
      // empty server, ntp_enable 0 and still one start.
      EXPECT_EQ(calls.start_ntp, c.ntp) << "NTP started";
      // Stop and start are held to the same number, so a restart must be one complete pair.
      EXPECT_EQ(calls.stop_wifi, c.wifi_restarts) << "Wi-Fi stopped";
      EXPECT_EQ(calls.start_wifi, c.wifi_restarts) << "Wi-Fi started";
    }
  }
};

// Bad values meet two fates here. Some refuse the whole request, taking good fields with them:
// unicast_port=65536 also keeps the valid unicast_ip from being saved. Others are replaced and the
// reply stays "succeed", such as output=9 landing on g0_s8, output=-1 on g0_s0, or srt_latency
// 20000 becoming 10000.
TEST_F(setter_rules, output_settings) {
  // Some fields are judged together. max_qp has to be above min_qp: 20 and 20 ends with 38, while
  // 20 and 21 is saved as sent. The port in srt_listener_uri is copied to srt_port, but an
  // srt_port in the same request wins and is written back into the URI, so 9100 with 9005 gives
  // 9005 in both. The samplerate row saves 44100 first, which shows that 32000 is replaced by
  // 48000 and does not simply leave the old rate.
  run({
      {"/set_output?venc_codec=96&venc_gop=50", {{"g0_s0_venc_codec", "96"}, {"g0_s0_venc_gop", "50"}}},
      {"/set_output?venc_codec=97", {{"g0_s0_venc_codec", kept}}, "failed"},
      {"/set_output?output=9&venc_gop=40", {{"g0_s8_venc_gop", "40"}, {"g0_s0_venc_gop", "30"}}},
      {"/set_output?output=-1&venc_gop=41", {{"g0_s0_venc_gop", "41"}}},
      {"/set_output?input=3&output=2&venc_bitrate=5000", {{"g0_s2_venc_bitrate", "5000"}}},
      {"/set_output?venc_bitrate=31", {{"g0_s0_venc_bitrate", kept}}, "failed"},
      {"/set_output?aenc_codec=10&aenc_bitrate=300000", {{"g0_aenc_codec", "0"}, {"g0_aenc_bitrate", "128000"}}},
      {"/set_output?aenc_codec=10&aenc_bitrate=256000", {{"g0_aenc_codec", "10"}, {"g0_aenc_bitrate", "256000"}}},
      {"/set_output?aenc_codec=3&aenc_bitrate=64000", {{"g0_aenc_codec", "0"}, {"g0_aenc_bitrate", "128000"}}},
      {"/set_output?aenc_bitrate=64000", {{"g0_aenc_bitrate", "128000"}}},
      {"/set_output?aenc_samplerate=44100", {{"g0_aenc_samplerate", "44100"}}},
      {"/set_output?aenc_samplerate=32000",
       {{"g0_aenc_samplerate", "48000"}},
       "succeed",
       {"/set_output?aenc_samplerate=44100"}},
      {"/set_output?samplerate_same_as_input=7", {{"g0_aenc_samplerate_same_as_input", "1"}}},
      {"/set_output?analog_vol=-88&digital_vol=50", {{"g0_analog_vol", kept}, {"g0_digital_vol", kept}}, "failed"},
      {"/set_output?output=1&venc_width_height_same_as_input=1", {{"g0_s1_venc_width_height_same_as_input", "1"}}},
      {"/set_output?output=2&venc_width_height_same_as_input=1", {{"g0_s2_venc_width_height_same_as_input", "0"}}},
      {"/set_output?output=1&venc_width=1024&venc_height=576",
       {{"g0_s1_venc_prefer_width", "1024"}, {"g0_s1_venc_prefer_height", "576"}}},
      {"/set_output?venc_width=175&venc_height=2161",
       {{"g0_s0_venc_prefer_width", kept}, {"g0_s0_venc_prefer_height", kept}},
       "failed"},
      {"/set_output?min_qp=20&max_qp=20", {{"g0_s0_venc_min_qp", "20"}, {"g0_s0_venc_max_qp", "38"}}},
      {"/set_output?min_qp=20&max_qp=21", {{"g0_s0_venc_min_qp", "20"}, {"g0_s0_venc_max_qp", "21"}}},
      {"/set_output?max_qp=51", {{"g0_s0_venc_max_qp", kept}}, "failed"},
      {"/set_output?ts_transport_stream_id=0", {{"g0_s0_venc_ts_transport_stream_id", kept}}, "failed"},
      {"/set_output?ts_transport_stream_id=65535", {{"g0_s0_venc_ts_transport_stream_id", "65535"}}},
      {"/set_output?srt_latency=20000&ts_tdt_enable=9",
       {{"g0_s0_venc_srt_latency", "10000"}, {"g0_s0_venc_ts_tdt_enable", "1"}}},
      {"/set_output?ts_service_name=News%20One", {{"g0_s0_venc_ts_service_name", "News One"}}},
      {"/set_output?http_ts_uri=live", {{"g0_s0_http_ts_uri", "/live"}}},
      {"/set_output?http_ts_uri=/", {{"g0_s0_http_ts_uri", "/0.ts"}}},
      {"POST /set_output http_ts_uri=&http_flv_uri=/f1", {{"g0_s0_http_ts_uri", "/0.ts"}, {"g0_s0_http_flv_uri", "/f1"}}},
      {"/set_output?http_ts_enable=2&http_flv_enable=0",
       {{"g0_s0_http_ts_enable", kept}, {"g0_s0_http_flv_enable", kept}},
       "failed"},
      {"/set_output?rtmp_publish_uri=ftp://h/live/x", {{"g0_s0_rtmp_publish_uri", kept}}, "failed"},
      {"/set_output?rtmp_publish_uri=rtmps://h/app/key", {{"g0_s0_rtmp_publish_uri", "rtmps://h/app/key"}}},
      {"/set_output?hls_publish_uri=http://h/up", {{"g0_s0_hls_publish_uri", kept}}, "failed"},
      {"/set_output?unicast_ip=256.1.1.1", {{"g0_s0_unicast_ip", kept}}, "failed"},
      {"/set_output?unicast_ip=1.2.3.4%20", {{"g0_s0_unicast_ip", kept}}, "failed"},
      {"/set_output?unicast_ip=10.0.0.9&unicast_port=65536",
       {{"g0_s0_unicast_ip", kept}, {"g0_s0_unicast_port", kept}},
       "failed"},
      {"/set_output?srt_listener_uri=srt://0.0.0.0:9100",
       {{"g0_s0_srt_listener_uri", "srt://0.0.0.0:9100"}, {"g0_s0_srt_port", "9100"}}},
      {"/set_output?srt_listener_uri=srt://0.0.0.0:9100&srt_port=9005",
       {{"g0_s0_srt_listener_uri", "srt://0.0.0.0:9005"}, {"g0_s0_srt_port", "9005"}}},
      {"/set_output?srt_listener_uri=udp://0.0.0.0:9100",
       {{"g0_s0_srt_listener_uri", kept}, {"g0_s0_srt_port", kept}},
       "failed"},
      {"/set_output?srt_key=" + chars32 + "k", {{"g0_s0_srt_key", kept}}, "failed"},
      {"/set_output?srt_key=" + chars32, {{"g0_s0_srt_key", chars32}}},
      {"/set_output?gb28181_local_port=8086", {{"g0_gb28181_local_port", "5060"}}},
      {"/set_output?gb28181_local_port=1935", {{"g0_gb28181_local_port", "5060"}}},
      {"/set_output?gb28181_local_port=15060&gb28181_stream_id=10",
       {{"g0_gb28181_local_port", kept}, {"g0_gb28181_stream_id", kept}},
       "failed"},
  });
}

// Limits are probed from both sides where a step matters: file_split_time 59 is refused and 60
// saved, audio_cache accepts -2000 and refuses 2001. Other fields are pulled into range, as
// ts_once 0 becomes 1 and 500 becomes 128. audio_only and video_only exclude each other, so asking
// for both leaves both at 0.
TEST_F(setter_rules, advanced_settings) {
  // The fallback for max_qp is 42 here, not the 38 of the output settings: 30 with min_qp 30 gives
  // 42, and so does 5 on its own. The rows that end in numbers expect follow-ups: the first number
  // is for the time zone, the second for NTP. Switching NTP off expects no start.
  run({
      {"/set_adv?interlaced_only_bottom=2&field_to_frame=0",
       {{"interlaced_only_bottom", "1"}, {"field_to_frame", "1"}}},
      {"/set_adv?interlaced_only_bottom=5&field_to_frame=3",
       {{"interlaced_only_bottom", "5"}, {"field_to_frame", "3"}}},
      {"/set_adv?field_to_frame=1", {{"interlaced_only_bottom", "1"}, {"field_to_frame", "0"}}},
      {"/set_adv?audio_only=1&video_only=1", {{"audio_only", "0"}, {"video_only", "0"}}},
      {"/set_adv?audio_only=4", {{"audio_only", "1"}, {"video_only", "0"}}},
      {"/set_adv?ts_once=0", {{"ts_once", "1"}}},
      {"/set_adv?ts_once=500", {{"ts_once", "128"}}},
      {"/set_adv?hls_splitter_time=2&hls_buffer_number=20",
       {{"hls_splitter_time", kept}, {"hls_buffer_number", kept}},
       "failed"},
      {"/set_adv?file_split_time=59", {{"file_split_time", kept}}, "failed"},
      {"/set_adv?file_split_time=60", {{"file_split_time", "60"}}},
      {"/set_adv?file_record_type=1&cycle_record=2", {{"file_record_type", "9"}, {"cycle_record", "0"}}},
      {"/set_adv?file_record_type=0&cycle_record=1", {{"file_record_type", "0"}, {"cycle_record", "1"}}},
      {"/set_adv?min_qp=30&max_qp=30", {{"min_qp", "30"}, {"max_qp", "42"}}},
      {"/set_adv?max_qp=5", {{"max_qp", "42"}}},
      {"/set_adv?max_qp=50", {{"max_qp", "50"}}},
      {"POST /set_adv udp_private_prefix=", {{"udp_private_prefix", "ptl"}}},
      {"/set_adv?udp_private_prefix=abc", {{"udp_private_prefix", "abc"}}},
      {"/set_adv?audio_cache=-2000", {{"audio_cache", "-2000"}}},
      {"/set_adv?audio_cache=2001", {{"audio_cache", kept}}, "failed"},
      {"/set_adv?schedule_restart_time=1440", {{"schedule_restart_time", kept}}, "failed"},
      {"/set_adv?net_packet_drop_threshold=49", {{"net_packet_drop_threshold", kept}}, "failed"},
      {"/set_adv?net_packet_drop_threshold=50000", {{"net_packet_drop_threshold", "50000"}}},
      {"/set_adv?sap_enable=7&http_no_auth=3", {{"sap_enable", "0"}, {"http_no_auth", "1"}}},
      {"/set_adv?deblocking_alpha=-7&deblocking_beta=-6",
       {{"deblocking_alpha", kept}, {"deblocking_beta", kept}},
       "failed"},
      {"/set_adv?vpss_ctf_strength=33&csc_hue=100", {{"vpss_ctf_strength", kept}, {"csc_hue", kept}}, "failed"},
      {"/set_adv?frp_server_addr=a%20b", {{"frp_server_addr", kept}}, "failed"},
      {"/set_adv?remserial_remote_server=10.1.2.3", {{"remserial_remote_server", "10.1.2.3"}}},
      {"/set_adv?ntp_server=not%20a%20host", {{"ntp_server", kept}}, "failed"},
      {"/set_adv?time_zone=13", {{"time_zone", kept}}, "failed"},
      {"/set_adv?time_zone=-12", {{"time_zone", "-12"}}, "succeed", {}, nullptr, 1},
      {"/set_adv?ntp_server=0&ntp_enable=1", {{"ntp_server", ""}, {"ntp_enable", "0"}}, "succeed", {}, nullptr, 0, 1},
      {"/set_adv?ntp_server=time.example.org&ntp_enable=1",
       {{"ntp_server", "time.example.org"}, {"ntp_enable", "1"}},
       "succeed",
       {},
       nullptr,
       0,
       1},
      {"/set_adv?ntp_enable=0", {{"ntp_enable", "0"}}, "succeed", {"/set_adv?ntp_enable=1"}},
  });
}

TEST_F(setter_rules, the_root_file_system_is_remounted_only_when_its_switch_changes) {
  // Counts over the whole journal, which this test never clears, so the totals accumulate from one
  // request to the next. Each matching line adds the comparison's true as 1.
  auto remounts = [&](const std::string& mode) {
    int n = 0;
    for (const std::string& line : journal()) n += line.find("mount -o remount," + mode + " /") != std::string::npos;
    return n;
  };
  ASSERT_EQ(curl("/set_adv?read_only_file_system=1").body, "succeed");
  EXPECT_EQ(ini("read_only_file_system"), "1");
  EXPECT_EQ(remounts("ro"), 1);
  // Repeats the same value; the total has to stay at 1, where a second remount would make it 2.
  ASSERT_EQ(curl("/set_adv?read_only_file_system=1").body, "succeed");
  EXPECT_EQ(remounts("ro"), 1) << "no remount when the switch stays";
  // A value other than 0 or 1 is not refused here but stored as 0. That is a real change from 1,
  // so exactly one remount back to writable is due.
  ASSERT_EQ(curl("/set_adv?read_only_file_system=3").body, "succeed");
  EXPECT_EQ(ini("read_only_file_system"), "0");
  EXPECT_EQ(remounts("rw"), 1);
}

// The input rows refuse a request with a value out of range, while the overlay rows pull it in and
// still succeed. enc_chn=12 and osd_chn=9 end at g0_s8_osd3, negative channels at g0_s0_osd0, and
// font_size 4 and 100 become 8 and 72.
TEST_F(setter_rules, input_and_overlay_settings) {
  // An alpha outside 0 to 128 becomes 100 and not the nearest limit; the -1 row stores 20 first to
  // prove it. The same number sent as color and bcolor is treated differently: 15856113 is
  // 0xF1F1F1 and stays so for bcolor, but color is stored as 15921906, which is 0xF2F2F2.
  run({
      {"/set_input?vi_cap_width=1921", {{"g0_vi_cap_width", kept}}, "failed"},
      {"/set_input?vi_cap_width=1280&vi_cap_height=720&vi_cap_framerate=25",
       {{"g0_vi_cap_width", "1280"}, {"g0_vi_cap_height", "720"}, {"g0_vi_cap_framerate", "25"}}},
      {"/set_input?rotate=-1&flip_mirror=3", {{"g0_vi_rotate", kept}, {"g0_vi_flip_mirror", kept}}, "failed"},
      {"/set_input?input=1&monochrome=1&crop_x=4097", {{"g0_vi_monochrome", kept}, {"g0_vi_crop_x", kept}}, "failed"},
      {"/set_input?ai_samplerate=7999", {{"g0_ai_samplerate", kept}}, "failed"},
      {"/set_osd?enc_chn=12&osd_chn=9&x=-5&enable=3", {{"g0_s8_osd3_x", "0"}, {"g0_s8_osd3_enable", "1"}}},
      {"/set_osd?enc_chn=-2&osd_chn=-1&y=7", {{"g0_s0_osd0_y", "7"}}},
      {"/set_osd?osd_chn=2&alpha=129", {{"g0_s0_osd2_alpha", "100"}}},
      {"/set_osd?alpha=128", {{"g0_s0_osd0_alpha", "128"}}},
      {"/set_osd?alpha=-1", {{"g0_s0_osd0_alpha", "100"}}, "succeed", {"/set_osd?alpha=20"}},
      {"/set_osd?font_size=4", {{"g0_s0_osd0_font_size", "8"}}},
      {"/set_osd?font_size=100", {{"g0_s0_osd0_font_size", "72"}}},
      {"/set_osd?color=15856113&bcolor=15856113", {{"g0_s0_osd0_color", "15921906"}, {"g0_s0_osd0_bcolor", "15856113"}}},
      {"/set_osd?enc_chn=1&txt=Hall%20B&type=11&bmp=logo2.osd",
       {{"g0_s1_osd0_txt", "Hall B"}, {"g0_s1_osd0_type", "11"}, {"g0_s1_osd0_bmp", "logo2.osd"}}},
  });
}

// Ports are checked against each other. http_port=8554 falls back to 8086, and swapping the two in
// one request leaves http at 8086 and rtsp at 8554, yet moving http to 8090 lets rtsp take 8086.
// eth_speed goes up to the next of 10, 100 and 1000: 0 gives 10, 50 gives 100, 101 gives 1000.
TEST_F(setter_rules, system_settings) {
  // Plain letters, so that length is the only ground for refusal. Characters that don't fit a
  // hostname are dropped instead, as "My_Box!" is saved as "MyBox".
  const std::string long_name(128, 'a');
  // Without this flag the g4 fields are ignored while the reply stays "succeed", which the first
  // g4 row shows by leaving it out.
  auto with_g4 = [](box_config& b, group_config&) { b.g4_dev_exist = 1; };
  // A value of 0 empties a text field such as https_private_pass. For g4_username it empties the
  // password as well, even though the request sends one, whereas a new user name without a
  // password keeps the stored "secret". A new html_password needs the matching old_password:
  // without one it is ignored and the reply is "succeed", with a wrong one the reply is "failed".
  run({
      {"/set_sys?http_port=0", {{"http_port", "0"}}},
      {"/set_sys?p_http_port=0", {{"p_http_port", kept}}, "failed"},
      {"/set_sys?http_port=8554", {{"http_port", "8086"}}},
      {"/set_sys?http_port=23", {{"http_port", "8086"}}},
      {"/set_sys?http_port=1935&https_port=9588", {{"http_port", "8086"}, {"https_port", "8443"}}},
      {"/set_sys?http_port=8554&rtsp_port=8086", {{"http_port", "8086"}, {"rtsp_port", "8554"}}},
      {"/set_sys?http_port=8090&rtsp_port=8086", {{"http_port", "8090"}, {"rtsp_port", "8086"}}},
      {"/set_sys?https_enable=2", {{"https_enable", "0"}}},
      {"/set_sys?https_private_pass=0", {{"https_private_pass", ""}}, "succeed", {"/set_sys?https_private_pass=p1"}},
      {"/set_sys?udp_ttl=0&udp_sock_buf_size=0", {{"udp_ttl", "1"}, {"udp_sock_buf_size", "1048576"}}},
      {"/set_sys?udp_ttl=300&rtsp_udp_sock_buf_size=50000000",
       {{"udp_ttl", "128"}, {"rtsp_udp_sock_buf_size", "20971520"}}},
      {"/set_sys?eth_speed=0", {{"eth_speed", "10"}}},
      {"/set_sys?eth_speed=50", {{"eth_speed", "100"}}},
      {"/set_sys?eth_speed=101", {{"eth_speed", "1000"}}},
      {"/set_sys?nat_addr=x&dns0=8.8.4.4&dns1=1.1.1", {{"nat_addr", kept}, {"dns0", kept}, {"dns1", kept}}, "failed"},
      {"/set_sys?html_password=new", {{"html_password", "pw"}}},
      {"/set_sys?old_password=wrong&html_password=new&language=english",
       {{"html_password", "pw"}, {"language", "english"}},
       "failed"},
      {"/set_sys?old_password=pw&html_password=new2", {{"html_password", "new2"}}},
      {"/set_sys?language=french", {{"language", kept}}, "failed"},
      {"/set_sys?hostname=" + long_name, {{"hostname", kept}}, "failed"},
      {"/set_sys?hostname=My_Box!", {{"hostname", "MyBox"}}},
      {"/set_sys?mac=00:11:22:aa:BB:55", {{"mac", "00:11:22:aa:BB:55"}}},
      {"/set_sys?mac=00:11:22:33:44&ip=10.0.0.2&netmask=255.0.0.0", {{"ip", kept}, {"netmask", kept}}, "failed"},
      {"/set_sys?gateway=10.0.0.256&dhcp_enable=5", {{"gateway", kept}, {"dhcp_enable", kept}}, "failed"},
      {"/set_sys?ipv6=fd00::5&ipv6_gateway=fe80:0:0:0:0:0:0:9", {{"ipv6", "fd00::5"}, {"ipv6_gateway", "fe80:0:0:0:0:0:0:9"}}},
      {"/set_sys?ipv6=fd00::5::6&ipv6_prefix_len=0", {{"ipv6", kept}, {"ipv6_prefix_len", kept}}, "failed"},
      {"/set_sys?ipv6_prefix_len=129", {{"ipv6_prefix_len", kept}}, "failed"},
      {"/set_sys?ipv6_prefix_len=128", {{"ipv6_prefix_len", "128"}}},
      // The 4G rows only with the modem.
      {"/set_sys?g4_apn=internet", {{"g4_apn", ""}}},
      {"/set_sys?g4_apn=internet&g4_auth_type=2", {{"g4_apn", "internet"}, {"g4_auth_type", "2"}}, "succeed", {}, with_g4},
      {"/set_sys?g4_username=0&g4_password=again",
       {{"g4_username", ""}, {"g4_password", ""}},
       "succeed",
       {"/set_sys?g4_username=user&g4_password=secret"},
       with_g4},
      {"/set_sys?g4_username=other",
       {{"g4_username", "other"}, {"g4_password", "secret"}},
       "succeed",
       {"/set_sys?g4_username=user&g4_password=secret"},
       with_g4},
  });
}

// Restarts are expected for changes to the hotspot and to ap0. The rows that store networks under
// wifi_index 1 and 2 change the record but expect none. wifi_index=5 falls back to ap0 and so does
// restart Wi-Fi.
TEST_F(setter_rules, wifi_settings_restart_wifi_only_when_they_change) {
  auto with_wifi = [](box_config& b, group_config&) { b.wifi_dev_exist = 1; };
  // Sending wifi_index=2 with only an address empties the name and key stored there before, so an
  // entry has to be posted with its name to keep it.
  run({
      {"/set_sys?wifi_hostap_essid=Other", {{"wifi_hostap_essid", kept}}},
      {"/set_sys?wifi_hostap_essid=Studio", {{"wifi_hostap_essid", "Studio"}}, "succeed", {}, with_wifi, 0, 0, 1},
      {"/set_sys?wifi_hostap_psk=1234567", {{"wifi_hostap_psk", kept}}, "failed", {}, with_wifi},
      {"/set_sys?wifi_hostap_essid=Studio&wifi_hostap_channel=6&wifi_enable=1",
       {{"wifi_hostap_essid", "Studio"}},
       "succeed",
       {"/set_sys?wifi_hostap_essid=Studio&wifi_hostap_channel=6&wifi_enable=1"},
       with_wifi},
      {"/set_sys?wifi_hostap_channel=162", {{"wifi_hostap_channel", kept}}, "failed", {}, with_wifi},
      {"/set_sys?wifi_index=1&wifi_ip=10.1.1.5", {{"ap1_ip", "10.1.1.5"}, {"ap1_essid", ""}}, "succeed", {}, with_wifi},
      {"/set_sys?wifi_index=2&wifi_ip=10.2.2.5",
       {{"ap2_essid", ""}, {"ap2_psk", ""}},
       "succeed",
       {"/set_sys?wifi_index=2&wifi_essid=net2&wifi_psk=secret22"},
       with_wifi},
      {"/set_sys?wifi_index=1&wifi_essid=net1&wifi_psk=secret11",
       {{"ap1_essid", "net1"}, {"ap1_psk", "secret11"}},
       "succeed",
       {},
       with_wifi},
      {"/set_sys?wifi_index=5&wifi_essid=home&wifi_psk=homepass1",
       {{"ap0_essid", "home"}, {"ap0_psk", "homepass1"}},
       "succeed",
       {},
       with_wifi,
       0,
       0,
       1},
      // The same network posted back without its key (the getter shows it
      // empty) keeps it; another network without a key is an open one.
      {"/set_sys?wifi_essid=home",
       {{"ap0_essid", "home"}, {"ap0_psk", "homepass1"}},
       "succeed",
       {"/set_sys?wifi_essid=home&wifi_psk=homepass1"},
       with_wifi},
      {"/set_sys?wifi_essid=cafe",
       {{"ap0_essid", "cafe"}, {"ap0_psk", ""}},
       "succeed",
       {"/set_sys?wifi_essid=home&wifi_psk=homepass1"},
       with_wifi,
       0,
       0,
       1},
      {"/set_sys?wifi_essid=home&wifi_psk=homepass1",
       {{"ap0_psk", "homepass1"}},
       "succeed",
       {"/set_sys?wifi_essid=home&wifi_psk=homepass1"},
       with_wifi},
  });
}

TEST_F(setter_rules, which_setters_start_a_new_encoding_cycle) {
  struct restart_case {
    std::string request;
    bool restarts;
  };
  // set_output restarts unless it carries restart=0; a missing value or 5 counts as yes. set_input
  // restarts even with no field at all, while the overlay, advanced and system setters leave the
  // cycle running.
  const restart_case cases[] = {
      {"/set_output?output=3&restart=0", false},
      {"/set_output?output=3", true},
      {"/set_output?restart=5&venc_gop=20", true},
      {"/set_input?vi_cap_width=1280", true},
      {"/set_input", true},
      {"/set_osd?enable=1", false},
      {"/set_adv?ts_muxer=0", false},
      {"/set_sys?mtu_size=1400", false},
  };
  for (const restart_case& c : cases) {
    SCOPED_TRACE(c.request);
    reset_record();
    ASSERT_EQ(curl(c.request).body, "succeed");
    // A new cycle shows as the running flag having been lowered. Rows that expect no restart come
    // after rows that do, so the flag must be up again before each request.
    EXPECT_EQ(!capture_running.load(), c.restarts);
    // Most of these requests don't send venc_gop, so finding it shows that the full record was
    // written and not just the fields that changed.
    EXPECT_NE(ini("g0_s0_venc_gop"), "<none>") << "the record was saved";
  }
}

// Setter and getter don't always agree on names or places: venc_framerate is read back as
// venc_prefer_framerate, and samplerate_same_as_input goes in through set_output but comes out of
// get_input. The last part of a publish address is masked, so "k1" has to read as "***".
TEST_F(setter_rules, a_change_shows_in_the_matching_getter) {
  struct getter_case {
    // The getter must name the same output or overlay channels as the request, or it would read a
    // different entry from the one just changed.
    std::string request, getter, element, value;
  };
  const getter_case cases[] = {
      {"/set_output?output=2&venc_codec=1002", "/get_output?output=2", "venc_codec", "1002"},
      {"/set_output?output=1&venc_framerate=25", "/get_output?output=1", "venc_prefer_framerate", "25"},
      {"/set_output?samplerate_same_as_input=1", "/get_input", "aenc_samplerate_same_as_input", "1"},
      {"/set_output?rtmp_publish_uri=rtmp://h/app/k1", "/get_output", "rtmp_publish_uri", "rtmp://h/app/***"},
      {"/set_adv?hls_buffer_number=9", "/get_adv", "hls_buffer_number", "9"},
      {"/set_input?rotate=2", "/get_input", "vi_rotate", "2"},
      {"/set_osd?enc_chn=3&osd_chn=2&txt=Gate%204", "/get_osd?enc_chn=3&osd_chn=2", "txt", "Gate 4"},
      {"/set_sys?mtu_size=1400&language=english", "/get_sys", "mtu_size", "1400"},
  };
  for (const getter_case& c : cases) {
    SCOPED_TRACE(c.request);
    reset_record();
    ASSERT_EQ(curl(c.request).body, "succeed");
    EXPECT_EQ(element(c.getter, c.element), c.value);
  }
}

}  // namespace
