// Secrets inside configured URLs: masked for log lines and replies, restored for the setters.
#include "servers/web/url_secrets.h"

#include "servers/web/http_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(url_secrets, masked_forms) {
  const std::pair<const char*, const char*> cases[] = {
      // SRT: the library's own options stay readable.
      {"srt://10.0.0.5:9000?mode=caller&passphrase=Secret-123&latency=200",
       "srt://10.0.0.5:9000?mode=caller&passphrase=***&latency=200"},
      {"srt://:9000?passphrase=Secret-123", "srt://:9000?passphrase=***"},
      {"srt://10.0.0.5:9000? passphrase =x&pbkeylen=16", "srt://10.0.0.5:9000? passphrase =***&pbkeylen=16"},
      {"srt://h:1?latency=20& passphrase =x&passphrase=y", "srt://h:1?latency=20& passphrase =***&passphrase=***"},
      {"srt://h:9000?passphrase=&latency=200", "srt://h:9000?passphrase=&latency=200"},  // nothing to hide
      {"srt://0.0.0.0:9000", "srt://0.0.0.0:9000"},
      {"srt://h:9000?mode=caller&streamid=#!::r=live/s,m=publish,t=Tok-77",
       "srt://h:9000?mode=caller&streamid=#!::r=live/s,m=publish,t=***"},
      {"srt://h:9000?streamid=#!::u=cam,s=Sess-5,h=ex.com", "srt://h:9000?streamid=#!::u=cam,s=***,h=ex.com"},
      {"srt://h:9000?streamid=PlainKey-3&latency=100", "srt://h:9000?streamid=***&latency=100"},
      {"srt://h:9000?mode=caller&token=Tk1&sig=Sg2&auth_key=Ak3",
       "srt://h:9000?mode=caller&token=***&sig=***&auth_key=***"},
      // RTMP: the stream key is the last path element, or the only one.
      {"rtmp://a.rtmp.example.com/live2/abcd-efgh-ijkl", "rtmp://a.rtmp.example.com/live2/***"},
      {"rtmp://host:1935/OnlyKey-9", "rtmp://host:1935/***"},
      {"RTMP://host/app/inst/key", "RTMP://host/app/inst/***"},
      {"rtmps://live.example.com:443/rtmp/FB-1-0-Ab?s_bl=1&a=Sig", "rtmps://live.example.com:443/rtmp/***?s_bl=***&a=***"},
      {"rtmp://host/live?key=QueryKey-4", "rtmp://host/***?key=***"},
      {"rtmp://host/live/", "rtmp://host/live/"},
      {"rtmp://host", "rtmp://host"},
      {"rtmp://pub:pw@host/live/0", "rtmp://pub:***@host/live/***"},
      {"rtsp://pub:pw@host:554/cam/1", "rtsp://pub:***@host:554/cam/1"},  // no stream key outside RTMP
      // Other schemes: a service names its keys as it likes; every query value is hidden.
      {"https://host/up/x.m3u8?token=Tok-1", "https://host/up/x.m3u8?token=***"},
      {"https://a.upload.example.com/http_upload_hls?cid=aaaa-bbbb-cccc&copy=0&file=",
       "https://a.upload.example.com/http_upload_hls?cid=***&copy=***&file="},
      {"https://a.upload.example.com/http_upload_hls?ehe=8883-2642&mxre=7&bejj=",
       "https://a.upload.example.com/http_upload_hls?ehe=***&mxre=***&bejj="},
      {"http://host/whip?access_token=At-2", "http://host/whip?access_token=***"},
      {"webrtc://domain/App/Stream?txSecret=Tx-3&txTime=65F0", "webrtc://domain/App/Stream?txSecret=***&txTime=***"},
      {"https://host/up?BareKey-6", "https://host/up?***"},
      // The user part: the password, or a user alone (a token).
      {"http://user:pa:ss@host:8080/hls/index.m3u8", "http://user:***@host:8080/hls/index.m3u8"},
      {"https://TokenUser-8@host/hls", "https://***@host/hls"},
      {"http://:pw@host/", "http://:***@host/"},
      {"http://host/a@b", "http://host/a@b"},  // an "@" in the path is no user part
      // A password written with a raw "/", "?" or "#" is hidden whole.
      {"rtmp://u:pa/SECRETPW4@h.example/live/k", "rtmp://u:***@h.example/live/***"},
      {"rtmp://u:pa?SECRET5@h.example:1935/live/k", "rtmp://u:***@h.example:1935/live/***"},
      {"https://u:pa#SECRET6@h.example/up?x=1", "https://u:***@h.example/up?x=***"},
      {"https://u:p@h.example/up?mail=a@b.example", "https://u:***@h.example/up?mail=***"},
      {"https://[::1]:8443/up?mail=a@b.example", "https://[::1]:8443/up?mail=***"},
      // After a host and its port, an "@" is the path's or the query's.
      {"https://host:8443/live/stream@corp.example", "https://host:8443/live/stream@corp.example"},
      {"rtmp://host:1935/live/stream@corp.example", "rtmp://host:1935/live/***"},
      {"https://host:8443/up?mail=a@b.example", "https://host:8443/up?mail=***"},
      {"https://host:8443#a@b.example", "https://host:8443#a@b.example"},
      {"srt://10.0.0.5:9000?streamid=cam@corp.example", "srt://10.0.0.5:9000?streamid=***"},
      {"https://u:p@host:8443/live/stream@corp.example", "https://u:***@host:8443/live/stream@corp.example"},
      // Digits that are no port are a password's.
      {"rtmp://u:123456/SECRET7@h.example/live/k", "rtmp://u:***@h.example/live/***"},
      {"/0", "/0"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url_secrets(url), masked) << url;
}

TEST(url_secrets, stream_ids_in_log_lines) {
  const std::pair<const char*, const char*> cases[] = {
      {"#!::r=live/s,m=publish,t=Tok-77", "#!::r=live/s,m=publish,t=***"},
      {"#!::u=cam,r=a,h=x,s=S-1,Bare", "#!::u=cam,r=a,h=x,s=***,***"},
      {"cam1", "***"},
      {"", ""},
  };
  for (const auto& [id, masked] : cases) EXPECT_EQ(mask_srt_streamid(id), masked) << id;
}

TEST(url_secrets, a_masked_url_sent_back_keeps_the_stored_secrets) {
  for (const char* stored :
       {"srt://10.0.0.5:9000?mode=caller&passphrase=Secret-123&latency=200",
        "srt://h:9000?mode=caller&passphrase=FIRST&passphrase=SECOND",
        "srt://h:9000?streamid=#!::r=live/s,m=publish,t=Tok-77,s=Sess-8&passphrase=Pp-1",
        "rtmp://a.example/live2/abcd-efgh", "rtmps://live.example.com:443/rtmp/FB-1-0-Ab?s_bl=1&a=Sig",
        "rtmp://pub:pw@host/live/0", "rtmp://host:1935/OnlyKey-9", "http://user:pa:ss@host:8080/hls/index.m3u8",
        "https://TokenUser-8@host/hls", "rtmp://u:pa/SECRETPW4@h.example/live/k",
        "rtmp://u:pa?SECRET5@h.example:1935/live/k", "https://u:pa#SECRET6@h.example/up?x=1",
        "https://a.upload.example.com/http_upload_hls?cid=aaaa&copy=0&file=", "srt://0.0.0.0:9000",
        "rtmp://host/live/", "https://host:8443/live/stream@corp.example?token=Tok-2",
        "rtmp://u:pw@host:1935/live/key@corp.example", "https://host:8443/up?mail=a@b.example&token=Tok-3"}) {
    EXPECT_EQ(restore_url_secrets(mask_url_secrets(stored), stored), stored) << stored;
  }
}

TEST(url_secrets, what_a_setter_stores) {
  const std::optional<std::string> refused;
  struct row {
    const char* sent;
    const char* stored;
    std::optional<std::string> result;
  } rows[] = {
      // The same place with other settings: the secret stays.
      {"srt://10.0.0.5:9000?mode=caller&passphrase=***&latency=500",
       "srt://10.0.0.5:9000?mode=caller&passphrase=Secret-123&latency=200",
       "srt://10.0.0.5:9000?mode=caller&passphrase=Secret-123&latency=500"},
      {"rtmp://u:***@h.example:1935/live/***", "rtmp://u:pw@h.example:1935/live/Key-1",
       "rtmp://u:pw@h.example:1935/live/Key-1"},
      {"rtmp://u:***@h.example/live/new-key", "rtmp://u:pa/SECRETPW4@h.example/live/k",
       "rtmp://u:pa/SECRETPW4@h.example/live/new-key"},
      {"https://host:8443/live/stream@corp.example?token=***&x=2",
       "https://host:8443/live/stream@corp.example?token=Tok-2&x=1",
       "https://host:8443/live/stream@corp.example?token=Tok-2&x=2"},
      // Each marker takes the secret of its own place.
      {"srt://h:9000?passphrase=***&passphrase=New-2", "srt://h:9000?passphrase=FIRST&passphrase=SECOND",
       "srt://h:9000?passphrase=FIRST&passphrase=New-2"},
      {"srt://h:9000?passphrase=New-1&passphrase=***", "srt://h:9000?passphrase=FIRST&passphrase=SECOND",
       "srt://h:9000?passphrase=New-1&passphrase=SECOND"},
      {"srt://h:9000?latency=20&passphrase=***", "srt://h:9000?passphrase=Pp-1&streamid=#!::t=Tok",
       "srt://h:9000?latency=20&passphrase=Pp-1"},
      {"https://h/up?copy=***&cid=***", "https://h/up?cid=Key-1&copy=0", "https://h/up?copy=0&cid=Key-1"},
      // A new secret, or an empty one, is taken as sent, wherever it points.
      {"srt://10.0.0.5:9000?passphrase=Other-4567", "srt://10.0.0.5:9000?passphrase=Secret-123",
       "srt://10.0.0.5:9000?passphrase=Other-4567"},
      {"srt://10.0.0.5:9000?passphrase=", "srt://10.0.0.5:9000?passphrase=Secret-123",
       "srt://10.0.0.5:9000?passphrase="},
      {"rtmp://a.example/live2/new-key", "rtmp://a.example/live2/old-key", "rtmp://a.example/live2/new-key"},
      {"rtmp://u:New-pw@other.example:1935/live/New-key", "rtmp://u:pw@h.example:1935/live/Key-1",
       "rtmp://u:New-pw@other.example:1935/live/New-key"},
      // A marker that points elsewhere (scheme, user, host, port, path) stands
      // for nothing: the secret must be given again.
      {"rtmp://u:***@other.example:1935/live/***", "rtmp://u:pw@h.example:1935/live/Key-1", refused},
      {"rtmp://u:New-pw@other.example:1935/live/***", "rtmp://u:pw@h.example:1935/live/Key-1", refused},
      {"rtmps://u:***@h.example:1935/live/***", "rtmp://u:pw@h.example:1935/live/Key-1", refused},
      {"rtmp://eve:***@h.example:1935/live/***", "rtmp://u:pw@h.example:1935/live/Key-1", refused},
      {"rtmp://u:***@h.example:1936/live/***", "rtmp://u:pw@h.example:1935/live/Key-1", refused},
      {"rtmp://u:***@h.example:1935/other/***", "rtmp://u:pw@h.example:1935/live/Key-1", refused},
      {"srt://10.9.9.9:9000?passphrase=***", "srt://10.0.0.5:9000?passphrase=Secret-123", refused},
      {"https://***@evil.example/hls", "https://TokenUser-8@host/hls", refused},
      {"https://host:8443/live/stream@evil.example?token=***", "https://host:8443/live/stream@corp.example?token=T",
       refused},
      {"rtmp://u:***@h.example/live/k", "rtmp://u:pa/SECRETPW4@h.example/other/k", refused},
      // Nothing stored in that place.
      {"srt://10.0.0.5:9000?passphrase=***", "srt://10.0.0.5:9000", refused},
      {"https://h/up?token=***", "https://h/up?cid=Key-1", refused},
      {"srt://h:9000?passphrase=***&passphrase=***", "srt://h:9000?passphrase=ONLY", refused},
      {"rtmp://u:***@host/live/k", "rtmp://u@host/live/k", refused},
      {"rtmp://host/live/***", "", refused},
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
      {"/set_output?hls_publish_uri=https%3A%2F%2Fh.example%2Fhttp_upload_hls%3Fcid%3DIngestKey12%26copy%3D0",
       {"IngestKey12"},
       {"hls_publish_uri=https://h.example/http_upload_hls?cid=***%26copy=***"}},
      {"/set_output?hls_publish_uri=https://h.example/up/x.m3u8?token=UpToken13&hls_publish_enable=1",
       {"UpToken13"},
       {"hls_publish_uri=https://h.example/up/x.m3u8?token=***&hls_publish_enable=1"}},
      {"/set_output?whip_publish_server=http://h.example/whip?access_token=WhipTok14", {"WhipTok14"}, {}},
      {"/set_output?srt_publish_uri=srt://h:9000?mode=caller%26streamid=%23!::r=live/s,m=publish,t=SrtTok15",
       {"SrtTok15"},
       {"streamid=#!::r=live/s,m=publish,t=***"}},
      // The query of a URL sent unencoded arrives as parameters of its own.
      {"/set_output?srt_publish_uri=srt://h:9000?mode=caller&streamid=IdKey16&cid=IdKey17&sig=Sig18",
       {"IdKey16", "IdKey17", "Sig18"},
       {"srt_publish_uri=srt://h:9000?mode=caller&streamid=***"}},
      {"/set_output?rtmp_publish_uri=rtmp://h.example:1935/OnlyKey19", {"OnlyKey19"}, {"rtmp://h.example:1935/***"}},
      {"/set_output?hls_publish_uri=https://UserToken20@h.example/up/", {"UserToken20"}, {"https://***@h.example/up/"}},
      {"/set_output?rtmp_publish_uri=rtmp%3A%2F%2Fu%3Apa%2FSECRETPW21%40h.example%2Flive%2Fk",
       {"SECRETPW21"},
       {"rtmp_publish_uri=rtmp://u:***@h.example/live/***"}},
      {"/set_output?hls_publish_uri=https://h.example:8443/live/s@corp.example?token=UpToken22",
       {"UpToken22"},
       {"hls_publish_uri=https://h.example:8443/live/s@corp.example?token=***"}},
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
