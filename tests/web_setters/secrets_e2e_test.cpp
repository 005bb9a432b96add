// The whole process in host mode given every secret through its setters: no
// secret shows in its log, its command journal or any reply of its web API.
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/web_setters/closing_peer.h"
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class secrets_e2e : public box_process_fixture {
 protected:
  bool start() { return start_box("1920 1080 30 p hdmi 1 48000", "g0_s0_venc_codec:96\n", free_tcp_port()); }
};

TEST_F(secrets_e2e, secrets_set_through_the_setters_never_show_in_logs_journal_or_replies) {
  ASSERT_TRUE(start()) << proc_.output();
  // Every push fails and is retried, as on a box whose peers are wrong.
  closing_peer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string peer_at = "127.0.0.1:" + std::to_string(peer.port());
  struct secret_case {
    std::string secret;
    std::string target;     // a GET target, or the path of a form POST
    std::string form = "";  // the POST's form
  };
  const secret_case cases[] = {
      {"RtmpUserPw71", "/set_output?output=0&rtmp_publish_enable=1&rtmp_publish_uri=rtmp://pushuser:RtmpUserPw71@" +
                           peer_at + "/live/RtmpStreamKey71"},
      {"RtmpStreamKey71", "", ""},  // set with the URL above
      {"SrtPublishPass71", "/set_output?output=0&srt_publish_enable=1&srt_publish_uri=srt%3A%2F%2F" + peer_at +
                               "%3Fpassphrase%3DSrtPublishPass71%26latency%3D200"},
      {"SrtListenPass71", "/set_output?output=1&srt_enable=1&srt_listener_uri=srt://:" +
                              std::to_string(free_udp_port()) + "%3Fpassphrase%3DSrtListenPass71"},
      {"HlsUploadPw71", "/set_output?output=0&hls_publish_enable=1&hls_publish_uri=https://hlsuser:HlsUploadPw71@" +
                            peer_at + "/upload/"},
      {"WhipUrlPw71",
       "/set_output?output=2&whip_publish_enable=1&whip_publish_uri=https://whipuser:WhipUrlPw71@" + peer_at + "/whip"},
      {"TrtcUserSig71", "/set_output?output=0&trtc_publish_enable=1&trtc_publish_user_sig=TrtcUserSig71"},
      {"Gb28181Pw71",
       "/set_output?output=0&gb28181_enable=1&gb28181_server_addr=127.0.0.1&gb28181_user_pwd=Gb28181Pw71"},
      {"SrtStreamKey71", "/set_output", "output=0&srt_key=SrtStreamKey71&srt_key_enable=1"},
      {"AgoraToken71", "/set_output?output=0&agora_publish_token=AgoraToken71"},
      {"FrpToken71", "/set_adv?frp_token=FrpToken71"},
      {"TlsKeyPass71", "/set_sys?https_private_pass=TlsKeyPass71"},
  };
  for (const secret_case& c : cases) {
    if (c.target.empty()) continue;
    SCOPED_TRACE(c.target);
    ASSERT_EQ(request(c.target, c.form), "succeed");
  }
  // Every setting took its secret.
  std::string saved = file("/box/box.ini");
  for (const secret_case& c : cases) EXPECT_NE(saved.find(c.secret), std::string::npos) << c.secret;

  // The outputs start on the live input with the new settings and fail
  // against the wrong peer.
  const size_t set_cycles = cycles();
  for (int waited = 0; waited < 120000; waited += 500) {
    if (cycles() > set_cycles && proc_.output().find("open failed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  std::vector<std::pair<std::string, std::string>> seen;
  for (const char* getter :
       {"/get_sys", "/get_adv", "/get_input", "/get_output?output=0", "/get_output?output=1", "/get_output?output=2",
        "/get_osd", "/get_status", "/get_wifi", "/get_record_files", "/threads", "/debug?cmd=log", "/debug?cmd=ps"})
    seen.emplace_back(getter, request(getter));
  std::string status = seen[7].second;
  EXPECT_NE(status.find("<rtmp_publish_url>rtmp://pushuser:***@" + peer_at + "/live/***</rtmp_publish_url>"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("<hls_publish_url0>https://hlsuser:***@" + peer_at + "/upload/</hls_publish_url0>"),
            std::string::npos)
      << status;
  seen.emplace_back("encoderd output", proc_.output());
  seen.emplace_back("command journal", file("/commands.log"));
  ASSERT_FALSE(seen.back().second.empty());
  for (const auto& [where, text] : seen)
    for (const secret_case& c : cases) EXPECT_EQ(text.find(c.secret), std::string::npos) << c.secret << " in " << where;
  // The request lines are logged, the secrets masked.
  std::string out = proc_.output();
  EXPECT_NE(out.find("rtmp_publish_uri=rtmp://pushuser:***@" + peer_at + "/live/***"), std::string::npos);
  EXPECT_NE(out.find("trtc_publish_user_sig=***"), std::string::npos);
}

}  // namespace
