// Secrets inside configured URLs: blanked for the getters, restored for the setters.
#include "servers/web/url_secrets.h"

#include "servers/web/http_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(url_secrets, blanked_forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"srt://10.0.0.5:9000?mode=caller&passphrase=Secret-123&latency=200",
       "srt://10.0.0.5:9000?mode=caller&passphrase=&latency=200"},
      {"srt://:9000?passphrase=Secret-123", "srt://:9000?passphrase="},
      {"srt://10.0.0.5:9000? passphrase =x&pbkeylen=16", "srt://10.0.0.5:9000? passphrase =&pbkeylen=16"},
      {"srt://0.0.0.0:9000", "srt://0.0.0.0:9000"},
      {"rtmp://a.rtmp.example.com/live2/abcd-efgh-ijkl", "rtmp://a.rtmp.example.com/live2/"},
      {"rtmps://live.example.com:443/rtmp/FB-1-0-Ab?s_bl=1&s_sc=2", "rtmps://live.example.com:443/rtmp/"},
      {"RTMP://host/app/inst/key", "RTMP://host/app/inst/"},
      {"rtmp://host/app", "rtmp://host/app"},  // no key
      {"rtmp://pub:pw@host/live/0", "rtmp://pub:@host/live/"},
      {"http://user:pa:ss@host:8080/hls/index.m3u8", "http://user:@host:8080/hls/index.m3u8"},
      {"http://user@host/hls", "http://user@host/hls"},
      {"http://host/a@b", "http://host/a@b"},  // an "@" in the path is no user part
      {"/0", "/0"},
      {"", ""},
  };
  for (const auto& [url, blank] : cases) EXPECT_EQ(blank_url_secrets(url), blank) << url;
}

TEST(url_secrets, a_blanked_url_sent_back_keeps_the_stored_secrets) {
  for (const char* stored :
       {"srt://10.0.0.5:9000?mode=caller&passphrase=Secret-123&latency=200", "rtmp://a.example/live2/abcd-efgh",
        "rtmps://live.example.com:443/rtmp/FB-1-0-Ab?s_bl=1", "rtmp://pub:pw@host/live/0",
        "http://user:pa:ss@host:8080/hls/index.m3u8", "srt://0.0.0.0:9000", "rtmp://host/app"}) {
    EXPECT_EQ(restore_url_secrets(blank_url_secrets(stored), stored), stored) << stored;
  }
}

TEST(url_secrets, what_a_setter_stores) {
  struct row {
    const char* sent;
    const char* stored;
    const char* result;
  } rows[] = {
      // The same place with other settings: the secret stays.
      {"srt://10.0.0.5:9000?mode=caller&passphrase=&latency=500",
       "srt://10.0.0.5:9000?mode=caller&passphrase=Secret-123&latency=200",
       "srt://10.0.0.5:9000?mode=caller&passphrase=Secret-123&latency=500"},
      // A new secret is taken as sent.
      {"srt://10.0.0.5:9000?passphrase=Other-4567", "srt://10.0.0.5:9000?passphrase=Secret-123",
       "srt://10.0.0.5:9000?passphrase=Other-4567"},
      {"rtmp://a.example/live2/new-key", "rtmp://a.example/live2/old-key", "rtmp://a.example/live2/new-key"},
      // Another place never gets the stored secret.
      {"srt://10.9.9.9:9000?passphrase=", "srt://10.0.0.5:9000?passphrase=Secret-123",
       "srt://10.9.9.9:9000?passphrase="},
      {"rtmp://evil.example/live2/", "rtmp://a.example/live2/old-key", "rtmp://evil.example/live2/"},
      {"rtmp://a.example/other/", "rtmp://a.example/live2/old-key", "rtmp://a.example/other/"},
      {"rtmp://eve:@host/live/", "rtmp://pub:pw@host/live/0", "rtmp://eve:@host/live/"},
      // Nothing stored to restore.
      {"srt://10.0.0.5:9000?passphrase=", "srt://10.0.0.5:9000", "srt://10.0.0.5:9000?passphrase="},
      {"rtmp://host/live/", "", "rtmp://host/live/"},
  };
  for (const row& r : rows) EXPECT_EQ(restore_url_secrets(r.sent, r.stored), r.result) << r.sent;
}

}  // namespace

// The request log line of a setter: every secret the setters' table knows of
// is masked inside its value, however it was sent, and the rest stays
// readable.
TEST(request_log, masks_the_secrets_inside_setter_values) {
  struct log_case {
    std::string url;
    std::vector<std::string> hidden;
    std::vector<std::string> shown;
  };
  const log_case cases[] = {
      {"/set_output?output=0&rtmp_publish_uri=rtmp://pub:PushPw1@h.example/live/StreamKey1&rtmp_publish_enable=1",
       {"PushPw1", "StreamKey1"},
       {"rtmp_publish_uri=rtmp://pub:***@h.example/live/***&rtmp_publish_enable=1"}},
      {"/set_output?rtmp_publish_uri=rtmp%3A%2F%2Fpub%3APushPw2%40h.example%2Flive%2FStreamKey2",
       {"PushPw2", "StreamKey2"},
       {"rtmp_publish_uri=rtmp://pub:***@h.example/live/***"}},
      {"/set_output?srt_publish_uri=srt://h.example:9000?passphrase=SrtPass001&latency=200",
       {"SrtPass001"},
       {"srt://h.example:9000", "latency=200"}},
      {"/set_output?srt_publish_uri=srt%3A%2F%2Fh.example%3A9000%3Fpassphrase%3DSrtPass002%26latency%3D200",
       {"SrtPass002", "SrtPass002"},
       {"srt_publish_uri=srt://h.example:9000?passphrase=***%26latency=200"}},
      {"/set_output?srt_listener_uri=srt%3A%2F%2F%3A9000%3Fpassphrase%3DSrtPass003", {"SrtPass003"}, {"srt://:9000"}},
      {"/set_output?hls_publish_uri=https://up:HlsPw4@h.example/hls/", {"HlsPw4"}, {"https://up:***@h.example/hls/"}},
      {"/set_output?whip_publish_uri=https://w:WhipPw5@h.example/whip&whip_publish_server=https://s:WhipPw6@h/",
       {"WhipPw5", "WhipPw6"},
       {"whip_publish_uri=https://w:***@h.example/whip"}},
      {"/set_output?trtc_publish_user_sig=eJyrVkrOTy7*Sig7&trtc_publish_app_id=1400", {"eJyrVkrOTy7", "Sig7"},
       {"trtc_publish_user_sig=***&trtc_publish_app_id=1400"}},
      {"/set_output?gb28181_user_pwd=Gb28Pw8&gb28181_user_id=3402", {"Gb28Pw8"}, {"gb28181_user_id=3402"}},
      {"/set_output?gb28181_user_pwd=a=Gb28Pw9", {"Gb28Pw9"}, {}},
      // A URL setting the box cannot read as a URL is hidden whole.
      {"/set_output?rtmp_publish_uri=pub:NoScheme10@h/live/k", {"NoScheme10"}, {"rtmp_publish_uri=***"}},
      // Words still hide what the table does not list.
      {"/set_sys?old_password=Old11&html_password=New11&wifi_psk=Psk11", {"Old11", "New11", "Psk11"}, {}},
  };
  for (const log_case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string line = url_for_log(c.url);
    for (const std::string& secret : c.hidden) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const std::string& text : c.shown) EXPECT_NE(line.find(text), std::string::npos) << line;
  }
}
