// What the setters refuse: hostile values, unsaved changes, requests without
// the login or from another site; and what they never reveal or lose.
#include "capture/capture_control.h"
#include "core/log.h"
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace {

class setter_safety : public setters_fixture {};

void with_wifi(box_config& b, group_config&) { b.wifi_dev_exist = 1; }
void with_g4(box_config& b, group_config&) { b.g4_dev_exist = 1; }

TEST_F(setter_safety, hostile_values_are_refused_and_nothing_changes) {
  struct hostile_case {
    std::string request;  // a GET target, or "POST <path> <body>"
    std::function<void(box_config&, group_config&)> setup = nullptr;
  };
  const hostile_case cases[] = {
      // A line break would add a line to box.ini that wins at the next start.
      {"/set_osd?x=5&txt=a%0d%0ag0_s0_osd0_enable:1"},
      {"/set_osd?x=5&bmp=logo%00.osd"},
      {"/set_output?venc_gop=12&gb28181_server_id=1%0a2"},
      {"/set_output?rtmp_publish_uri=rtmp://h/live/k%0dx"},
      {"POST /set_output venc_gop=12&ts_service_name=a%0d%0ab"},
      {"/set_adv?time_zone=3&udp_private_prefix=a%0d"},
      {"/set_adv?frp_token=ab%0acd"},
      {"/set_sys?mtu_size=1400&html_username=x%0aadmin"},
      {"/set_sys?old_password=pw&html_password=n%0aw"},
      // Values that reach a daemon's file, an AT command or a command line.
      {"/set_sys?wifi_hostap_essid=a%22b&wifi_hostap_channel=3", with_wifi},
      {"/set_sys?wifi_essid=x&wifi_psk=p%5Cq", with_wifi},
      {"/set_sys?g4_apn=inter%20net", with_g4},
      // The logo is a plain file name in its own directory.
      {"/set_osd?x=5&bmp=../../box/box.ini"},
      {"/set_osd?x=5&bmp=.."},
      {"/set_adv?frp_token=a%22b"},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.request);
    reset_record();
    if (c.setup) with_record(c.setup);
    save_now();
    const std::string file_before = ini_text();
    const std::string record_before = record_text();
    curl_result r;
    if (c.request.rfind("POST ", 0) == 0) {
      size_t blank = c.request.find(' ', 5);
      r = post(c.request.substr(5, blank - 5), c.request.substr(blank + 1));
    } else {
      r = curl(c.request);
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "failed");
    EXPECT_EQ(ini_text(), file_before) << "nothing saved";
    EXPECT_EQ(record_text(), record_before) << "the running configuration is unchanged";
    EXPECT_TRUE(capture_running.load()) << "no new encoding cycle";
    EXPECT_EQ(calls.apply_time_zone + calls.start_ntp + calls.stop_wifi + calls.start_wifi, 0);
  }
}

TEST_F(setter_safety, a_setter_that_cannot_save_answers_failed_and_changes_nothing) {
  // A directory where the saved file goes: no save can replace it.
  ASSERT_EQ(::mkdir(real("/box").c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(::mkdir(real("/box/box.ini").c_str(), 0755), 0);
  struct unsaved_case {
    std::string request, getter, element, value;
  };
  const unsaved_case cases[] = {
      {"/set_adv?time_zone=3&ts_muxer=0", "/get_adv", "time_zone", "8"},
      {"/set_output?venc_gop=77", "/get_output", "venc_gop", "30"},
      {"/set_input?vi_cap_width=1280", "/get_input", "vi_cap_width", "1920"},
      {"/set_osd?enable=1&txt=on", "/get_osd", "enable", "0"},
      {"/set_sys?mtu_size=1400", "/get_sys", "mtu_size", "1500"},
  };
  for (const unsaved_case& c : cases) {
    SCOPED_TRACE(c.request);
    calls.clear();
    capture_running = true;
    const std::string before = record_text();
    curl_result r = curl(c.request);
    EXPECT_EQ(r.body, "failed");
    EXPECT_EQ(element(c.getter, c.element), c.value);
    EXPECT_EQ(record_text(), before);
    EXPECT_TRUE(capture_running.load()) << "no new encoding cycle";
    EXPECT_EQ(calls.apply_time_zone, 0);
  }
  // The copies in /tmp/web still hold the running configuration.
  std::ifstream copy(real("/tmp/web/box.ini"));
  std::stringstream text;
  text << copy.rdbuf();
  EXPECT_NE(text.str().find("\nmtu_size:1500\n"), std::string::npos);
  EXPECT_NE(text.str().find("\ng0_s0_venc_gop:30\n"), std::string::npos);
}

TEST_F(setter_safety, an_empty_secret_leaves_it_as_it_is) {
  struct secret_case {
    std::string path, param, value, key;
    std::function<void(box_config&, group_config&)> setup = nullptr;
    std::string extra = "";  // parameters that go with it
  };
  const secret_case cases[] = {
      {"/set_output", "srt_key", "K3y0fSrt", "g0_s0_srt_key"},
      {"/set_output", "gb28181_user_pwd", "Gb28Pw", "g0_gb28181_user_pwd"},
      {"/set_output", "trtc_publish_user_sig", "TrtcSig", "g0_s0_trtc_publish_user_sig"},
      {"/set_output", "agora_publish_token", "AgoraTok", "g0_s0_agora_publish_token"},
      {"/set_adv", "frp_token", "FrpTok", "frp_token"},
      {"/set_sys", "https_private_pass", "TlsPass", "https_private_pass"},
      {"/set_sys", "wifi_hostap_psk", "ApPass99", "wifi_hostap_psk", with_wifi},
      {"/set_sys", "wifi_psk", "StaPass99", "ap0_psk", with_wifi, "&wifi_essid=home"},
      {"/set_sys", "g4_password", "ModemPw", "g4_password", with_g4, "&g4_username=user"},
  };
  for (const secret_case& c : cases) {
    SCOPED_TRACE(c.param);
    reset_record();
    if (c.setup) with_record(c.setup);
    std::string form_extra = c.extra.empty() ? "" : c.extra.substr(1) + "&";
    ASSERT_EQ(post(c.path, form_extra + c.param + "=" + c.value).body, "succeed");
    ASSERT_EQ(ini(c.key), c.value);
    // What a page posts back after reading the getter, which shows it empty.
    EXPECT_EQ(post(c.path, form_extra + c.param + "=").body, "succeed");
    EXPECT_EQ(ini(c.key), c.value);
  }
  // A URL's masked stream key comes back from the stored URL.
  reset_record();
  ASSERT_EQ(curl("/set_output?rtmp_publish_uri=rtmp://h/app/StreamKey9").body, "succeed");
  std::string shown = element("/get_output", "rtmp_publish_uri");
  EXPECT_EQ(shown, "rtmp://h/app/***");
  EXPECT_EQ(post("/set_output", "rtmp_publish_uri=" + shown).body, "succeed");
  EXPECT_EQ(ini("g0_s0_rtmp_publish_uri"), "rtmp://h/app/StreamKey9");
}

TEST_F(setter_safety, passwords_never_reach_the_log) {
  const int threshold = log_get_threshold();
  log_set_threshold(log_level_debug);
  std::string log_file = root_ + "/log.txt";
  std::fflush(stdout);
  int saved_stdout = ::dup(1);
  int fd = ::open(log_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  curl_result wrong = curl("/set_sys?old_password=Guess123&html_password=Attempt77");
  curl_result right = curl("/set_sys?old_password=pw&html_password=S3cretNew");
  curl_result again = curl("/set_adv?ts_muxer=1", {"-u", "admin:S3cretNew"}, false);
  curl_result digest_new = curl("/set_adv?ts_muxer=2", {"--digest", "-u", "admin:S3cretNew"}, false);
  curl_result digest_old = curl("/set_adv?ts_muxer=3", {"--digest", "-u", "admin:pw"}, false);
  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  log_set_threshold(threshold);
  EXPECT_EQ(wrong.body, "failed");
  EXPECT_EQ(right.body, "succeed");
  EXPECT_EQ(again.body, "succeed") << "the new password logs in";
  EXPECT_EQ(digest_new.body, "succeed") << "also by Digest";
  EXPECT_EQ(digest_old.status, 401) << "the old password no longer does";
  std::ifstream in(log_file);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_FALSE(log.str().empty()) << "the log was captured";
  for (const char* secret : {"Guess123", "Attempt77", "S3cretNew"})
    EXPECT_EQ(log.str().find(secret), std::string::npos) << secret;
}

TEST_F(setter_safety, setters_need_the_login_even_when_the_pages_are_open) {
  with_record([](box_config& b, group_config&) { b.http_no_auth = 1; });
  EXPECT_EQ(curl("/get_adv", {}, false).status, 200) << "the getters are open";
  for (const char* setter : {"/set_output?venc_gop=12", "/set_adv?ts_muxer=0", "/set_input?rotate=1",
                             "/set_osd?enable=1", "/set_sys?mtu_size=1400"}) {
    SCOPED_TRACE(setter);
    EXPECT_EQ(curl(setter, {}, false).status, 401);
    EXPECT_EQ(curl(setter, {"-u", "admin:wrong"}, false).status, 401);
    EXPECT_EQ(ini_text(), "") << "nothing saved";
    EXPECT_TRUE(capture_running.load());
  }
  curl_result r = curl("/set_adv?ts_muxer=0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "succeed");
  EXPECT_EQ(ini("ts_muxer"), "0");
  // The "user" and "pass" parameters are a login too.
  EXPECT_EQ(curl("/set_adv?ts_muxer=2&user=admin&pass=pw", {}, false).body, "succeed");
  EXPECT_EQ(ini("ts_muxer"), "2");
}

TEST_F(setter_safety, setters_sent_by_a_page_of_another_site_are_refused) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  struct site_case {
    std::vector<std::string> headers;
    bool taken;
  };
  const site_case cases[] = {
      {{}, true},
      {{"Origin: " + self}, true},
      {{"Referer: " + self + "/index.htm"}, true},
      {{"Sec-Fetch-Site: same-origin", "Origin: " + self}, true},
      {{"Origin: http://evil.example"}, false},
      {{"Origin: null"}, false},
      {{"Origin: http://127.0.0.1:1"}, false},
      {{"Referer: http://evil.example/page?x=" + self}, false},
      {{"Referer: http://127.0.0.1.evil.example/"}, false},
      {{"Sec-Fetch-Site: cross-site"}, false},
      {{"Sec-Fetch-Site: same-site", "Origin: " + self}, false},
  };
  for (bool as_post : {false, true}) {
    for (const site_case& c : cases) {
      SCOPED_TRACE((as_post ? "POST " : "GET ") + (c.headers.empty() ? std::string("no header") : c.headers[0]));
      reset_record();
      std::vector<std::string> options;
      for (const std::string& h : c.headers) options.insert(options.end(), {"-H", h});
      curl_result r = as_post ? post("/set_adv", "ts_muxer=0", options) : curl("/set_adv?ts_muxer=0", options);
      EXPECT_EQ(r.status, c.taken ? 200 : 403);
      EXPECT_EQ(ini("ts_muxer"), c.taken ? "0" : "<none>");
      // Reading stays open to any page that has the login.
      EXPECT_EQ(curl("/get_adv", options).status, 200);
    }
  }
}

}  // namespace
