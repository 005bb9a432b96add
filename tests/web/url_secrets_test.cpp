// Secrets inside configured URLs: blanked for the getters, restored for the setters.
#include "servers/web/url_secrets.h"

#include <gtest/gtest.h>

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
