// The whole process in host mode given output URLs that carry their secrets
// in every place a URL can hold one: none shows in a log line, the command
// journal, /get_output or /get_status, and a page that posts back what it
// read leaves every stored secret where it was.
#include "core/text_util.h"
#include "tests/support/process.h"
#include "tests/web_setters/closing_peer.h"
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

class url_secrets_e2e : public box_process_fixture {};

// The text of the first element named name, read back from XML.
std::string element_text(const std::string& xml, const std::string& name) {
  size_t from = xml.find("<" + name + ">");
  size_t to = xml.find("</" + name + ">");
  if (from == std::string::npos || to == std::string::npos) return "(missing)";
  std::string text = xml.substr(from + name.size() + 2, to - from - name.size() - 2);
  for (auto [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}})
    for (size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, std::string(entity).size(), c);
  return text;
}

std::string ini_value(const std::string& ini, const std::string& key) {
  size_t at = ini.find("\n" + key + ":");
  if (at == std::string::npos) return "(none)";
  at += key.size() + 2;
  return ini.substr(at, ini.find('\n', at) - at);
}

TEST_F(url_secrets_e2e, url_secrets_never_show_and_survive_a_page_that_posts_back_what_it_read) {
  closing_peer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string peer_at = "127.0.0.1:" + std::to_string(peer.port());
  const std::string srt_at = "127.0.0.1:" + std::to_string(free_udp_port());
  const std::string listen_port = std::to_string(free_udp_port());
  ASSERT_TRUE(start_box("1920 1080 30 p hdmi 1 48000", "g0_s0_venc_codec:96\n", free_tcp_port())) << proc_.output();

  struct url_case {
    int output;
    const char* setting;
    std::string url;
    std::vector<std::string> secrets;
  };
  const url_case cases[] = {
      // Pushed to a peer that closes at once, so each push logs its URL.
      {0, "rtmp_publish_uri", "rtmp://" + peer_at + "/OnlyKey81", {"OnlyKey81"}},
      {0, "srt_publish_uri",
       "srt://" + srt_at + "?mode=caller&passphrase=SrtFirst82&passphrase=SrtSecond82&streamid=#!::r=live/s,m=publish,t=SrtTok82",
       {"SrtFirst82", "SrtSecond82", "SrtTok82"}},
      {0, "hls_publish_uri", "https://" + peer_at + "/http_upload_hls?cid=HlsCid83&copy=0&file=", {"HlsCid83"}},
      {0, "whip_publish_server", "http://127.0.0.1/whip?access_token=WhipTok84", {"WhipTok84"}},
      {0, "whip_publish_uri", "https://WhipUser85@127.0.0.1/whip/x", {"WhipUser85"}},
      {1, "rtmp_publish_uri", "rtmp://" + peer_at + "/live?key=RtmpQKey86", {"RtmpQKey86"}},
      {1, "hls_publish_uri", "https://" + peer_at + "/up/x.m3u8?token=HlsTok87", {"HlsTok87"}},
      {1, "srt_listener_uri", "srt://:" + listen_port + "?streamid=ListenId88&passphrase=SrtListenPw88",
       {"ListenId88", "SrtListenPw88"}},
      {1, "whip_publish_uri", "webrtc://domain/App/S?txSecret=WhipTx89&txTime=65F0", {"WhipTx89"}},
      // Stored and shown only: the peers' parsers would take "pu" for the host.
      {2, "rtmp_publish_uri", "rtmp://pu:pa/RtmpRawPw90@127.0.0.1/live/RtmpKey90", {"RtmpRawPw90", "RtmpKey90"}},
      {2, "srt_publish_uri", "srt://127.0.0.1:9?passphrase=Raw?Pass#91", {"Raw?Pass#91"}},
  };
  for (const url_case& c : cases) {
    std::string target = "/set_output?output=" + std::to_string(c.output) + "&" + c.setting + "=" + percent_encoded(c.url);
    ASSERT_EQ(request(target), "succeed") << target;
  }
  for (const char* enable : {"/set_output?output=0&rtmp_publish_enable=1&srt_publish_enable=1&hls_publish_enable=1",
                             "/set_output?output=1&rtmp_publish_enable=1&hls_publish_enable=1&srt_enable=1"})
    ASSERT_EQ(request(enable), "succeed") << enable;
  const std::string saved = file("/box/box.ini");
  for (const url_case& c : cases) {
    std::string key = "g0_s" + std::to_string(c.output) + "_" + c.setting;
    ASSERT_EQ(ini_value(saved, key), c.url) << key;
  }

  // The outputs start with the new settings; each push fails and logs.
  const std::string pushes[] = {
      "url: \"srt://" + srt_at +
          "?mode=caller&passphrase=***&passphrase=***&streamid=#!::r=live/s,m=publish,t=***\"",
      "url=https://" + peer_at + "/http_upload_hls?cid=***&copy=***&file=",
      "url=https://" + peer_at + "/up/x.m3u8?token=***",
      "rtmp://" + peer_at + "/***",
      "rtmp://" + peer_at + "/***?key=***",
  };
  for (int waited = 0; waited < 120000; waited += 500) {
    std::string out = proc_.output();
    bool all = true;
    for (const std::string& line : pushes) all = all && out.find(line) != std::string::npos;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string out = proc_.output();
  for (const std::string& line : pushes) EXPECT_NE(out.find(line), std::string::npos) << line;

  std::vector<std::pair<std::string, std::string>> seen;
  for (const char* getter : {"/get_output?output=0", "/get_output?output=1", "/get_output?output=2", "/get_status",
                             "/debug?cmd=log"})
    seen.emplace_back(getter, request(getter));
  seen.emplace_back("encoderd output", proc_.output());
  seen.emplace_back("command journal", file("/commands.log"));
  for (const auto& [where, text] : seen) {
    for (const url_case& c : cases)
      for (const std::string& secret : c.secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
  }
  const std::string& status = seen[3].second;
  for (const std::string& shown :
       {"<rtmp_publish_url>rtmp://" + peer_at + "/***</rtmp_publish_url>",
        "<hls_publish_url0>https://" + peer_at + "/up/x.m3u8?token=***</hls_publish_url0>",
        "<srt_url0>srt://:" + listen_port + "?streamid=***&amp;passphrase=***</srt_url0>"})
    EXPECT_NE(status.find(shown), std::string::npos) << shown << "\n" << status;
  EXPECT_EQ(element_text(seen[2].second, "rtmp_publish_uri"), "rtmp://pu:***@127.0.0.1/live/***");
  // The request lines were logged with their URLs masked.
  EXPECT_NE(out.find("whip_publish_uri=https://***@127.0.0.1/whip/x"), std::string::npos);

  // The page posts back every URL as it read it: nothing stored changes.
  for (int output = 0; output < 3; ++output) {
    const std::string& xml = seen[size_t(output)].second;
    std::string form = "output=" + std::to_string(output);
    for (const char* setting : {"rtmp_publish_uri", "srt_listener_uri", "srt_publish_uri", "hls_publish_uri",
                                "whip_publish_server", "whip_publish_uri"})
      form += std::string("&") + setting + "=" + percent_encoded(element_text(xml, setting));
    ASSERT_EQ(request("/set_output", form), "succeed") << form;
  }
  const std::string again = file("/box/box.ini");
  for (int output = 0; output < 3; ++output)
    for (const char* setting : {"rtmp_publish_uri", "srt_listener_uri", "srt_publish_uri", "hls_publish_uri",
                                "whip_publish_server", "whip_publish_uri"}) {
      std::string key = "g0_s" + std::to_string(output) + "_" + setting;
      EXPECT_EQ(ini_value(again, key), ini_value(saved, key)) << key;
    }
}

}  // namespace
