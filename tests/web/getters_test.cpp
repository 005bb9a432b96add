// The configuration getters: root elements around the views, clamped indices.
#include "core/config/config_xml.h"
#include "servers/web/web_manager.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

namespace {

// Checks configuration getters by dispatching paths straight into a web_manager's HTTP table, with
// no socket, and comparing each body with the same config_*_xml view written here and wrapped in
// its root element. The fixture gives each stream and OSD area its own text first, so a reply
// built from the wrong index differs from the expected one.
std::string wrapped(const std::string& root, const std::string& content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<" + root + ">\r\n" + content + "</" + root + ">\r\n";
}

class getters : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    config_lock guard(config_mutex());
    for (int s = 0; s < 9; ++s) {
      group_cfg().streams[s].http_ts_uri = "/stream" + std::to_string(s) + ".ts";
      // Areas stay distinct across streams because a is below 10: stream 8, area 3 gets "area83".
      for (int a = 0; a < 4; ++a) group_cfg().streams[s].osd[a].txt = "area" + std::to_string(s * 10 + a);
    }
  }

  std::string call(const std::string& path, const http_params& params) {
    http_reply reply;
    // EXPECT rather than ASSERT, which needs a void function; after a failed dispatch the body is
    // still returned and compared.
    EXPECT_TRUE(manager.http().dispatch(path, params, reply, "", "", 100, 80, "127.0.0.1")) << path;
    EXPECT_EQ(reply.type, "text/xml");
    return reply.body;
  }

  web_manager manager{std::make_unique<recording_service>()};
};

TEST_F(getters, version_is_always_the_same_67_bytes) {
  std::string body = call("/get_version", {{"output", "3"}});
  EXPECT_EQ(body, wrapped("version", "1.46"));
  // 40 bytes of declaration line, 11 of opening tag line, 4 of "1.46" and 12 of closing tag line.
  EXPECT_EQ(body.size(), 67u);
}

TEST_F(getters, whole_record_views) {
  xml_writer sys, adv;
  config_network_xml(sys);
  config_advanced_xml(adv);
  EXPECT_EQ(call("/get_sys", {}), wrapped("sys", sys.take()));
  EXPECT_EQ(call("/get_adv", {}), wrapped("adv", adv.take()));
}

TEST_F(getters, indices_are_clamped_and_the_group_is_always_0) {
  auto stream_view = [](int s) {
    xml_writer w;
    config_stream_xml(w, 0, s);
    return wrapped("output", w.take());
  };
  auto osd_view = [](int s, int a) {
    xml_writer w;
    config_osd_xml(w, 0, s, a);
    return wrapped("osd", w.take());
  };
  xml_writer input;
  config_input_audio_xml(input, 0);
  EXPECT_EQ(call("/get_input", {{"input", "1"}}), wrapped("input", input.take()));

  // Were these two views equal, the clamping checks below would pass whichever stream was picked.
  ASSERT_NE(stream_view(8), stream_view(0));
  EXPECT_EQ(call("/get_output", {{"output", "12"}}), stream_view(8));
  EXPECT_EQ(call("/get_output", {{"output", "-3"}}), stream_view(0));
  EXPECT_EQ(call("/get_output", {}), stream_view(0));
  // The input selector 5 changes nothing; output 2 alone picks the stream.
  EXPECT_EQ(call("/get_output", {{"input", "5"}, {"output", "2"}}), stream_view(2));
  EXPECT_EQ(call("/get_output", {{"output", "abc"}}), stream_view(0));
  // A selector that is no whole number selects as an absent one does.
  EXPECT_EQ(call("/get_output", {{"output", "7x"}}), stream_view(0));
  EXPECT_EQ(call("/get_output", {{"output", "+7"}}), stream_view(0));

  ASSERT_NE(osd_view(8, 3), osd_view(8, 0));
  // Both selectors are clamped separately: 9 to stream 8, 7 to area 3.
  EXPECT_EQ(call("/get_osd", {{"enc_chn", "9"}, {"osd_chn", "7"}}), osd_view(8, 3));
  EXPECT_EQ(call("/get_osd", {{"enc_chn", "4"}, {"osd_chn", "-1"}}), osd_view(4, 0));
}

TEST_F(getters, fixed_routes_win_over_stream_paths) {
  {
    config_lock guard(config_mutex());
    group_cfg().streams[1].http_ts_uri = "/get_version";
  }
  // The fixture's manager was constructed before SetUp ran, so a new one is built with the
  // clashing uri already configured.
  web_manager fresh{std::make_unique<recording_service>()};
  http_reply reply;
  ASSERT_TRUE(fresh.http().dispatch("/get_version", {}, reply, "", "", 100, 80, ""));
  EXPECT_EQ(reply.body, wrapped("version", "1.46"));
}

}  // namespace
