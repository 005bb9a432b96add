// The whole process in host mode pushing to a real nginx RTMP server: a page
// that sends a masked push URL back with another host gets "failed" and the
// box keeps pushing where it did, with its own key; the marker is never
// stored nor published. A URL with an "@" in its path is shown with the host
// the box pushes to.
#include "core/file_util.h"
#include "core/text_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/process.h"
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

class url_secrets_new_place : public box_process_fixture {
 protected:
  void TearDown() override {
    nginx_.proc.stop();
    box_process_fixture::TearDown();
    if (!HasFailure() && !nginx_.dir.empty()) remove_box_root(nginx_.dir);
  }

  std::string nginx_log() const {
    std::ifstream in(nginx_.dir + "/error.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  nginx_rtmp nginx_;
};

std::string ini_value(const std::string& ini, const std::string& key) {
  size_t at = ini.find("\n" + key + ":");
  if (at == std::string::npos) return "(none)";
  at += key.size() + 2;
  return ini.substr(at, ini.find('\n', at) - at);
}

// The text of the first element named name.
std::string element_text(const std::string& xml, const std::string& name) {
  size_t from = xml.find("<" + name + ">");
  size_t to = xml.find("</" + name + ">");
  if (from == std::string::npos || to == std::string::npos) return "(missing)";
  return xml.substr(from + name.size() + 2, to - from - name.size() - 2);
}

TEST_F(url_secrets_new_place, a_masked_url_sent_back_for_another_host_is_refused_and_never_published) {
  nginx_.dir = make_temp_dir("url-secrets-nginx");
  nginx_.port = free_tcp_port();
  ASSERT_TRUE(nginx_.start()) << nginx_.proc.output();
  const std::string port = std::to_string(nginx_.port);
  const std::string pushed = "rtmp://pub:PushPw31@127.0.0.1:" + port + "/live/StreamKey31";
  ASSERT_TRUE(start_box("1920 1080 30 p hdmi 1 48000",
                        "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\n"
                        "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n"
                        "g0_s0_rtmp_publish_enable:1\ng0_s0_rtmp_publish_uri:" +
                            pushed + "\n",
                        free_tcp_port()))
      << proc_.output();

  // "localhost" is the same nginx under another name: had the marker been
  // stored, nginx would be sent "***" as the stream key.
  for (const std::string& elsewhere : {"rtmp://pub:***@127.0.0.1:" + port + "/other/***",
                                       "rtmp://pub:***@localhost:" + port + "/live/***"}) {
    EXPECT_EQ(request("/set_output?output=0&rtmp_publish_uri=" + percent_encoded(elsewhere)), "failed") << elsewhere;
  }
  EXPECT_EQ(ini_value(file("/box/box.ini"), "g0_s0_rtmp_publish_uri"), pushed);
  EXPECT_NE(proc_.output().find("rtmp_publish_uri holds *** where no stored secret is: the secret must be given again"),
            std::string::npos);

  // A URL whose path holds an "@" is shown with its own host, and comes
  // back whole from a page that posts back what it read.
  const std::string at_in_path = "rtmp://127.0.0.1:" + port + "/live/cam@corp.example";
  ASSERT_EQ(request("/set_output?output=1&rtmp_publish_uri=" + percent_encoded(at_in_path)), "succeed");
  std::string shown = element_text(request("/get_output?output=1"), "rtmp_publish_uri");
  EXPECT_EQ(shown, "rtmp://127.0.0.1:" + port + "/live/***");
  ASSERT_EQ(request("/set_output?output=1&rtmp_publish_uri=" + percent_encoded(shown)), "succeed");
  EXPECT_EQ(ini_value(file("/box/box.ini"), "g0_s1_rtmp_publish_uri"), at_in_path);

  // The box pushes (after its first 30 s) where it pushed, with its own key.
  std::string log;
  for (int waited = 0; waited < 120000; waited += 500) {
    log = nginx_log();
    if (log.find("publish: name=") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_NE(log.find("publish: name='StreamKey31'"), std::string::npos) << log;
  EXPECT_EQ(log.find("***"), std::string::npos) << log;
  EXPECT_EQ(element_text(request("/get_status"), "rtmp_publish_url"), "rtmp://pub:***@127.0.0.1:" + port + "/live/***");
}

}  // namespace
